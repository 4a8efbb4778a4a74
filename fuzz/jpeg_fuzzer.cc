// JPEG files as the server reads pictures: decoded whole at 1/1, 1/2, 1/4 or
// 1/8 into colour and greyscale images, and reduced to a thumbnail by the
// directory-tree catalogue (header read with its EXIF orientation, scaled
// decode, turn upright, bilinear resize).
#include <csetjmp>
#include <cstdint>
#include <filesystem>
// clang-format off
// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <string>

#include "base/exception.h"
#include "catalog/file_catalog.h"
#include "fuzz/fuzz_support.h"
#include "imaging/image_io.h"
#include "imaging/images.h"

namespace {

using fuzz::Check;

// Pictures that declare more pixels than this are left out: decoding takes
// time in proportion to the declared size, and a file of a few hundred bytes
// can declare 65535 x 65535 pixels, which makes slow inputs rather than
// parsing faults. (The memory such files made the codec take is capped in
// the codec glue and tested in tests/jpeg/decoder_memory_test.cc.)
constexpr unsigned long kMaxPixels = 1 << 20;

struct Header_Error {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void Header_Error_Exit(j_common_ptr info) {
  std::longjmp(reinterpret_cast<Header_Error*>(info->err)->jump, 1);
}

void Silent(j_common_ptr, int) {}

// Whether libjpeg reads a header that declares at most kMaxPixels. Only
// trivially destructible objects live in this frame (longjmp).
bool Small_Enough(const std::uint8_t* data, std::size_t size) {
  jpeg_decompress_struct info;
  Header_Error error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = Header_Error_Exit;
  error.manager.emit_message = Silent;
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  jpeg_read_header(&info, TRUE);
  const bool small =
      static_cast<unsigned long long>(info.image_width) * info.image_height <=
      kMaxPixels;
  jpeg_destroy_decompress(&info);
  return small;
}

struct Setting {
  fuzz::Scratch_File file{".jpg"};
  vek::filecatalog::Catalog_Access catalog = vek::filecatalog::Init(
      nullptr, std::filesystem::path(file.Path()).parent_path().string());
  vek::filecatalog::Image picture{
      catalog, "/", std::filesystem::path(file.Path()).filename().string()};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0 || !Small_Enough(data, size)) return 0;
  static Setting setting;
  const std::string& path = setting.file.Write(data, size);
  // The last byte picks the reduction and the budget: decoders ignore what
  // follows the end of the picture, so it rarely changes the rest.
  const int choice = data[size - 1];
  const int scale = 1 << (choice & 3);

  try {
    images::color::Unbounded_Image color;
    image_io::Read_Jpeg_Image(path, color, scale);
    Check(color.Columns() >= 1 && color.Rows() >= 1, "empty colour picture");
  } catch (const base::Exception&) {
    // The binding's Jpeg_Exception or Unknown_Jpeg_Type: a clear error.
  }
  try {
    images::greyscale::Unbounded_Image grey;
    image_io::Read_Jpeg_Image(path, grey, scale);
    Check(grey.Columns() >= 1 && grey.Rows() >= 1, "empty grey picture");
  } catch (const base::Exception&) {
  }
  try {
    const int budget = (choice & 4) != 0 ? 20000 : 10000;
    images::color::Unbounded_Image thumbnail =
        vek::filecatalog::Create_Image_Thumbnail(setting.picture, budget);
    Check(thumbnail.Columns() >= 1 && thumbnail.Rows() >= 1, "empty thumbnail");
  } catch (const base::Exception&) {
  }
  return 0;
}
