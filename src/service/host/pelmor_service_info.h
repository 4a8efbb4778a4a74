// Names and places of the service program: its service name, its file name,
// and the directory it runs from.
#ifndef SERVICE_HOST_PELMOR_SERVICE_INFO_H_
#define SERVICE_HOST_PELMOR_SERVICE_INFO_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/exception.h"

// Thread-safe: constants and functions without shared state.
namespace pelmor_service_info {

// A file or directory that cannot be opened or entered, or a program path
// that cannot be found; the message names the place and the reason.
BASE_DECLARE_EXCEPTION(Name_Error, "NAME_ERROR");

inline constexpr char Client_Name[] = "pelmor_server";
inline constexpr char Service_Name[] = "Pelmor Service";

// The path of Client_Name as found on the search path (PATH) when the
// program started, or none.
extern const std::optional<std::string> Executable;

// path up to and including its last "/"; "" when it holds none.
std::string Directory_Part(std::string_view path);

// The directory of the running program's file (/proc/self/exe), ending in
// "/". Raises Name_Error when the file cannot be found.
std::string Get_Executable_Path();

// Opens path_name for reading and returns the directory part of the full
// name of the opened file (symbolic links resolved), ending in "/". Raises
// Name_Error when it cannot be opened.
std::string Get_File_Path(const std::string& path_name);

// Get_File_Path of the running program's file followed by Client_Name.
// Raises Name_Error as the two above.
std::string Get_Client_Name_Full_Pathname();

}  // namespace pelmor_service_info

#endif  // SERVICE_HOST_PELMOR_SERVICE_INFO_H_
