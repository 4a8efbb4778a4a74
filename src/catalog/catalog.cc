#include "catalog/catalog.h"

#include <cstring>

namespace vek::catalog {

namespace {

template <typename List>
void Free_All(List& col) {
  for (auto& element : col.Col()) element.reset();
  col.Clear();
}

std::string Image_Of(std::int32_t value) {
  return (value < 0 ? "" : " ") + std::to_string(value);
}

}  // namespace

Timestamp To_Timestamp(std::int32_t year, std::int32_t month, std::int32_t day,
                       std::int32_t hour, std::int32_t minute,
                       std::int32_t second) {
  return Timestamp{year, month, day, hour, minute, second};
}

void Split(const Timestamp& t, std::int32_t& year, std::int32_t& month,
           std::int32_t& day, std::int32_t& hour, std::int32_t& minute,
           std::int32_t& second) {
  year = t.Year;
  month = t.Month;
  day = t.Day;
  hour = t.Hour;
  minute = t.Minute;
  second = t.Second;
}

std::string Display(const Timestamp& t) {
  return Image_Of(t.Day) + "/" + Image_Of(t.Month) + "/" + Image_Of(t.Year) +
         " " + Image_Of(t.Hour) + ":" + Image_Of(t.Minute) + ":" +
         Image_Of(t.Second);
}

bool operator<(const Timestamp& t1, const Timestamp& t2) {
  const std::int32_t a[] = {t1.Year, t1.Month,  t1.Day,
                            t1.Hour, t1.Minute, t1.Second};
  const std::int32_t b[] = {t2.Year, t2.Month,  t2.Day,
                            t2.Hour, t2.Minute, t2.Second};
  for (int i = 0; i < 6; ++i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

bool operator>(const Timestamp& t1, const Timestamp& t2) { return t2 < t1; }

std::array<char, kTimestampBytes> To_Bytes(const Timestamp& t) {
  const std::int32_t fields[] = {t.Year, t.Month,  t.Day,
                                 t.Hour, t.Minute, t.Second};
  std::array<char, kTimestampBytes> bytes{};
  for (int i = 0; i < 6; ++i) {
    auto value = static_cast<std::uint32_t>(fields[i]);
    for (int b = 0; b < 4; ++b) {
      bytes[i * 4 + b] = static_cast<char>((value >> (8 * b)) & 0xFF);
    }
  }
  return bytes;
}

Timestamp From_Bytes(std::string_view bytes) {
  if (bytes.size() < kTimestampBytes) {
    throw base::Constraint_Error("vek-catalog: length check failed");
  }
  std::int32_t fields[6];
  for (int i = 0; i < 6; ++i) {
    std::uint32_t value = 0;
    for (int b = 0; b < 4; ++b) {
      value |= static_cast<std::uint32_t>(
                   static_cast<unsigned char>(bytes[i * 4 + b]))
               << (8 * b);
    }
    fields[i] = static_cast<std::int32_t>(value);
  }
  return Timestamp{fields[0], fields[1], fields[2],
                   fields[3], fields[4], fields[5]};
}

void Free(IC& col) { Free_All(col); }
void Free(DC& col) { Free_All(col); }

std::vector<std::optional<images::color::Unbounded_Image>>
Image::Create_Thumbnails(std::span<const int> Pixel_Nbs) const {
  if (Pixel_Nbs.empty()) {
    throw base::Constraint_Error("vek-catalog: no budget");
  }
  std::vector<std::optional<images::color::Unbounded_Image>> thumbnails(
      Pixel_Nbs.size());
  thumbnails[0] = Create_Thumbnail(Pixel_Nbs[0]);
  return thumbnails;
}

void Directory::Get_Lists(DC& Sub_Directories, IC& Images) {
  Sub_Directories = Get_SubDirList();
  Images = Get_ImageList();
}

}  // namespace vek::catalog
