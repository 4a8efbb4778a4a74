// The requests that both hosts answer with the error page, over a small
// tree of broken pictures, and the pages they must give with the
// configuration's debug switch off.
#ifndef TESTS_SUPPORT_ERROR_REQUESTS_H_
#define TESTS_SUPPORT_ERROR_REQUESTS_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace test_support {

// Makes the directory "errors" under a catalogue's root directory, holding
// a picture whose header is broken ("broken.jpg"), a link to nowhere
// ("dangling.jpg") and a directory named like a picture ("x.jpg").
inline void Make_Error_Tree(const std::filesystem::path& catalogue_root) {
  const std::filesystem::path directory = catalogue_root / "errors";
  std::filesystem::create_directories(directory / "x.jpg");
  std::ofstream(directory / "broken.jpg", std::ios::binary)
      << "\xFF\xD8\xFF\xE0 not a JPEG";
  std::filesystem::create_symlink(directory / "nowhere" / "gone.jpg",
                                  directory / "dangling.jpg");
}

struct Error_Request {
  const char* what;
  std::string target;  // below the host's URL prefix
  std::string message;
};

// Each answered with status 500 and the page
// "<H1>ERROR Report : " message "</H1><BR/><HR/>": the message tells no
// path on the server's disk, and nothing follows it.
inline std::vector<Error_Request> Error_Requests() {
  return {
      {"missing picture", "/errors/missing.jpg", "vek-server:321"},
      {"dangling link", "/errors/dangling.jpg", "vek-server:321"},
      {"directory named x.jpg", "/errors/x.jpg", "vek-server:321"},
      {"size=abc", "/errors/broken.jpg?size=abc",
       "vek-server: size is not an integer"},
      {"broken header", "/errors/broken.jpg?size=20000", "tarsel:195"},
      {"unknown selection", "/errors/selection?name=nosuch&list=1",
       "key not in map"},
      {"unknown template", "/errors/?template=nosuch.tpl",
       "/nosuch.tpl: template not found"},
  };
}

// Checks one answer to request; disk_root is the directory of the tree on
// disk.
inline void Expect_Error_Page(const Error_Request& request, int status,
                              const std::string& body,
                              const std::string& disk_root) {
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body, "<H1>ERROR Report : " + request.message + "</H1><BR/><HR/>");
  for (const std::string& inside :
       {disk_root, std::string("0x"), std::string(".cc:"),
        std::string("std::")}) {
    EXPECT_EQ(body.find(inside), std::string::npos) << inside;
  }
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_ERROR_REQUESTS_H_
