/*
 * Reads ini files line by line into a Server_Config. Read_Ini_Files derives the file names from
 * the program name and applies each existing file in turn to the same config, so later files and
 * later lines override earlier ones. Read_Ini_File splits each line into a key and a value and
 * dispatches on the key; Line_Reader converts the value and raises Config_Error naming the file
 * and line. Unknown keys are logged and skipped.
 */
#include "web/config.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <vector>

#include "base/log.h"
#include "web/text.h"

namespace web {

namespace {

// A trailing '\r' is dropped so that files with CRLF line ends read the same; a leading one is
// kept.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Reads the values of one ini line; failures name the file and line.
// Thread-compatible.
class Line_Reader {
 public:
  explicit Line_Reader(std::string place) : place_(std::move(place)) {}

  [[noreturn]] void Fail(std::string_view what) const {
    throw Config_Error("web-config: " + place_ + ": " + std::string(what));
  }

  // The whole value must be digits: "12x" fails because `end` stops short, and an empty value or
  // "+5" fails in from_chars.
  int Integer(std::string_view value, int minimum) const {
    int result = 0;
    auto [end, error] =
        std::from_chars(value.data(), value.data() + value.size(), result);
    if (error != std::errc() || end != value.data() + value.size() ||
        result < minimum) {
      Fail("not an integer of at least " + std::to_string(minimum) + ": " +
           std::string(value));
    }
    return result;
  }

  // Parsing into an unsigned type makes from_chars refuse "-1".
  std::size_t Size(std::string_view value) const {
    std::size_t result = 0;
    auto [end, error] =
        std::from_chars(value.data(), value.data() + value.size(), result);
    if (error != std::errc() || end != value.data() + value.size() ||
        result < 1) {
      Fail("not a positive integer: " + std::string(value));
    }
    return result;
  }

  bool Boolean(std::string_view value) const {
    for (std::string_view yes : {"true", "yes", "on", "1"}) {
      // "YES", "On" and "1" all count as true.
      if (Same_Ignoring_Case(value, yes)) return true;
    }
    for (std::string_view no : {"false", "no", "off", "0"}) {
      if (Same_Ignoring_Case(value, no)) return false;
    }
    // Fail never returns, so no value is needed after it.
    Fail("not a truth value: " + std::string(value));
  }

  std::chrono::milliseconds Seconds(std::string_view value) const {
    double seconds = 0;
    auto [end, error] =
        std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (error != std::errc() || end != value.data() + value.size() ||
        !(seconds > 0) || seconds > 1e9) {
      Fail("not a positive number of seconds: " + std::string(value));
    }
    // "1.5" gives 1500 ms; "0.0004" rounds to 0 and is raised to 1 ms, so an accepted value never
    // gives zero.
    return std::chrono::milliseconds(
        std::max<long long>(1, std::llround(seconds * 1000)));
  }

 private:
  std::string place_;
};

}  // namespace

void Read_Ini_File(const std::filesystem::path& file, Server_Config* config) {
  std::ifstream input(file);
  if (!input) {
    throw Config_Error("web-config: cannot read " + file.string());
  }
  std::string line;
  int line_number = 0;
  while (std::getline(input, line)) {
    ++line_number;
    // Built for each line so that a failure names that line.
    Line_Reader reader(file.string() + ":" + std::to_string(line_number));
    std::string_view text = Trim(line);
    // Only whole lines are comments: a '#' after a value becomes part of that value.
    if (text.empty() || text.front() == '#') continue;
    // "Port=80", "Port 80" and "Port = 80" all give key "Port" and value "80" through the two
    // trims and the dropped '='.
    std::size_t end_of_key = text.find_first_of(" \t=");
    std::string_view key = text.substr(0, end_of_key);
    std::string_view value;
    // A key without a value gets an empty one, which clears a text field and fails a numeric one.
    if (end_of_key != std::string_view::npos) {
      value = Trim(text.substr(end_of_key));
      if (!value.empty() && value.front() == '=') {
        value = Trim(value.substr(1));
      }
    }
    if (Same_Ignoring_Case(key, "Server_Name")) {
      config->name = value;
    } else if (Same_Ignoring_Case(key, "Server_Host")) {
      config->host = value;
    } else if (Same_Ignoring_Case(key, "Server_Port")) {
      config->port = reader.Integer(value, 0);
      // The minimum of 0 is checked in Integer; the upper bound only here.
      if (config->port > 65535) reader.Fail("port above 65535");
    } else if (Same_Ignoring_Case(key, "Max_Connection")) {
      config->max_connections = reader.Integer(value, 1);
    } else if (Same_Ignoring_Case(key, "Session")) {
      config->sessions = reader.Boolean(value);
    } else if (Same_Ignoring_Case(key, "Case_Sensitive_Parameters")) {
      config->case_sensitive_parameters = reader.Boolean(value);
    } else if (Same_Ignoring_Case(key, "Session_Lifetime")) {
      config->session_lifetime = reader.Seconds(value);
    } else if (Same_Ignoring_Case(key, "Session_Cleanup_Interval")) {
      config->session_cleanup_interval = reader.Seconds(value);
    } else if (Same_Ignoring_Case(key, "Log_File_Directory")) {
      config->log_file_directory = value;
#ifdef PELMOR_TEST_OVERRIDES
    } else if (Same_Ignoring_Case(key, "Test_Max_Sessions")) {
      config->test_max_sessions = reader.Size(value);
    } else if (Same_Ignoring_Case(key, "Test_Max_Session_Bytes")) {
      config->test_max_session_bytes = reader.Size(value);
#endif
    } else {
      // Logged, not raised, so a file with an unknown key still loads.
      vek::log::error::Log(
          "web-config", file.string() + ":" + std::to_string(line_number) +
                            ": unknown key " + std::string(key) + " ignored");
    }
  }
}

Server_Config Read_Ini_Files(std::string_view program,
                             const std::filesystem::path& directory,
                             Server_Config config) {
  std::string name(program);
  // "/usr/bin/web.exe" gives "web"; dot != 0 keeps a name such as ".web" whole.
  std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  std::size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot != 0) name.erase(dot);
  std::vector<std::string> files = {"aws.ini"};
  // A program named "aws" would otherwise read aws.ini twice.
  if (!name.empty() && !Same_Ignoring_Case(name, "aws"))
    files.push_back(name + ".ini");
  for (const std::string& file : files) {
    std::filesystem::path path = directory / file;
    std::error_code error;
    // The error_code form never throws: a file whose existence cannot be checked is treated as
    // absent.
    if (std::filesystem::exists(path, error)) Read_Ini_File(path, &config);
  }
  return config;
}

}  // namespace web
