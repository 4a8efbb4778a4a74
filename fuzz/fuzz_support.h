// Shared pieces of the fuzz programs: a scratch file for the readers that
// only take a file name, and the check that stops a run on a broken
// property.
#ifndef FUZZ_FUZZ_SUPPORT_H_
#define FUZZ_FUZZ_SUPPORT_H_

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace fuzz {

// Reports a broken property and aborts, which libFuzzer records as a crash
// with the input that caused it.
inline void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
  }
}

// A file of this process in the temporary directory, rewritten for every
// input and removed at the end. One thread only.
class Scratch_File {
 public:
  explicit Scratch_File(std::string_view suffix)
      : path_((std::filesystem::temp_directory_path() /
               ("pelmor_fuzz_" + std::to_string(::getpid()) +
                std::string(suffix)))
                  .string()) {}
  Scratch_File(const Scratch_File&) = delete;
  Scratch_File& operator=(const Scratch_File&) = delete;
  ~Scratch_File() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

  // Replaces the content with the input; aborts when the file cannot be
  // written, since every later input would then test nothing.
  const std::string& Write(const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    Check(f != nullptr, "scratch file cannot be created");
    bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    ok = std::fclose(f) == 0 && ok;
    Check(ok, "scratch file cannot be written");
    return path_;
  }

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace fuzz

#endif  // FUZZ_FUZZ_SUPPORT_H_
