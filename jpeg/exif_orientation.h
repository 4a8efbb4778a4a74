#ifndef JPEG_EXIF_ORIENTATION_H_
#define JPEG_EXIF_ORIENTATION_H_

/* The orientation tag of a picture's EXIF data, read through libexif. */

#ifdef __cplusplus
extern "C" {
#endif

/* Largest EXIF payload looked at: one APP1 segment. */
enum { EXIF_ORIENTATION_MAX_BYTES = 65533 };

/* The orientation (1 to 8) that the first IFD of the EXIF data gives, the
 * data being an APP1 segment's payload from its "Exif\0\0" header on. 1 when
 * the data holds no such tag, or one that is damaged: not one SHORT, or a
 * value outside 1 .. 8. Never fails; keeps no state. */
int exif_orientation(const unsigned char *data, unsigned long size);

#ifdef __cplusplus
}
#endif

#endif /* JPEG_EXIF_ORIENTATION_H_ */
