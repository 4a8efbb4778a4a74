// Settings of a web server, and the optional ini files that give them.
#ifndef WEB_CONFIG_H_
#define WEB_CONFIG_H_

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/exception.h"
#include "web/session.h"

namespace web {

// An ini file that cannot be read or holds a bad value.
BASE_DECLARE_EXCEPTION(Config_Error, "WEB.CONFIG.CONFIG_ERROR");

// Everything a server is started with. The ini keys are given beside each
// field (compared without regard to case). Thread-compatible.
struct Server_Config {
  std::string name = "Web_Server";        // Server_Name
  std::string host = "0.0.0.0";           // Server_Host: address to listen on
  int port = 8080;                        // Server_Port (0: any free port)
  int max_connections = 5;                // Max_Connection: requests at once
  bool sessions = false;                  // Session
  bool case_sensitive_parameters = true;  // Case_Sensitive_Parameters
  // Session_Lifetime and Session_Cleanup_Interval, in seconds (decimals
  // allowed).
  std::chrono::milliseconds session_lifetime = session::kDefault_Lifetime;
  std::chrono::milliseconds session_cleanup_interval =
      session::kDefault_Cleanup_Interval;
  std::string log_file_directory;  // Log_File_Directory ("" : current)
  // Test builds only: Test_Max_Sessions and Test_Max_Session_Bytes bound
  // the session store tighter than the program does (0: as it does), so
  // that a short flood passes the bounds.
  std::size_t test_max_sessions = 0;
  std::size_t test_max_session_bytes = 0;
  // Not read from ini files. A request's head and body must arrive within
  // `read_timeout` of its first byte; a client that takes no byte of its
  // answer for `write_timeout` is closed. Shutdown lets requests being served
  // finish for at most `stop_grace`, then cuts their connections.
  std::chrono::milliseconds read_timeout{5000};
  std::chrono::milliseconds write_timeout{5000};
  std::chrono::milliseconds stop_grace{5000};
};

// Reads "aws.ini" and then "<program>.ini" (`program` is the name the
// program was started with; only its last element without extension
// counts) from `directory`, each when it exists, over `config`: a later
// file overrides an earlier one. The caller then sets the values it passes
// at start, which override the files. A line is "key value" or
// "key = value"; blank lines and lines starting with "#" are skipped; an
// unknown key is reported on the error log and ignored. Raises Config_Error
// (file and line in the message) for a bad value or an unreadable file.
Server_Config Read_Ini_Files(std::string_view program,
                             const std::filesystem::path& directory = ".",
                             Server_Config config = {});

// Reads one ini file over `config`, as above.
void Read_Ini_File(const std::filesystem::path& file, Server_Config* config);

}  // namespace web

#endif  // WEB_CONFIG_H_
