/*
 * Presents several mounted catalogues as one URL space, using textual prefix matching on mount
 * points. Init validates the shared mount array and sorts it in descending order, so that
 * iterating it tries the longest matching mount point first; Catalog, Directory and Image all read
 * this array through the shared Catalog. A composite directory holds a URL and possibly the
 * mounted directory behind it. Each listing asks every covering mount afresh by translating the
 * URL into that mount's space, wraps what comes back under composite URLs, and records whether
 * anything was found. A composite picture forwards every operation to the mounted picture it owns.
 */
#include "catalog/composite_catalog.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/escape.h"
#include "base/log.h"
#include "catalog/url.h"

namespace vek::compositecatalog {

namespace {

constexpr char kGetImageContext[] = "VEK.CompositeCatalog.Get_Image";

// Turns a null directory handle into Constraint_Error, so the free functions below never
// dereference null.
Directory& Checked(const Directory_Access& directory) {
  if (!directory) {
    throw base::Constraint_Error("vek-compositecatalog: access check failed");
  }
  return *directory;
}

}  // namespace

Catalog_Access Init(const Catalog_Access&,
                    const CatEntry_Array_Access& mounted_catalogs) {
  if (!mounted_catalogs) {
    throw base::Constraint_Error("vek-compositecatalog: access check failed");
  }
  CatEntry_Array& entries = *mounted_catalogs;
  // Every entry is checked before sorting, so an array with a null catalogue is rejected without
  // being reordered.
  for (const CatEntry& entry : entries) {
    if (!entry.C) {
      throw base::Constraint_Error("vek-compositecatalog: access check failed");
    }
  }
  // Stable, so equal mount points keep their configured order; the string
  // comparison is by unsigned character code.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CatEntry& left, const CatEntry& right) {
                     // Descending order puts "/photos" before "/ph", because a proper prefix
                     // compares smaller. The first covering mount met in iteration is then the
                     // longest one.
                     return left.MountedPoint > right.MountedPoint;
                   });
  for (const CatEntry& entry : entries) {
    log::info::Log("CompositeCatalog:Init",
                   " Mounted Catalog " + entry.MountedPoint);
  }
  // The Token constructor argument can be named only by Catalog and its friend Init. make_shared
  // gives the object the shared ownership that shared_from_this in Get_Directory needs.
  return std::make_shared<Catalog>(Catalog::Token(), mounted_catalogs);
}

Image_Access Create(catalog::Image_Wide_Access image, Catalog_Access catalog,
                    std::string url) {
  return std::make_unique<Image>(std::move(image), std::move(catalog),
                                 std::move(url));
}

Directory_Access Create(Catalog_Access catalog, std::string url) {
  return std::make_unique<Directory>(std::move(catalog), std::move(url),
                                     nullptr);
}

Directory_Access Create(Catalog_Access catalog, std::string url,
                        catalog::Directory_Wide_Access mapped_directory) {
  return std::make_unique<Directory>(std::move(catalog), std::move(url),
                                     std::move(mapped_directory));
}

// Only mount_point's length is compared, and a shorter url is padded with blanks. Is_In("/a", "/a
// ") is therefore true while Is_In("/a", "/ab") is false, and an empty mount point matches every
// url.
bool Is_In(const std::string& url, const std::string& mount_point) {
  for (std::size_t i = 0; i < mount_point.size(); ++i) {
    const char c = i < url.size() ? url[i] : ' ';
    if (c != mount_point[i]) return false;
  }
  return true;
}

// For the mount "/photos", the url "/photos/2007" gives "/2007" and "/photos" gives "/". For the
// mount "/ph", the url "/photos/" gives "/otos/".
std::string Translate(const std::string& url, const CatEntry& entry) {
  if (!Is_In(url, entry.MountedPoint)) {
    throw translate::Error_Translation("vek-compositecatalog:93");
  }
  const std::size_t mount_length = entry.MountedPoint.size();
  std::string_view rest;
  // When url is no longer than the mount point (the blank-padded case), rest stays empty instead
  // of taking substr past the end, which would throw.
  if (mount_length < url.size())
    rest = std::string_view(url).substr(mount_length);
  // Only one leading slash is dropped: a rest of "//x" becomes "/x", and the result is "//x".
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  // Built in one piece: every picture request translates its directory.
  std::string translated;
  translated.reserve(1 + rest.size());
  translated += '/';
  translated += rest;
  return translated;
}

namespace {

// Hands list(mounted) the directory that url maps to in a mount covering it,
// when the mount has one. A failing mount ends its own contribution only.
template <typename List>
void List_Mount(const std::string& url, const CatEntry& entry, List list) {
  if (!Is_In(url, entry.MountedPoint)) return;
  // Catches any std::exception raised by Translate, by Get_Directory or by the list callback
  // itself. Whatever the callback appended before the failure stays in the result.
  try {
    catalog::Directory_Wide_Access mounted =
        entry.C->Get_Directory(Translate(url, entry));
    // A null directory means the mount has no such directory; list is not called, so the caller's
    // found flag stays unset.
    if (!mounted) return;
    list(std::move(mounted));
  } catch (const std::exception&) {
  }
}

// The picture name of the directory url (taken as it is), from the first
// mount covering it: the get_image contract of Directory::Get_Image.
catalog::Image_Wide_Access Mounted_Image(const CatEntry_Array& mounts,
                                         const std::string& url,
                                         const std::string& name) {
  // Only the first covering mount is asked. There is no fallback to a later mount, even when this
  // one lacks the directory.
  for (const CatEntry& entry : mounts) {
    if (!Is_In(url, entry.MountedPoint)) continue;
    std::optional<catalog::Image_Wide_Access> found =
        entry.C->Get_Image_In(Translate(url, entry), name);
    // nullopt means the mount has no directory at the translated URL, and that raises. A present
    // but null picture is returned as null.
    if (!found) {
      throw get_image::Image_Not_Found(
          "vek-compositecatalog: no such directory in the mount");
    }
    return std::move(*found);
  }
  throw get_image::Image_Not_Found("vek-compositecatalog:292");
}

// Appends what a mount listed, wrapped under the listing directory's URL.
void Append_Wrapped(catalog::DC& subdirs, const Catalog_Access& catalog,
                    const std::string& url, catalog::DC& list) {
  // Ownership moves out of subdirs into the wrappers, so subdirs is left holding null handles.
  // Each child's URL is url joined with the child's own name.
  for (catalog::Directory_Wide_Access& subdir : subdirs.Col()) {
    if (!subdir) continue;
    std::string subdir_url = url::Concat(url, subdir->Get_Name());
    list.Append(Create(catalog, std::move(subdir_url), std::move(subdir)));
  }
}

void Append_Wrapped(catalog::IC& pictures, const Catalog_Access& catalog,
                    const std::string& url, catalog::IC& list) {
  for (catalog::Image_Wide_Access& picture : pictures.Col()) {
    if (!picture) continue;
    std::string picture_url = url::Concat(url, picture->Get_Name());
    list.Append(Create(std::move(picture), catalog, std::move(picture_url)));
  }
}

// A mount point lying directly below url lists as one of its directories.
// Returns whether it did.
bool Append_If_Mount_Point(const CatEntry& entry, const Catalog_Access& catalog,
                           const std::string& url, catalog::DC& list) {
  // Adds a bare directory with no mapped directory behind it. Its URL is this URL joined with the
  // mount point's last element, so it follows this directory's spelling rather than the mount
  // point's.
  if (!url::IsParent(url, entry.MountedPoint)) return false;
  list.Append(Create(
      catalog, url::Concat(url, url::GetLastElement(entry.MountedPoint))));
  return true;
}

}  // namespace

catalog::Image_Wide_Access Get_Image(const Catalog_Access&,
                                     const Directory_Access& directory,
                                     const std::string& name) {
  // The catalogue argument is ignored; the call is the null check followed by forwarding.
  return Checked(directory).Get_Image(name);
}

catalog::IC Get_ImageList(const Catalog_Access&,
                          const Directory_Access& directory) {
  return Checked(directory).Get_ImageList();
}

catalog::DC Get_SubDirList(const Catalog_Access&,
                           const Directory_Access& directory) {
  return Checked(directory).Get_SubDirList();
}

Catalog::Catalog(Token, CatEntry_Array_Access mounted_catalogs)
    : mounted_catalogs_(std::move(mounted_catalogs)) {}

catalog::Directory_Wide_Access Catalog::Get_Directory(
    const std::string& directory_url) {
  // Mapping "" to "/" lets the root checks on url_ == "/" in Directory apply to it. No mount is
  // consulted here, so any text yields a directory.
  return Create(shared_from_this(),
                directory_url.empty() ? "/" : directory_url);
}

void Catalog::Close() {
  // Closes the mounts in array order. An exception from one mount propagates and the remaining
  // mounts are not closed.
  for (const CatEntry& entry : *mounted_catalogs_) entry.C->Close();
}

catalog::Image_Wide_Access Catalog::Get_Image(const std::string& url) {
  // The debug checks avoid building Cut_Field strings when debug logging is off.
  if (log::Debug_On()) log::debug::Log(kGetImageContext, base::Cut_Field(url));
  std::string path;
  std::string filename;
  // Splits the full URL into its directory path and file name; the lookup then runs as
  // Find_Image(path, filename).
  url::SplitUrl(url, path, filename);
  if (log::Debug_On()) {
    log::debug::Log(kGetImageContext, " Search " + base::Cut_Field(filename));
  }
  catalog::Image_Wide_Access result = Find_Image(path, filename);
  log::debug::Log(kGetImageContext, " image found ");
  return result;
}

catalog::Image_Wide_Access Catalog::Find_Image(const std::string& directory_url,
                                               const std::string& name) {
  // As Get_Directory names it.
  if (directory_url.empty()) {
    // Maps "" to "/" as Get_Directory does, so Find_Image("", n) answers exactly what
    // Get_Directory("")->Get_Image(n) would.
    return Mounted_Image(MountedCatalogs(), std::string("/"), name);
  }
  return Mounted_Image(MountedCatalogs(), directory_url, name);
}

Image::Image(catalog::Image_Wide_Access image, Catalog_Access catalog,
             std::string url)
    : url_(std::move(url)), img_(std::move(image)), cat_(std::move(catalog)) {
  // Rejecting a null picture here lets every forwarding method below dereference img_ without a
  // check.
  if (!img_) {
    throw base::Constraint_Error("vek-compositecatalog: access check failed");
  }
}

std::string Image::Get_Name() const { return img_->Get_Name(); }

std::string Image::Get_Content_Type() const { return img_->Get_Content_Type(); }

std::unique_ptr<std::istream> Image::Get_Content() const {
  return img_->Get_Content();
}

base::Unique_Fd Image::Open_Content() const { return img_->Open_Content(); }

std::string Image::Comment() const { return img_->Comment(); }

void Image::Comment(const std::string& comment) { img_->Comment(comment); }

images::color::Unbounded_Image Image::Read_Image() const {
  return img_->Read_Image();
}

catalog::Timestamp Image::Get_Timestamp() const {
  return img_->Get_Timestamp();
}

catalog::File_State Image::Get_State() const { return img_->Get_State(); }

catalog::File_State Image::Looked_Up_State() const {
  return img_->Looked_Up_State();
}

images::color::Unbounded_Image Image::Create_Thumbnail(int pixel_budget) const {
  return img_->Create_Thumbnail(pixel_budget);
}

std::vector<std::optional<images::color::Unbounded_Image>>
Image::Create_Thumbnails(std::span<const int> pixel_budgets) const {
  return img_->Create_Thumbnails(pixel_budgets);
}

catalog::Built_Thumbnails Image::Build_Thumbnails(
    std::span<const int> pixel_budgets) const {
  // Forwarding the whole call means the state check runs on the wrapped picture's own Get_State
  // and file, not through this wrapper.
  return img_->Build_Thumbnails(pixel_budgets);
}

Directory::Directory(Catalog_Access catalog, std::string url,
                     catalog::Directory_Wide_Access mapped_directory)
    : url_(std::move(url)),
      cat_(std::move(catalog)),
      mapped_dir_(std::move(mapped_directory)) {}

std::string Directory::Get_Name() const { return url::GetLastElement(url_); }

catalog::Image_Wide_Access Directory::Get_Image(const std::string& name) {
  // Looks up through the mounts by url_ even when mapped_dir_ exists; the mapped directory is not
  // used here.
  return Mounted_Image(cat_->MountedCatalogs(), url_, name);
}

catalog::IC Directory::Get_ImageList() {
  catalog::IC list = catalog::IC::Create();
  for (const CatEntry& entry : cat_->MountedCatalogs()) {
    List_Mount(url_, entry, [&](catalog::Directory_Wide_Access mounted) {
      catalog::IC pictures = mounted->Get_ImageList();
      mounted.reset();
      Append_Wrapped(pictures, cat_, url_, list);
    });
  }
  return list;
}

catalog::DC Directory::Get_SubDirList() {
  catalog::DC list = catalog::DC::Create();
  // The root counts as found even with no mounts. Append_If_Mount_Point sits on the left of ||, so
  // it runs for every entry even once found is already true.
  bool found = url_ == "/";
  for (const CatEntry& entry : cat_->MountedCatalogs()) {
    found = Append_If_Mount_Point(entry, cat_, url_, list) || found;
    List_Mount(url_, entry, [&](catalog::Directory_Wide_Access mounted) {
      found = true;
      catalog::DC subdirs = mounted->Get_SubDirList();
      mounted.reset();
      Append_Wrapped(subdirs, cat_, url_, list);
    });
  }
  // found_ is written only after the loop, so a listing that raises part-way through leaves the
  // previous value.
  found_ = found;
  return list;
}

// Each covering mount is asked once, through its own Get_Lists, instead of listing twice. The
// results are built in locals and moved into the outputs only at the end.
void Directory::Get_Lists(catalog::DC& sub_directories, catalog::IC& images) {
  catalog::DC directories = catalog::DC::Create();
  catalog::IC image_list = catalog::IC::Create();
  bool found = url_ == "/";
  for (const CatEntry& entry : cat_->MountedCatalogs()) {
    found = Append_If_Mount_Point(entry, cat_, url_, directories) || found;
    List_Mount(url_, entry, [&](catalog::Directory_Wide_Access mounted) {
      found = true;
      catalog::DC subdirs;
      catalog::IC pictures;
      mounted->Get_Lists(subdirs, pictures);
      mounted.reset();
      Append_Wrapped(subdirs, cat_, url_, directories);
      Append_Wrapped(pictures, cat_, url_, image_list);
    });
  }
  found_ = found;
  sub_directories = std::move(directories);
  images = std::move(image_list);
}

void Directory::Get_Names(std::vector<std::string>& sub_directories,
                          std::vector<std::string>& images) {
  std::vector<std::string> directory_names;
  std::vector<std::string> image_names;
  bool found = url_ == "/";
  for (const CatEntry& entry : cat_->MountedCatalogs()) {
    // Uses the same mount-point test as Append_If_Mount_Point, but keeps only the name instead of
    // making a directory object.
    if (url::IsParent(url_, entry.MountedPoint)) {
      found = true;
      // The name the mount point's directory object would give.
      directory_names.push_back(url::GetLastElement(
          url::Concat(url_, url::GetLastElement(entry.MountedPoint))));
    }
    List_Mount(url_, entry, [&](catalog::Directory_Wide_Access mounted) {
      found = true;
      std::vector<std::string> mounted_directories;
      std::vector<std::string> mounted_images;
      // Strings are moved rather than copied, and each mount's names keep that mount's order.
      mounted->Get_Names(mounted_directories, mounted_images);
      mounted.reset();
      std::move(mounted_directories.begin(), mounted_directories.end(),
                std::back_inserter(directory_names));
      std::move(mounted_images.begin(), mounted_images.end(),
                std::back_inserter(image_names));
    });
  }
  found_ = found;
  sub_directories = std::move(directory_names);
  images = std::move(image_names);
}

catalog::Directory_Wide_Access Directory::Get_Sub_Directory(
    const std::string& name) {
  catalog::Directory_Wide_Access mapped;
  // Only a directory with a mapped directory passes the name down; the mapped child it gets back
  // may be null. Without a mapped directory, no mount is asked and any name yields a directory.
  if (mapped_dir_) mapped = mapped_dir_->Get_Sub_Directory(name);
  return Create(cat_, url::Concat(url_, name), std::move(mapped));
}

std::optional<catalog::Directory_Identity> Directory::Identity() {
  if (mapped_dir_) return mapped_dir_->Identity();
  for (const CatEntry& entry : cat_->MountedCatalogs()) {
    if (!Is_In(url_, entry.MountedPoint)) continue;
    // Only an identity is asked for: a mount that fails has none.
    try {
      catalog::Directory_Wide_Access mounted =
          entry.C->Get_Directory(Translate(url_, entry));
      return mounted ? mounted->Identity() : std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

catalog::Timestamp Directory::Get_Timestamp() {
  // The root, and bare directories such as mount-point entries and Get_Directory results, have
  // nothing to take a date from.
  if (url_.empty() || url_ == "/" || !mapped_dir_) {
    return catalog::No_Timestamp;
  }
  return mapped_dir_->Get_Timestamp();
}

}  // namespace vek::compositecatalog
