// Helpers of the front-end tests: temporary trees, a capture of the log
// output and a server on 127.0.0.1 port 0 running the dispatcher.
#ifndef TESTS_SERVER_FRONT_END_TEST_SUPPORT_H_
#define TESTS_SERVER_FRONT_END_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "catalog/log.h"

namespace front_end_test {

// A new empty directory, removed with its content when it goes. One thread
// only.
class Temp_Dir {
 public:
  Temp_Dir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "front_end_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    path_ = pattern;
  }
  ~Temp_Dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Temp_Dir(const Temp_Dir&) = delete;
  Temp_Dir& operator=(const Temp_Dir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `file`, making its directories.
inline void Write_File(const std::filesystem::path& file,
                       const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << file;
}

// Sends the log to a file of its own while it lives. The file is opened for
// appending, so lines of server threads always land at its end while the
// test reads it through another handle. One thread only.
class Log_Capture {
 public:
  Log_Capture() : path_(dir_.Path() / "log.txt") {
    file_ = std::fopen(path_.c_str(), "a");
    previous_ = vek::log::Current_Output();
    if (file_ != nullptr) vek::log::Set_Output(file_);
  }
  ~Log_Capture() {
    vek::log::Set_Output(previous_);
    if (file_ != nullptr) std::fclose(file_);
  }
  Log_Capture(const Log_Capture&) = delete;
  Log_Capture& operator=(const Log_Capture&) = delete;

  // Everything logged so far.
  std::string Text() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  Temp_Dir dir_;
  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  std::FILE* previous_ = nullptr;
};

}  // namespace front_end_test

#endif  // TESTS_SERVER_FRONT_END_TEST_SUPPORT_H_
