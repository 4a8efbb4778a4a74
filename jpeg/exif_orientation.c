#include "jpeg/exif_orientation.h"

#include <libexif/exif-content.h>
#include <libexif/exif-data.h>
#include <libexif/exif-entry.h>
#include <libexif/exif-format.h>
#include <libexif/exif-ifd.h>
#include <libexif/exif-tag.h>
#include <libexif/exif-utils.h>
#include <string.h>

static const unsigned char kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};

int exif_orientation(const unsigned char *data, unsigned long size) {
  /* libexif would search other data for a header: only the segment's own. */
  if (data == NULL || size < sizeof kExifHeader ||
      size > EXIF_ORIENTATION_MAX_BYTES ||
      memcmp(data, kExifHeader, sizeof kExifHeader) != 0) {
    return 1;
  }
  ExifData *exif = exif_data_new();
  if (exif == NULL) return 1;
  /* libexif's strict mode would add and rewrite entries; the tag is
   * wanted as the file holds it. */
  exif_data_unset_option(exif, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(exif, data, (unsigned int)size);
  int orientation = 1;
  /* The first IFD describes the picture; the second its embedded preview. */
  ExifEntry *entry =
      exif_content_get_entry(exif->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
  if (entry != NULL && entry->format == EXIF_FORMAT_SHORT &&
      entry->components == 1 && entry->data != NULL && entry->size >= 2) {
    const int value =
        exif_get_short(entry->data, exif_data_get_byte_order(exif));
    if (value >= 1 && value <= 8) orientation = value;
  }
  exif_data_unref(exif);
  return orientation;
}
