// Portable pixmap files ("P3" and "P6"): read through the pixmap library
// into a colour buffer, and through the image files into greyscale and
// binary images, which must read back equal once written out again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/exception.h"
#include "fuzz/fuzz_support.h"
#include "imaging/image_io.h"
#include "imaging/images.h"
#include "imaging/ppm_io.h"

namespace {

using fuzz::Check;
namespace ppm = quadrel::ppm_io;

// What the pixmap library hands to its adapters.
struct Pixels {
  std::int64_t columns = 0;
  std::int64_t rows = 0;
  std::vector<quadrel::Color_Channels_Type> data;
};

void Set_Size(Pixels& p, quadrel::Pixel_Value_Type, std::int64_t columns,
              std::int64_t rows) {
  Check(columns >= 1 && rows >= 1, "size below 1 handed to Set_Size");
  p.columns = columns;
  p.rows = rows;
  p.data.assign(static_cast<std::size_t>(columns * rows), {});
}

void Set_Pixel(Pixels& p, std::int64_t column, std::int64_t row,
               const quadrel::Color_Channels_Type& value) {
  Check(column >= 1 && column <= p.columns && row >= 1 && row <= p.rows,
        "pixel outside the size");
  p.data[static_cast<std::size_t>((row - 1) * p.columns + column - 1)] = value;
}

template <typename Image>
bool Same(const Image& a, const Image& b) {
  if (a.Columns() != b.Columns() || a.Rows() != b.Rows()) return false;
  for (long r = 1; r <= a.Rows(); ++r) {
    for (long c = 1; c <= a.Columns(); ++c) {
      if (a.Get_Pixel(c, r) != b.Get_Pixel(c, r)) return false;
    }
  }
  return true;
}

// Reads Name into an image of that kind; when it reads, writes it as "P3"
// and checks that the copy reads back the same.
template <typename Image>
void Check_Round_Trip(const std::string& name, fuzz::Scratch_File& copy) {
  Image image;
  try {
    image_io::Read_Image(name, image);
  } catch (const ppm::Not_A_PPM_File_Error&) {
    return;
  }
  image_io::Write_Image(copy.Path(), image);
  Image again;
  image_io::Read_Image(copy.Path(), again);
  Check(Same(image, again), "pixmap does not read back as written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static fuzz::Scratch_File input(".ppm");
  static fuzz::Scratch_File copy("_copy.ppm");
  const std::string& name = input.Write(data, size);

  const bool magic = ppm::Is_A_PPM_File(name);
  Check(magic ==
            (size >= 2 && data[0] == 'P' && (data[1] == '3' || data[1] == '6')),
        "Is_A_PPM_File disagrees with the magic");

  Pixels pixels;
  try {
    ppm::Read_PPM_File(name, pixels, &Set_Size, &Set_Pixel, "ppm_fuzzer");
    Check(magic, "a file without the magic read");
  } catch (const ppm::Not_A_PPM_File_Error&) {
    // Every read failure ends as this one exception.
  }
  Check_Round_Trip<images::greyscale::Unbounded_Image>(name, copy);
  Check_Round_Trip<images::binary::Unbounded_Image>(name, copy);
  return 0;
}
