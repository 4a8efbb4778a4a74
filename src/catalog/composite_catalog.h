#ifndef CATALOG_COMPOSITE_CATALOG_H_
#define CATALOG_COMPOSITE_CATALOG_H_

#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/exception.h"
#include "catalog/catalog.h"
#include "imaging/images.h"

// The catalogue of catalogues: other catalogues mounted at URL prefixes
// (mount points) and shown as one URL space. The rules are textual: a mount
// covers a URL when its mount point is a text prefix of the URL; covering
// mounts are tried in descending text order of their mount points (longest
// match first); the URL inside a mount is the rest after the mount point,
// beginning with "/"; a mount point directly below a directory shows in it
// as a sub-directory. A directory is little more than its URL: every
// listing or lookup asks the mounts afresh.
namespace vek::compositecatalog {

namespace translate {
// Translate of a URL that the mount does not cover.
BASE_DECLARE_EXCEPTION(Error_Translation,
                       "VEK.COMPOSITECATALOG.TRANSLATE.ERROR_TRANSLATION");
}  // namespace translate

namespace get_image {
// A picture lookup in a directory that no mount covers, or whose covering
// mount has no directory at the translated URL.
BASE_DECLARE_NOT_FOUND_EXCEPTION(
    Image_Not_Found, "VEK.COMPOSITECATALOG.GET_IMAGE.IMAGE_NOT_FOUND");
}  // namespace get_image

// One mount: the mounted catalogue and its URL prefix exactly as configured.
// Catalogues live for the process; nobody releases them.
struct CatEntry {
  catalog::Catalog_Wide_Access C;
  std::string MountedPoint;
};
using CatEntry_Array = std::vector<CatEntry>;
// Shared by the configuration record, its copies and the catalogue.
using CatEntry_Array_Access = std::shared_ptr<CatEntry_Array>;

class Catalog;
class Image;
class Directory;
using Catalog_Access = std::shared_ptr<Catalog>;
using Image_Access = std::unique_ptr<Image>;
using Directory_Access = std::unique_ptr<Directory>;

// A catalogue over MountedCatalogs, which it shares with the caller. Sorts
// the caller's array in place in descending order of MountedPoint (by
// character code, a proper prefix before the longer text; equal mount points
// keep their order) and writes one info line per mount. The first argument
// is not read; pass nullptr. Raises base::Constraint_Error when
// MountedCatalogs or the catalogue of an entry is null. Call it before any
// other thread uses the array.
Catalog_Access Init(const Catalog_Access& catalog,
                    const CatEntry_Array_Access& mounted_catalogs);

// A picture wrapper that takes over image.
Image_Access Create(catalog::Image_Wide_Access image, Catalog_Access catalog,
                    std::string url);
// A directory with no directory of a mount behind it.
Directory_Access Create(Catalog_Access catalog, std::string url);
// A directory that takes over mapped_directory, the mounted directory behind
// it.
Directory_Access Create(Catalog_Access catalog, std::string url,
                        catalog::Directory_Wide_Access mapped_directory);

// Whether the mount covers url: the first N characters of url (filled up
// with blanks when url is shorter), N the length of mount_point, equal
// mount_point. A text test: "/ph" covers "/photos/", "" covers everything.
bool Is_In(const std::string& url, const std::string& mount_point);

// The URL inside the mount: "/" and the rest of url after the mount point
// without its leading "/". Raises translate::Error_Translation when the
// mount does not cover url.
std::string Translate(const std::string& url, const CatEntry& entry);

// The same as directory->Get_Image (name): the picture from the first mount
// covering the directory, or null; raises what that raises. The catalogue is
// not read. Raises base::Constraint_Error when directory is null.
catalog::Image_Wide_Access Get_Image(const Catalog_Access& catalog,
                                     const Directory_Access& directory,
                                     const std::string& name);
// The same as directory->Get_ImageList (); the catalogue is not read.
catalog::IC Get_ImageList(const Catalog_Access& catalog,
                          const Directory_Access& directory);
// The same as directory->Get_SubDirList (); the catalogue is not read.
catalog::DC Get_SubDirList(const Catalog_Access& catalog,
                           const Directory_Access& directory);

// Immutable after Init. Thread-safe.
class Catalog final : public catalog::Catalog,
                      public std::enable_shared_from_this<Catalog> {
  struct Token {
    explicit Token() = default;
  };

 public:
  // Only Init makes catalogues (they must be owned by a shared_ptr).
  Catalog(Token, CatEntry_Array_Access mounted_catalogs);

  // A directory with the URL directory_url ("/" for ""), whatever the text:
  // never null, never fails, consults no mount.
  catalog::Directory_Wide_Access Get_Directory(
      const std::string& directory_url) override;
  // Closes every mounted catalogue, in array order; releases nothing.
  void Close() override;
  // The picture at url, a picture's full URL, answered by the first mount
  // covering its directory: the mount's own picture object, or null when
  // that directory has no such picture. Raises get_image::Image_Not_Found
  // when no mount covers the directory or the covering mount lacks it.
  catalog::Image_Wide_Access Get_Image(const std::string& url);
  // What Get_Directory (directory_url) and then that directory's Get_Image
  // (name) give, without making the directory object.
  catalog::Image_Wide_Access Find_Image(const std::string& directory_url,
                                        const std::string& name);

  // The mounts, longest mount point first.
  const CatEntry_Array& MountedCatalogs() const { return *mounted_catalogs_; }

 private:
  friend Catalog_Access Init(const Catalog_Access&,
                             const CatEntry_Array_Access&);
  const CatEntry_Array_Access mounted_catalogs_;
};

// A picture of a mounted catalogue in the composite URL space: every
// operation is that of the wrapped picture, which the wrapper owns.
// Thread-compatible.
class Image final : public catalog::Image {
 public:
  Image(catalog::Image_Wide_Access image, Catalog_Access catalog,
        std::string url);

  std::string Get_Name() const override;
  std::string Get_Content_Type() const override;
  std::unique_ptr<std::istream> Get_Content() const override;
  base::Unique_Fd Open_Content() const override;
  std::string Comment() const override;
  void Comment(const std::string& comment) override;
  images::color::Unbounded_Image Read_Image() const override;
  catalog::Timestamp Get_Timestamp() const override;
  catalog::File_State Get_State() const override;
  catalog::File_State Looked_Up_State() const override;
  images::color::Unbounded_Image Create_Thumbnail(
      int pixel_budget) const override;
  std::vector<std::optional<images::color::Unbounded_Image>> Create_Thumbnails(
      std::span<const int> pixel_budgets) const override;
  catalog::Built_Thumbnails Build_Thumbnails(
      std::span<const int> pixel_budgets) const override;

  // The listed directory's URL joined with the picture's name.
  const std::string& URL() const { return url_; }

 private:
  std::string url_;
  catalog::Image_Wide_Access img_;
  Catalog_Access cat_;
};

// A directory of the composite URL space. Owns the mounted directory behind
// it, which only directories listed from a mount (and their
// Get_Sub_Directory) have. Thread-compatible.
class Directory final : public catalog::Directory {
 public:
  Directory(Catalog_Access catalog, std::string url,
            catalog::Directory_Wide_Access mapped_directory);

  // The last element of the URL: "" for "/".
  std::string Get_Name() const override;
  // The picture name from the first mount covering this directory, not
  // wrapped, or null when that mount's directory has none. Raises
  // get_image::Image_Not_Found when no mount covers the directory or the
  // covering mount has no directory at the translated URL; no other mount is
  // tried.
  catalog::Image_Wide_Access Get_Image(const std::string& name) override;
  // The pictures of every covering mount, longest mount point first, each
  // mount's in its own order, wrapped. A mount that fails (or lacks the
  // directory) contributes what it gave before failing; nothing is raised.
  catalog::IC Get_ImageList() override;
  // Entry by entry in mount order: the mount point when it lies directly
  // below this URL (exact text comparison), then the covering mount's
  // sub-directories. Duplicates stay. A failing mount contributes nothing
  // further.
  catalog::DC Get_SubDirList() override;
  // Both lists as the two operations give them, each covering mount listed
  // once; a mount that fails contributes nothing to either list.
  void Get_Lists(catalog::DC& sub_directories, catalog::IC& images) override;
  // Their names, as Get_Lists gives them, from each mount's Get_Names.
  void Get_Names(std::vector<std::string>& sub_directories,
                 std::vector<std::string>& images) override;
  // The directory URL/name, with the mounted sub-directory name behind it when
  // this directory has a mounted directory.
  catalog::Directory_Wide_Access Get_Sub_Directory(
      const std::string& name) override;
  // The mounted directory's date; No_Timestamp for "" and "/" and for a
  // directory with no mounted directory behind it.
  catalog::Timestamp Get_Timestamp() override;
  // That of the mounted directory behind it, else that of the first
  // covering mount's directory at the translated URL; none when no mount
  // covers it.
  std::optional<catalog::Directory_Identity> Identity() override;

  // False when the last Get_Lists or Get_SubDirList found no covering mount
  // with a directory at the translated URL and no mount point directly below
  // this URL; "/" is always found. Get_ImageList leaves it as it is.
  bool Was_Found() const override { return found_; }

  // The URL exactly as the directory was made.
  const std::string& URL() const { return url_; }

 private:
  std::string url_;
  Catalog_Access cat_;
  catalog::Directory_Wide_Access mapped_dir_;
  bool found_ = true;
};

}  // namespace vek::compositecatalog

#endif  // CATALOG_COMPOSITE_CATALOG_H_
