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
#include "imaging/image_io.h"
#include "server/config.h"
#include "server/res.h"
#include "server/selection_mail.h"
#include "server/server.h"
#include "support/mail_share_check.h"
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

  // The root of the pictures the front end serves.
  std::filesystem::path Pictures() const { return dir_.Path() / "pictures"; }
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

// The mail share's deadline and reply timeout of a check, put back when it
// ends.
class Mail_Timing {
 public:
  Mail_Timing(std::chrono::milliseconds deadline,
              std::chrono::seconds reply_timeout =
                  vek::server::selectionhandler::kMail_Reply_Timeout) {
    vek::server::selectionhandler::Mail_Slots().Set_Deadline(deadline);
    vek::server::selectionhandler::Mail_Slots().Set_Reply_Timeout(
        reply_timeout);
  }
  ~Mail_Timing() {
    namespace sh = vek::server::selectionhandler;
    sh::Mail_Slots().Set_Deadline(sh::kMail_Deadline);
    sh::Mail_Slots().Set_Reply_Timeout(sh::kMail_Reply_Timeout);
  }
  Mail_Timing(const Mail_Timing&) = delete;
  Mail_Timing& operator=(const Mail_Timing&) = delete;
};

// The messages a relay received, each from DATA to its final "." line.
inline std::vector<std::string> Relay_Messages(const std::string& received) {
  std::vector<std::string> messages;
  for (std::size_t data = received.find("\r\nDATA\r\n");
       data != std::string::npos;
       data = received.find("\r\nDATA\r\n", data + 1)) {
    const std::size_t end = received.find("\r\n.\r\n", data + 8);
    if (end == std::string::npos) break;
    messages.push_back(received.substr(data + 8, end + 5 - (data + 8)));
  }
  return messages;
}

// Checks what a mailing answers and sends through callback, the host's
// request callback for its URL prefix, with the front end started by init,
// against a relay on port 25 (skipped when something else listens there):
// many pictures to ten recipients at a budget that is not a scale, refused
// before the relay when they cannot be ready in time and sent to all
// otherwise; the final "." answered after the deadline; refused recipients
// that cost nothing; a mailing larger than a bound refused for good; a
// picture named with CR and LF; a recipient named three times.
inline void Expect_Mailing_Outcomes(
    const Mail_Front_End::Init& init, const std::string& prefix,
    const std::function<web::Response(const web::Request&)>& callback) {
  namespace sh = vek::server::selectionhandler;
  using Behaviour = Fake_Relay::Behaviour;
  using std::chrono::milliseconds;
  constexpr std::uint64_t kMiB = 1 << 20;
  Port_25_Lock turn;
  Mail_Front_End front_end(init, "127.0.0.1");
  const std::string session = web::session::Default_Store().Create();
  const std::string peer = "192.0.2.10";
  const auto ask =
      [&](const std::vector<std::pair<std::string, std::string>>& pairs) {
        return callback(Selection_Request(prefix, session, peer, pairs));
      };
  const auto send = [&](const std::string& name, const std::string& to,
                        const std::string& size) {
    return ask({{"cmd", "send"}, {"name", name}, {"to", to}, {"size", size}});
  };
  std::string ten;
  for (int i = 0; i < 10; ++i) {
    ten += (i == 0 ? "r" : ",r") + std::to_string(i) + "@example.org";
  }

  // Forty copies of a picture, each a file of its own.
  {
    images::color::Unbounded_Image image;
    image.Init(1600, 1200);
    for (long row = 1; row <= 1200; ++row) {
      for (long column = 1; column <= 1600; ++column) {
        image.Set_Pixel(column, row,
                        {static_cast<std::uint8_t>(column * 7 % 256),
                         static_cast<std::uint8_t>(row * 5 % 256), 90});
      }
    }
    image_io::Write_Jpeg_Image((front_end.Pictures() / "p0.jpg").string(),
                               image);
  }
  std::vector<std::pair<std::string, std::string>> create = {
      {"cmd", "create"}, {"newselection", "forty"}};
  for (int i = 0; i < 40; ++i) {
    const std::string name = "p" + std::to_string(i) + ".jpg";
    if (i > 0) {
      std::filesystem::copy_file(front_end.Pictures() / "p0.jpg",
                                 front_end.Pictures() / name);
    }
    create.emplace_back("img_" + std::to_string(i + 1), name);
  }
  ASSERT_EQ(ask(create).Status(), 200);
  {
    SCOPED_TRACE("forty pictures, no time to prepare them");
    sh::Mail_Limits().Reset(std::chrono::steady_clock::now);
    const Mail_Timing timing(milliseconds(0));
    Fake_Relay relay(Behaviour::kSlow, 25);
    if (relay.Port() != 25) GTEST_SKIP() << "port 25 of 127.0.0.1 is taken";
    const web::Response answer = send("forty", ten, "30000");
    EXPECT_EQ(answer.Status(), 422);
    EXPECT_EQ(answer.Body().rfind("Failed Reason - too much to prepare: ", 0),
              0u)
        << answer.Body();
    EXPECT_NE(answer.Body().find("kept (20000)"), std::string::npos);
    EXPECT_EQ(relay.Connections(), 0u);
  }
  {
    SCOPED_TRACE("forty pictures to ten recipients");
    sh::Mail_Limits().Reset(std::chrono::steady_clock::now);
    const Mail_Timing timing(std::chrono::minutes(10));
    Fake_Relay relay(Behaviour::kSlow, 25);
    ASSERT_EQ(relay.Port(), 25);
    const web::Response answer = send("forty", ten, "30000");
    EXPECT_EQ(answer.Status(), 200) << answer.Body();
    const std::vector<std::string> messages = Relay_Messages(relay.Received());
    ASSERT_EQ(messages.size(), 10u);
    for (const std::string& message : messages) {
      const std::size_t first = message.find("Content-Type: application");
      ASSERT_NE(first, std::string::npos);
      EXPECT_EQ(
          message.size() - first,
          messages[0].size() - messages[0].find("Content-Type: application"));
    }
  }

  ASSERT_EQ(
      ask({{"cmd", "create"}, {"newselection", "one"}, {"img_1", "p0.jpg"}})
          .Status(),
      200);
  {
    SCOPED_TRACE("the final reply after the deadline");
    bool tried = false;
    for (const milliseconds deadline :
         {milliseconds(500), milliseconds(4000), milliseconds(30000)}) {
      sh::Mail_Limits().Reset(std::chrono::steady_clock::now);
      const Mail_Timing timing(deadline);
      Fake_Relay relay(Behaviour::kLate_Final_Reply, 25,
                       deadline + milliseconds(300));
      ASSERT_EQ(relay.Port(), 25);
      const web::Response answer = send("one", "a@example.org", "20000");
      if (relay.Messages() == 0) continue;  // the deadline came first
      tried = true;
      EXPECT_EQ(answer.Status(), 200) << answer.Body();
      EXPECT_NE(answer.Body().find("Send .. successful"), std::string::npos);
      break;
    }
    EXPECT_TRUE(tried);
  }
  {
    SCOPED_TRACE("refused recipients cost nothing");
    sh::Mail_Limits().Reset(std::chrono::steady_clock::now);
    const Mail_Timing timing(std::chrono::minutes(10));
    Fake_Relay relay(Behaviour::kSlow, 25);
    ASSERT_EQ(relay.Port(), 25);
    for (int k = 0; k < 25; ++k) {
      const web::Response answer =
          send("one", "refused@example.org", "full size");
      ASSERT_EQ(answer.Status(), 502) << answer.Body();
    }
    EXPECT_TRUE(sh::Mail_Limits().Check(peer, 20, 100 * kMiB).admitted);
    EXPECT_EQ(relay.Messages(), 0u);
  }
  {
    SCOPED_TRACE("a mailing larger than a bound");
    sh::Mail_Limits().Reset(std::chrono::steady_clock::now);
    const Mail_Timing timing(std::chrono::minutes(10));
    Fake_Relay relay(Behaviour::kSlow, 25);
    ASSERT_EQ(relay.Port(), 25);
    std::filesystem::copy_file(front_end.Pictures() / "p0.jpg",
                               front_end.Pictures() / "big.jpg");
    std::filesystem::resize_file(front_end.Pictures() / "big.jpg", 15'000'000);
    ASSERT_EQ(
        ask({{"cmd", "create"}, {"newselection", "big"}, {"img_1", "big.jpg"}})
            .Status(),
        200);
    const web::Response answer =
        send("big",
             "r0@example.org,r1@example.org,r2@example.org,r3@example.org,"
             "r4@example.org,r5@example.org",
             "full size");
    EXPECT_EQ(answer.Status(), 422) << answer.Body();
    EXPECT_NE(answer.Body().find("104857600 bytes (100.0 MiB)"),
              std::string::npos)
        << answer.Body();
    EXPECT_EQ(relay.Connections(), 0u);
  }
  {
    SCOPED_TRACE("a name with CR and LF, a recipient named three times");
    sh::Mail_Limits().Reset(std::chrono::steady_clock::now);
    const Mail_Timing timing(std::chrono::minutes(10));
    Fake_Relay relay(Behaviour::kSlow, 25);
    ASSERT_EQ(relay.Port(), 25);
    std::filesystem::copy_file(front_end.Pictures() / "p0.jpg",
                               front_end.Pictures() / "cr\rlf\nname.jpg");
    ASSERT_EQ(ask({{"cmd", "create"},
                   {"newselection", "odd"},
                   {"img_1", "cr\rlf\nname.jpg"}})
                  .Status(),
              200);
    const web::Response answer =
        send("odd", "a@example.org,a@example.org,A@example.org", "20000");
    EXPECT_EQ(answer.Status(), 200) << answer.Body();
    const std::vector<std::string> messages = Relay_Messages(relay.Received());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("filename*=UTF-8''cr%0Dlf%0Aname.jpg"),
              std::string::npos);
  }
  sh::Mail_Limits().Reset(std::chrono::steady_clock::now);
  web::session::Default_Store().Remove(session);
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_HOST_MAIL_CHECK_H_
