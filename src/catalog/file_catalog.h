#ifndef CATALOG_FILE_CATALOG_H_
#define CATALOG_FILE_CATALOG_H_

#include <sys/stat.h>

#include <ctime>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/exception.h"
#include "catalog/catalog.h"
#include "imaging/images.h"

// The catalogue over one directory tree on disk. A catalogue URL is a
// "/"-separated path relative to the tree's root; every operation looks at
// the disk when it is called (no index, no cache), so changes of the tree
// show at the next call.
//
// A URL with a ".." element (or a NUL character) never reaches the disk: such
// a lookup answers null and such a listing is empty, as for a missing
// directory, so no URL leads outside the root.
namespace vek::filecatalog {

// Declared for callers that test for it; no operation raises it.
BASE_DECLARE_EXCEPTION(Invalid_Path, "VEK.FILECATALOG.INVALID_PATH");
// A failure of the file system while reading an existing directory or file
// (opening, reading, taking its time stamp). The message names the catalogue
// URL and the system's reason, as a client may read it; the detail names the
// path on disk ("file /srv/pictures/2007/a.jpg"), which only the log and a
// debugging error page show. A picture that cannot be opened or read has
// the cause kUnreadable; a picture's name that leads to no regular file (a
// pipe, a device) the cause kNot_Found.
class File_Error : public base::Exception {
 public:
  File_Error(std::string message, std::string detail,
             Cause cause = Cause::kInternal)
      : base::Exception("VEK.FILECATALOG.FILE_ERROR", std::move(message),
                        std::move(detail), cause) {}
};

class Catalog;
class Image;
class Directory;
using Catalog_Access = std::shared_ptr<Catalog>;
using Image_Access = std::unique_ptr<Image>;
using Directory_Access = std::unique_ptr<Directory>;

// Directory test used by every lookup: the path can be opened (and closed)
// as a directory listing.
bool Is_Directory(const std::string& directory_name);

// A catalogue over the tree rooted at physical_root_point, a path exactly as
// configured (relative paths are taken against the working directory). The
// first argument is not read; pass nullptr. Catalogues are never released by
// their users: mount entries, pictures and directories share them.
Catalog_Access Init(const Catalog_Access& catalog,
                    const std::string& physical_root_point);

// The disk path of a catalogue URL: the root and the URL joined with
// vek::url::Concat. Nothing is normalised or checked here.
std::string To_File_Path(const Catalog_Access& catalog,
                         const std::string& relative_url);
std::string To_File_Path(const Directory& directory);
std::string To_File_Path(const Image& image);

// vek::url::Concat of the object's Path and Name.
std::string URL(const Directory& directory);
std::string URL(const Image& image);

// Immutable after Init. Thread-safe.
class Catalog final : public catalog::Catalog,
                      public std::enable_shared_from_this<Catalog> {
  struct Token {
    explicit Token() = default;
  };

 public:
  // Only Init makes catalogues (they must be owned by a shared_ptr).
  Catalog(Token, std::string physical_root_point);

  // The directory at directory_url, or null when its disk path is no directory.
  // "/a/b/" gives a directory named "" (path "/a/b/"), "/a/b" one named "b".
  catalog::Directory_Wide_Access Get_Directory(
      const std::string& directory_url) override;
  // As Get_Directory and its Get_Image, with the directory on the stack.
  std::optional<catalog::Image_Wide_Access> Get_Image_In(
      const std::string& directory_url, const std::string& name) override;
  // Does nothing.
  void Close() override;

  const std::string& PhysicalRootPoint() const { return physical_root_point_; }

 private:
  friend Catalog_Access Init(const Catalog_Access&, const std::string&);
  // What Get_Directory gives, as a value.
  std::optional<Directory> Find_Directory(const std::string& directory_url);
  const std::string physical_root_point_;
};

// A picture file of a catalogue: its name, the URL of the directory holding
// it, and its catalogue. Holds no open file between calls.
// One thread at a time, const calls included (Get_Timestamp).
class Image final : public catalog::Image {
 public:
  Image(Catalog_Access catalog, std::string path, std::string name);

  std::string Get_Name() const override;
  // Always "image/jpeg".
  std::string Get_Content_Type() const override;
  // A stream over the picture file, opened anew by each call, without
  // waiting (a pipe named like a picture is refused, not waited on).
  // Raises File_Error when the file cannot be opened or is no regular file.
  std::unique_ptr<std::istream> Get_Content() const override;
  base::Unique_Fd Open_Content() const override;
  // The text of the file named by the picture's path with ".txt" appended,
  // its lines joined without separators. Raises File_Error when it cannot be
  // read.
  std::string Comment() const override;
  // Appends comment as one line to that file, which must exist (it is
  // not created). Raises File_Error otherwise.
  void Comment(const std::string& comment) override;
  // The whole picture decoded at full size.
  images::color::Unbounded_Image Read_Image() const override;
  // Modification time of the file in UTC, read now. Raises File_Error when
  // the file cannot be examined and base::Constraint_Error for a year
  // outside 1900 .. 2099.
  catalog::Timestamp Get_Timestamp() const override;
  // The date as Get_Timestamp gives it, with the size and change time of
  // that same look at the file.
  catalog::File_State Get_State() const override;
  // What the lookup by Directory::Get_Image saw (a request asks it right
  // after, so the file is examined once, not twice); Get_State for a
  // picture of a listing. Raises as Get_State.
  catalog::File_State Looked_Up_State() const override;
  // Create_Image_Thumbnail of this picture.
  images::color::Unbounded_Image Create_Thumbnail(
      int pixel_budget) const override;
  // Create_Image_Thumbnails of this picture.
  std::vector<std::optional<images::color::Unbounded_Image>> Create_Thumbnails(
      std::span<const int> pixel_budgets) const override;
  // Build_Image_Thumbnails of this picture.
  catalog::Built_Thumbnails Build_Thumbnails(
      std::span<const int> pixel_budgets) const override;

 private:
  friend std::string URL(const Image&);
  friend std::string To_File_Path(const Image&);
  friend class Directory;
  std::string name_;
  std::string path_;
  Catalog_Access c_;
  // What Directory::Get_Image saw of the file; none for a listing's.
  std::optional<struct stat> looked_up_;
};

// A directory of a catalogue: its own name ("" for one made from a URL
// ending in "/"), the URL of the directory holding it, and its catalogue.
// Thread-compatible.
class Directory final : public catalog::Directory {
 public:
  Directory(Catalog_Access catalog, std::string path, std::string name);

  std::string Get_Name() const override;
  // The picture name when it is a regular file whose disk path ends in "JPG"
  // in any case, else null.
  catalog::Image_Wide_Access Get_Image(const std::string& name) override;
  // The entries that are regular files (or links to one) and whose names
  // have 4 or more characters ending in "JPG" in any case, in the order the
  // system lists them. Empty when the directory is gone. Raises File_Error when
  // the listing fails midway.
  catalog::IC Get_ImageList() override;
  // The entries that open as directories and whose names do not begin with
  // ".", in listing order. Empty when the directory is gone. Raises
  // File_Error when the listing fails midway.
  catalog::DC Get_SubDirList() override;
  // Both lists from one listing of the directory.
  void Get_Lists(catalog::DC& sub_directories, catalog::IC& images) override;
  // Their names, from one listing.
  void Get_Names(std::vector<std::string>& sub_directories,
                 std::vector<std::string>& images) override;
  // The sub-directory name (hidden ones too), or null.
  catalog::Directory_Wide_Access Get_Sub_Directory(
      const std::string& name) override;
  // Modification time of the directory in UTC; raises as the picture's.
  catalog::Timestamp Get_Timestamp() override;
  // Device and inode of the directory the disk path leads to; none when it
  // is no directory.
  std::optional<catalog::Directory_Identity> Identity() override;

 private:
  friend std::string URL(const Directory&);
  friend std::string To_File_Path(const Directory&);
  // Lists the directory (at url, its URL) once, in listing order, handing
  // each visible sub-directory's name to on_directory and each picture's to
  // on_picture; nothing when it is gone.
  template <typename On_Directory, typename On_Picture>
  void Classify_Entries(const std::string& url, On_Directory on_directory,
                        On_Picture on_picture) const;
  std::string name_;
  std::string path_;
  Catalog_Access c_;
};

// The picture reduced to about pixel_budget pixels, keeping its proportions:
// the header gives the size, the decoder reduces by 1/1, 1/2, 1/4 or 1/8,
// the decoded picture is turned upright as its EXIF orientation says
// (utils::Orient; the size is then the turned one) and a bilinear resize
// gives the final size (ComputeThumbnailGeometry). A budget of 0, a negative
// one or one whose thumbnail would exceed kMaxThumbnailPixels raises
// base::Constraint_Error before anything is decoded; decoder failures raise
// the JPEG binding's exceptions. Raises as Build_Image_Thumbnails.
images::color::Unbounded_Image Create_Image_Thumbnail(const Image& image,
                                                      int pixel_budget);

// Thumbnails of several budgets from one header read and one decode, as
// catalog::Image::Create_Thumbnails describes: element 0 is
// Create_Image_Thumbnail (image, pixel_budgets[0]); a further budget gets its
// thumbnail when its decode reduction equals the first's, else nothing.
std::vector<std::optional<images::color::Unbounded_Image>>
Create_Image_Thumbnails(const Image& image, std::span<const int> pixel_budgets);

// Create_Image_Thumbnails from one open file: the picture is opened once,
// without waiting, and its header and pixels are both read from that file,
// so a picture replaced meanwhile (renamed over, as editors and rsync do)
// gives the thumbnails of one version, never a mix. The file's size,
// modification and change time are read from it before and after: when
// they differ the picture was written meanwhile and Picture_Changing is
// raised (a change time set only by the file losing its last name, as
// when another file is renamed over it, leaves its bytes as read). Raises
// File_Error (cause kUnreadable) when the picture cannot be opened or read,
// naming it and the system's reason, and File_Error (cause kNot_Found) when it
// is no regular file.
catalog::Built_Thumbnails Build_Image_Thumbnails(
    const Image& image, std::span<const int> pixel_budgets);

}  // namespace vek::filecatalog

#endif  // CATALOG_FILE_CATALOG_H_
