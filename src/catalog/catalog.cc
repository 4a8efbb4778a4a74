/*
 * Implements the concrete parts of the catalogue model. It builds, splits, displays and orders
 * timestamps, and packs them into a fixed 24-byte little-endian form. It also supplies the default
 * Image and Directory methods, which are built only from the pure virtual ones. Build_Thumbnails
 * brackets Create_Thumbnails between two Get_State reads, and Get_Names reduces Get_Lists to
 * names, so an implementation that defines only the primitives still gets both. The Free list
 * overloads share one helper that destroys the elements and then empties the list.
 */
#include "catalog/catalog.h"

#include <cstring>

namespace vek::catalog {

namespace {

// Resets each handle in vector order, so the owned objects are destroyed front to back; Clear then
// drops the slots, which are null by then.
template <typename List>
void Free_All(List& list) {
  for (auto& element : list.Col()) element.reset();
  list.Clear();
}

// A non-negative value gets one leading blank and a negative one none, so the minus sign takes
// that column: 5 gives " 5" and -5 gives "-5". Nothing is zero-padded or range-checked.
std::string Image_Of(std::int32_t value) {
  // Appended, not prefixed: g++ 12 sees a false overlap in "x" + string.
  std::string image = value < 0 ? "" : " ";
  image += std::to_string(value);
  return image;
}

}  // namespace

Timestamp To_Timestamp(std::int32_t year, std::int32_t month, std::int32_t day,
                       std::int32_t hour, std::int32_t minute,
                       std::int32_t second) {
  return Timestamp{year, month, day, hour, minute, second};
}

void Split(const Timestamp& timestamp, std::int32_t& year, std::int32_t& month,
           std::int32_t& day, std::int32_t& hour, std::int32_t& minute,
           std::int32_t& second) {
  year = timestamp.Year;
  month = timestamp.Month;
  day = timestamp.Day;
  hour = timestamp.Hour;
  minute = timestamp.Minute;
  second = timestamp.Second;
}

std::string Display(const Timestamp& timestamp) {
  // Each separator is followed by the next field's own leading blank, which is why " " and the
  // hour's blank make two spaces before the hour.
  return Image_Of(timestamp.Day) + "/" + Image_Of(timestamp.Month) + "/" +
         Image_Of(timestamp.Year) + " " + Image_Of(timestamp.Hour) + ":" +
         Image_Of(timestamp.Minute) + ":" + Image_Of(timestamp.Second);
}

// Compares field by field from Year to Second, and the first difference decides. For 2007-08-30
// against 2007-09-01, Month 8 < 9 settles it before Day is looked at. Identical fields fall
// through to false, so the order is strict.
bool operator<(const Timestamp& left, const Timestamp& right) {
  const std::int32_t left_fields[] = {left.Year, left.Month,  left.Day,
                                      left.Hour, left.Minute, left.Second};
  const std::int32_t right_fields[] = {right.Year, right.Month,  right.Day,
                                       right.Hour, right.Minute, right.Second};
  for (int i = 0; i < 6; ++i) {
    if (left_fields[i] != right_fields[i])
      return left_fields[i] < right_fields[i];
  }
  return false;
}

bool operator>(const Timestamp& left, const Timestamp& right) {
  // Written through operator< with the arguments swapped, so the two operators cannot disagree.
  return right < left;
}

// Byte k of field i goes to index i*4+k, low byte first. Month 8 thus fills bytes 4..7 with 8, 0,
// 0, 0.
std::array<char, kTimestampBytes> To_Bytes(const Timestamp& timestamp) {
  const std::int32_t fields[] = {timestamp.Year,   timestamp.Month,
                                 timestamp.Day,    timestamp.Hour,
                                 timestamp.Minute, timestamp.Second};
  std::array<char, kTimestampBytes> bytes{};
  for (int i = 0; i < 6; ++i) {
    // The cast to unsigned keeps a negative field's two's-complement bits intact for the shifts.
    auto value = static_cast<std::uint32_t>(fields[i]);
    for (int byte = 0; byte < 4; ++byte) {
      bytes[i * 4 + byte] = static_cast<char>((value >> (8 * byte)) & 0xFF);
    }
  }
  return bytes;
}

Timestamp From_Bytes(std::string_view bytes) {
  // Only the first 24 bytes are read; anything after them is ignored.
  if (bytes.size() < kTimestampBytes) {
    throw base::Constraint_Error("vek-catalog: length check failed");
  }
  std::int32_t fields[6];
  for (int i = 0; i < 6; ++i) {
    std::uint32_t value = 0;
    for (int byte = 0; byte < 4; ++byte) {
      // Each byte goes through unsigned char first, so a char above 0x7F is not sign-extended into
      // the higher bits before the OR.
      value |= static_cast<std::uint32_t>(
                   static_cast<unsigned char>(bytes[i * 4 + byte]))
               << (8 * byte);
    }
    // Converting back to signed restores negative fields: 0xFFFFFFFF becomes -1, which C++20
    // defines.
    fields[i] = static_cast<std::int32_t>(value);
  }
  return Timestamp{fields[0], fields[1], fields[2],
                   fields[3], fields[4], fields[5]};
}

void Free(IC& list) { Free_All(list); }
void Free(DC& list) { Free_All(list); }

std::vector<std::optional<images::color::Unbounded_Image>>
Image::Create_Thumbnails(std::span<const int> pixel_budgets) const {
  // Element 0 must come from pixel_budgets[0], so an empty span cannot be served.
  if (pixel_budgets.empty()) {
    throw base::Constraint_Error("vek-catalog: no budget");
  }
  // The vector is sized to the budgets so callers can index by position. Only element 0 is filled
  // here; the rest stay empty, as the contract permits.
  std::vector<std::optional<images::color::Unbounded_Image>> thumbnails(
      pixel_budgets.size());
  thumbnails[0] = Create_Thumbnail(pixel_budgets[0]);
  return thumbnails;
}

Built_Thumbnails Image::Build_Thumbnails(
    std::span<const int> pixel_budgets) const {
  Built_Thumbnails built;
  // The state is read before the thumbnails and again after, and compared with File_State's
  // defaulted ==: date, size and change time. If Create_Thumbnails raises, its exception
  // propagates and the second read never happens.
  built.state = Get_State();
  built.thumbnails = Create_Thumbnails(pixel_budgets);
  if (Get_State() != built.state) {
    throw Picture_Changing("vek-catalog: picture " + Get_Name() +
                           " changed while it was read");
  }
  return built;
}

std::optional<Image_Wide_Access> Catalog::Get_Image_In(
    const std::string& directory_url, const std::string& name) {
  Directory_Wide_Access directory = Get_Directory(directory_url);
  // A null directory becomes nullopt, meaning no such directory. The image lookup result is
  // returned as present even when it is null.
  if (directory == nullptr) return std::nullopt;
  return directory->Get_Image(name);
}

void Directory::Get_Lists(DC& sub_directories, IC& images) {
  // Sub-directories are listed first. If Get_ImageList then raises, sub_directories has already
  // been replaced.
  sub_directories = Get_SubDirList();
  images = Get_ImageList();
}

void Directory::Get_Names(std::vector<std::string>& sub_directories,
                          std::vector<std::string>& images) {
  DC directory_list;
  IC image_list;
  // The full objects are fetched and only their names kept. The outputs are cleared only after
  // Get_Lists returns, so a listing that raises leaves them as they were. Null handles are
  // skipped, and the objects die with the local lists.
  Get_Lists(directory_list, image_list);
  sub_directories.clear();
  images.clear();
  for (const Directory_Wide_Access& directory : directory_list.Col()) {
    if (directory) sub_directories.push_back(directory->Get_Name());
  }
  for (const Image_Wide_Access& image : image_list.Col()) {
    if (image) images.push_back(image->Get_Name());
  }
}

}  // namespace vek::catalog
