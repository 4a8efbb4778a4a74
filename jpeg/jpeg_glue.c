#include "jpeg/jpeg_glue.h"

/* clang-format off */
#include <limits.h>
#include <malloc.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
  myerrorhandler *h = (myerrorhandler *)cinfo->err;
  (*cinfo->err->format_message)(cinfo, h->message);
  longjmp(h->jmpbuff, 1);
}

static void copy_message(char *to, const char *from) {
  if (to == NULL) return;
  snprintf(to, JPEG_GLUE_MESSAGE_SIZE, "%s", from);
}

/* ---- decoder ---- */

/* Whole-picture buffers from this size up are given back to the system when
 * the decoder is released. */
static const unsigned long long kTrimBytes = 8ULL << 20;

static void release_decoder(struct jpeg_decompress_handle *j) {
  if (j->cinfo_ptr != NULL) jpeg_destroy_decompress(j->cinfo_ptr);
  if (j->abuffer != NULL) {
    for (int i = 0; i < kBatchRows; ++i) free(j->abuffer[i]);
    free(j->abuffer);
  }
  free(j->cinfo_ptr);
  if (j->infile != NULL) fclose(j->infile);
  /* glibc keeps freed blocks below its (self-raising) mapping threshold in
   * the arena of the thread that used them: each request thread that decoded
   * a large progressive picture would go on holding tens of megabytes. */
  if (j->trim_on_release) malloc_trim(0);
  free(j);
}

/* Decodes the next batch; the caller has set the jump point. */
static void decode_batch(struct jpeg_decompress_handle *j) {
  JDIMENSION n = jpeg_read_scanlines(j->cinfo_ptr, j->abuffer, kBatchRows);
  j->rowsleft = (int)n;
  j->curbuffer = (int)n;
}

/* The codec's rule in every library version: 8 or more gives 1/8, 4 to 7
 * 1/4, 2 or 3 1/2, less (0 and negatives too) 1/1. */
static unsigned int effective_denominator(int scaledenom) {
  if (scaledenom >= 8) return 8;
  if (scaledenom >= 4) return 4;
  if (scaledenom >= 2) return 2;
  return 1;
}

/* Creates the codec state and reads the header. The caller has set the jump
 * point. */
static void read_header(struct jpeg_decompress_handle *j) {
  struct jpeg_decompress_struct *cinfo = j->cinfo_ptr;
  jpeg_create_decompress(cinfo);
  jpeg_stdio_src(cinfo, j->infile);
  jpeg_read_header(cinfo, TRUE);
}

/* Error-manager set-up shared by every decoder. */
static void install_error_exit(struct jpeg_decompress_handle *j) {
  j->cinfo_ptr->err = jpeg_std_error(&j->myerr.jerr);
  j->myerr.jerr.error_exit = tarsel_error_handler;
}

/* Whether a component's rows read only the DC coefficient of each block:
 * the 1x1 inverse DCT of a 1/8 output reads nothing else. */
static int reads_dc_only(const jpeg_component_info *component) {
  return component->DCT_scaled_size == 1;
}

/* Whether the coefficients read for the output are final: the DC of the
 * components that read it alone, every coefficient of the others. */
static int output_coefficients_final(j_decompress_ptr cinfo) {
  for (int c = 0; c < cinfo->num_components; ++c) {
    const int last = reads_dc_only(&cinfo->comp_info[c]) ? 1 : DCTSIZE2;
    for (int k = 0; k < last; ++k) {
      if (cinfo->coef_bits[c][k] != 0) return 0;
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
  for (int c = 0; c < cinfo->num_components; ++c) {
    if (reads_dc_only(&cinfo->comp_info[c])) return 1;
  }
  return 0;
}

/* Creates the codec state, reads the header, starts the decompression and
 * decodes the first batch. One jump point covers it all: every failure
 * releases the same way (destroy is safe on a record that was zero-filled
 * or only partly created). Returns 0 on success. */
static int start_decoder(struct jpeg_decompress_handle *j, int scaledenom) {
  struct jpeg_decompress_struct *cinfo = j->cinfo_ptr;
  install_error_exit(j);
  if (setjmp(j->myerr.jmpbuff)) return 1;
  read_header(j);
  cinfo->scale_num = 1;
  cinfo->scale_denom = effective_denominator(scaledenom);
  jpeg_calc_output_dimensions(cinfo);
  const unsigned long long output_bytes =
      kOutputBytesPerPixel * cinfo->output_width * cinfo->output_height;
  if (output_bytes >= kMaxDecodeBytes) {
    snprintf(j->myerr.message, sizeof j->myerr.message,
             "Decoded picture too large: %u x %u pixels",
             (unsigned)cinfo->output_width, (unsigned)cinfo->output_height);
    return 1;
  }
  cinfo->mem->max_memory_to_use = (long)(kMaxDecodeBytes - output_bytes);
  /* A progressive file keeps every coefficient (2 bytes) of the picture:
   * at least 2 bytes a pixel. */
  j->trim_on_release =
      cinfo->progressive_mode &&
      2ULL * cinfo->image_width * cinfo->image_height >= kTrimBytes;
  if (cinfo->progressive_mode && any_dc_only(cinfo)) {
    j->early_output = 1;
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
  j->buffer_size = components * (int)cinfo->output_width;
  j->abuffer = calloc(kBatchRows, sizeof *j->abuffer);
  if (j->abuffer == NULL) return 1;
  for (int i = 0; i < kBatchRows; ++i) {
    j->abuffer[i] = malloc((size_t)j->buffer_size);
    if (j->abuffer[i] == NULL) return 1;
  }
  decode_batch(j);
  return 0;
}

/* A handle with the file open and a zero-filled codec record, or null (with
 * the reason in message). */
static struct jpeg_decompress_handle *new_decoder(const char *szFileName,
                                                  char *message) {
  FILE *f = fopen(szFileName, "rb");
  if (f == NULL) {
    copy_message(message, "");
    return NULL;
  }
  /* The codec asks for 4 KiB at a time; read the file in larger pieces. */
  setvbuf(f, NULL, _IOFBF, 1 << 16);
  struct jpeg_decompress_handle *j = calloc(1, sizeof *j);
  if (j == NULL) {
    fclose(f);
    copy_message(message, "");
    return NULL;
  }
  j->infile = f;
  j->cinfo_ptr = calloc(1, sizeof *j->cinfo_ptr);
  if (j->cinfo_ptr == NULL) {
    print_message(kNoMemoryFr);
    release_decoder(j);
    copy_message(message, "");
    return NULL;
  }
  return j;
}

struct jpeg_decompress_handle *open_jpeg_reporting(const char *szFileName,
                                                   int scaledenom,
                                                   char *message) {
  struct jpeg_decompress_handle *j = new_decoder(szFileName, message);
  if (j == NULL) return NULL;
  if (start_decoder(j, scaledenom) != 0) {
    copy_message(message, j->myerr.message);
    release_decoder(j);
    return NULL;
  }
  return j;
}

struct jpeg_decompress_handle *open_jpeg(const char *szFileName,
                                         int scaledenom) {
  return open_jpeg_reporting(szFileName, scaledenom, NULL);
}

/* The header part of a decoder; returns 0 on success. */
static int header_only(struct jpeg_decompress_handle *j) {
  install_error_exit(j);
  if (setjmp(j->myerr.jmpbuff)) return 1;
  read_header(j);
  return 0;
}

int read_jpeg_header(const char *szFileName, int *width, int *height,
                     int *num_components, char *message) {
  struct jpeg_decompress_handle *j = new_decoder(szFileName, message);
  if (j == NULL) return 1;
  int status = header_only(j);
  if (status == 0) {
    *width = (int)j->cinfo_ptr->image_width;
    *height = (int)j->cinfo_ptr->image_height;
    *num_components = j->cinfo_ptr->num_components;
  } else {
    copy_message(message, j->myerr.message);
  }
  release_decoder(j);
  return status;
}

unsigned char *get_row(struct jpeg_decompress_handle *j) {
  if (j->failed) return NULL;
  if (setjmp(j->myerr.jmpbuff)) {
    j->failed = 1;
    j->rowsleft = 0;
    return NULL;
  }
  /* A call may hand back no row without being at the end; ask again. */
  while (j->rowsleft == 0 &&
         j->cinfo_ptr->output_scanline < j->cinfo_ptr->output_height) {
    decode_batch(j);
  }
  if (j->rowsleft == 0) return NULL;
  unsigned char *row = j->abuffer[j->curbuffer - j->rowsleft];
  --j->rowsleft;
  return row;
}

int get_image_width(const struct jpeg_decompress_handle *j) {
  return (int)j->cinfo_ptr->output_width;
}

int get_image_height(const struct jpeg_decompress_handle *j) {
  return (int)j->cinfo_ptr->output_height;
}

int get_image_num_components(const struct jpeg_decompress_handle *j) {
  return j->cinfo_ptr->num_components;
}

/* Finishes or aborts; a codec error on the way changes nothing, the
 * release below destroys whatever state is left. */
static void end_decompress(struct jpeg_decompress_handle *j) {
  if (setjmp(j->myerr.jmpbuff)) return;
  /* Finishing would read (and decode) the scans left unread. */
  if (!j->early_output &&
      j->cinfo_ptr->output_scanline >= j->cinfo_ptr->output_height) {
    jpeg_finish_decompress(j->cinfo_ptr);
  } else {
    jpeg_abort_decompress(j->cinfo_ptr);
  }
}

int close_decompress_jpeg(struct jpeg_decompress_handle *j) {
  if (!j->failed) end_decompress(j);
  release_decoder(j);
  return 0;
}

const char *get_decompress_message(const struct jpeg_decompress_handle *j) {
  return j->myerr.message;
}

/* ---- encoders ---- */

/* Steps shared by both encoders once the sink is attached. */
static void start_compress(struct jpeg_compress_struct *cinfo, int Width,
                           int Height, int nbcomp) {
  cinfo->image_width = (JDIMENSION)Width;
  cinfo->image_height = (JDIMENSION)Height;
  cinfo->input_components = nbcomp;
  cinfo->in_color_space = nbcomp == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(cinfo);
  jpeg_start_compress(cinfo, TRUE);
}

static int valid_geometry(int Width, int Height, int nbcomp) {
  return Width > 0 && Height > 0 && (nbcomp == 1 || nbcomp == 3);
}

static void release_file_encoder(struct jpeg_compress_handle *j) {
  if (j->cinfo_ptr != NULL) jpeg_destroy_compress(j->cinfo_ptr);
  free(j->cinfo_ptr);
  if (j->outfile != NULL) fclose(j->outfile);
  free(j);
}

/* Returns 0 once the compression has started. */
static int start_file_encoder(struct jpeg_compress_handle *j,
                              jpeg_glue_error_exit e, int Width, int Height,
                              int nbcomp) {
  struct jpeg_compress_struct *cinfo = j->cinfo_ptr;
  cinfo->err = jpeg_std_error(&j->myerr.jerr);
  if (e != NULL) j->myerr.jerr.error_exit = e;
  if (setjmp(j->myerr.jmpbuff)) return 1;
  jpeg_create_compress(cinfo);
  jpeg_stdio_dest(cinfo, j->outfile);
  start_compress(cinfo, Width, Height, nbcomp);
  return 0;
}

struct jpeg_compress_handle *create_jpeg(const char *szFileName,
                                         jpeg_glue_error_exit e, int Width,
                                         int Height, int nbcomp) {
  if (!valid_geometry(Width, Height, nbcomp)) return NULL;
  FILE *f = fopen(szFileName, "wb");
  if (f == NULL) return NULL;
  struct jpeg_compress_handle *j = calloc(1, sizeof *j);
  if (j == NULL) {
    fclose(f);
    remove(szFileName);
    return NULL;
  }
  j->outfile = f;
  j->cinfo_ptr = calloc(1, sizeof *j->cinfo_ptr);
  if (j->cinfo_ptr == NULL) {
    print_message(kNoMemoryFr);
    release_file_encoder(j);
    remove(szFileName);
    return NULL;
  }
  if (start_file_encoder(j, e, Width, Height, nbcomp) != 0) {
    release_file_encoder(j);
    remove(szFileName);
    return NULL;
  }
  return j;
}

/* One row for either encoder; a codec error marks it failed for good.
 * Returns 0 once written. */
static int write_encoder_row(struct jpeg_compress_struct *cinfo,
                             myerrorhandler *err, int *failed,
                             const unsigned char *rowpointer) {
  if (*failed) return 1;
  if (setjmp(err->jmpbuff)) {
    *failed = 1;
    return 1;
  }
  /* The codec only reads the row; its interface is not const. */
  JSAMPROW row = (JSAMPROW)rowpointer;
  return jpeg_write_scanlines(cinfo, &row, 1) == 1 ? 0 : 1;
}

int write_row(struct jpeg_compress_handle *j, const unsigned char *rowpointer) {
  return write_encoder_row(j->cinfo_ptr, &j->myerr, &j->failed, rowpointer);
}

static void finish_file_encoder(struct jpeg_compress_handle *j) {
  if (setjmp(j->myerr.jmpbuff)) return;
  jpeg_finish_compress(j->cinfo_ptr);
}

void close_compress_jpeg(struct jpeg_compress_handle *j) {
  if (!j->failed) finish_file_encoder(j);
  release_file_encoder(j);
}

const char *get_compress_message(const struct jpeg_compress_handle *j) {
  return j->myerr.message;
}

static void jpeglib_init_destination(j_compress_ptr cinfo) { (void)cinfo; }

/* Called when the data area is full: doubles it, keeping what was written,
 * so that pictures larger than the first guess still encode. */
static boolean jpeglib_empty_output_buffer(j_compress_ptr cinfo) {
  memory_destination *d = (memory_destination *)cinfo->dest;
  JPEGMemoryBuffer *m = d->m;
  size_t used = (size_t)m->buffersize;
  size_t capacity = used < 4096 ? 4096 : used * 2;
  if (capacity > (size_t)INT_MAX) capacity = (size_t)INT_MAX;
  unsigned char *grown = capacity > used ? realloc(m->buffer, capacity) : NULL;
  if (grown == NULL) {
    ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
    return FALSE;
  }
  memset(grown + used, 0, capacity - used);
  m->buffer = grown;
  m->buffersize = (int)capacity;
  d->pub.next_output_byte = grown + used;
  d->pub.free_in_buffer = capacity - used;
  return TRUE;
}

static void jpeglib_term_destination(j_compress_ptr cinfo) { (void)cinfo; }

static void release_memory_encoder(struct jpeg_compress_memory_handle *j,
                                   int keep_buffer) {
  if (j->cinfo_ptr != NULL) jpeg_destroy_compress(j->cinfo_ptr);
  free(j->cinfo_ptr);
  free(j->dest);
  if (!keep_buffer) free_jpeg_memory_buffer(j->m);
  free(j);
}

/* Creates the compressor, the destination and its data area, and starts
 * the compression; returns 0 on success. */
static int start_memory_encoder(struct jpeg_compress_memory_handle *j,
                                int BufferSize, jpeg_glue_error_exit e,
                                int Width, int Height, int nbcomp) {
  struct jpeg_compress_struct *cinfo = j->cinfo_ptr;
  cinfo->err = jpeg_std_error(&j->myerr.jerr);
  if (e != NULL) j->myerr.jerr.error_exit = e;
  if (setjmp(j->myerr.jmpbuff)) return 1;
  jpeg_create_compress(cinfo);

  /* The codec stores a byte before it checks the room left, so the area
   * must never start empty. */
  int capacity = BufferSize > 0 ? BufferSize : 1;
  j->dest = calloc(1, sizeof *j->dest);
  j->m = calloc(1, sizeof *j->m);
  if (j->dest == NULL || j->m == NULL) return 1;
  j->m->buffer = calloc((size_t)capacity, 1);
  if (j->m->buffer == NULL) return 1;
  j->m->buffersize = capacity;
  j->m->nextfree = j->m->buffer;
  j->dest->m = j->m;
  j->dest->pub.next_output_byte = j->m->buffer;
  j->dest->pub.free_in_buffer = (size_t)capacity;
  j->dest->pub.init_destination = jpeglib_init_destination;
  j->dest->pub.empty_output_buffer = jpeglib_empty_output_buffer;
  j->dest->pub.term_destination = jpeglib_term_destination;
  cinfo->dest = &j->dest->pub;
  start_compress(cinfo, Width, Height, nbcomp);
  return 0;
}

struct jpeg_compress_memory_handle *create_jpeg_memory(int BufferSize,
                                                       jpeg_glue_error_exit e,
                                                       int Width, int Height,
                                                       int nbcomp) {
  if (!valid_geometry(Width, Height, nbcomp) || BufferSize < 0) return NULL;
  struct jpeg_compress_memory_handle *j = calloc(1, sizeof *j);
  if (j == NULL) return NULL;
  j->cinfo_ptr = calloc(1, sizeof *j->cinfo_ptr);
  if (j->cinfo_ptr == NULL) {
    print_message(kNoMemoryEn);
    release_memory_encoder(j, 0);
    return NULL;
  }
  if (start_memory_encoder(j, BufferSize, e, Width, Height, nbcomp) != 0) {
    release_memory_encoder(j, 0);
    return NULL;
  }
  return j;
}

int write_memory_row(struct jpeg_compress_memory_handle *j,
                     const unsigned char *rowpointer) {
  return write_encoder_row(j->cinfo_ptr, &j->myerr, &j->failed, rowpointer);
}

static void finish_memory_encoder(struct jpeg_compress_memory_handle *j) {
  if (setjmp(j->myerr.jmpbuff)) return;
  jpeg_finish_compress(j->cinfo_ptr);
  j->m->nextfree = j->dest->pub.next_output_byte;
}

JPEGMemoryBuffer *close_compress_memory_jpeg(
    struct jpeg_compress_memory_handle *j) {
  /* A half-finished picture is no JPEG: no bytes unless finished. */
  j->m->nextfree = j->m->buffer;
  if (!j->failed) finish_memory_encoder(j);
  JPEGMemoryBuffer *m = j->m;
  release_memory_encoder(j, 1);
  return m;
}

const char *get_compress_memory_message(
    const struct jpeg_compress_memory_handle *j) {
  return j->myerr.message;
}

int get_jpeg_memory_buffer_size(const JPEGMemoryBuffer *m) {
  return (int)(m->nextfree - m->buffer);
}

unsigned char *get_jpeg_memory_buffer(const JPEGMemoryBuffer *m) {
  return m->buffer;
}

void free_jpeg_memory_buffer(JPEGMemoryBuffer *m) {
  if (m == NULL) return;
  free(m->buffer);
  free(m);
}
