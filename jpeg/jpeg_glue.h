#ifndef JPEG_JPEG_GLUE_H_
#define JPEG_JPEG_GLUE_H_

/* Plain C functions over libjpeg: a decoder that reads a JPEG file at a
 * reduced scale and hands out rows, an encoder into a file, an encoder into
 * memory. Failures come back as a null handle or a status of 1; codec
 * errors return through setjmp/longjmp inside this layer and never unwind
 * through C++ frames. No global state: each handle belongs to one caller at
 * a time. */

#ifdef __cplusplus
extern "C" {
#endif

struct jpeg_common_struct;
struct jpeg_decompress_handle;
struct jpeg_compress_handle;
struct jpeg_compress_memory_handle;

/* Room for one codec message with its NUL (the codec's own limit). */
enum { JPEG_GLUE_MESSAGE_SIZE = 200 };

/* Error exit handed to the encoders; must never return into the codec. */
typedef void (*jpeg_glue_error_exit)(struct jpeg_common_struct *cinfo);

/* A finished in-memory JPEG; owned by the caller after
 * close_compress_memory_jpeg until free_jpeg_memory_buffer. */
typedef struct JPEGMemoryBuffer {
  int buffersize;          /* capacity of the data area in bytes */
  unsigned char *buffer;   /* first byte of the data area */
  unsigned char *nextfree; /* just past the last byte written */
} JPEGMemoryBuffer;

struct jpeg_decompress_handle *open_jpeg(const char *file_name,
                                         int scale_denominator);
/* open_jpeg that, when it fails, leaves the reason in message (the codec's
 * own text, or "" when the file could not be opened) and in system_error
 * the system's error number when the file could not be opened or read (0
 * when it was read and is no JPEG the codec can decode). message holds
 * JPEG_GLUE_MESSAGE_SIZE bytes; either may be null. */
struct jpeg_decompress_handle *open_jpeg_reporting(const char *file_name,
                                                   int scale_denominator,
                                                   char *message,
                                                   int *system_error);
/* open_jpeg_reporting of a file the caller has open as fd, read from its
 * start; the decoder reads through a descriptor of its own, and fd stays
 * open and the caller's. */
struct jpeg_decompress_handle *open_jpeg_fd(int fd, int scale_denominator,
                                            char *message, int *system_error);
/* Reads the header alone: the picture's full size, its number of
 * components and its EXIF orientation (get_image_orientation), without
 * decoding any scan. Returns 0 on success; otherwise 1, with the reasons as
 * open_jpeg_reporting leaves them. */
int read_jpeg_header(const char *file_name, int *width, int *height,
                     int *num_components, int *orientation, char *message,
                     int *system_error);
/* read_jpeg_header of a file the caller has open as fd, as open_jpeg_fd. */
int read_jpeg_header_fd(int fd, int *width, int *height, int *num_components,
                        int *orientation, char *message, int *system_error);
/* Decodes the JPEG data in memory through to its end, at 1/8 of its size.
 * Returns 0 when it decodes without any warning of the codec (corrupt data,
 * a premature end); otherwise 1, with the codec's text of the first problem
 * in message (JPEG_GLUE_MESSAGE_SIZE bytes, or null). Data of more than one
 * scan is refused: the encoders here write one. */
int check_jpeg_memory(const unsigned char *data, unsigned long size,
                      char *message);
/* Next decoded row (valid until the next batch or close), or null after the
 * last row or on a decoding error. */
unsigned char *get_row(struct jpeg_decompress_handle *handle);
int get_image_width(const struct jpeg_decompress_handle *handle);
int get_image_height(const struct jpeg_decompress_handle *handle);
int get_image_num_components(const struct jpeg_decompress_handle *handle);
/* The orientation, 1 to 8, of the first EXIF data among the file's APP1
 * segments: how the stored rows are to be turned to show the picture
 * upright. 1 when the file has none or it is damaged. */
int get_image_orientation(const struct jpeg_decompress_handle *handle);
int close_decompress_jpeg(struct jpeg_decompress_handle *handle);
/* The codec's text for the last failure of the handle, "" when none. */
const char *get_decompress_message(const struct jpeg_decompress_handle *handle);

struct jpeg_compress_handle *create_jpeg(const char *file_name,
                                         jpeg_glue_error_exit error_exit,
                                         int width, int height, int components);
int write_row(struct jpeg_compress_handle *handle,
              const unsigned char *row_bytes);
void close_compress_jpeg(struct jpeg_compress_handle *handle);
const char *get_compress_message(const struct jpeg_compress_handle *handle);

struct jpeg_compress_memory_handle *create_jpeg_memory(
    int buffer_size, jpeg_glue_error_exit error_exit, int width, int height,
    int components);
int write_memory_row(struct jpeg_compress_memory_handle *handle,
                     const unsigned char *row_bytes);
JPEGMemoryBuffer *close_compress_memory_jpeg(
    struct jpeg_compress_memory_handle *handle);
const char *get_compress_memory_message(
    const struct jpeg_compress_memory_handle *handle);

int get_jpeg_memory_buffer_size(const JPEGMemoryBuffer *buffer);
unsigned char *get_jpeg_memory_buffer(const JPEGMemoryBuffer *buffer);
void free_jpeg_memory_buffer(JPEGMemoryBuffer *buffer);

/* Keeps the codec's text for the failure in the handle whose codec record is
 * cinfo, then long-jumps to its jump point. */
void tarsel_error_handler(struct jpeg_common_struct *cinfo)
    __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif /* JPEG_JPEG_GLUE_H_ */
