#include "catalog/file_catalog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "catalog/thumbnail_geometry.h"
#include "catalog/url.h"
#include "imaging/image_io.h"
#include "imaging/utils.h"
#include "jpeg/tarsel.h"

namespace vek::filecatalog {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // The result of close, which reports late write errors.
  int Release() {
    int result = close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

[[noreturn]] void Raise_File_Error(const std::string& what,
                                   const std::string& path, int error) {
  throw File_Error("vek-filecatalog: " + what + " " + path + ": " +
                   std::error_code(error, std::generic_category()).message());
}

// A URL stays inside the root when no element is ".." (repeated or empty
// elements and "." are harmless). A NUL is refused too: the system would see
// only the text before it, so "a.txt\0.jpg" would pass the picture-name test
// and open a.txt.
bool Stays_Inside_Root(const std::string& url) {
  if (url.find('\0') != std::string::npos) return false;
  std::string::size_type start = 0;
  while (start <= url.size()) {
    std::string::size_type slash = url.find('/', start);
    if (slash == std::string::npos) slash = url.size();
    if (url.compare(start, slash - start, "..") == 0) return false;
    start = slash + 1;
  }
  return true;
}

bool Ends_In_Jpg(const std::string& name) {
  if (name.size() < 4) return false;
  static constexpr char kSuffix[] = "JPG";
  for (std::size_t i = 0; i < 3; ++i) {
    char c = name[name.size() - 3 + i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kSuffix[i]) return false;
  }
  return true;
}

catalog::Timestamp Modification_Time(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    Raise_File_Error("cannot examine", path, errno);
  }
  const std::time_t modified = status.st_mtim.tv_sec;
  // 1900-01-01 and 2100-01-01, 00:00 UTC: within, the calendar split is
  // done here, as gmtime_r takes the time zone lock on every call.
  constexpr std::time_t kFirst = -2208988800;
  constexpr std::time_t kEnd = 4102444800;
  if (modified >= kFirst && modified < kEnd) {
    using namespace std::chrono;
    const sys_seconds moment{seconds{modified}};
    const sys_days day = floor<days>(moment);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{moment - day};
    return catalog::To_Timestamp(static_cast<int>(date.year()),
                                 static_cast<int>(unsigned{date.month()}),
                                 static_cast<int>(unsigned{date.day()}),
                                 static_cast<int>(time.hours().count()),
                                 static_cast<int>(time.minutes().count()),
                                 static_cast<int>(time.seconds().count()));
  }
  std::tm utc{};
  if (gmtime_r(&modified, &utc) == nullptr) {
    throw base::Constraint_Error("vek-filecatalog: time check failed");
  }
  const int year = utc.tm_year + 1900;
  if (year < 1900 || year > 2099) {
    throw base::Constraint_Error("vek-filecatalog: year range check failed");
  }
  // A leap second (tm_sec 60) has no place in the timestamp's range.
  return catalog::To_Timestamp(year, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                               utc.tm_min, utc.tm_sec > 59 ? 59 : utc.tm_sec);
}

// Whether an entry of a listing may be a directory: a regular file (or a
// device, a pipe, a socket) is known not to be one without asking again.
bool May_Be_Directory(unsigned char type) {
  return type == DT_DIR || type == DT_LNK || type == DT_UNKNOWN;
}

// Calls visit with each entry name of the directory and its type as the
// listing gives it (DT_UNKNOWN on file systems that do not say), in listing
// order.
template <typename Visit>
void For_Each_Entry(const std::string& dir_path, Visit visit) {
  DirHandle dir(opendir(dir_path.c_str()));
  if (!dir) Raise_File_Error("cannot open directory", dir_path, errno);
  while (true) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0)
        Raise_File_Error("cannot read directory", dir_path, errno);
      return;
    }
    visit(std::string(entry->d_name), entry->d_type);
  }
}

}  // namespace

bool Is_Directory(const std::string& DirName) {
  if (DirName.empty() || DirName.find('\0') != std::string::npos) return false;
  // The test of opening the directory for its listing (it exists, is a
  // directory, and may be read by us), asked in one call without making a
  // descriptor: this runs for every lookup and every listed entry. The
  // trailing "/" refuses anything but a directory without needing search
  // permission in it.
  std::string as_directory = DirName;
  if (as_directory.back() != '/') as_directory += '/';
  return ::faccessat(AT_FDCWD, as_directory.c_str(), R_OK, AT_EACCESS) == 0;
}

Catalog_Access Init(const Catalog_Access&,
                    const std::string& PhysicalRootPoint) {
  if (log::Debug_On()) {
    log::debug::Log("FileCatalog", "init " + PhysicalRootPoint);
  }
  return std::make_shared<Catalog>(Catalog::Token(), PhysicalRootPoint);
}

std::string To_File_Path(const Catalog_Access& C,
                         const std::string& RelativeURL) {
  if (!C) throw base::Constraint_Error("vek-filecatalog: access check failed");
  // The platform separator is "/", so the root and the result need no
  // separator mapping.
  return url::Concat(C->PhysicalRootPoint(), RelativeURL);
}

std::string To_File_Path(const Directory& D) {
  return To_File_Path(D.c_, URL(D));
}

std::string To_File_Path(const Image& Img) {
  return To_File_Path(Img.c_, URL(Img));
}

std::string URL(const Directory& D) { return url::Concat(D.path_, D.name_); }

std::string URL(const Image& Img) { return url::Concat(Img.path_, Img.name_); }

Catalog::Catalog(Token, std::string PhysicalRootPoint)
    : physical_root_point_(std::move(PhysicalRootPoint)) {}

catalog::Directory_Wide_Access Catalog::Get_Directory(
    const std::string& UrlDir) {
  Catalog_Access self = shared_from_this();
  const std::string path = To_File_Path(self, UrlDir);
  log::debug::Log("Get_Directory", path);
  if (!Stays_Inside_Root(UrlDir) || !Is_Directory(path)) {
    log::debug::Log("Get_Directory", "Not a directory");
    return nullptr;
  }
  std::string url_path;
  std::string name;
  url::SplitUrl(UrlDir, url_path, name);
  return std::make_unique<Directory>(std::move(self), std::move(url_path),
                                     std::move(name));
}

void Catalog::Close() {}

Image::Image(Catalog_Access C, std::string Path, std::string Name)
    : name_(std::move(Name)), path_(std::move(Path)), c_(std::move(C)) {}

std::string Image::Get_Name() const { return name_; }

std::string Image::Get_Content_Type() const { return "image/jpeg"; }

std::unique_ptr<std::istream> Image::Get_Content() const {
  const std::string path = To_File_Path(*this);
  auto stream = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!stream->is_open()) Raise_File_Error("cannot open", path, errno);
  return stream;
}

std::string Image::Comment() const {
  const std::string path = To_File_Path(*this) + ".txt";
  std::ifstream file(path);
  if (!file.is_open()) Raise_File_Error("cannot open", path, errno);
  std::string text;
  std::string line;
  while (std::getline(file, line)) text += line;
  if (file.bad()) Raise_File_Error("cannot read", path, errno);
  return text;
}

void Image::Comment(const std::string& Commentaire) {
  const std::string path = To_File_Path(*this) + ".txt";
  // Appending never creates the comment file.
  FileDescriptor file(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (file.get() < 0) Raise_File_Error("cannot open", path, errno);
  const std::string line = Commentaire + "\n";
  std::size_t written = 0;
  while (written < line.size()) {
    ssize_t n = write(file.get(), line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      Raise_File_Error("cannot write", path, errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (file.Release() != 0) Raise_File_Error("cannot write", path, errno);
}

images::color::Unbounded_Image Image::Read_Image() const {
  images::color::Unbounded_Image picture;
  image_io::Read_Jpeg_Image(To_File_Path(*this), picture, 1);
  return picture;
}

catalog::Timestamp Image::Get_Timestamp() const {
  return Modification_Time(To_File_Path(*this));
}

images::color::Unbounded_Image Image::Create_Thumbnail(int Pixel_Nb) const {
  return Create_Image_Thumbnail(*this, Pixel_Nb);
}

std::vector<std::optional<images::color::Unbounded_Image>>
Image::Create_Thumbnails(std::span<const int> Pixel_Nbs) const {
  return Create_Image_Thumbnails(*this, Pixel_Nbs);
}

Directory::Directory(Catalog_Access C, std::string Path, std::string Name)
    : name_(std::move(Name)), path_(std::move(Path)), c_(std::move(C)) {}

std::string Directory::Get_Name() const { return name_; }

catalog::Image_Wide_Access Directory::Get_Image(const std::string& Name) {
  const std::string image_url = url::Concat(URL(*this), Name);
  if (!Stays_Inside_Root(image_url)) return nullptr;
  const std::string path = To_File_Path(c_, image_url);
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      !Ends_In_Jpg(path)) {
    return nullptr;
  }
  return std::make_unique<Image>(c_, URL(*this), Name);
}

catalog::IC Directory::Get_ImageList() {
  catalog::IC list = catalog::IC::Create();
  const std::string url = URL(*this);
  const std::string dir_path = To_File_Path(*this);
  if (!Stays_Inside_Root(url) || !Is_Directory(dir_path)) {
    if (log::Debug_On()) {
      log::debug::Log("Get_ImageList", dir_path + " is not a directory");
    }
    return list;
  }
  if (log::Debug_On()) log::debug::Log("Get_ImageList", "open dir " + dir_path);
  For_Each_Entry(dir_path, [&](std::string name, unsigned char type) {
    if (!Ends_In_Jpg(name)) return;
    if (May_Be_Directory(type) && Is_Directory(dir_path + "/" + name)) return;
    list.Append(std::make_unique<Image>(c_, url, std::move(name)));
  });
  return list;
}

catalog::DC Directory::Get_SubDirList() {
  catalog::DC list = catalog::DC::Create();
  const std::string url = URL(*this);
  const std::string dir_path = To_File_Path(*this);
  if (!Stays_Inside_Root(url) || !Is_Directory(dir_path)) {
    if (log::Debug_On()) {
      log::debug::Log("Get_SubDirList", dir_path + " is not a directory");
    }
    return list;
  }
  if (log::Debug_On())
    log::debug::Log("get_subdirlist", "open dir " + dir_path);
  For_Each_Entry(dir_path, [&](std::string name, unsigned char type) {
    if (name.empty() || name.front() == '.' || !May_Be_Directory(type) ||
        !Is_Directory(dir_path + "/" + name))
      return;
    list.Append(std::make_unique<Directory>(c_, url, std::move(name)));
  });
  return list;
}

void Directory::Get_Lists(catalog::DC& Sub_Directories, catalog::IC& Images) {
  catalog::DC dirs = catalog::DC::Create();
  catalog::IC images = catalog::IC::Create();
  const std::string url = URL(*this);
  const std::string dir_path = To_File_Path(*this);
  if (!Stays_Inside_Root(url) || !Is_Directory(dir_path)) {
    if (log::Debug_On()) {
      log::debug::Log("Get_Lists", dir_path + " is not a directory");
    }
    Sub_Directories = std::move(dirs);
    Images = std::move(images);
    return;
  }
  if (log::Debug_On()) log::debug::Log("Get_Lists", "open dir " + dir_path);
  For_Each_Entry(dir_path, [&](std::string name, unsigned char type) {
    const bool picture_name = Ends_In_Jpg(name);
    const bool hidden = name.empty() || name.front() == '.';
    if (!picture_name && hidden) return;
    if (May_Be_Directory(type) && Is_Directory(dir_path + "/" + name)) {
      if (!hidden) {
        dirs.Append(std::make_unique<Directory>(c_, url, std::move(name)));
      }
    } else if (picture_name) {
      images.Append(std::make_unique<Image>(c_, url, std::move(name)));
    }
  });
  Sub_Directories = std::move(dirs);
  Images = std::move(images);
}

catalog::Directory_Wide_Access Directory::Get_Sub_Directory(
    const std::string& N) {
  const std::string sub_url = url::Concat(URL(*this), N);
  if (!Stays_Inside_Root(sub_url) || !Is_Directory(To_File_Path(c_, sub_url))) {
    return nullptr;
  }
  return std::make_unique<Directory>(c_, URL(*this), N);
}

std::optional<catalog::Directory_Identity> Directory::Identity() {
  if (!Stays_Inside_Root(URL(*this))) return std::nullopt;
  struct stat st {};
  // stat, not lstat: a link and the directory it leads to are one.
  if (::stat(To_File_Path(*this).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  return catalog::Directory_Identity{static_cast<std::uint64_t>(st.st_dev),
                                     static_cast<std::uint64_t>(st.st_ino)};
}

catalog::Timestamp Directory::Get_Timestamp() {
  const std::string path = To_File_Path(*this);
  log::debug::Log("Get_Timestamp", path);
  catalog::Timestamp t = Modification_Time(path);
  if (log::Debug_On()) log::debug::Log("Get_Timestamp", catalog::Display(t));
  return t;
}

images::color::Unbounded_Image Create_Image_Thumbnail(const Image& Img,
                                                      int Pixel_Nb) {
  const int budgets[] = {Pixel_Nb};
  return std::move(*Create_Image_Thumbnails(Img, budgets)[0]);
}

std::vector<std::optional<images::color::Unbounded_Image>>
Create_Image_Thumbnails(const Image& Img, std::span<const int> Pixel_Nbs) {
  if (Pixel_Nbs.empty()) {
    throw base::Constraint_Error("vek-filecatalog: no budget");
  }
  const std::string path = To_File_Path(Img);
  tarsel::Dimension width = 0;
  tarsel::Dimension height = 0;
  tarsel::Jpeg_Type kind;
  // The size only: the header is read without decoding any scan.
  tarsel::Read_Jpeg_Header(path, width, height, kind);
  // Refuses a budget of 0 and oversized thumbnails before decoding.
  const ThumbnailGeometry first =
      ComputeThumbnailGeometry(width, height, Pixel_Nbs[0]);
  std::vector<std::optional<ThumbnailGeometry>> geometries(Pixel_Nbs.size());
  geometries[0] = first;
  for (std::size_t k = 1; k < Pixel_Nbs.size(); ++k) {
    try {
      const ThumbnailGeometry g =
          ComputeThumbnailGeometry(width, height, Pixel_Nbs[k]);
      // A size of 0 fails in the resize; it fails alone, not here.
      if (g.scale == first.scale && g.width >= 1 && g.height >= 1) {
        geometries[k] = g;
      }
    } catch (const base::Constraint_Error&) {
      // Built alone later, where its failure is reported.
    }
  }
  images::color::Unbounded_Image decoded;
  image_io::Read_Jpeg_Image(path, decoded, first.scale);
  std::vector<std::optional<images::color::Unbounded_Image>> thumbnails(
      Pixel_Nbs.size());
  for (std::size_t k = 0; k < Pixel_Nbs.size(); ++k) {
    if (!geometries[k]) continue;
    thumbnails[k] = ::utils::Resize_Bilinear(decoded, geometries[k]->width,
                                             geometries[k]->height);
  }
  return thumbnails;
}

}  // namespace vek::filecatalog
