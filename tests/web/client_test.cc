/*
 * Tests web::client::Get against loopback peers. They check that the query reaches the handler as
 * sent and that one connect event is logged. An unreachable, silent or early-closing peer gives
 * status 0 with an error text, and a malformed URL throws Client_Error. Each test starts the net
 * log hooks before its call and stops them after, so only that call's events are recorded.
 */
#include "web/client.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "web/net_log.h"

namespace {

using web_test::Test_Server;

TEST(ClientTest, GetSendsTheQueryAsGiven) {
  std::vector<std::string> seen;
  Test_Server server([&](const web::Request& request) {
    const web::Parameter_List& parameters = request.Parameters();
    // Parameters are numbered from 1, so the loop runs from 1 up to and including Count().
    for (std::size_t i = 1; i <= parameters.Count(); ++i) {
      seen.push_back(parameters.Get_Name(i) + "=" + parameters.Get_Value(i));
    }
    return web::Response::Build("text/plain", request.URI());
  });
  std::vector<std::string> events;
  web::net_log::Start(
      [&](web::net_log::Event_Type event) {
        if (event == web::net_log::Event_Type::Connect)
          events.push_back("CONNECT");
      },
      nullptr);
  std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  // P1 holds a space and P2 holds a colon and slashes; the expected list shows both reach the
  // handler unchanged.
  web::client::Result result = web::client::Get(
      base +
      "/AWS_Com?HOST=box&NAME=REGISTER&P1=/my photos/.*&P2=http://box:1235/");
  web::net_log::Stop();
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "/AWS_Com");
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(seen, (std::vector<std::string>{"HOST=box", "NAME=REGISTER",
                                            "P1=/my photos/.*",
                                            "P2=http://box:1235/"}));
  EXPECT_EQ(events, std::vector<std::string>{"CONNECT"});
}

TEST(ClientTest, UnreachableServerGivesStatusZeroAndAnError) {
  int port;
  {
    Test_Server gone([](const web::Request&) { return web::Response(); });
    port = gone.Port();
  }
  std::vector<std::string> errors;
  web::net_log::Start(
      nullptr, [&](const std::string& message) { errors.push_back(message); });
  web::client::Result result = web::client::Get(
      "http://127.0.0.1:" + std::to_string(port) + "/AWS_Com?NAME=UNREGISTER");
  web::net_log::Stop();
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(result.error.empty());
  // The failure is reported once to the log hook, with the same text the result carries.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], result.error);
}

// A server that takes the connection and never answers: the whole
// exchange is bounded by the timeout.
TEST(ClientTest, SilentServerGivesStatusZeroAtTheTimeout) {
  int port = 0;
  // Nothing ever accepts from this listener, so the request goes out and no byte comes back until
  // Get gives up after 300 ms.
  const int listener = web_test::Listen_Loopback(&port);
  ASSERT_GE(listener, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  web::client::Result result =
      web::client::Get(url, std::chrono::milliseconds(300));
  ::close(listener);
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.error.find("timed out"), std::string::npos) << result.error;
}

// A server that closes the connection before its answer is whole: nothing
// at all, or part of a head.
TEST(ClientTest, ConnectionClosedEarlyGivesStatusZeroAndAnError) {
  // The first case answers nothing at all; the second stops midway through a header name.
  for (const std::string sent : {"", "HTTP/1.1 200 OK\r\nContent-"}) {
    SCOPED_TRACE(sent);
    int port = 0;
    const int listener = web_test::Listen_Loopback(&port);
    ASSERT_GE(listener, 0);
    // The peer reads the request before it sends, so its close comes after Get has written.
    std::thread peer([listener, &sent] {
      const int connection = ::accept(listener, nullptr, nullptr);
      if (connection < 0) return;
      char request[4096];
      (void)::recv(connection, request, sizeof(request), 0);
      (void)::send(connection, sent.data(), sent.size(), MSG_NOSIGNAL);
      ::close(connection);
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
    web::client::Result result =
        web::client::Get(url, std::chrono::milliseconds(10000));
    // Joined before the listener closes, so accept is never run on a closed descriptor.
    peer.join();
    ::close(listener);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(
        result.error.find("connection closed before the answer was complete"),
        std::string::npos)
        << result.error;
  }
}

TEST(ClientTest, MalformedUrlsRaise) {
  // In order: a scheme other than http, no scheme, an empty host, a port above 65535 and a port
  // that is not a number.
  for (std::string url : {"ftp://h/x", "127.0.0.1:80/x", "http://:80/",
                          "http://h:99999/", "http://h:x/"}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(web::client::Get(url), web::client::Client_Error);
  }
}

}  // namespace
