// The soft file-size limit of the test process, set for a scope, so that
// the children started in it inherit the limit.
#ifndef TESTS_SUPPORT_FILE_SIZE_LIMIT_H_
#define TESTS_SUPPORT_FILE_SIZE_LIMIT_H_

#include <sys/resource.h>

#include <stdexcept>

namespace test_support {

// Lowers the soft RLIMIT_FSIZE to `bytes` and puts the old limit back when
// it goes. The test process itself must write no regular file meanwhile.
// One thread only.
class Scoped_File_Size_Limit {
 public:
  explicit Scoped_File_Size_Limit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) {
      throw std::runtime_error("getrlimit failed");
    }
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      throw std::runtime_error("setrlimit failed");
    }
  }
  ~Scoped_File_Size_Limit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }
  Scoped_File_Size_Limit(const Scoped_File_Size_Limit&) = delete;
  Scoped_File_Size_Limit& operator=(const Scoped_File_Size_Limit&) = delete;

 private:
  rlimit saved_{};
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_FILE_SIZE_LIMIT_H_
