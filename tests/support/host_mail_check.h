// The mail wiring that both hosts must share, checked through a host's own
// request callback: "send" without a mail server is named to the user, and
// the mail bounds count the messages of the request's peer address.
#ifndef TESTS_SUPPORT_HOST_MAIL_CHECK_H_
#define TESTS_SUPPORT_HOST_MAIL_CHECK_H_

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "catalog/composite_catalog.h"
#include "catalog/file_catalog.h"
#include "server/config.h"
#include "server/res.h"
#include "server/selection_mail.h"
#include "server/server.h"
#include "support/temp_dir.h"
#include "web/request.h"
#include "web/response.h"
#include "web/session.h"

namespace test_support {

// The front end started with `init` (the host's own start, given the
// configuration) over an empty picture tree, with the mail server `smtp`,
// and closed when it goes. One thread only.
class Mail_Front_End {
 public:
  using Init =
      std::function<void(const vek::config::Server_Config_Info& config)>;

  Mail_Front_End(const Init& init, const std::string& smtp) {
    res::Init();  // the built-in templates, as each host's start has them
    std::filesystem::create_directories(dir_.Path() / "pictures");
    vek::config::Server_Config_Info config;
    config.RootPoint = dir_.Path().string();
    config.Catalogs = std::make_shared<vek::compositecatalog::CatEntry_Array>();
    config.Catalogs->push_back(vek::compositecatalog::CatEntry{
        vek::filecatalog::Init(nullptr, (dir_.Path() / "pictures").string()),
        "/"});
    config.Thumbnail_Prefetch_Cache_Use = false;
    config.Scales = {20000};
    config.Thumbnail_Directory = dir_.Path().string();
    config.Email_Smtp_Server = smtp;
    config.Email_Sender_Address = "pelmor@example.org";
    init(config);
  }
  ~Mail_Front_End() { vek::server::Close(); }
  Mail_Front_End(const Mail_Front_End&) = delete;
  Mail_Front_End& operator=(const Mail_Front_End&) = delete;

 private:
  Temp_Dir dir_;
};

// A request of the selection commands for the host's URL prefix.
inline web::Request Selection_Request(
    const std::string& prefix, const std::string& session_id,
    const std::string& peer_address,
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  web::Request::Fields fields;
  fields.method = "GET";
  fields.uri = prefix + "/selection";
  fields.target = fields.uri;
  fields.peer_address = peer_address;
  fields.session_id = session_id;
  for (const auto& [name, value] : pairs) fields.parameters.Add(name, value);
  return web::Request(std::move(fields));
}

// Checks both through callback, the host's request callback for its URL
// prefix, with the front end started by init.
inline void Expect_Mail_Wiring(
    const Mail_Front_End::Init& init, const std::string& prefix,
    const std::function<web::Response(const web::Request&)>& callback) {
  namespace sh = vek::server::selectionhandler;
  const std::string session = web::session::Default_Store().Create();
  const std::string peer = "192.0.2.9";
  {
    Mail_Front_End front_end(init, "");
    web::Response created = callback(Selection_Request(
        prefix, session, peer, {{"cmd", "create"}, {"newselection", "e"}}));
    EXPECT_EQ(created.Status(), 200);
    web::Response answer = callback(Selection_Request(
        prefix, session, peer,
        {{"cmd", "send"}, {"name", "e"}, {"to", "a@example.org"}}));
    EXPECT_EQ(answer.Status(), 503);
    EXPECT_EQ(answer.Content_Type(), "text/plain");
    EXPECT_EQ(answer.Body(), sh::kNo_Mail_Server);
  }
  {
    // The peer's bound already used up: the mail server is never asked.
    Mail_Front_End front_end(init, "127.0.0.1");
    sh::Mail_Limits().Reset(std::chrono::steady_clock::now);
    ASSERT_TRUE(
        sh::Mail_Limits().Admit(peer, sh::kMax_Messages_Per_Address).admitted);
    web::Response answer = callback(Selection_Request(
        prefix, session, peer,
        {{"cmd", "send"}, {"name", "e"}, {"to", "a@example.org"}}));
    EXPECT_EQ(answer.Status(), 429);
    EXPECT_EQ(answer.Content_Type(), "text/plain");
    EXPECT_EQ(answer.Body().rfind(sh::kToo_Many_Messages_Address, 0), 0u)
        << answer.Body();
    sh::Mail_Limits().Reset(std::chrono::steady_clock::now);
  }
  web::session::Default_Store().Remove(session);
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_HOST_MAIL_CHECK_H_
