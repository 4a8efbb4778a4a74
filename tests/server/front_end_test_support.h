// Helpers of the front-end tests: temporary trees, a capture of the log
// output and a server on 127.0.0.1 port 0 running the dispatcher.
#ifndef TESTS_SERVER_FRONT_END_TEST_SUPPORT_H_
#define TESTS_SERVER_FRONT_END_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "base/log.h"
#include "catalog/composite_catalog.h"
#include "server/config.h"
#include "server/res.h"
#include "server/server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "web/server.h"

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

// The front end (server::Init) with its root point and thumbnail directory
// in a temporary tree and, once served, a web server on 127.0.0.1, any free
// port. Both are stopped and closed when the test ends, since the front
// end's state is process-wide.
class Front_End_Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    res::Init();
    vek::log::Debug_Log = true;
    vek::log::Info_Log = true;
    std::filesystem::create_directories(Root());
    std::filesystem::create_directories(Thumbnails());
  }

  void TearDown() override { Stop_Front_End(); }

  // Stops the web server and closes the front end, so that a test can
  // start them again.
  void Stop_Front_End() {
    if (server_) server_->Shutdown();
    if (initialised_) {
      vek::server::Close();
      initialised_ = false;
    }
  }

  std::filesystem::path Root() const { return dir_.Path() / "root"; }
  std::filesystem::path Thumbnails() const { return dir_.Path() / "thumbs"; }

  // No catalogue yet, one cached scale (20000) and no prefetch walk.
  vek::config::Server_Config_Info Base_Config() const {
    vek::config::Server_Config_Info config;
    config.RootPoint = Root().string();
    config.Child_Processes = 3;
    config.Catalogs = std::make_shared<vek::compositecatalog::CatEntry_Array>();
    config.Thumbnail_Prefetch_Cache_Use = false;
    config.Scales = {20000};
    config.Thumbnail_Directory = Thumbnails().string();
    return config;
  }

  void Init_Front_End(const vek::config::Server_Config_Info& config) {
    vek::server::Init(config.Catalogs, config);
    initialised_ = true;
  }

  // The web server, with sessions, answering through callback.
  void Serve(const std::string& name, web::Callback callback) {
    web::Server_Config web_config;
    web_config.name = name;
    web_config.host = "127.0.0.1";
    web_config.port = 0;
    web_config.max_connections = 3;
    web_config.sessions = true;
    server_ = std::make_unique<web::Server>();
    server_->Start(web_config, std::move(callback));
  }

  httplib::Client Client() {
    httplib::Client client("127.0.0.1", server_->Port());
    client.set_keep_alive(false);
    // Error pages resolve a call stack, which takes seconds in a slow build.
    client.set_read_timeout(60, 0);
    return client;
  }

  Temp_Dir dir_;
  std::unique_ptr<web::Server> server_;
  bool initialised_ = false;
};

}  // namespace front_end_test

#endif  // TESTS_SERVER_FRONT_END_TEST_SUPPORT_H_
