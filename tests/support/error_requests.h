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

#include "support/flood.h"

namespace test_support {

// Makes the directory "errors" under a catalogue's root directory, holding
// a picture whose header is broken ("broken.jpg"), a link to nowhere
// ("dangling.jpg") and a directory named like a picture ("x.jpg"), and the
// directory "private" with a picture ("a.jpg", not a JPEG either).
inline void Make_Error_Tree(const std::filesystem::path& catalogue_root) {
  const std::filesystem::path directory = catalogue_root / "errors";
  std::filesystem::create_directories(directory / "x.jpg");
  std::ofstream(directory / "broken.jpg", std::ios::binary)
      << "\xFF\xD8\xFF\xE0 not a JPEG";
  std::filesystem::create_symlink(directory / "nowhere" / "gone.jpg",
                                  directory / "dangling.jpg");
  std::filesystem::create_directories(catalogue_root / "private");
  std::ofstream(catalogue_root / "private" / "a.jpg", std::ios::binary)
      << "private";
}

struct Error_Request {
  const char* what;
  std::string target;   // below the host's URL prefix
  std::string message;  // as the page shows it, HTML-escaped
  int status;
};

// Each answered with its status and the page
// "<H1>ERROR Report : " message "</H1><BR/><HR/>": the message tells no
// path on the server's disk, and nothing follows it. A miss is 404, a
// parameter that cannot be 400, a picture the codec cannot read 500.
inline std::vector<Error_Request> Error_Requests() {
  return {
      {"missing picture", "/errors/missing.jpg", "vek-server:321", 404},
      {"missing picture's thumbnail", "/errors/missing.jpg?size=20000",
       "vek-server:321", 404},
      {"dangling link", "/errors/dangling.jpg", "vek-server:321", 404},
      {"directory named x.jpg", "/errors/x.jpg", "vek-server:321", 404},
      {"picture in a missing directory", "/nothere/a.jpg",
       "vek-compositecatalog: no such directory in the mount", 404},
      {"size=abc", "/errors/broken.jpg?size=abc",
       "vek-server: size is not an integer", 400},
      {"broken header", "/errors/broken.jpg?size=20000", "tarsel:195", 500},
      {"unknown selection", "/errors/selection?name=nosuch&list=1",
       "no selection named &quot;nosuch&quot;", 404},
      {"unknown selection from the redirect", "/selection?list=&name=nosuch",
       "no selection named &quot;nosuch&quot;", 404},
      {"unknown template", "/errors/?template=nosuch.tpl",
       "/nosuch.tpl: template not found", 404},
  };
}

// Checks one answer to request; disk_root is the directory of the tree on
// disk.
inline void Expect_Error_Page(const Error_Request& request, int status,
                              const std::string& body,
                              const std::string& disk_root) {
  EXPECT_EQ(status, request.status);
  EXPECT_EQ(body, "<H1>ERROR Report : " + request.message + "</H1><BR/><HR/>");
  for (const std::string& inside :
       {disk_root, std::string("0x"), std::string(".cc:"),
        std::string("std::")}) {
    EXPECT_EQ(body.find(inside), std::string::npos) << inside;
  }
}

// The SECURITY element of a host's configuration whose account (the one
// Sign_In uses) may see the top page, "errors" and "nothere", not
// "private".
inline constexpr char kRestricted_Security[] =
    "  <SECURITY><USER name=\"guest\" password=\"secret\" "
    "allow=\"^/$,^/errors/,^/nothere/\"/></SECURITY>\n";

// Signs in with kRestricted_Security's account at the host on port, whose
// URL prefix is prefix ("" or "/photos"), and checks that refusals and
// misses are told as such, with the bodies they always had: 403 and
// "forbidden access" for what the account may not see, 404 for a directory
// that does not exist, with its (empty) page or listing.
inline void Expect_Refusals_And_Misses(int port, const std::string& prefix) {
  const std::string cookie = Sign_In(port, prefix + "/");
  ASSERT_FALSE(cookie.empty());
  struct Case {
    const char* target;
    int status;
    const char* content_type;
    const char* body;  // nullptr: any
  } cases[] = {
      {"/private/", 403, "text/html", "forbidden access"},
      {"/private/a.jpg", 403, "text/html", "forbidden access"},
      {"/private/a.jpg?size=20000", 403, "text/html", "forbidden access"},
      {"/API/private/", 403, "text/html", "forbidden access"},
      {"/nothere/", 404, "text/html", nullptr},
      {"/API/nothere/", 404, "text/plain", "DIRS:\rIMGS:"},
      {"/errors/", 200, "text/html", nullptr},
      {"/API/errors/", 200, "text/plain", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string answer = Exchange(
        port, Get_Request(prefix + c.target, "Cookie: AWS=" + cookie + "\r\n"));
    const std::size_t head_end = answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << answer;
    const std::string head = answer.substr(0, head_end);
    EXPECT_EQ(head.substr(0, 13), "HTTP/1.1 " + std::to_string(c.status) + " ")
        << head;
    EXPECT_NE(
        head.find("\r\nContent-Type: " + std::string(c.content_type) + "\r\n"),
        std::string::npos)
        << head;
    if (c.body != nullptr) {
      EXPECT_EQ(answer.substr(head_end + 4), c.body);
    }
  }
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_ERROR_REQUESTS_H_
