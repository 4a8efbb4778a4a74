#ifndef CATALOG_THUMBNAIL_INTERNAL_H_
#define CATALOG_THUMBNAIL_INTERNAL_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/catalog.h"
#include "catalog/dbm_storage.h"
#include "imaging/images.h"

// What the files of the thumbnail cache share among themselves: the
// stored records (thumbnail_records.cc), the builds (thumbnail_builds.cc)
// and the prefetch walk (prefetch_walk.cc). Not for other users.
namespace vek::thumbnail::internal {

// Raises base::Constraint_Error with the cache's place and what.
[[noreturn]] void Raise_Constraint(const char* what);

// The thumbnail encoded as JPEG in memory. Raises tarsel::Jpeg_Exception.
std::string Encode(const images::color::Unbounded_Image& image);

// Whether date lies within a couple of seconds of now, either side: a
// picture that may still be being written.
bool Recent(const catalog::Timestamp& date,
            std::chrono::system_clock::time_point now);

enum class Record_State {
  kFresh,  // the thumbnail of the picture as it is now
  kStale,  // of the picture as it was before
  // Without a checksum of the present form: the checksum was lost (a copy
  // without the checksum file, a recovery) or is of an older form, so
  // nothing vouches for the bytes and their place.
  kWithout_Checksum,
  kDamaged,  // its bytes, or those of its checksum, are not as stored
};

// What a stored value (with its checksum record, when there is one) is
// worth for the picture in state, stored under key in the database of
// scale. Why it is damaged goes to *problem.
Record_State Examine(std::string_view value,
                     const std::optional<dbmstorage::File_Type::Value>& sum,
                     const catalog::File_State& state, int scale,
                     std::string_view key, std::string* problem);

// Which of locks record locks guards the record of key at scale: spread
// over all of them, for keys and scales alike.
std::size_t Record_Lock_Index(int scale, std::string_view key,
                              std::size_t locks);

}  // namespace vek::thumbnail::internal

#endif  // CATALOG_THUMBNAIL_INTERNAL_H_
