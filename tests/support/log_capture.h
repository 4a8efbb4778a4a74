// Captures what the log writes while it lives.
#ifndef TESTS_SUPPORT_LOG_CAPTURE_H_
#define TESTS_SUPPORT_LOG_CAPTURE_H_

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "support/temp_dir.h"

namespace test_support {

// The lines of log text, each without its time prefix "(d-m-y h:m) ".
inline std::vector<std::string> Untimed_Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    const std::size_t prefix = line.find(") ");
    if (prefix != std::string::npos) line.erase(0, prefix + 2);
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// Sends the log output to a file of its own until it goes, then gives the
// output back to what had it. The file is opened for appending and read
// through another handle, so that threads may log while a test reads.
// One thread only (its reads; the log itself may be written by any).
class Log_Capture {
 public:
  Log_Capture() : path_(dir_.Path() / "log.txt") {
    std::FILE* opened = std::fopen(path_.c_str(), "a");
    if (opened == nullptr) throw std::runtime_error("cannot open the log file");
    file_ = std::shared_ptr<std::FILE>(
        opened, [](std::FILE* file) { std::fclose(file); });
    previous_ = vek::log::Current_Output();
    vek::log::Set_Output(file_);
  }
  ~Log_Capture() { vek::log::Set_Output(previous_); }
  Log_Capture(const Log_Capture&) = delete;
  Log_Capture& operator=(const Log_Capture&) = delete;

  // Everything logged so far.
  std::string Text() const {
    std::fflush(file_.get());
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // What was logged since the last call (or since the start).
  std::string Take() {
    std::string text = Text();
    std::string taken = text.substr(taken_);
    taken_ = text.size();
    return taken;
  }

 private:
  Temp_Dir dir_;
  std::filesystem::path path_;
  std::shared_ptr<std::FILE> file_;
  std::shared_ptr<std::FILE> previous_;
  std::size_t taken_ = 0;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_LOG_CAPTURE_H_
