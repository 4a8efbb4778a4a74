#include "jpeg/jpeg_glue.h"

#include "jpeg/exif_orientation.h"

/* clang-format off */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <jpeglib.h>
#include <jerror.h>
/* clang-format on */

enum { kBatchRows = 10 };

/* Ceiling on one decode: the codec's own buffers plus the colour image its
 * rows fill (3 bytes a pixel at the output size). Progressive and multi-scan
 * files keep every coefficient of the picture in memory (2 bytes each, 3 to
 * 6 bytes a pixel at any output scale), and a file of a few hundred bytes
 * can declare 65535 x 65535 pixels: without a ceiling one request could
 * take gigabytes. With it such a file fails like any other bad file; a
 * 24-megapixel progressive photo still decodes at 1/2 and below. */
static const unsigned long long kMaxDecodeBytes = 96ULL << 20;
static const unsigned long long kOutputBytesPerPixel = 3;

typedef struct myerrorhandler {
  struct jpeg_error_mgr jerr; /* first: the codec's err pointer is ours too */
  jmp_buf jmpbuff;
  char message[JPEG_GLUE_MESSAGE_SIZE]; /* the codec's text of the failure */
} myerrorhandler;

typedef char
    message_room_check[JPEG_GLUE_MESSAGE_SIZE >= JMSG_LENGTH_MAX ? 1 : -1];

struct jpeg_decompress_handle {
  struct jpeg_decompress_struct *cinfo_ptr;
  JSAMPARRAY abuffer;
  FILE *infile;
  int buffer_size;
  myerrorhandler myerr;
  int rowsleft;
  int curbuffer;
  int failed; /* a codec error left the state unusable: only release it */
  int trim_on_release; /* whole-picture buffers to give back to the system */
  int early_output;    /* rows made before the last scans: never finish */
  /* The payload of the first APP1 segment that holds EXIF data while the
   * header is read; released once its orientation is taken. */
  unsigned char *exif;
  unsigned int exif_size;
  int orientation; /* the EXIF orientation, 1 to 8 */
  char *file_name; /* for the codec's warnings; null when not kept */
};

struct jpeg_compress_handle {
  struct jpeg_compress_struct *cinfo_ptr;
  FILE *outfile;
  myerrorhandler myerr;
  int failed; /* a codec error left the state unusable: only release it */
};

/* The destination manager with the buffer it fills, so that the codec's
 * callbacks can enlarge it. */
typedef struct memory_destination {
  struct jpeg_destination_mgr pub;
  JPEGMemoryBuffer *m;
} memory_destination;

struct jpeg_compress_memory_handle {
  struct jpeg_compress_struct *cinfo_ptr;
  myerrorhandler myerr;
  memory_destination *dest;
  JPEGMemoryBuffer *m;
  int failed; /* a codec error left the state unusable: only release it */
};

static const char kNoMemoryFr[] = "Impossible d'allouer la m\xe9moire \n";
static const char kNoMemoryEn[] = "Fail to allocate Memory\n";

static void print_message(const char *text) {
  printf("%s", text);
  fflush(stdout);
}

void tarsel_error_handler(j_common_ptr cinfo) {
  myerrorhandler *handler = (myerrorhandler *)cinfo->err;
  (*cinfo->err->format_message)(cinfo, handler->message);
  longjmp(handler->jmpbuff, 1);
}

static void copy_message(char *to, const char *from) {
  if (to == NULL) return;
  snprintf(to, JPEG_GLUE_MESSAGE_SIZE, "%s", from);
}

/* ---- decoder ---- */

/* Whole-picture buffers from this size up are given back to the system when
 * the decoder is released. */
static const unsigned long long kTrimBytes = 8ULL << 20;

static void release_decoder(struct jpeg_decompress_handle *handle) {
  if (handle->cinfo_ptr != NULL) jpeg_destroy_decompress(handle->cinfo_ptr);
  if (handle->abuffer != NULL) {
    for (int i = 0; i < kBatchRows; ++i) free(handle->abuffer[i]);
    free(handle->abuffer);
  }
  free(handle->cinfo_ptr);
  free(handle->exif);
  if (handle->infile != NULL) fclose(handle->infile);
  free(handle->file_name);
  /* glibc keeps freed blocks below its (self-raising) mapping threshold in
   * the arena of the thread that used them: each request thread that decoded
   * a large progressive picture would go on holding tens of megabytes. */
  if (handle->trim_on_release) malloc_trim(0);
  free(handle);
}

/* Decodes the next batch; the caller has set the jump point. */
static void decode_batch(struct jpeg_decompress_handle *handle) {
  JDIMENSION rows_read =
      jpeg_read_scanlines(handle->cinfo_ptr, handle->abuffer, kBatchRows);
  handle->rowsleft = (int)rows_read;
  handle->curbuffer = (int)rows_read;
}

/* The codec's rule in every library version: 8 or more gives 1/8, 4 to 7
 * 1/4, 2 or 3 1/2, less (0 and negatives too) 1/1. */
static unsigned int effective_denominator(int scale_denominator) {
  if (scale_denominator >= 8) return 8;
  if (scale_denominator >= 4) return 4;
  if (scale_denominator >= 2) return 2;
  return 1;
}

/* The next byte of the segment being read, or -1 when the source has none
 * to give now (a file source never suspends: it ends in a fake EOI). */
static int next_marker_byte(j_decompress_ptr cinfo) {
  struct jpeg_source_mgr *source = cinfo->src;
  if (source->bytes_in_buffer == 0 && !(*source->fill_input_buffer)(cinfo)) {
    return -1;
  }
  --source->bytes_in_buffer;
  return *source->next_input_byte++;
}

/* The codec's reader of APP1 segments: the first one that holds EXIF data is
 * kept in the handle, every other is skipped. One segment at most is held
 * at any time (64 KiB), however many a file has. */
static boolean keep_exif_segment(j_decompress_ptr cinfo) {
  struct jpeg_decompress_handle *handle = cinfo->client_data;
  const int high = next_marker_byte(cinfo);
  const int low = next_marker_byte(cinfo);
  if (high < 0 || low < 0) return FALSE;
  /* The length counts its own two bytes. */
  long remaining = ((long)high << 8 | low) - 2;
  if (remaining <= 0) return TRUE;
  if (handle->exif_size == 0) { /* none kept yet */
    /* Owned by the handle from here, so a codec error frees it too. */
    handle->exif = malloc((size_t)remaining);
    if (handle->exif != NULL) {
      for (long k = 0; k < remaining; ++k) {
        const int byte = next_marker_byte(cinfo);
        if (byte < 0) return FALSE;
        handle->exif[k] = (unsigned char)byte;
      }
      if (remaining >= 6 && memcmp(handle->exif, "Exif\0\0", 6) == 0) {
        handle->exif_size = (unsigned int)remaining;
      } else {
        free(handle->exif);
        handle->exif = NULL;
      }
      return TRUE;
    }
  }
  (*cinfo->src->skip_input_data)(cinfo, remaining);
  return TRUE;
}

/* Creates the codec state and reads the header with the picture's EXIF
 * orientation. The caller has set the jump point. */
static void read_header(struct jpeg_decompress_handle *handle) {
  struct jpeg_decompress_struct *cinfo = handle->cinfo_ptr;
  jpeg_create_decompress(cinfo);
  cinfo->client_data = handle;
  jpeg_set_marker_processor(cinfo, JPEG_APP0 + 1, keep_exif_segment);
  jpeg_stdio_src(cinfo, handle->infile);
  jpeg_read_header(cinfo, TRUE);
  handle->orientation = exif_orientation(handle->exif, handle->exif_size);
  free(handle->exif);
  handle->exif = NULL;
}

/* A warning of the codec ("Premature end of JPEG file") on standard error,
 * as the codec would print it, after the name of the file it is about;
 * control bytes of the name are written as \xHH, so that it stays one
 * line. */
static void print_warning_naming_file(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  const struct jpeg_decompress_handle *handle = cinfo->client_data;
  const unsigned char *name =
      handle != NULL ? (const unsigned char *)handle->file_name : NULL;
  if (name != NULL) {
    for (; *name != '\0'; ++name) {
      if (*name < 0x20 || *name == 0x7f) {
        fprintf(stderr, "\\x%02X", *name);
      } else {
        fputc(*name, stderr);
      }
    }
    fputs(": ", stderr);
  }
  fprintf(stderr, "%s\n", text);
}

/* Error-manager set-up shared by every decoder. */
static void install_error_exit(struct jpeg_decompress_handle *handle) {
  handle->cinfo_ptr->err = jpeg_std_error(&handle->myerr.jerr);
  handle->myerr.jerr.error_exit = tarsel_error_handler;
  handle->myerr.jerr.output_message = print_warning_naming_file;
  handle->cinfo_ptr->client_data = handle;
}

/* Whether a component's rows read only the DC coefficient of each block:
 * the 1x1 inverse DCT of a 1/8 output reads nothing else. */
static int reads_dc_only(const jpeg_component_info *component) {
  return component->DCT_scaled_size == 1;
}

/* Whether the coefficients read for the output are final: the DC of the
 * components that read it alone, every coefficient of the others. */
static int output_coefficients_final(j_decompress_ptr cinfo) {
  for (int component_index = 0; component_index < cinfo->num_components;
       ++component_index) {
    const int last =
        reads_dc_only(&cinfo->comp_info[component_index]) ? 1 : DCTSIZE2;
    for (int k = 0; k < last; ++k) {
      if (cinfo->coef_bits[component_index][k] != 0) return 0;
    }
  }
  return 1;
}

/* A progressive picture read at 1/8 whose output needs only some of its
 * coefficients (the DC of 1x1 blocks): the scans are read until those are
 * final, and the rows are made from them, leaving the refinement scans that
 * could not change a row unread. The rows are those of a full decode: the
 * same coefficients through the same inverse DCT, without the smoothing
 * that a partial picture would otherwise get. */
static int start_early_output(j_decompress_ptr cinfo) {
  cinfo->buffered_image = TRUE;
  cinfo->do_block_smoothing = FALSE;
  jpeg_start_decompress(cinfo);
  for (;;) {
    int status = jpeg_consume_input(cinfo);
    if (status == JPEG_REACHED_EOI || status == JPEG_SUSPENDED) break;
    if (status == JPEG_SCAN_COMPLETED && output_coefficients_final(cinfo)) {
      break;
    }
  }
  return jpeg_start_output(cinfo, cinfo->input_scan_number) ? 0 : 1;
}

static int any_dc_only(j_decompress_ptr cinfo) {
  for (int component_index = 0; component_index < cinfo->num_components;
       ++component_index) {
    if (reads_dc_only(&cinfo->comp_info[component_index])) return 1;
  }
  return 0;
}

/* Creates the codec state, reads the header, starts the decompression and
 * decodes the first batch. One jump point covers it all: every failure
 * releases the same way (destroy is safe on a record that was zero-filled
 * or only partly created). Returns 0 on success. */
static int start_decoder(struct jpeg_decompress_handle *handle,
                         int scale_denominator) {
  struct jpeg_decompress_struct *cinfo = handle->cinfo_ptr;
  install_error_exit(handle);
  if (setjmp(handle->myerr.jmpbuff)) return 1;
  read_header(handle);
  cinfo->scale_num = 1;
  cinfo->scale_denom = effective_denominator(scale_denominator);
  jpeg_calc_output_dimensions(cinfo);
  const unsigned long long output_bytes =
      kOutputBytesPerPixel * cinfo->output_width * cinfo->output_height;
  if (output_bytes >= kMaxDecodeBytes) {
    snprintf(handle->myerr.message, sizeof handle->myerr.message,
             "Decoded picture too large: %u x %u pixels",
             (unsigned)cinfo->output_width, (unsigned)cinfo->output_height);
    return 1;
  }
  cinfo->mem->max_memory_to_use = (long)(kMaxDecodeBytes - output_bytes);
  /* A progressive file keeps every coefficient (2 bytes) of the picture:
   * at least 2 bytes a pixel. */
  handle->trim_on_release =
      cinfo->progressive_mode &&
      2ULL * cinfo->image_width * cinfo->image_height >= kTrimBytes;
  if (cinfo->progressive_mode && any_dc_only(cinfo)) {
    handle->early_output = 1;
    if (start_early_output(cinfo) != 0) return 1;
  } else {
    jpeg_start_decompress(cinfo);
  }

  /* Room for whichever of the file's and the output's component counts is
   * larger, so a row copy of either size stays inside. */
  int components = cinfo->num_components > cinfo->output_components
                       ? cinfo->num_components
                       : cinfo->output_components;
  if (cinfo->output_width > (JDIMENSION)(INT_MAX / components)) return 1;
  handle->buffer_size = components * (int)cinfo->output_width;
  handle->abuffer = calloc(kBatchRows, sizeof *handle->abuffer);
  if (handle->abuffer == NULL) return 1;
  for (int i = 0; i < kBatchRows; ++i) {
    handle->abuffer[i] = malloc((size_t)handle->buffer_size);
    if (handle->abuffer[i] == NULL) return 1;
  }
  decode_batch(handle);
  return 0;
}

static void set_error(int *system_error, int value) {
  if (system_error != NULL) *system_error = value;
}

/* A handle over the open file with a zero-filled codec record, or null
 * (with the reason in message); the file is closed in every failure. */
static struct jpeg_decompress_handle *new_decoder_on(FILE *file,
                                                     const char *file_name,
                                                     char *message,
                                                     int *system_error) {
  /* The codec asks for 4 KiB at a time; read the file in larger pieces. */
  setvbuf(file, NULL, _IOFBF, 1 << 16);
  struct jpeg_decompress_handle *handle = calloc(1, sizeof *handle);
  if (handle == NULL) {
    fclose(file);
    copy_message(message, "");
    set_error(system_error, ENOMEM);
    return NULL;
  }
  handle->infile = file;
  /* Without a name, or room for it, warnings go without the name. */
  if (file_name != NULL) {
    const size_t name_size = strlen(file_name) + 1;
    handle->file_name = malloc(name_size);
    if (handle->file_name != NULL)
      memcpy(handle->file_name, file_name, name_size);
  }
  handle->cinfo_ptr = calloc(1, sizeof *handle->cinfo_ptr);
  if (handle->cinfo_ptr == NULL) {
    print_message(kNoMemoryFr);
    release_decoder(handle);
    copy_message(message, "");
    set_error(system_error, ENOMEM);
    return NULL;
  }
  return handle;
}

static struct jpeg_decompress_handle *new_decoder(const char *file_name,
                                                  char *message,
                                                  int *system_error) {
  set_error(system_error, 0);
  FILE *file = fopen(file_name, "rb");
  if (file == NULL) {
    set_error(system_error, errno);
    copy_message(message, "");
    return NULL;
  }
  return new_decoder_on(file, file_name, message, system_error);
}

/* A decoder reading the open file from its start through a descriptor of
 * its own, which shares the caller's file: the caller's stays open. */
static struct jpeg_decompress_handle *new_decoder_fd(int fd, char *message,
                                                     int *system_error) {
  set_error(system_error, 0);
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0 || lseek(own, 0, SEEK_SET) != 0) {
    set_error(system_error, errno);
    if (own >= 0) close(own);
    copy_message(message, "");
    return NULL;
  }
  FILE *file = fdopen(own, "rb");
  if (file == NULL) {
    set_error(system_error, errno);
    close(own);
    copy_message(message, "");
    return NULL;
  }
  /* The name the descriptor was opened under, for the codec's warnings. */
  char link[32];
  char name[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, name, sizeof name - 1);
  if (length > 0) name[length] = '\0';
  return new_decoder_on(file, length > 0 ? name : NULL, message, system_error);
}

/* Starts a decoder made by new_decoder or new_decoder_fd. */
static struct jpeg_decompress_handle *started(
    struct jpeg_decompress_handle *handle, int scale_denominator, char *message,
    int *system_error) {
  if (handle == NULL) return NULL;
  if (start_decoder(handle, scale_denominator) != 0) {
    copy_message(message, handle->myerr.message);
    if (ferror(handle->infile)) set_error(system_error, EIO);
    release_decoder(handle);
    return NULL;
  }
  return handle;
}

struct jpeg_decompress_handle *open_jpeg_reporting(const char *file_name,
                                                   int scale_denominator,
                                                   char *message,
                                                   int *system_error) {
  return started(new_decoder(file_name, message, system_error),
                 scale_denominator, message, system_error);
}

struct jpeg_decompress_handle *open_jpeg_fd(int fd, int scale_denominator,
                                            char *message, int *system_error) {
  return started(new_decoder_fd(fd, message, system_error), scale_denominator,
                 message, system_error);
}

struct jpeg_decompress_handle *open_jpeg(const char *file_name,
                                         int scale_denominator) {
  return open_jpeg_reporting(file_name, scale_denominator, NULL, NULL);
}

/* The header part of a decoder; returns 0 on success. */
static int header_only(struct jpeg_decompress_handle *handle) {
  install_error_exit(handle);
  if (setjmp(handle->myerr.jmpbuff)) return 1;
  read_header(handle);
  return 0;
}

/* Reads the header of a decoder made by new_decoder or new_decoder_fd and
 * releases it. */
static int header_of(struct jpeg_decompress_handle *handle, int *width,
                     int *height, int *num_components, int *orientation,
                     char *message, int *system_error) {
  if (handle == NULL) return 1;
  int status = header_only(handle);
  if (status == 0) {
    *width = (int)handle->cinfo_ptr->image_width;
    *height = (int)handle->cinfo_ptr->image_height;
    *num_components = handle->cinfo_ptr->num_components;
    *orientation = handle->orientation;
  } else {
    copy_message(message, handle->myerr.message);
    if (ferror(handle->infile)) set_error(system_error, EIO);
  }
  release_decoder(handle);
  return status;
}

int read_jpeg_header(const char *file_name, int *width, int *height,
                     int *num_components, int *orientation, char *message,
                     int *system_error) {
  return header_of(new_decoder(file_name, message, system_error), width, height,
                   num_components, orientation, message, system_error);
}

int read_jpeg_header_fd(int fd, int *width, int *height, int *num_components,
                        int *orientation, char *message, int *system_error) {
  return header_of(new_decoder_fd(fd, message, system_error), width, height,
                   num_components, orientation, message, system_error);
}

/* Keeps the text of the first warning, where the codec would print it. */
static void keep_first_warning(j_common_ptr cinfo, int msg_level) {
  if (msg_level >= 0) return; /* trace messages */
  myerrorhandler *handler = (myerrorhandler *)cinfo->err;
  if (cinfo->err->num_warnings++ == 0) {
    (*cinfo->err->format_message)(cinfo, handler->message);
  }
}

int check_jpeg_memory(const unsigned char *data, unsigned long size,
                      char *message) {
  struct jpeg_decompress_struct cinfo;
  myerrorhandler myerr;
  memset(&cinfo, 0, sizeof cinfo);
  myerr.message[0] = '\0';
  cinfo.err = jpeg_std_error(&myerr.jerr);
  myerr.jerr.error_exit = tarsel_error_handler;
  myerr.jerr.emit_message = keep_first_warning;
  if (setjmp(myerr.jmpbuff)) {
    copy_message(message, myerr.message);
    jpeg_destroy_decompress(&cinfo);
    return 1;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, size);
  jpeg_read_header(&cinfo, TRUE);
  if (jpeg_has_multiple_scans(&cinfo)) {
    copy_message(message, "more than one scan");
    jpeg_destroy_decompress(&cinfo);
    return 1;
  }
  cinfo.scale_num = 1;
  cinfo.scale_denom = 8;
  cinfo.dct_method = JDCT_IFAST;
  cinfo.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&cinfo);
  JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(
      (j_common_ptr)&cinfo, JPOOL_IMAGE,
      cinfo.output_width * (JDIMENSION)cinfo.output_components, 1);
  while (cinfo.output_scanline < cinfo.output_height) {
    jpeg_read_scanlines(&cinfo, row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  const int status = cinfo.err->num_warnings == 0 ? 0 : 1;
  if (status != 0) copy_message(message, myerr.message);
  jpeg_destroy_decompress(&cinfo);
  return status;
}

unsigned char *get_row(struct jpeg_decompress_handle *handle) {
  if (handle->failed) return NULL;
  if (setjmp(handle->myerr.jmpbuff)) {
    handle->failed = 1;
    handle->rowsleft = 0;
    return NULL;
  }
  /* A call may hand back no row without being at the end; ask again. */
  while (handle->rowsleft == 0 && handle->cinfo_ptr->output_scanline <
                                      handle->cinfo_ptr->output_height) {
    decode_batch(handle);
  }
  if (handle->rowsleft == 0) return NULL;
  unsigned char *row = handle->abuffer[handle->curbuffer - handle->rowsleft];
  --handle->rowsleft;
  return row;
}

int get_image_width(const struct jpeg_decompress_handle *handle) {
  return (int)handle->cinfo_ptr->output_width;
}

int get_image_height(const struct jpeg_decompress_handle *handle) {
  return (int)handle->cinfo_ptr->output_height;
}

int get_image_num_components(const struct jpeg_decompress_handle *handle) {
  return handle->cinfo_ptr->num_components;
}

int get_image_orientation(const struct jpeg_decompress_handle *handle) {
  return handle->orientation;
}

/* Finishes or aborts; a codec error on the way changes nothing, the
 * release below destroys whatever state is left. */
static void end_decompress(struct jpeg_decompress_handle *handle) {
  if (setjmp(handle->myerr.jmpbuff)) return;
  /* Finishing would read (and decode) the scans left unread. */
  if (!handle->early_output &&
      handle->cinfo_ptr->output_scanline >= handle->cinfo_ptr->output_height) {
    jpeg_finish_decompress(handle->cinfo_ptr);
  } else {
    jpeg_abort_decompress(handle->cinfo_ptr);
  }
}

int close_decompress_jpeg(struct jpeg_decompress_handle *handle) {
  if (!handle->failed) end_decompress(handle);
  release_decoder(handle);
  return 0;
}

const char *get_decompress_message(
    const struct jpeg_decompress_handle *handle) {
  return handle->myerr.message;
}

/* ---- encoders ---- */

/* Steps shared by both encoders once the sink is attached. */
static void start_compress(struct jpeg_compress_struct *cinfo, int width,
                           int height, int components) {
  cinfo->image_width = (JDIMENSION)width;
  cinfo->image_height = (JDIMENSION)height;
  cinfo->input_components = components;
  cinfo->in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(cinfo);
  jpeg_start_compress(cinfo, TRUE);
}

static int valid_geometry(int width, int height, int components) {
  return width > 0 && height > 0 && (components == 1 || components == 3);
}

/* Error-manager set-up shared by both encoders: the caller's exit, else the
 * codec's own. */
static void install_encoder_error_exit(struct jpeg_compress_struct *cinfo,
                                       myerrorhandler *err,
                                       jpeg_glue_error_exit error_exit) {
  cinfo->err = jpeg_std_error(&err->jerr);
  if (error_exit != NULL) err->jerr.error_exit = error_exit;
}

/* Ends the compression of either encoder; returns 0 once it is complete. */
static int finish_encoder(struct jpeg_compress_struct *cinfo,
                          myerrorhandler *err) {
  if (setjmp(err->jmpbuff)) return 1;
  jpeg_finish_compress(cinfo);
  return 0;
}

static void release_file_encoder(struct jpeg_compress_handle *handle) {
  if (handle->cinfo_ptr != NULL) jpeg_destroy_compress(handle->cinfo_ptr);
  free(handle->cinfo_ptr);
  if (handle->outfile != NULL) fclose(handle->outfile);
  free(handle);
}

/* Returns 0 once the compression has started. */
static int start_file_encoder(struct jpeg_compress_handle *handle,
                              jpeg_glue_error_exit error_exit, int width,
                              int height, int components) {
  struct jpeg_compress_struct *cinfo = handle->cinfo_ptr;
  install_encoder_error_exit(cinfo, &handle->myerr, error_exit);
  if (setjmp(handle->myerr.jmpbuff)) return 1;
  jpeg_create_compress(cinfo);
  jpeg_stdio_dest(cinfo, handle->outfile);
  start_compress(cinfo, width, height, components);
  return 0;
}

struct jpeg_compress_handle *create_jpeg(const char *file_name,
                                         jpeg_glue_error_exit error_exit,
                                         int width, int height,
                                         int components) {
  if (!valid_geometry(width, height, components)) return NULL;
  FILE *file = fopen(file_name, "wb");
  if (file == NULL) return NULL;
  struct jpeg_compress_handle *handle = calloc(1, sizeof *handle);
  if (handle == NULL) {
    fclose(file);
    remove(file_name);
    return NULL;
  }
  handle->outfile = file;
  handle->cinfo_ptr = calloc(1, sizeof *handle->cinfo_ptr);
  if (handle->cinfo_ptr == NULL) {
    print_message(kNoMemoryFr);
    release_file_encoder(handle);
    remove(file_name);
    return NULL;
  }
  if (start_file_encoder(handle, error_exit, width, height, components) != 0) {
    release_file_encoder(handle);
    remove(file_name);
    return NULL;
  }
  return handle;
}

/* One row for either encoder; a codec error marks it failed for good.
 * Returns 0 once written. */
static int write_encoder_row(struct jpeg_compress_struct *cinfo,
                             myerrorhandler *err, int *failed,
                             const unsigned char *row_bytes) {
  if (*failed) return 1;
  if (setjmp(err->jmpbuff)) {
    *failed = 1;
    return 1;
  }
  /* The codec only reads the row; its interface is not const. */
  JSAMPROW row = (JSAMPROW)row_bytes;
  return jpeg_write_scanlines(cinfo, &row, 1) == 1 ? 0 : 1;
}

int write_row(struct jpeg_compress_handle *handle,
              const unsigned char *row_bytes) {
  return write_encoder_row(handle->cinfo_ptr, &handle->myerr, &handle->failed,
                           row_bytes);
}

void close_compress_jpeg(struct jpeg_compress_handle *handle) {
  if (!handle->failed) finish_encoder(handle->cinfo_ptr, &handle->myerr);
  release_file_encoder(handle);
}

const char *get_compress_message(const struct jpeg_compress_handle *handle) {
  return handle->myerr.message;
}

static void jpeglib_init_destination(j_compress_ptr cinfo) { (void)cinfo; }

/* Called when the data area is full: doubles it, keeping what was written,
 * so that pictures larger than the first guess still encode. */
static boolean jpeglib_empty_output_buffer(j_compress_ptr cinfo) {
  memory_destination *destination = (memory_destination *)cinfo->dest;
  JPEGMemoryBuffer *buffer = destination->m;
  size_t used = (size_t)buffer->buffersize;
  size_t capacity = used < 4096 ? 4096 : used * 2;
  if (capacity > (size_t)INT_MAX) capacity = (size_t)INT_MAX;
  unsigned char *grown =
      capacity > used ? realloc(buffer->buffer, capacity) : NULL;
  if (grown == NULL) {
    ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
    return FALSE;
  }
  memset(grown + used, 0, capacity - used);
  buffer->buffer = grown;
  buffer->buffersize = (int)capacity;
  destination->pub.next_output_byte = grown + used;
  destination->pub.free_in_buffer = capacity - used;
  return TRUE;
}

static void jpeglib_term_destination(j_compress_ptr cinfo) { (void)cinfo; }

static void release_memory_encoder(struct jpeg_compress_memory_handle *handle,
                                   int keep_buffer) {
  if (handle->cinfo_ptr != NULL) jpeg_destroy_compress(handle->cinfo_ptr);
  free(handle->cinfo_ptr);
  free(handle->dest);
  if (!keep_buffer) free_jpeg_memory_buffer(handle->m);
  free(handle);
}

/* Creates the compressor, the destination and its data area, and starts
 * the compression; returns 0 on success. */
static int start_memory_encoder(struct jpeg_compress_memory_handle *handle,
                                int buffer_size,
                                jpeg_glue_error_exit error_exit, int width,
                                int height, int components) {
  struct jpeg_compress_struct *cinfo = handle->cinfo_ptr;
  install_encoder_error_exit(cinfo, &handle->myerr, error_exit);
  if (setjmp(handle->myerr.jmpbuff)) return 1;
  jpeg_create_compress(cinfo);

  /* The codec stores a byte before it checks the room left, so the area
   * must never start empty. */
  int capacity = buffer_size > 0 ? buffer_size : 1;
  handle->dest = calloc(1, sizeof *handle->dest);
  handle->m = calloc(1, sizeof *handle->m);
  if (handle->dest == NULL || handle->m == NULL) return 1;
  handle->m->buffer = calloc((size_t)capacity, 1);
  if (handle->m->buffer == NULL) return 1;
  handle->m->buffersize = capacity;
  handle->m->nextfree = handle->m->buffer;
  handle->dest->m = handle->m;
  handle->dest->pub.next_output_byte = handle->m->buffer;
  handle->dest->pub.free_in_buffer = (size_t)capacity;
  handle->dest->pub.init_destination = jpeglib_init_destination;
  handle->dest->pub.empty_output_buffer = jpeglib_empty_output_buffer;
  handle->dest->pub.term_destination = jpeglib_term_destination;
  cinfo->dest = &handle->dest->pub;
  start_compress(cinfo, width, height, components);
  return 0;
}

struct jpeg_compress_memory_handle *create_jpeg_memory(
    int buffer_size, jpeg_glue_error_exit error_exit, int width, int height,
    int components) {
  if (!valid_geometry(width, height, components) || buffer_size < 0)
    return NULL;
  struct jpeg_compress_memory_handle *handle = calloc(1, sizeof *handle);
  if (handle == NULL) return NULL;
  handle->cinfo_ptr = calloc(1, sizeof *handle->cinfo_ptr);
  if (handle->cinfo_ptr == NULL) {
    print_message(kNoMemoryEn);
    release_memory_encoder(handle, 0);
    return NULL;
  }
  if (start_memory_encoder(handle, buffer_size, error_exit, width, height,
                           components) != 0) {
    release_memory_encoder(handle, 0);
    return NULL;
  }
  return handle;
}

int write_memory_row(struct jpeg_compress_memory_handle *handle,
                     const unsigned char *row_bytes) {
  return write_encoder_row(handle->cinfo_ptr, &handle->myerr, &handle->failed,
                           row_bytes);
}

JPEGMemoryBuffer *close_compress_memory_jpeg(
    struct jpeg_compress_memory_handle *handle) {
  /* A half-finished picture is no JPEG: no bytes unless finished. */
  handle->m->nextfree = handle->m->buffer;
  if (!handle->failed &&
      finish_encoder(handle->cinfo_ptr, &handle->myerr) == 0) {
    handle->m->nextfree = handle->dest->pub.next_output_byte;
  }
  JPEGMemoryBuffer *buffer = handle->m;
  release_memory_encoder(handle, 1);
  return buffer;
}

const char *get_compress_memory_message(
    const struct jpeg_compress_memory_handle *handle) {
  return handle->myerr.message;
}

int get_jpeg_memory_buffer_size(const JPEGMemoryBuffer *buffer) {
  return (int)(buffer->nextfree - buffer->buffer);
}

unsigned char *get_jpeg_memory_buffer(const JPEGMemoryBuffer *buffer) {
  return buffer->buffer;
}

void free_jpeg_memory_buffer(JPEGMemoryBuffer *buffer) {
  if (buffer == NULL) return;
  free(buffer->buffer);
  free(buffer);
}
