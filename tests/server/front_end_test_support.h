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

#include "base/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace front_end_test {

using Temp_Dir = test_support::Temp_Dir;

// Writes `content` to `file`, making its directories.
inline void Write_File(const std::filesystem::path& file,
                       const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << file;
}

using Log_Capture = test_support::Log_Capture;

}  // namespace front_end_test

#endif  // TESTS_SERVER_FRONT_END_TEST_SUPPORT_H_
