#ifndef IMAGING_QUADREL_H_
#define IMAGING_QUADREL_H_

#include <cstdint>

#include "base/exception.h"

// Small library of picture-file types shared by the pixmap reader and
// writer (imaging/ppm_io.h). Types and exceptions only; thread-safe.
namespace quadrel {

using Image_8_Bit_Type = std::uint8_t;
using Image_16_Bit_Type = std::uint16_t;
using Image_32_Bit_Type = std::uint32_t;

using Pixel_Value_Type = std::uint8_t;   // one sample 0 .. 255
using Axis_Base_Type = std::int64_t;     // 0 .. 2^32
using Column_Index_Type = std::int64_t;  // 1 .. 2^32
using Row_Index_Type = std::int64_t;     // 1 .. 2^32

inline constexpr Axis_Base_Type kMax_Axis = Axis_Base_Type{1} << 32;

struct Color_Channels_Type {
  Pixel_Value_Type Red;
  Pixel_Value_Type Green;
  Pixel_Value_Type Blue;
  friend bool operator==(const Color_Channels_Type&,
                         const Color_Channels_Type&) = default;
};

enum class Byte_Ordering_Type : std::uint8_t { Little_Endian, Big_Endian };

// Declared for the file formats' protocol faults; nothing raises it yet.
BASE_DECLARE_EXCEPTION(File_Format_Protocol_Violation_Error,
                       "QUADREL.FILE_FORMAT_PROTOCOL_VIOLATION_ERROR");

// The standard input/output failures of the pixmap files.
BASE_DECLARE_EXCEPTION(Status_Error, "STATUS_ERROR");
BASE_DECLARE_EXCEPTION(Mode_Error, "MODE_ERROR");
BASE_DECLARE_EXCEPTION(Name_Error, "NAME_ERROR");
BASE_DECLARE_EXCEPTION(Use_Error, "USE_ERROR");
BASE_DECLARE_EXCEPTION(Device_Error, "DEVICE_ERROR");
BASE_DECLARE_EXCEPTION(End_Error, "END_ERROR");
BASE_DECLARE_EXCEPTION(Data_Error, "DATA_ERROR");

}  // namespace quadrel

#endif  // IMAGING_QUADREL_H_
