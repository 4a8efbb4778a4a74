#include "catalog/file_catalog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <fstream>
#include <streambuf>
#include <system_error>
#include <utility>

#include "base/escape.h"
#include "base/log.h"
#include "catalog/thumbnail_geometry.h"
#include "catalog/url.h"
#include "imaging/image_io.h"
#include "imaging/utils.h"
#include "jpeg/tarsel.h"

namespace vek::filecatalog {

namespace {

struct DirCloser {
  void operator()(DIR* directory) const { closedir(directory); }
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
                                   const std::string& url,
                                   const std::string& path, int error) {
  throw File_Error(
      "vek-filecatalog: " + what + " " + url + ": " +
          std::error_code(error, std::generic_category()).message(),
      "file " + path);
}

[[noreturn]] void Raise_Unreadable(const std::string& what,
                                   const std::string& url,
                                   const std::string& path,
                                   const std::string& reason) {
  throw File_Error("vek-filecatalog: " + what + " " + url + ": " + reason,
                   "file " + path, base::Exception::Cause::kUnreadable);
}

[[noreturn]] void Raise_Unreadable(const std::string& what,
                                   const std::string& url,
                                   const std::string& path, int error) {
  Raise_Unreadable(what, url, path,
                   std::error_code(error, std::generic_category()).message());
}

// A picture's file, open, with what it was when opened.
struct Open_Picture_File {
  base::Unique_Fd file;
  struct stat status;
};

// Opens the picture at path for reading without ever waiting: a pipe,
// device or socket named like a picture is refused before it is opened
// (cause kNot_Found), and the open itself does not wait (a pipe swapped in
// meanwhile is refused once open).
Open_Picture_File Open_Picture(const std::string& url,
                               const std::string& path) {
  const auto refuse = [&] {
    throw File_Error("vek-filecatalog: not a picture file " + url,
                     "file " + path, base::Exception::Cause::kNot_Found);
  };
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) {
    Raise_Unreadable("cannot open", url, path, errno);
  }
  if (!S_ISREG(named.st_mode)) refuse();
  Open_Picture_File picture{
      base::Unique_Fd(
          ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)),
      {}};
  if (!picture.file.Valid()) Raise_Unreadable("cannot open", url, path, errno);
  if (::fstat(picture.file.Get(), &picture.status) != 0) {
    Raise_Unreadable("cannot examine", url, path, errno);
  }
  if (!S_ISREG(picture.status.st_mode)) refuse();
  return picture;
}

// Whether the open file is still as status saw it: the same size,
// modification and change time (every write sets the change time). One
// change is no change of its bytes: its last name gone (another file
// renamed over it, as editors and rsync replace a picture), which sets the
// change time alone.
bool Unchanged(int file, const struct stat& status) {
  struct stat now {};
  if (::fstat(file, &now) != 0) return false;
  const bool same_bytes = now.st_size == status.st_size &&
                          now.st_mtim.tv_sec == status.st_mtim.tv_sec &&
                          now.st_mtim.tv_nsec == status.st_mtim.tv_nsec;
  const bool same_change = now.st_ctim.tv_sec == status.st_ctim.tv_sec &&
                           now.st_ctim.tv_nsec == status.st_ctim.tv_nsec;
  const bool unlinked = now.st_nlink == 0 && status.st_nlink > 0;
  return same_bytes && (same_change || unlinked);
}

// Reads an open file for a stream; a read error makes the stream bad.
class File_Buffer : public std::streambuf {
 public:
  explicit File_Buffer(base::Unique_Fd file) : file_(std::move(file)) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t count = 0;
    do {
      count = ::read(file_.Get(), buffer_.data(), buffer_.size());
    } while (count < 0 && errno == EINTR);
    // The stream catches this and sets its bad bit.
    if (count < 0) throw std::system_error(errno, std::generic_category());
    if (count == 0) return traits_type::eof();
    setg(buffer_.data(), buffer_.data(), buffer_.data() + count);
    return traits_type::to_int_type(*gptr());
  }

 private:
  base::Unique_Fd file_;
  std::array<char, 1 << 16> buffer_{};
};

class File_Stream : public std::istream {
 public:
  explicit File_Stream(base::Unique_Fd file)
      : std::istream(nullptr), buffer_(std::move(file)) {
    rdbuf(&buffer_);
  }

 private:
  File_Buffer buffer_;
};

// A URL stays inside the root when no element is ".." (repeated or empty
// elements and "." are harmless). A NUL is refused too: the system would see
// only the text before it, so "a.txt\0.jpg" would pass the picture-name test
// and open a.txt.
bool Stays_Inside_Root(const std::string& url) {
  if (url.find('\0') != std::string::npos) return false;
  // Most URLs hold no ".." anywhere: one search settles them.
  if (url.find("..") == std::string::npos) return true;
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

catalog::Timestamp UTC_Timestamp(std::time_t modified) {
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

struct stat Examine(const std::string& url, const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    Raise_File_Error("cannot examine", url, path, errno);
  }
  return status;
}

catalog::Timestamp Modification_Time(const std::string& url,
                                     const std::string& path) {
  return UTC_Timestamp(Examine(url, path).st_mtim.tv_sec);
}

catalog::File_State To_File_State(const struct stat& status) {
  constexpr std::int64_t kNanoseconds = 1000000000;
  return catalog::File_State{
      UTC_Timestamp(status.st_mtim.tv_sec),
      static_cast<std::int64_t>(status.st_size),
      static_cast<std::int64_t>(status.st_ctim.tv_sec) * kNanoseconds +
          status.st_ctim.tv_nsec};
}

// Whether an entry of a listing may be a directory: a regular file (or a
// device, a pipe, a socket) is known not to be one without asking again.
bool May_Be_Directory(unsigned char type) {
  return type == DT_DIR || type == DT_LNK || type == DT_UNKNOWN;
}

// Whether an entry of a listing is a regular file, or a link to one: only
// those are pictures. A pipe, a device or a socket is never opened.
bool Is_Regular_File(unsigned char type, const std::string& path) {
  if (type == DT_REG) return true;
  if (type != DT_LNK && type != DT_UNKNOWN) return false;
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Calls visit with each entry name of the directory at url (on disk at
// dir_path) and its type as the listing gives it (DT_UNKNOWN on file systems
// that do not say), in listing order.
template <typename Visit>
void For_Each_Entry(const std::string& url, const std::string& dir_path,
                    Visit visit) {
  DirHandle directory(opendir(dir_path.c_str()));
  if (!directory) {
    Raise_File_Error("cannot open directory", url, dir_path, errno);
  }
  while (true) {
    errno = 0;
    const dirent* entry = readdir(directory.get());
    if (entry == nullptr) {
      if (errno != 0)
        Raise_File_Error("cannot read directory", url, dir_path, errno);
      return;
    }
    visit(std::string(entry->d_name), entry->d_type);
  }
}

}  // namespace

bool Is_Directory(const std::string& directory_name) {
  if (directory_name.empty() || directory_name.find('\0') != std::string::npos)
    return false;
  // The test of opening the directory for its listing (it exists, is a
  // directory, and may be read by us), asked in one call without making a
  // descriptor: this runs for every lookup and every listed entry. The
  // trailing "/" refuses anything but a directory without needing search
  // permission in it.
  // Built on the stack, as this runs for every lookup: a path that does not
  // fit is one the system refuses as too long.
  std::array<char, PATH_MAX> as_directory;
  const bool add_slash = directory_name.back() != '/';
  const std::size_t length = directory_name.size() + (add_slash ? 1 : 0);
  if (length >= as_directory.size()) return false;
  directory_name.copy(as_directory.data(), directory_name.size());
  if (add_slash) as_directory[length - 1] = '/';
  as_directory[length] = '\0';
  return ::faccessat(AT_FDCWD, as_directory.data(), R_OK, AT_EACCESS) == 0;
}

Catalog_Access Init(const Catalog_Access&,
                    const std::string& physical_root_point) {
  if (log::Debug_On()) {
    log::debug::Log("FileCatalog", "init " + physical_root_point);
  }
  return std::make_shared<Catalog>(Catalog::Token(), physical_root_point);
}

std::string To_File_Path(const Catalog_Access& catalog,
                         const std::string& relative_url) {
  if (!catalog)
    throw base::Constraint_Error("vek-filecatalog: access check failed");
  // The platform separator is "/", so the root and the result need no
  // separator mapping.
  return url::Concat(catalog->PhysicalRootPoint(), relative_url);
}

std::string To_File_Path(const Directory& directory) {
  return To_File_Path(directory.c_, URL(directory));
}

std::string To_File_Path(const Image& image) {
  return To_File_Path(image.c_, URL(image));
}

std::string URL(const Directory& directory) {
  return url::Concat(directory.path_, directory.name_);
}

std::string URL(const Image& image) {
  return url::Concat(image.path_, image.name_);
}

Catalog::Catalog(Token, std::string physical_root_point)
    : physical_root_point_(std::move(physical_root_point)) {}

catalog::Directory_Wide_Access Catalog::Get_Directory(
    const std::string& directory_url) {
  std::optional<Directory> directory = Find_Directory(directory_url);
  if (!directory) return nullptr;
  return std::make_unique<Directory>(std::move(*directory));
}

std::optional<catalog::Image_Wide_Access> Catalog::Get_Image_In(
    const std::string& directory_url, const std::string& name) {
  std::optional<Directory> directory = Find_Directory(directory_url);
  if (!directory) return std::nullopt;
  return directory->Get_Image(name);
}

std::optional<Directory> Catalog::Find_Directory(
    const std::string& directory_url) {
  Catalog_Access self = shared_from_this();
  const std::string path = To_File_Path(self, directory_url);
  if (log::Debug_On()) log::debug::Log("Get_Directory", base::Cut_Field(path));
  if (!Stays_Inside_Root(directory_url) || !Is_Directory(path)) {
    log::debug::Log("Get_Directory", "Not a directory");
    return std::nullopt;
  }
  std::string url_path;
  std::string name;
  url::SplitUrl(directory_url, url_path, name);
  return std::optional<Directory>(std::in_place, std::move(self),
                                  std::move(url_path), std::move(name));
}

void Catalog::Close() {}

Image::Image(Catalog_Access catalog, std::string path, std::string name)
    : name_(std::move(name)), path_(std::move(path)), c_(std::move(catalog)) {}

std::string Image::Get_Name() const { return name_; }

std::string Image::Get_Content_Type() const { return "image/jpeg"; }

std::unique_ptr<std::istream> Image::Get_Content() const {
  return std::make_unique<File_Stream>(
      Open_Picture(URL(*this), To_File_Path(*this)).file);
}

base::Unique_Fd Image::Open_Content() const {
  return Open_Picture(URL(*this), To_File_Path(*this)).file;
}

std::string Image::Comment() const {
  const std::string url = URL(*this) + ".txt";
  const std::string path = To_File_Path(*this) + ".txt";
  std::ifstream file(path);
  if (!file.is_open()) Raise_File_Error("cannot open", url, path, errno);
  std::string text;
  std::string line;
  while (std::getline(file, line)) text += line;
  if (file.bad()) Raise_File_Error("cannot read", url, path, errno);
  return text;
}

void Image::Comment(const std::string& comment) {
  const std::string url = URL(*this) + ".txt";
  const std::string path = To_File_Path(*this) + ".txt";
  // Appending never creates the comment file.
  FileDescriptor file(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (file.get() < 0) Raise_File_Error("cannot open", url, path, errno);
  const std::string line = comment + "\n";
  std::size_t written = 0;
  while (written < line.size()) {
    ssize_t count =
        write(file.get(), line.data() + written, line.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      Raise_File_Error("cannot write", url, path, errno);
    }
    written += static_cast<std::size_t>(count);
  }
  if (file.Release() != 0) Raise_File_Error("cannot write", url, path, errno);
}

images::color::Unbounded_Image Image::Read_Image() const {
  const Open_Picture_File file = Open_Picture(URL(*this), To_File_Path(*this));
  images::color::Unbounded_Image picture;
  image_io::Read_Jpeg_Image(file.file.Get(), picture, 1);
  return picture;
}

catalog::Timestamp Image::Get_Timestamp() const {
  return Modification_Time(URL(*this), To_File_Path(*this));
}

catalog::File_State Image::Get_State() const {
  return To_File_State(Examine(URL(*this), To_File_Path(*this)));
}

catalog::File_State Image::Looked_Up_State() const {
  return looked_up_ ? To_File_State(*looked_up_) : Get_State();
}

images::color::Unbounded_Image Image::Create_Thumbnail(int pixel_budget) const {
  return Create_Image_Thumbnail(*this, pixel_budget);
}

std::vector<std::optional<images::color::Unbounded_Image>>
Image::Create_Thumbnails(std::span<const int> pixel_budgets) const {
  return Create_Image_Thumbnails(*this, pixel_budgets);
}

catalog::Built_Thumbnails Image::Build_Thumbnails(
    std::span<const int> pixel_budgets) const {
  return Build_Image_Thumbnails(*this, pixel_budgets);
}

Directory::Directory(Catalog_Access catalog, std::string path, std::string name)
    : name_(std::move(name)), path_(std::move(path)), c_(std::move(catalog)) {}

std::string Directory::Get_Name() const { return name_; }

catalog::Image_Wide_Access Directory::Get_Image(const std::string& name) {
  std::string directory_url = URL(*this);
  const std::string image_url = url::Concat(directory_url, name);
  if (!Stays_Inside_Root(image_url)) return nullptr;
  const std::string path = To_File_Path(c_, image_url);
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      !Ends_In_Jpg(path)) {
    return nullptr;
  }
  auto image = std::make_unique<Image>(c_, std::move(directory_url), name);
  image->looked_up_ = status;
  return image;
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
  For_Each_Entry(url, dir_path, [&](std::string name, unsigned char type) {
    if (!Ends_In_Jpg(name)) return;
    if (!Is_Regular_File(type, dir_path + "/" + name)) return;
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
  For_Each_Entry(url, dir_path, [&](std::string name, unsigned char type) {
    if (name.empty() || name.front() == '.' || !May_Be_Directory(type) ||
        !Is_Directory(dir_path + "/" + name))
      return;
    list.Append(std::make_unique<Directory>(c_, url, std::move(name)));
  });
  return list;
}

template <typename On_Directory, typename On_Picture>
void Directory::Classify_Entries(const std::string& url,
                                 On_Directory on_directory,
                                 On_Picture on_picture) const {
  const std::string dir_path = To_File_Path(*this);
  if (!Stays_Inside_Root(url) || !Is_Directory(dir_path)) {
    if (log::Debug_On()) {
      log::debug::Log("Get_Lists", dir_path + " is not a directory");
    }
    return;
  }
  if (log::Debug_On()) log::debug::Log("Get_Lists", "open dir " + dir_path);
  For_Each_Entry(url, dir_path, [&](std::string name, unsigned char type) {
    const bool picture_name = Ends_In_Jpg(name);
    const bool hidden = name.empty() || name.front() == '.';
    if (!picture_name && hidden) return;
    const std::string path = dir_path + "/" + name;
    if (May_Be_Directory(type) && Is_Directory(path)) {
      if (!hidden) on_directory(std::move(name));
    } else if (picture_name && Is_Regular_File(type, path)) {
      on_picture(std::move(name));
    }
  });
}

void Directory::Get_Lists(catalog::DC& sub_directories, catalog::IC& images) {
  catalog::DC directories = catalog::DC::Create();
  catalog::IC image_list = catalog::IC::Create();
  const std::string url = URL(*this);
  Classify_Entries(
      url,
      [&](std::string name) {
        directories.Append(
            std::make_unique<Directory>(c_, url, std::move(name)));
      },
      [&](std::string name) {
        image_list.Append(std::make_unique<Image>(c_, url, std::move(name)));
      });
  sub_directories = std::move(directories);
  images = std::move(image_list);
}

void Directory::Get_Names(std::vector<std::string>& sub_directories,
                          std::vector<std::string>& images) {
  std::vector<std::string> directory_names;
  std::vector<std::string> image_names;
  Classify_Entries(
      URL(*this),
      [&](std::string name) { directory_names.push_back(std::move(name)); },
      [&](std::string name) { image_names.push_back(std::move(name)); });
  sub_directories = std::move(directory_names);
  images = std::move(image_names);
}

catalog::Directory_Wide_Access Directory::Get_Sub_Directory(
    const std::string& name) {
  const std::string sub_url = url::Concat(URL(*this), name);
  if (!Stays_Inside_Root(sub_url) || !Is_Directory(To_File_Path(c_, sub_url))) {
    return nullptr;
  }
  return std::make_unique<Directory>(c_, URL(*this), name);
}

std::optional<catalog::Directory_Identity> Directory::Identity() {
  if (!Stays_Inside_Root(URL(*this))) return std::nullopt;
  struct stat status {};
  // stat, not lstat: a link and the directory it leads to are one.
  if (::stat(To_File_Path(*this).c_str(), &status) != 0 ||
      !S_ISDIR(status.st_mode)) {
    return std::nullopt;
  }
  return catalog::Directory_Identity{static_cast<std::uint64_t>(status.st_dev),
                                     static_cast<std::uint64_t>(status.st_ino)};
}

catalog::Timestamp Directory::Get_Timestamp() {
  const std::string path = To_File_Path(*this);
  log::debug::Log("Get_Timestamp", path);
  catalog::Timestamp timestamp = Modification_Time(URL(*this), path);
  if (log::Debug_On())
    log::debug::Log("Get_Timestamp", catalog::Display(timestamp));
  return timestamp;
}

images::color::Unbounded_Image Create_Image_Thumbnail(const Image& image,
                                                      int pixel_budget) {
  const int budgets[] = {pixel_budget};
  return std::move(*Create_Image_Thumbnails(image, budgets)[0]);
}

std::vector<std::optional<images::color::Unbounded_Image>>
Create_Image_Thumbnails(const Image& image,
                        std::span<const int> pixel_budgets) {
  return Build_Image_Thumbnails(image, pixel_budgets).thumbnails;
}

catalog::Built_Thumbnails Build_Image_Thumbnails(
    const Image& image, std::span<const int> pixel_budgets) {
  if (pixel_budgets.empty()) {
    throw base::Constraint_Error("vek-filecatalog: no budget");
  }
  const std::string url = URL(image);
  const std::string path = To_File_Path(image);
  // Header and pixels come from this one file, whatever is renamed over
  // its name meanwhile.
  const Open_Picture_File picture = Open_Picture(url, path);
  const int file = picture.file.Get();
  std::vector<std::optional<ThumbnailGeometry>> geometries(
      pixel_budgets.size());
  images::color::Unbounded_Image decoded;
  tarsel::Orientation decoded_orientation = tarsel::Orientation::kTop_Left;
  try {
    tarsel::Dimension width = 0;
    tarsel::Dimension height = 0;
    tarsel::Jpeg_Type kind;
    tarsel::Orientation orientation = tarsel::Orientation::kTop_Left;
    // The size only: the header is read without decoding any scan.
    tarsel::Read_Jpeg_Header(file, width, height, kind, orientation);
    // The thumbnail shows the picture upright: its size is the turned one.
    if (tarsel::Swaps_Axes(orientation)) std::swap(width, height);
    // Refuses a budget of 0 and oversized thumbnails before decoding.
    const ThumbnailGeometry first =
        ComputeThumbnailGeometry(width, height, pixel_budgets[0]);
    geometries[0] = first;
    for (std::size_t k = 1; k < pixel_budgets.size(); ++k) {
      try {
        const ThumbnailGeometry geometry =
            ComputeThumbnailGeometry(width, height, pixel_budgets[k]);
        // A size of 0 fails in the resize; it fails alone, not here.
        if (geometry.scale == first.scale && geometry.width >= 1 &&
            geometry.height >= 1) {
          geometries[k] = geometry;
        }
      } catch (const base::Constraint_Error&) {
        // Built alone later, where its failure is reported.
      }
    }
    image_io::Read_Jpeg_Image(file, decoded, first.scale, decoded_orientation);
  } catch (const base::Exception& error) {
    // A picture written while it was read may fail as no JPEG: that is
    // not its fault, and asked again it may read whole.
    if (!Unchanged(file, picture.status)) {
      throw catalog::Picture_Changing(
          "vek-filecatalog: picture " + url + " changed while it was read",
          "file " + path);
    }
    if (error.Blame() == base::Exception::Cause::kUnreadable) {
      Raise_Unreadable("cannot read", url, path, error.Detail());
    }
    throw;
  }
  if (!Unchanged(file, picture.status)) {
    throw catalog::Picture_Changing(
        "vek-filecatalog: picture " + url + " changed while it was read",
        "file " + path);
  }
  // Turned before the resize, so that the resize samples the upright
  // picture as it would one stored upright.
  if (decoded_orientation != tarsel::Orientation::kTop_Left) {
    decoded = ::utils::Orient(decoded, decoded_orientation);
  }
  catalog::Built_Thumbnails built;
  built.state = To_File_State(picture.status);
  built.thumbnails.resize(pixel_budgets.size());
  for (std::size_t k = 0; k < pixel_budgets.size(); ++k) {
    if (!geometries[k]) continue;
    built.thumbnails[k] = ::utils::Resize_Bilinear(
        decoded, geometries[k]->width, geometries[k]->height);
  }
  return built;
}

}  // namespace vek::filecatalog
