#ifndef CATALOG_CATALOG_H_
#define CATALOG_CATALOG_H_

#include <array>
#include <compare>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/exception.h"
#include "base/unique_fd.h"
#include "catalog/collection.h"
#include "imaging/images.h"

// The catalogue model: abstract catalogues, directories and pictures, their
// timestamps, and the lists the catalogues return. Stateless.
namespace vek::catalog {

// Date and time of a file (UTC), fields within their calendar ranges.
struct Timestamp {
  std::int32_t Year;
  std::int32_t Month;
  std::int32_t Day;
  std::int32_t Hour;
  std::int32_t Minute;
  std::int32_t Second;

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Stands for a missing date.
inline constexpr Timestamp No_Timestamp{1900, 1, 1, 0, 0, 0};

// What tells that a picture's file changed: its date, and the size and the
// change time of the file, which a copy that keeps the date (cp -p, touch
// -r) cannot keep, the change time being set by every write. Size and
// change time are 0 where the picture has no file.
struct File_State {
  Timestamp date;
  std::int64_t size = 0;
  std::int64_t change_time_ns = 0;  // since 1970-01-01 00:00 UTC

  friend bool operator==(const File_State&, const File_State&) = default;
};

Timestamp To_Timestamp(std::int32_t year, std::int32_t month, std::int32_t day,
                       std::int32_t hour, std::int32_t minute,
                       std::int32_t second);
void Split(const Timestamp& timestamp, std::int32_t& year, std::int32_t& month,
           std::int32_t& day, std::int32_t& hour, std::int32_t& minute,
           std::int32_t& second);

// " 5/ 8/ 2007  14: 3: 9": each field with one leading blank.
std::string Display(const Timestamp& timestamp);

// Chronological order; equal timestamps are neither earlier nor later.
bool operator<(const Timestamp& left, const Timestamp& right);
bool operator>(const Timestamp& left, const Timestamp& right);

// Stored form: six signed 32-bit little-endian integers, Year first.
inline constexpr std::size_t kTimestampBytes = 24;
std::array<char, kTimestampBytes> To_Bytes(const Timestamp& timestamp);
// Reads the first 24 bytes; raises Constraint_Error when there are fewer.
Timestamp From_Bytes(std::string_view bytes);

// The directory on disk behind a directory object: the same for every path
// that reaches it, symbolic links included.
struct Directory_Identity {
  std::uint64_t device;
  std::uint64_t inode;
  friend auto operator<=>(const Directory_Identity&,
                          const Directory_Identity&) = default;
};

// A picture changed while it was read for a thumbnail: what was read may
// mix two versions of it, and is neither kept nor shown. Cause kBusy: asked
// again, it reads the picture as it then is.
class Picture_Changing : public base::Exception {
 public:
  [[gnu::always_inline]] explicit Picture_Changing(std::string message,
                                                   std::string detail = {})
      : base::Exception("VEK.CATALOG.PICTURE_CHANGING", std::move(message),
                        std::move(detail), Cause::kBusy) {}
};

// Thumbnails with the state of the picture they were all built from.
struct Built_Thumbnails {
  std::vector<std::optional<images::color::Unbounded_Image>> thumbnails;
  File_State state;
};

class Image;
class Directory;
class Catalog;

// Handles. A handle a catalogue operation returns is a new object owned by
// the caller; null means "none". Catalogues are shared and never released.
using Image_Wide_Access = std::unique_ptr<Image>;
using Directory_Wide_Access = std::unique_ptr<Directory>;
using Catalog_Wide_Access = std::shared_ptr<Catalog>;

using IC = utils::Collection<Image_Wide_Access>;
using DC = utils::Collection<Directory_Wide_Access>;

// Abstract catalogue. Thread-safe in every implementation of this system.
class Catalog {
 public:
  virtual ~Catalog() = default;
  // A new directory object for directory_url, or null when the catalogue has
  // none.
  virtual Directory_Wide_Access Get_Directory(
      const std::string& directory_url) = 0;
  // What Get_Directory (directory_url) and then that directory's Get_Image
  // (name) give: none when there is no such directory, else the picture or
  // null. This one does just that; a catalogue may answer without making
  // the directory object.
  virtual std::optional<Image_Wide_Access> Get_Image_In(
      const std::string& directory_url, const std::string& name);
  // Ends the catalogue's service at shutdown; the object stays valid.
  virtual void Close() = 0;
};

// Abstract picture. One thread at a time.
class Image {
 public:
  virtual ~Image() = default;
  // File name without any directory.
  virtual std::string Get_Name() const = 0;
  // MIME type of the full-size file.
  virtual std::string Get_Content_Type() const = 0;
  // A readable stream over the full-size file, opened anew by each call.
  virtual std::unique_ptr<std::istream> Get_Content() const = 0;
  // The full-size file opened for reading, anew by each call, for a server
  // to send without reading it; none when the picture is not a file, which
  // Get_Content then gives. Raises as Get_Content.
  virtual base::Unique_Fd Open_Content() const { return base::Unique_Fd(); }
  // The comment text (file named by the picture's path with ".txt").
  virtual std::string Comment() const = 0;
  // Appends one line to the comment.
  virtual void Comment(const std::string& comment) = 0;
  // The decoded full-size picture.
  virtual images::color::Unbounded_Image Read_Image() const = 0;
  // The picture's date now.
  virtual Timestamp Get_Timestamp() const = 0;
  // Get_Timestamp with the file's size and change time, from one look at
  // the file now. This one has the date alone.
  virtual File_State Get_State() const { return File_State{Get_Timestamp()}; }
  // The state the lookup that made this object saw (a catalogue that looks
  // at the file to find the picture keeps what it saw), without looking
  // again; Get_State for an object made without such a look. Answers the
  // same however often it is asked, where the lookup kept a state.
  virtual File_State Looked_Up_State() const { return Get_State(); }
  // The picture reduced to about pixel_budget pixels.
  virtual images::color::Unbounded_Image Create_Thumbnail(
      int pixel_budget) const = 0;
  // Thumbnails of several budgets from one decode. Element 0 is
  // Create_Thumbnail (pixel_budgets[0]) and raises as it does; each further
  // element is its budget's thumbnail when that budget decodes the picture
  // at the same reduction as the first, and empty otherwise (also when its
  // own geometry fails). Every thumbnail equals what Create_Thumbnail gives.
  // This one builds the first only; pictures that can share a decode
  // override it.
  virtual std::vector<std::optional<images::color::Unbounded_Image>>
  Create_Thumbnails(std::span<const int> pixel_budgets) const;
  // Create_Thumbnails with the picture's state they were built from: the
  // state read before the picture's first byte and again after its last,
  // the same both times. Raises Picture_Changing when the two differ (the
  // caller may try again), and as Create_Thumbnails. This one looks at
  // Get_State around Create_Thumbnails; a picture read from a file reads
  // the state from the very file it decodes.
  virtual Built_Thumbnails Build_Thumbnails(
      std::span<const int> pixel_budgets) const;
};

// Abstract directory. One thread at a time.
class Directory {
 public:
  virtual ~Directory() = default;
  // Last element of the directory's path.
  virtual std::string Get_Name() const = 0;
  // A new object for the picture name, or null when there is none.
  virtual Image_Wide_Access Get_Image(const std::string& name) = 0;
  // New objects, one per picture, in the catalogue's own order.
  virtual IC Get_ImageList() = 0;
  // New objects, one per sub-directory, in the catalogue's own order.
  virtual DC Get_SubDirList() = 0;
  // Get_SubDirList and Get_ImageList together, each as it gives them; a
  // catalogue may answer both from one look at its storage. Raises as either.
  virtual void Get_Lists(DC& sub_directories, IC& images);
  // The Get_Name of each of Get_Lists' sub-directories and pictures, in the
  // same order, without objects for them: what a page or a listing shows.
  // The lists are replaced. Raises as Get_Lists.
  virtual void Get_Names(std::vector<std::string>& sub_directories,
                         std::vector<std::string>& images);
  // A new object for the sub-directory name, or null.
  virtual Directory_Wide_Access Get_Sub_Directory(const std::string& name) = 0;
  // The directory's date, or No_Timestamp when it has none.
  virtual Timestamp Get_Timestamp() = 0;
  // The directory on disk behind this object; none for a directory that
  // exists only in a catalogue's URL space or cannot be examined.
  virtual std::optional<Directory_Identity> Identity() { return std::nullopt; }
  // False when its last listing of sub-directories (Get_Lists,
  // Get_SubDirList) found the directory nowhere: a URL the catalogue has no
  // directory for, which lists empty. True before any listing, and for a
  // catalogue whose directory objects always have a directory behind them.
  virtual bool Was_Found() const { return true; }
};

// Release a handle, or every element of a list in order and then empty it.
inline void Free(Image_Wide_Access& handle) { handle.reset(); }
inline void Free(Directory_Wide_Access& handle) { handle.reset(); }
void Free(IC& list);
void Free(DC& list);

}  // namespace vek::catalog

#endif  // CATALOG_CATALOG_H_
