// Helpers of the selection tests: a front end over a picture tree made in
// code, and calls of the selection handler with hand-made parameters.
#ifndef TESTS_SERVER_SELECTION_TEST_SUPPORT_H_
#define TESTS_SERVER_SELECTION_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "catalog/composite_catalog.h"
#include "catalog/file_catalog.h"
#include "front_end_test_support.h"
#include "jpeg/tarsel.h"
#include "server/config.h"
#include "server/res.h"
#include "server/selection_handler.h"
#include "server/server.h"
#include "server/session.h"
#include "tests/jpeg/jpeg_fixtures.h"
#include "web/parameters.h"
#include "web/response.h"
#include "web/server.h"

namespace selection_test {

using Pairs = std::vector<std::pair<std::string, std::string>>;

inline web::Parameter_List Parameters(const Pairs& pairs) {
  web::Parameter_List list;
  for (const auto& [name, value] : pairs) list.Add(name, value);
  return list;
}

inline std::string Read_File(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline vek::selection::ImageSelection Sel(std::vector<std::string> urls) {
  vek::selection::ImageSelection sel;
  for (std::string& url : urls) sel.Append(std::move(url));
  return sel;
}

// A colour JPEG of width x height whose pixels depend on `seed`.
inline void Write_Jpeg(const std::filesystem::path& file, long width,
                       long height, int seed) {
  std::filesystem::create_directories(file.parent_path());
  testing_jpeg::Write_Jpeg(
      file.string(), width, height, tarsel::Jpeg_Type::RVB,
      [seed](long column, long line, int k) {
        return static_cast<std::uint8_t>(
            (column * 5 + line * 3 + k * 70 + seed * 40) % 256);
      });
}

// The outcome of one handler call.
struct Outcome {
  bool treated = false;
  web::Response response;
};

// The front end (server::Init) over a picture tree mounted at "/":
//   /a/x.jpg /a/y.jpg /a/z.JPG   /private/p.jpg
// with the root point (templates) and the thumbnail directory beside it,
// one cached scale (20000) and no prefetch walk. Closed when the test ends.
class SelectionFixture : public front_end_test::Front_End_Fixture {
 protected:
  void SetUp() override {
    Front_End_Fixture::SetUp();
    Write_Jpeg(Pictures() / "a" / "x.jpg", 64, 48, 1);
    Write_Jpeg(Pictures() / "a" / "y.jpg", 48, 64, 2);
    Write_Jpeg(Pictures() / "a" / "z.JPG", 30, 20, 3);
    Write_Jpeg(Pictures() / "private" / "p.jpg", 16, 16, 4);
  }

  std::filesystem::path Pictures() const { return dir_.Path() / "pictures"; }

  vek::config::Server_Config_Info Make_Config() const {
    vek::config::Server_Config_Info config = Base_Config();
    config.Catalogs->push_back(vek::compositecatalog::CatEntry{
        vek::filecatalog::Init(nullptr, Pictures().string()), "/"});
    return config;
  }

  void Start(const vek::config::Server_Config_Info& config) {
    Init_Front_End(config);
  }
  void Start() { Start(Make_Config()); }

  // The front end behind the web server.
  void Start_Web(const vek::config::Server_Config_Info& config) {
    Start(config);
    Serve("Selection_Test", [](const web::Request& request) {
      return vek::server::ProcessRequest(request, "");
    });
  }
  void Start_Web() { Start_Web(Make_Config()); }

  // Opens a web session with a first request and keeps its cookie.
  void Open_Web_Session() {
    httplib::Result result = Client().Get("/a/");
    ASSERT_TRUE(result);
    std::smatch match;
    const std::string set_cookie = result->get_header_value("Set-Cookie");
    ASSERT_TRUE(
        std::regex_search(set_cookie, match, std::regex("AWS=([0-9a-f]+)")));
    cookie_ = match[1];
  }
  httplib::Headers With_Cookie() const {
    return {{"Cookie", "AWS=" + cookie_}};
  }

  // One call of the handler for a request of Path + Filename.
  Outcome Call(const std::string& Path, const Pairs& pairs,
               const std::string& Filename = "selection") {
    Outcome out;
    out.treated = vek::server::selectionhandler::Selection_Handler(
        Path, Filename, Parameters(pairs), out.response, session_, false);
    return out;
  }

  // The stored URLs of the session's selection Name.
  std::vector<std::string> Stored(const std::string& Name) const {
    return session_.Sel.Get_Selection(Name).TheVector;
  }

  vek::server::session::Session_Type session_{vek::users::Public_User,
                                              vek::selection::Null_Manager};
  std::string cookie_;
};

}  // namespace selection_test

#endif  // TESTS_SERVER_SELECTION_TEST_SUPPORT_H_
