/*
 * Drives web::Server end to end through Test_Server, which runs a callback on a local port. Tests
 * use httplib clients for ordinary exchanges, and Raw_Exchange or Raw_Connection where the exact
 * bytes sent or received matter. They cover how requests are parsed, decoded or refused before the
 * callback, how answers are framed, how sessions are kept through a cookie, access-log lines,
 * connection limits and shutdown. Some tests install process-wide hooks, session::Set_Callback or
 * net_log::Start, and clear them at the end with Set_Callback(nullptr) or net_log::Stop, since
 * these hooks outlive any one server. The helpers Parameters_Image, Cookie_Id and Public_Session
 * let a callback report in its body what it saw.
 */
#include "web/server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "test_support.h"
#include "web/embedded.h"
#include "web/net_log.h"
#include "web/session.h"

namespace {

using web_test::Raw_Connection;
using web_test::Raw_Exchange;
using web_test::Signal;
using web_test::Temp_Dir;
using web_test::Test_Server;

// "name=value|..." of the request's parameters, by position.
std::string Parameters_Image(const web::Request& request) {
  // Parameter_List is indexed from 1 to Count(), in arrival order; an empty list gives "".
  const web::Parameter_List& parameters = request.Parameters();
  std::string out;
  for (std::size_t i = 1; i <= parameters.Count(); ++i) {
    if (!out.empty()) out += '|';
    out += parameters.Get_Name(i) + "=" + parameters.Get_Value(i);
  }
  return out;
}

TEST(ServerTest, ParametersComeInRequestOrder) {
  Test_Server server([](const web::Request& request) {
    return web::Response::Build("text/plain", Parameters_Image(request));
  });
  // Sent as it is: the engine's client would encode the "+".
  std::string answer =
      Raw_Exchange(server.Port(),
                   "GET /p?z=1&a=2&z=3&sp=a+b%26c HTTP/1.1\r\nHost: h\r\n"
                   "Connection: close\r\n\r\n");
  // "+" becomes a blank and %26 becomes "&" only after the pairs are split, so "a+b%26c" stays one
  // value; the repeated z keeps both of its places.
  EXPECT_NE(answer.find("\r\n\r\nz=1|a=2|z=3|sp=a b&c"), std::string::npos)
      << answer;

  httplib::Client client("127.0.0.1", server.Port());
  // Query first, then the form body; the boxes keep their order.
  auto post = client.Post("/selection?cmd=create",
                          "img_3=c.jpg&newselection=n&img_1=a.jpg",
                          "application/x-www-form-urlencoded");
  ASSERT_TRUE(post);
  // Query parameters come first, then those of the form body, each set in its own order.
  EXPECT_EQ(post->body, "cmd=create|img_3=c.jpg|newselection=n|img_1=a.jpg");
}

TEST(ServerTest, LargeFormsAreTaken) {
  // The form of a directory with a thousand pictures is far above 8 KB.
  Test_Server server([](const web::Request& request) {
    const web::Parameter_List& parameters = request.Parameters();
    return web::Response::Build("text/plain",
                                std::to_string(parameters.Count()) + " " +
                                    parameters.Get_Value(parameters.Count()));
  });
  // A thousand boxes after "cmd=add" make a body well above 8192 bytes, which the ASSERT confirms
  // before sending.
  std::string form = "cmd=add";
  for (int i = 1; i <= 1000; ++i) {
    form += "&img_" + std::to_string(i) + "=IMG_" + std::to_string(i) + ".JPG";
  }
  ASSERT_GT(form.size(), 8192u);
  httplib::Client client("127.0.0.1", server.Port());
  auto post =
      client.Post("/a/selection", form, "application/x-www-form-urlencoded");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  // 1001 counts cmd and the thousand boxes; the last value shows that the body was read to its
  // end.
  EXPECT_EQ(post->body, "1001 IMG_1000.JPG");
}

TEST(ServerTest, UriIsDecodedAndTargetRaw) {
  std::string uri, target;
  Test_Server server([&](const web::Request& request) {
    uri = request.URI();
    target = request.Target();
    return web::Response::Build("text/plain", "ok");
  });
  // The %00 decodes to a NUL byte, so the expected URI is built with its length, 12. The query
  // never enters URI, and runs of "/" collapse, an encoded %2F among them, while Target keeps the
  // bytes exactly as sent.
  struct Case {
    std::string target, uri;
  } cases[] = {
      {"/a%20b/c%00d.jpg?x=%41", std::string("/a b/c\0d.jpg", 12)},
      // Runs of "/", sent or encoded, reach the callback as one.
      {"//public///p.jpg?size=20000", "/public/p.jpg"},
      {"/public/%2F/p.jpg", "/public/p.jpg"},
      {"/a//", "/a/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::string answer = Raw_Exchange(
        server.Port(), "GET " + c.target +
                           " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
    EXPECT_EQ(uri, c.uri);
    EXPECT_EQ(target, c.target);
  }
}

// An absolute-form target is served as its path and query, its authority
// taken as the Host; one that names no sound host or path is refused.
TEST(ServerTest, AbsoluteFormTargetsAreTakenAsTheirPathAndHost) {
  // One line holds URI, parameters, Host and Target, so each case checks all four together.
  Test_Server server([](const web::Request& request) {
    return web::Response::Build(
        "text/plain", request.URI() + " " + Parameters_Image(request) + " " +
                          request.Header("Host") + " " + request.Target());
  });
  struct Case {
    std::string target, status_line, body;
  } cases[] = {
      {"http://photos.example.org/photos/?a=1", "HTTP/1.1 200 ",
       "/photos/ a=1 photos.example.org http://photos.example.org/photos/?a=1"},
      {"HTTP://h:8080", "HTTP/1.1 200 ", "/  h:8080 HTTP://h:8080"},
      {"https://h?x=2", "HTTP/1.1 200 ", "/ x=2 h https://h?x=2"},
      {"http://[::1]:80/a%20b//c", "HTTP/1.1 200 ",
       "/a b/c  [::1]:80 http://[::1]:80/a%20b//c"},
      {"http://user@h/", "HTTP/1.1 400 ", "<H1>400 Bad Request</H1>"},
      {"http:///x", "HTTP/1.1 400 ", "<H1>400 Bad Request</H1>"},
      {"http://:80/x", "HTTP/1.1 400 ", "<H1>400 Bad Request</H1>"},
      {"http://h/../x", "HTTP/1.1 400 ", "<H1>400 Bad Request</H1>"},
      {"ftp://h/x", "HTTP/1.1 400 ", "<H1>400 Bad Request</H1>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string answer = Raw_Exchange(
        server.Port(), "GET " + c.target +
                           " HTTP/1.1\r\nHost: other\r\nConnection: "
                           "close\r\n\r\n");
    // rfind from 0 checks that the answer starts with the expected status line.
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer;
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), c.body);
  }
}

TEST(ServerTest, EveryMethodOfThePagesReachesTheCallback) {
  Test_Server server([](const web::Request& request) {
    return web::Response::Build(
        "text/plain", request.Method() + " " + Parameters_Image(request));
  });
  struct Case {
    std::string request, body;
  } cases[] = {
      {"GET /x?a=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "GET a=1"},
      // A GET that carries a body goes through the engine's routing.
      {"GET /x?a=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n"
       "Connection: close\r\n\r\nabc",
       "GET a=1"},
      {"POST /x?a=1 HTTP/1.1\r\nHost: h\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\nContent-Length: 3\r\n"
       "Connection: close\r\n\r\nb=2",
       "POST a=1|b=2"},
      // Another body type gives no parameters.
      {"POST /x HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\n"
       "Content-Length: 3\r\nConnection: close\r\n\r\nb=2",
       "POST "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    std::string answer = Raw_Exchange(server.Port(), c.request);
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), c.body) << answer;
  }
  // The callback's body would be "HEAD " with no parameters, 5 bytes: the head must say
  // Content-Length 5 yet send no body.
  std::string head =
      Raw_Exchange(server.Port(),
                   "HEAD /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
}

TEST(ServerTest, PathsAboveTheRootAreRefusedBeforeTheCallback) {
  // Atomic because the callback runs on the server's threads while the test reads the count.
  std::atomic<int> calls{0};
  Test_Server server([&](const web::Request&) {
    ++calls;
    return web::Response::Build("text/plain", "ok");
  });
  // Dot segments, literal or percent-encoded in either case, that rise above the root must be
  // refused with 400 and never reach the callback.
  for (std::string path : {"/..", "/../etc/passwd", "/a/../../b", "/%2e%2e/x",
                           "/a/%2E%2E/%2e%2e/x"}) {
    SCOPED_TRACE(path);
    std::string answer = Raw_Exchange(
        server.Port(),
        "GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
  }
  EXPECT_EQ(calls, 0);
  // Dot segments that stay inside the root reach the callback.
  std::string answer = Raw_Exchange(
      server.Port(),
      "GET /a/../b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_EQ(calls, 1);
}

TEST(ServerTest, RequestsThatAreNotServedAreRefusedBeforeTheCallback) {
  std::atomic<int> calls{0};
  Test_Server server([&](const web::Request&) {
    ++calls;
    return web::Response::Build("text/plain", "called");
  });
  // A second request rides behind each: the refusal closes the connection
  // before it, so it is never answered.
  const std::string smuggled =
      "GET /smuggled HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  // `body` comes between the head and the second request.
  struct Case {
    // Per case: a name, the head without its closing blank line, the start of the expected status
    // line, the expected Allow value ("" when absent), and any body. In "gzip with a length",
    // Content-Length equals the second request's size, so a reader that trusted the length over
    // the coding would take that request as a body.
    std::string name, request, status_line, allow;
    std::string body = {};
  } cases[] = {
      {"xchunked", "GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked",
       "HTTP/1.1 400 ", ""},
      {"identity", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity",
       "HTTP/1.1 400 ", ""},
      {"gzip", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip",
       "HTTP/1.1 400 ", ""},
      {"chunked then identity",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity",
       "HTTP/1.1 400 ", ""},
      {"gzip with a length",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n"
       "Content-Length: " +
           std::to_string(smuggled.size()),
       "HTTP/1.1 400 ", ""},
      {"DELETE", "DELETE / HTTP/1.1\r\nHost: h", "HTTP/1.1 405 ",
       "GET, HEAD, POST"},
      {"PUT", "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 0", "HTTP/1.1 405 ",
       "GET, HEAD, POST"},
      {"invented method", "FROB / HTTP/1.1\r\nHost: h", "HTTP/1.1 501 ", ""},
      {"lower-case get", "get / HTTP/1.1\r\nHost: h", "HTTP/1.1 501 ", ""},
      {"long method", std::string(5000, 'G') + " / HTTP/1.1\r\nHost: h",
       "HTTP/1.1 501 ", ""},
      {"no Host", "GET / HTTP/1.1", "HTTP/1.1 400 ", ""},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: h\r\nHost: i", "HTTP/1.1 400 ",
       ""},
      {"two Hosts in 1.0", "GET / HTTP/1.0\r\nHost: h\r\nHost: i",
       "HTTP/1.1 400 ", ""},
      {"chunked twice",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked",
       "HTTP/1.1 400 ", ""},
      {"chunked twice in other case and spacing",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: CHUNKED ,\tChunked",
       "HTTP/1.1 400 ", ""},
      {"chunked on two lines",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked",
       "HTTP/1.1 400 ", "", "0\r\n\r\n"},
      {"chunked twice over two lines, the last once",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n"
       "Transfer-Encoding: chunked",
       "HTTP/1.1 400 ", "", "0\r\n\r\n"},
      {"gzip then chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, Chunked",
       "HTTP/1.1 501 ", "", "0\r\n\r\n"},
      {"gzip then chunked on two lines",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n"
       "Transfer-Encoding: chunked",
       "HTTP/1.1 501 ", "", "0\r\n\r\n"},
      {"chunked in HTTP/1.0",
       "POST / HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\n"
       "Transfer-Encoding: chunked",
       "HTTP/1.1 400 ", "", "0\r\n\r\n"},
      {"chunked in HTTP/1.0 without Host",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\n"
       "Transfer-Encoding: chunked",
       "HTTP/1.1 400 ", "", "0\r\n\r\n"},
      {"Host with a blank and a slash", "GET / HTTP/1.1\r\nHost: a b/c",
       "HTTP/1.1 400 ", ""},
      {"Host with a user", "GET / HTTP/1.1\r\nHost: user@h", "HTTP/1.1 400 ",
       ""},
      {"Host with a bad escape", "GET / HTTP/1.1\r\nHost: h%4g",
       "HTTP/1.1 400 ", ""},
      {"Host with two ports", "GET / HTTP/1.1\r\nHost: h:80:80",
       "HTTP/1.1 400 ", ""},
      {"Host with a port not a number", "GET / HTTP/1.1\r\nHost: h:8o",
       "HTTP/1.1 400 ", ""},
      {"Host unbracketed IPv6", "GET / HTTP/1.1\r\nHost: ::1", "HTTP/1.1 400 ",
       ""},
      {"Host unclosed bracket", "GET / HTTP/1.1\r\nHost: [::1", "HTTP/1.1 400 ",
       ""},
      {"Host bad IPv6", "GET / HTTP/1.1\r\nHost: [::g]", "HTTP/1.1 400 ", ""},
      {"Host bracketed name", "GET / HTTP/1.1\r\nHost: [h]", "HTTP/1.1 400 ",
       ""},
      {"Host with bytes after the bracket", "GET / HTTP/1.1\r\nHost: [::1]x",
       "HTTP/1.1 400 ", ""},
      {"Host future literal without digits", "GET / HTTP/1.1\r\nHost: [v.x]",
       "HTTP/1.1 400 ", ""},
      {"Host not a name in 1.0", "GET / HTTP/1.0\r\nHost: a\"b",
       "HTTP/1.1 400 ", ""},
      // A folded line, which another reader may take otherwise.
      {"folded field", "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n 2",
       "HTTP/1.1 400 ", ""},
      {"folded field with a tab", "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n\t2",
       "HTTP/1.1 400 ", ""},
      {"folded Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n chunked",
       "HTTP/1.1 400 ", "", "0\r\n\r\n"},
      {"blank before the first field", "GET / HTTP/1.1\r\n Host: h",
       "HTTP/1.1 400 ", ""},
  };
  // Head, blank line, body and the second request go out in one write. The answer must start with
  // the status, say Connection: close and hold no "HTTP/1." after its first byte, so the second
  // request was never answered.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer =
        Raw_Exchange(server.Port(), c.request + "\r\n\r\n" + c.body + smuggled);
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    // Only 405 answers are expected to list "GET, HEAD, POST"; an answer without Allow compares as
    // "".
    std::regex allow("\r\nAllow: ([^\r]*)\r\n");
    std::smatch found;
    EXPECT_EQ(std::regex_search(answer, found, allow) ? found[1].str() : "",
              c.allow);
    // One answer only.
    EXPECT_EQ(answer.find("HTTP/1.", 1), std::string::npos) << answer;
  }
  // None of the refused requests may reach the callback.
  EXPECT_EQ(calls, 0);

  // What is served still is: a chunked body, HTTP/1.0 without Host, each
  // form of Host.
  struct Served {
    std::string name, request;
  };
  // Framing that must still be accepted: chunked as the final coding, empty list elements around
  // it, and HTTP/1.0 without Host.
  std::vector<Served> served = {
      {"chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked"
       "\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"chunked in other case and spacing, after empty elements",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: , \tChUnKeD ,"
       "\r\nConnection: close\r\n\r\n0\r\n\r\n"},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n"},
  };
  // Accepted Host forms: empty, a name with an empty port, names, IPv4 and bracketed IPv6 literals
  // with or without a port, a bracketed future literal, and a name with a percent escape and
  // sub-delimiters.
  for (const std::string host :
       {"", "h:", "photos.example.org", "127.0.0.1:8080", "[::1]:8080",
        "[::ffff:127.0.0.1]", "[v7.a:b]", "h%41_~-!$&'()*+,;="}) {
    served.push_back({"Host: " + host, "GET / HTTP/1.1\r\nHost: " + host +
                                           "\r\nConnection: close\r\n\r\n"});
  }
  for (const Served& c : served) {
    SCOPED_TRACE(c.name);
    std::string answer = Raw_Exchange(server.Port(), c.request);
    EXPECT_NE(answer.find(" 200 OK\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\ncalled")) << answer;
  }
  // Each accepted request reached the callback exactly once.
  EXPECT_EQ(calls, static_cast<int>(served.size()));
}

TEST(ServerTest, AnswersAreNeverCompressed) {
  const std::string page(20000, 'x');
  Test_Server server([&](const web::Request&) {
    return web::Response::Build("text/html", page);
  });
  httplib::Client client("127.0.0.1", server.Port());
  // Without decompression the client keeps the bytes as they were sent, so any Content-Encoding or
  // any change to the body would show.
  client.set_decompress(false);
  for (std::string encoding : {"gzip", "br", "deflate", "gzip, deflate, br"}) {
    SCOPED_TRACE(encoding);
    auto result = client.Get("/", {{"Accept-Encoding", encoding}});
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->has_header("Content-Encoding"));
    EXPECT_EQ(result->get_header_value("Content-Type"), "text/html");
    EXPECT_EQ(result->body, page);
  }
}

TEST(ServerTest, StatusContentTypeAndCacheControl) {
  Test_Server server([](const web::Request&) {
    web::Response response = web::Response::Build(
        "image/jpeg", std::string("\xff\xd8\x00\xff", 4), 203);
    response.Set_Cache_Control("no-cache, max-age=0, s-maxage=0");
    return response;
  });
  httplib::Client client("127.0.0.1", server.Port());
  auto result = client.Get("/x.jpg");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 203);
  EXPECT_EQ(result->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(result->get_header_value("Cache-Control"),
            "no-cache, max-age=0, s-maxage=0");
  EXPECT_EQ(result->body, std::string("\xff\xd8\x00\xff", 4));
}

// A stream that cannot tell its length, as a pipe.
class Unseekable_Buffer : public std::stringbuf {
 public:
  using std::stringbuf::stringbuf;

 protected:
  // Returning -1 reports failure, so tellg and seekg on the stream fail and the length cannot be
  // learned in advance; the answer is then sent chunked, as FileAndStreamAnswers checks.
  pos_type seekoff(off_type, std::ios_base::seekdir,
                   std::ios_base::openmode) override {
    return pos_type(off_type(-1));
  }
  pos_type seekpos(pos_type, std::ios_base::openmode) override {
    return pos_type(off_type(-1));
  }
};

class Unseekable_Stream : public std::istream {
 public:
  // The base gets no buffer because buffer_ is built only after the base; rdbuf attaches it once
  // it exists.
  explicit Unseekable_Stream(const std::string& text)
      : std::istream(nullptr), buffer_(text) {
    rdbuf(&buffer_);
  }

 private:
  Unseekable_Buffer buffer_;
};

TEST(ServerTest, FileAndStreamAnswers) {
  Temp_Dir dir;
  std::string big;
  // 300000 bytes cycling through the 26 letters, so a lost, doubled or shifted piece changes the
  // body.
  for (int i = 0; i < 300000; ++i) big += static_cast<char>('a' + i % 26);
  std::string big_path = (dir.Path() / "big.jpg").string();
  std::ofstream(big_path, std::ios::binary) << big;
  const std::string css = "body { color: #000041 }\n";
  // The stylesheet is registered gzipped under its name plus ".gz"; File is then asked for
  // "test_style.css", which is not on disk, and the body the client ends with must be the original
  // text.
  web::embedded::Register("test_style.css.gz",
                          web_test::Gzip(css, Z_BEST_COMPRESSION), 0);

  Test_Server server([&](const web::Request& request) {
    const std::string& uri = request.URI();
    if (uri == "/big.jpg") return web::Response::File("image/jpeg", big_path);
    if (uri == "/test_style.css") {
      return web::Response::File("text/css", "test_style.css");
    }
    if (uri == "/pipe") {
      return web::Response::Stream("text/plain",
                                   std::make_unique<Unseekable_Stream>(big));
    }
    if (uri == "/shared") {
      // The answer holds the only reference: the bytes must live until
      // they are sent, larger than a socket's buffer takes at once.
      return web::Response::Shared(
          "image/jpeg", std::make_shared<const std::string>("date" + big), 4);
    }
    // Any other URI asks for a file that does not exist, which gives 404.
    return web::Response::File("text/plain",
                               (dir.Path() / "missing.txt").string());
  });
  httplib::Client client("127.0.0.1", server.Port());

  auto file = client.Get("/big.jpg");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->get_header_value("Content-Length"),
            std::to_string(big.size()));
  EXPECT_TRUE(file->body == big) << file->body.size();

  // The head of a file answer tells its length and sends none of it.
  std::string head = Raw_Exchange(
      server.Port(),
      "HEAD /big.jpg HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // A HEAD answer carries the file's full length, taken without reading the file into the answer.
  EXPECT_NE(head.find("Content-Length: " + std::to_string(big.size()) + "\r\n"),
            std::string::npos)
      << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;

  auto embedded = client.Get("/test_style.css");
  ASSERT_TRUE(embedded);
  EXPECT_EQ(embedded->get_header_value("Content-Type"), "text/css");
  EXPECT_EQ(embedded->body, css);

  auto pipe = client.Get("/pipe");
  ASSERT_TRUE(pipe);
  EXPECT_EQ(pipe->get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(pipe->body == big) << pipe->body.size();

  auto shared = client.Get("/shared");
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->get_header_value("Content-Length"),
            std::to_string(big.size()));
  EXPECT_TRUE(shared->body == big) << shared->body.size();

  auto missing = client.Get("/missing.txt");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST(ServerTest, ASharedBodyMustLieWithinItsBytes) {
  const auto bytes = std::make_shared<const std::string>("abc");
  // An offset equal to the size gives an empty body; one past it, or a null pointer, throws
  // Constraint_Error.
  EXPECT_EQ(web::Response::Shared("text/plain", bytes, 1).Body(), "bc");
  EXPECT_EQ(web::Response::Shared("text/plain", bytes, 3).Body(), "");
  EXPECT_THROW(web::Response::Shared("text/plain", bytes, 4),
               base::Constraint_Error);
  EXPECT_THROW(web::Response::Shared("text/plain", nullptr),
               base::Constraint_Error);
}

TEST(ServerTest, DirectoryIsNotAFileAnswer) {
  Temp_Dir dir;
  web::Response response =
      web::Response::File("text/plain", dir.Path().string());
  // A directory is answered as 404, like a missing file.
  EXPECT_EQ(response.Status(), 404);
}

// The "AWS" session id set by an answer, "" when none.
std::string Cookie_Id(const httplib::Result& result) {
  // The whole Set-Cookie value must match: a 32-digit lower-case hexadecimal id followed by
  // Path=/, HttpOnly and SameSite=Lax; anything else gives "".
  std::string cookie = result->get_header_value("Set-Cookie");
  std::smatch match;
  static const std::regex kForm(
      "AWS=([0-9a-f]{32}); Path=/; HttpOnly; SameSite=Lax");
  return std::regex_match(cookie, match, kForm) ? match[1].str()
                                                : std::string();
}

// Starts a session for a request without one, "PUBLIC" under "user", and
// answers with its id; "/nothing" starts none.
web::Response Public_Session(const web::Request& request) {
  // Session_Id is empty both when no cookie was sent and when its id is unknown to the store, as
  // the forged-id cases show.
  std::string id = request.Session_Id();
  // Read before any change, so the body shows the value the session already had; it is empty for a
  // new session.
  const std::string before = web::session::Get(id, "user");
  const bool start = id.empty() && request.Target() != "/nothing";
  if (start) {
    id = web::session::Create();
    web::session::Set(id, "user", "PUBLIC");
  }
  // The body is the id, a blank and the earlier value: "id " for a new session, "id PUBLIC" when
  // one is resumed.
  web::Response answer = web::Response::Build("text/plain", id + " " + before);
  if (start) answer.Set_Session_Cookie(id);
  return answer;
}

TEST(ServerTest, SessionsKeepTheirIdAndValues) {
  Test_Server server(Public_Session);
  httplib::Client client("127.0.0.1", server.Port());

  auto first = client.Get("/");
  ASSERT_TRUE(first);
  std::string id = Cookie_Id(first);
  ASSERT_FALSE(id.empty()) << first->get_header_value("Set-Cookie");
  EXPECT_EQ(first->body, id + " ");

  // Another cookie placed before the session's must not hide it.
  auto second = client.Get("/", {{"Cookie", "other=1; AWS=" + id}});
  ASSERT_TRUE(second);
  // A known session is resumed without a new cookie.
  EXPECT_FALSE(second->has_header("Set-Cookie"));
  EXPECT_EQ(second->body, id + " PUBLIC");

  // An id the server never gave starts a new session.
  std::string forged(32, 'a');
  // 32 'a's have the id's form, but the server never gave this id.
  auto third = client.Get("/", {{"Cookie", "AWS=" + forged}});
  ASSERT_TRUE(third);
  std::string new_id = Cookie_Id(third);
  EXPECT_FALSE(new_id.empty());
  EXPECT_NE(new_id, forged);
  EXPECT_NE(new_id, id);
}

// A request without a live session gets none unless its answer starts one:
// no cookie, and nothing in the store.
TEST(ServerTest, AnAnswerThatStartsNoSessionSetsNoCookie) {
  Test_Server server(Public_Session);
  // The store is global and shared with other tests, so the count is compared before and after
  // rather than against zero.
  const std::size_t before = web::session::Default_Store().Size();
  httplib::Client client("127.0.0.1", server.Port());
  // Once with no session cookie, once with an unknown id of the right form.
  for (const char* cookie : {"", "AWS=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
    SCOPED_TRACE(cookie);
    auto result = client.Get("/nothing", {{"Cookie", cookie}});
    ASSERT_TRUE(result);
    // " " is an empty id and an empty earlier value: no session was resumed.
    EXPECT_EQ(result->body, " ");
    EXPECT_FALSE(result->has_header("Set-Cookie"));
  }
  EXPECT_EQ(web::session::Default_Store().Size(), before);
}

TEST(ServerTest, AnAnswerMovesTheBrowserToAnotherSession) {
  Test_Server server([](const web::Request& request) {
    if (request.Target() != "/sign-in") return Public_Session(request);
    web::Response response = web::Response::Build("text/plain", "moved");
    // Renew gives the session a new id and, as checked below, the old id stops existing.
    response.Set_Session_Cookie(web::session::Renew(request.Session_Id()));
    return response;
  });
  httplib::Client client("127.0.0.1", server.Port());
  auto first = client.Get("/");
  ASSERT_TRUE(first);
  const std::string id = Cookie_Id(first);
  ASSERT_FALSE(id.empty());
  auto moved = client.Get("/sign-in", {{"Cookie", "AWS=" + id}});
  ASSERT_TRUE(moved);
  const std::string new_id = Cookie_Id(moved);
  ASSERT_FALSE(new_id.empty()) << moved->get_header_value("Set-Cookie");
  EXPECT_NE(new_id, id);
  EXPECT_TRUE(web::session::Exists(new_id));
  EXPECT_FALSE(web::session::Exists(id));
}

TEST(ServerTest, SessionsOffGiveNoCookie) {
  web::Server_Config config = Test_Server::Default_Config();
  config.sessions = false;
  Test_Server server(
      [](const web::Request& request) {
        // The brackets make an empty id visible in the body.
        return web::Response::Build("text/plain",
                                    "[" + request.Session_Id() + "]");
      },
      config);
  httplib::Client client("127.0.0.1", server.Port());
  auto result = client.Get("/");
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->has_header("Set-Cookie"));
  EXPECT_EQ(result->body, "[]");
}

TEST(ServerTest, ExpiredSessionsAreDeletedAndTold) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> deleted;
  // The callback is global and is told each deleted id from the server's cleanup, hence the mutex;
  // it is cleared at the end of the test.
  web::session::Set_Callback([&](const std::string& id) {
    {
      std::lock_guard lock(mutex);
      deleted.push_back(id);
    }
    changed.notify_all();
  });
  web::Server_Config config = Test_Server::Default_Config();
  // Sessions live 100 ms and are checked every 20 ms, so the one made here goes well within kWait.
  config.session_lifetime = std::chrono::milliseconds(100);
  config.session_cleanup_interval = std::chrono::milliseconds(20);
  Test_Server server(Public_Session, config);
  httplib::Client client("127.0.0.1", server.Port());
  auto first = client.Get("/");
  ASSERT_TRUE(first);
  const std::string id = Cookie_Id(first);
  ASSERT_FALSE(id.empty());
  {
    std::unique_lock lock(mutex);
    // Waits until this session's id has been told as deleted, not merely any id.
    ASSERT_TRUE(changed.wait_for(lock, web_test::kWait, [&] {
      return std::find(deleted.begin(), deleted.end(), id) != deleted.end();
    }));
  }
  EXPECT_FALSE(web::session::Exists(id));
  EXPECT_EQ(web::session::Get(id, "user"), "");

  // The browser coming back with the old cookie gets a new session.
  auto again = client.Get("/", {{"Cookie", "AWS=" + id}});
  ASSERT_TRUE(again);
  EXPECT_NE(Cookie_Id(again), id);
  // A new session again: its id and an empty earlier value.
  EXPECT_EQ(again->body, Cookie_Id(again) + " ");
  web::session::Set_Callback(nullptr);
}

TEST(ServerTest, CaseInsensitiveParametersWhenAsked) {
  web::Server_Config config = Test_Server::Default_Config();
  // With this setting, Get("NAME") finds a parameter sent as "name".
  config.case_sensitive_parameters = false;
  Test_Server server(
      [](const web::Request& request) {
        return web::Response::Build("text/plain",
                                    request.Parameters().Get("NAME"));
      },
      config);
  httplib::Client client("127.0.0.1", server.Port());
  auto result = client.Get("/?name=x");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body, "x");
}

TEST(ServerTest, PeerAddressAndHeaders) {
  Test_Server server([](const web::Request& request) {
    return web::Response::Build("text/plain", request.Method() + " " +
                                                  request.Peer_Address() + " " +
                                                  request.Header("x-test"));
  });
  httplib::Client client("127.0.0.1", server.Port());
  auto result = client.Get("/", {{"X-Test", "here"}});
  ASSERT_TRUE(result);
  // The peer is the loopback client, and "x-test" finds the "X-Test" header sent.
  EXPECT_EQ(result->body, "GET 127.0.0.1 here");
}

// Headers are read from the request as it came: the first of a repeated
// name, in any case; an absent one is empty.
TEST(ServerTest, HeadersAreTheFirstOfTheirName) {
  Test_Server server([](const web::Request& request) {
    return web::Response::Build("text/plain", request.Header("X-Test") + "|" +
                                                  request.Header("x-absent") +
                                                  "|" + request.Header("HOST"));
  });
  const std::string answer =
      Raw_Exchange(server.Port(),
                   "GET / HTTP/1.1\r\nx-test: one\r\nHost: h\r\nX-TEST: two\r\n"
                   "Connection: close\r\n\r\n");
  // "one||h": the first of the two X-Test values, "" for the absent header, and Host found as
  // "HOST".
  EXPECT_TRUE(answer.ends_with("\r\n\r\none||h")) << answer;
}

// Whether an answer says how the connection goes on follows the request's
// version and wish; its access log line names the request's version.
TEST(ServerTest, ConnectionFieldFollowsTheRequest) {
  Temp_Dir dir;
  web::Server_Config config = Test_Server::Default_Config();
  config.log_file_directory = dir.Path().string();
  Test_Server server(
      [](const web::Request& request) {
        web::Response response = web::Response::Build("text/plain", "x");
        // A kept HTTP/1.1 connection says nothing, whatever the callback
        // wrote.
        if (request.URI() == "/own") response.Add_Header("Connection", "close");
        return response;
      },
      config);
  // Lines go to a file in log_file_directory from here on.
  server.Server().Start_Access_Log();
  // Each case sends two requests in one write and gives the Connection value expected on each
  // answer, "" when absent. A kept HTTP/1.1 connection says nothing, even when the callback added
  // Connection: close, and the closing request gets "close"; HTTP/1.0 keep-alive is echoed, and
  // the plain HTTP/1.0 request closes without a field.
  struct Case {
    const char* what;
    std::string first, second;
    std::string first_connection, second_connection, version;
  } cases[] = {
      {"HTTP/1.1", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "", "close",
       "HTTP/1.1"},
      {"HTTP/1.1, the callback's field", "GET /own HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "", "close",
       "HTTP/1.1"},
      {"HTTP/1.0", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "GET / HTTP/1.0\r\n\r\n", "keep-alive", "", "HTTP/1.0"},
  };
  std::size_t lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string answer = Raw_Exchange(server.Port(), c.first + c.second);
    // The second answer starts at the next "HTTP/1." after the first byte.
    const std::size_t second = answer.find("HTTP/1.", 1);
    ASSERT_NE(second, std::string::npos) << answer;
    const auto connection = [](const std::string& head) {
      std::smatch found;
      return std::regex_search(head, found,
                               std::regex("\r\nConnection: ([^\r]*)\r\n"))
                 ? found[1].str()
                 : std::string();
    };
    EXPECT_EQ(connection(answer.substr(0, second)), c.first_connection)
        << answer;
    EXPECT_EQ(connection(answer.substr(second)), c.second_connection) << answer;
    // Each line is written before its answer has gone.
    std::ifstream in(server.Server().Access_Log_File());
    std::vector<std::string> written;
    for (std::string line; std::getline(in, line);) written.push_back(line);
    // Two new lines per case, after those of earlier cases; each names the request's version,
    // status 200 and the body length 1.
    ASSERT_EQ(written.size(), lines + 2);
    for (; lines < written.size(); ++lines) {
      EXPECT_TRUE(written[lines].ends_with(" " + c.version + "\" 200 1"))
          << written[lines];
    }
  }
}

TEST(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  // Small answers leave gathered, a large one at once: the order and the
  // bytes must hold either way.
  const std::string large(100000, 'L');
  Test_Server server([&](const web::Request& request) {
    if (request.URI() == "/large") {
      return web::Response::Build("text/plain", large);
    }
    return web::Response::Build("text/plain", "answer " + request.URI());
  });
  // Raw bytes on one connection, so the three requests are truly pipelined.
  Raw_Connection connection(server.Port());
  ASSERT_TRUE(connection.Connected());
  // Three requests in one write, so the server reads them in one piece.
  connection.Send(
      "GET /first HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /large HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /third HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  connection.Read_To_End();
  const std::string& answers = connection.Received();
  std::size_t first = answers.find("\r\n\r\nanswer /first");
  std::size_t second = answers.find("\r\n\r\n" + large);
  std::size_t third = answers.find("\r\n\r\nanswer /third");
  ASSERT_NE(first, std::string::npos) << answers.substr(0, 300);
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(third, std::string::npos);
  // The large body must fall between the two small answers, not be overtaken by them.
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_TRUE(answers.ends_with("answer /third"));
}

// More pipelined requests than one read of the server takes: the bytes
// still waiting in the socket must be served without a further arrival.
TEST(ServerTest, PipelinedRequestsBeyondOneReadAreAllAnswered) {
  Test_Server server([](const web::Request& request) {
    return web::Response::Build("text/plain", "answer " + request.URI());
  });
  // Each request 64 bytes long, so that one of the server's reads ends
  // exactly between two requests.
  constexpr int kRequests = 600;
  std::string requests;
  for (int i = 1; i <= kRequests; ++i) {
    std::string request =
        "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\nX-Padding: ";
    const std::string end = "\r\n\r\n";
    // For i = 1 the head is 37 bytes before padding and the end 4, so 23 padding bytes make 64;
    // each further digit in i takes one from the padding.
    request += std::string(64 - request.size() - end.size(), 'p') + end;
    ASSERT_EQ(request.size(), 64u);
    requests += request;
  }
  requests += "GET /last HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  // 600 requests of 64 bytes are 38400 bytes; 32 KiB is exactly 512 of them, and the last request
  // is added on top.
  ASSERT_GT(requests.size(), 32u * 1024u);
  Raw_Connection connection(server.Port());
  ASSERT_TRUE(connection.Connected());
  connection.Send(requests);
  connection.Read_To_End();
  const std::string& answers = connection.Received();
  std::size_t at = 0;
  for (int i = 1; i <= kRequests; ++i) {
    // Searching on from the last match requires the answers to come in request order.
    at = answers.find("\r\n\r\nanswer /" + std::to_string(i), at);
    ASSERT_NE(at, std::string::npos) << "answer " << i << " missing";
  }
  EXPECT_TRUE(answers.ends_with("answer /last"));
}

// A kept-alive connection that stays silent is closed by the server, both
// after the keep-alive time and when the server shuts down, and each
// closing is told once.
TEST(ServerTest, IdleConnectionsAreClosed) {
  for (bool shut_down : {false, true}) {
    SCOPED_TRACE(shut_down ? "at shutdown" : "after the keep-alive time");
    Signal closed;
    // Counts only Shutdown events, one for each connection closed.
    web::net_log::Start(
        [&](web::net_log::Event_Type event) {
          if (event == web::net_log::Event_Type::Shutdown) closed.Add();
        },
        nullptr);
    // Held by pointer so the server is destroyed inside the round, before net_log::Stop.
    auto server = std::make_unique<Test_Server>([](const web::Request&) {
      return web::Response::Build("text/plain", "kept");
    });
    Raw_Connection connection(server->Port());
    ASSERT_TRUE(connection.Connected());
    connection.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(connection.Read_Until("\r\n\r\nkept"));
    // In the first round nothing is done here: only the keep-alive time can close the connection.
    if (shut_down) server->Server().Shutdown();
    ASSERT_TRUE(closed.Wait_For(1));
    // The server's end is gone: the read ends at once, with nothing more.
    connection.Read_To_End();
    EXPECT_TRUE(connection.Received().ends_with("\r\n\r\nkept"));
    server.reset();
    web::net_log::Stop();
    // Still one after the server's destruction: the closing was not told twice.
    EXPECT_EQ(closed.Count(), 1);
  }
}

TEST(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Test_Server server([](const web::Request& request) {
    return web::Response::Build("text/plain",
                                request.Parameters().Get_Value(1));
  });
  Raw_Connection connection(server.Port());
  ASSERT_TRUE(connection.Connected());
  connection.Send(
      "POST /form HTTP/1.1\r\nHost: h\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 7\r\nExpect: 100-continue\r\n"
      "Connection: close\r\n\r\n");
  // The client holds the body back until the interim answer comes.
  ASSERT_TRUE(connection.Read_Until("HTTP/1.1 100 Continue\r\n\r\n"))
      << connection.Received();
  // The 7 bytes promised by Content-Length are sent only after the interim answer.
  connection.Send("a=value");
  connection.Read_To_End();
  EXPECT_NE(connection.Received().find("HTTP/1.1 200 OK"), std::string::npos)
      << connection.Received();
  EXPECT_TRUE(connection.Received().ends_with("\r\n\r\nvalue"));
}

TEST(ServerTest, ACallbackThatThrowsGivesA500) {
  Test_Server server([](const web::Request&) -> web::Response {
    throw std::runtime_error("boom");
  });
  httplib::Client client("127.0.0.1", server.Port());
  // The error line resolves a call stack, which takes seconds in a slow
  // build.
  client.set_read_timeout(60, 0);
  auto result = client.Get("/");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 500);
  // The exception's text must not reach the client.
  EXPECT_EQ(result->body.find("boom"), std::string::npos);
}

TEST(ServerTest, PortInUseFailsTheStart) {
  Test_Server first([](const web::Request&) {
    return web::Response::Build("text/plain", "first");
  });
  // A second server, started on the port the first already holds.
  web::Server second;
  web::Server_Config config = Test_Server::Default_Config();
  config.host = "127.0.0.1";
  config.port = first.Port();
  try {
    second.Start(config, [](const web::Request&) {
      return web::Response::Build("text/plain", "second");
    });
    FAIL() << "the second server started on a port in use";
  } catch (const web::Server_Error& event) {
    // The message carries the system's text for the failed bind.
    EXPECT_NE(event.Message().find("Address already in use"), std::string::npos)
        << event.Message();
  }
  EXPECT_FALSE(second.Is_Running());
  httplib::Client client("127.0.0.1", first.Port());
  auto result = client.Get("/");
  ASSERT_TRUE(result);
  // The failed start leaves the first server serving.
  EXPECT_EQ(result->body, "first");
}

TEST(ServerTest, BadSettingsAreRefused) {
  web::Server server;
  web::Server_Config config = Test_Server::Default_Config();
  config.host = "127.0.0.1";
  // Zero connections and port 70000, above 65535, are refused as Constraint_Error; an address with
  // a part above 255 fails as Server_Error.
  config.max_connections = 0;
  auto callback = [](const web::Request&) { return web::Response(); };
  EXPECT_THROW(server.Start(config, callback), base::Constraint_Error);
  config.max_connections = 1;
  config.port = 70000;
  EXPECT_THROW(server.Start(config, callback), base::Constraint_Error);
  config.port = 0;
  config.host = "256.1.1.1";
  EXPECT_THROW(server.Start(config, callback), web::Server_Error);
}

TEST(ServerTest, AtMostMaxConnectionsCallbacksAtOnce) {
  constexpr int kRequests = 6;
  std::mutex mutex;
  std::condition_variable gate_opened;
  bool gate_open = false;
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  Signal entered;
  Signal accepted;
  // Counting accepts lets the test know all six connections are in before the gate opens.
  web::net_log::Start(
      [&](web::net_log::Event_Type event) {
        if (event == web::net_log::Event_Type::Accept_Socket) accepted.Add();
      },
      nullptr);
  web::Server_Config config = Test_Server::Default_Config();
  config.max_connections = 2;
  {
    Test_Server server(
        [&](const web::Request&) {
          // Raises peak to now unless peak is already higher; a failed compare_exchange_weak
          // reloads seen, and the loop ends once peak is at least now.
          int now = ++running;
          int seen = peak.load();
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          entered.Add();
          std::unique_lock lock(mutex);
          // Bounded by kWait, so a gate that never opens cannot hang the test.
          gate_opened.wait_for(lock, web_test::kWait,
                               [&] { return gate_open; });
          --running;
          return web::Response::Build("text/plain", "done");
        },
        config);
    std::vector<std::thread> clients;
    std::atomic<int> done{0};
    for (int i = 0; i < kRequests; ++i) {
      clients.emplace_back([&] {
        httplib::Client client("127.0.0.1", server.Port());
        auto result = client.Get("/");
        if (result && result->body == "done") ++done;
      });
    }
    // All six are accepted and two are inside the callback, so any further callback is free to
    // start while the gate is shut; peak must still be 2.
    ASSERT_TRUE(accepted.Wait_For(kRequests));
    ASSERT_TRUE(entered.Wait_For(2));
    {
      std::lock_guard lock(mutex);
      gate_open = true;
    }
    gate_opened.notify_all();
    for (auto& thread : clients) thread.join();
    // All six are answered once the gate opens: the others waited for a place rather than being
    // refused.
    EXPECT_EQ(done, kRequests);
  }
  web::net_log::Stop();
  EXPECT_EQ(peak, 2);
}

TEST(ServerTest, ShutdownWaitsForRequestsInProgress) {
  Signal entered;
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  // The held callback returns 100000 bytes, so the answer is still being sent when shutdown
  // proceeds.
  auto server = std::make_unique<Test_Server>([&](const web::Request&) {
    entered.Add();
    std::unique_lock lock(mutex);
    released.wait_for(lock, web_test::kWait, [&] { return release; });
    return web::Response::Build("text/plain", std::string(100000, 'z'));
  });
  // Kept because the port is used again after the shutdown below.
  int port = server->Port();
  std::string answer;
  std::thread client([&] {
    httplib::Client http_client("127.0.0.1", port);
    auto result = http_client.Get("/");
    if (result) answer = result->body;
  });
  ASSERT_TRUE(entered.Wait_For(1));
  std::atomic<bool> shut_down{false};
  // Shutdown runs in its own thread, since it is expected to block until the held request is
  // answered.
  std::thread stopper([&] {
    server->Server().Shutdown();
    shut_down = true;
  });
  // The request is held: the shutdown cannot have finished.
  EXPECT_FALSE(shut_down);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  stopper.join();
  client.join();
  EXPECT_TRUE(shut_down);
  EXPECT_EQ(answer, std::string(100000, 'z'));
  EXPECT_FALSE(server->Server().Is_Running());
  // A stopped server no longer listens.
  httplib::Client late("127.0.0.1", port);
  // A 2-second limit, so the refused connection fails quickly.
  late.set_connection_timeout(std::chrono::seconds(2));
  EXPECT_FALSE(late.Get("/"));
}

TEST(ServerTest, AccessLogWritesOneLinePerRequest) {
  Temp_Dir dir;
  web::Server_Config config = Test_Server::Default_Config();
  config.log_file_directory = dir.Path().string();
  // The log file is named from config.name plus "-access.log", inside log_file_directory.
  config.name = "Pelmor";
  Test_Server server(
      [](const web::Request&) {
        return web::Response::Build("text/plain", "12345");
      },
      config);
  server.Server().Start_Access_Log();
  std::string file = server.Server().Access_Log_File();
  EXPECT_EQ(file, (dir.Path() / "Pelmor-access.log").string());
  // The line is written after the answer; the connection's end follows.
  Signal closed;
  // The two requests go over two connections; two Shutdown events mean both are closed and so both
  // lines are written.
  web::net_log::Start(
      [&](web::net_log::Event_Type event) {
        if (event == web::net_log::Event_Type::Shutdown) closed.Add();
      },
      nullptr);
  httplib::Client client("127.0.0.1", server.Port());
  ASSERT_TRUE(client.Get("/a?b=1"));
  ASSERT_TRUE(client.Get("/c\"d"));
  bool both_closed = closed.Wait_For(2);
  web::net_log::Stop();
  ASSERT_TRUE(both_closed);
  // Each line is flushed as it is written: readable at once.
  std::ifstream in(file);
  std::string first, second, third;
  ASSERT_TRUE(std::getline(in, first));
  ASSERT_TRUE(std::getline(in, second));
  EXPECT_FALSE(std::getline(in, third));
  // Peer, two dashes, the bracketed date with its offset, the quoted request line, status 200 and
  // the body's length, 5.
  EXPECT_TRUE(std::regex_match(
      first,
      std::regex(
          R"(127\.0\.0\.1 - - \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] "GET /a\?b=1 HTTP/1\.1" 200 5)")))
      << first;
  // A double quote in the path is written as \x22, so it cannot end the quoted field early.
  EXPECT_NE(second.find("/c\\x22d"), std::string::npos) << second;
}

// A request refused before the callback has its line too, with what was
// read of it: the request line as parsed, else as it came.
TEST(ServerTest, RefusalsBeforeTheCallbackHaveTheirAccessLogLine) {
  Temp_Dir dir;
  web::Server_Config config = Test_Server::Default_Config();
  config.log_file_directory = dir.Path().string();
  config.name = "Pelmor";
  Test_Server server(
      [](const web::Request& request) {
        web::Response response = web::Response::Build("text/plain", "12345");
        // A handler that names the path in a field of its answer.
        response.Add_Header("Location", request.URI() + "/");
        return response;
      },
      config);
  server.Server().Start_Access_Log();
  const std::string long_target = "/" + std::string(70'000, 't');
  struct Case {
    const char* name;
    std::string request;
    std::string status;
    // For the long target, the request line is "GET ", 70001 target bytes and " HTTP/1.1", 70014
    // bytes in all; it shows as its first 1024, "GET " and 1020 of the target, then the marker.
    std::string logged;  // the line after its date
  } cases[] = {
      {"folded field",
       "GET /folded HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n 2\r\n\r\n", "400",
       "\"GET /folded HTTP/1.1\" 400 11"},
      {"long target", "GET " + long_target + " HTTP/1.1\r\nHost: h\r\n\r\n",
       "414",
       "\"GET " + long_target.substr(0, 1020) + "[... 70014 bytes]\" 414 12"},
      {"unknown method", "BREW /pot HTTP/1.1\r\nHost: h\r\n\r\n", "501",
       "\"BREW /pot HTTP/1.1\" 501 15"},
      {"two hosts", "GET /two HTTP/1.1\r\nHost: h\r\nHost: i\r\n\r\n", "400",
       "\"GET /two HTTP/1.1\" 400 11"},
      {"line end in the path",
       "GET /a%0D%0Ab HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "",
       "\"GET /a%0D%0Ab HTTP/1.1\" "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = Raw_Exchange(server.Port(), c.request);
    if (!c.status.empty()) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << answer;
    }
  }
  std::ifstream in(server.Server().Access_Log_File());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One line per case and in the same order, the refused requests included.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(lines[i].starts_with("127.0.0.1 - - [")) << lines[i];
    const std::size_t date_end = lines[i].find("] ");
    ASSERT_NE(date_end, std::string::npos);
    EXPECT_TRUE(lines[i].substr(date_end + 2).starts_with(cases[i].logged))
        << lines[i].substr(0, 200);
  }
}

// A field of a request (the target with its query, a header value) shows at
// most its first 1,024 bytes in the access log, with a marker; the line is
// otherwise as before.
TEST(ServerTest, AccessLogCutsLongRequestFields) {
  Temp_Dir dir;
  web::Server_Config config = Test_Server::Default_Config();
  config.log_file_directory = dir.Path().string();
  config.name = "Pelmor";
  Test_Server server(
      [](const web::Request&) {
        return web::Response::Build("text/plain", "12345");
      },
      config);
  server.Server().Start_Access_Log();
  Signal closed;
  web::net_log::Start(
      [&](web::net_log::Event_Type event) {
        if (event == web::net_log::Event_Type::Shutdown) closed.Add();
      },
      nullptr);
  // The target "/a?" plus 61440 q's is 61443 bytes; it shows as "/a?" and 1021 q's, 1024 bytes,
  // then the marker. The 3000-byte user shows 1024 bytes and its marker in the user field.
  const std::string query(60 * 1024, 'q');
  const std::string user(3000, 'u');
  Raw_Exchange(server.Port(), "GET /a?" + query +
                                  " HTTP/1.1\r\nHost: h\r\nAuthorization: "
                                  "Digest username=\"" +
                                  user + "\"\r\nConnection: close\r\n\r\n");
  bool was_closed = closed.Wait_For(1);
  web::net_log::Stop();
  ASSERT_TRUE(was_closed);
  std::ifstream in(server.Server().Access_Log_File());
  std::string line, more;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_FALSE(std::getline(in, more));
  const std::string target =
      "/a?" + query.substr(0, 1021) + "[... 61443 bytes]";
  EXPECT_TRUE(line.starts_with("127.0.0.1 - " + user.substr(0, 1024) +
                               "[... 3000 bytes] ["))
      << line.substr(0, 100);
  EXPECT_TRUE(line.ends_with("] \"GET " + target + " HTTP/1.1\" 200 5"))
      << line.substr(line.size() - 100);
  // With both fields cut, the line stays under 2 KiB plus 100 bytes.
  EXPECT_LT(line.size(), 2 * 1024 + 100);
}

// The access log's file may be asked for while another thread shuts the
// server down, which closes the log.
TEST(ServerTest, AccessLogFileMayBeAskedDuringShutdown) {
  Temp_Dir dir;
  web::Server_Config config = Test_Server::Default_Config();
  config.host = "127.0.0.1";
  config.port = 0;
  config.log_file_directory = dir.Path().string();
  // The file this config gives: the default name with "-access.log".
  const std::string file = (dir.Path() / "Test-access.log").string();
  // Twenty rounds give the race between asking and closing several chances to show.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    web::Server server;
    server.Start(config, [](const web::Request&) { return web::Response(); });
    server.Start_Access_Log();
    std::atomic<bool> stopped{false};
    std::atomic<int> wrong{0};
    // Asks again and again while the main thread shuts down; only "" or the right file name is
    // accepted.
    std::thread asker([&] {
      while (!stopped) {
        const std::string asked = server.Access_Log_File();
        if (!asked.empty() && asked != file) ++wrong;
      }
    });
    server.Shutdown();
    stopped = true;
    asker.join();
    EXPECT_EQ(wrong, 0);
    // Once the log is closed, the file name is empty.
    EXPECT_EQ(server.Access_Log_File(), "");
  }
}

TEST(ServerTest, NetworkEventsAreTold) {
  std::mutex mutex;
  std::vector<std::string> events;
  Signal shutdowns;
  web::net_log::Start(
      [&](web::net_log::Event_Type event) {
        {
          std::lock_guard lock(mutex);
          events.push_back(web::net_log::Image(event));
        }
        if (event == web::net_log::Event_Type::Shutdown) shutdowns.Add();
      },
      nullptr);
  Test_Server server([](const web::Request&) {
    return web::Response::Build("text/plain", "x");
  });
  Raw_Exchange(server.Port(),
               "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(shutdowns.Wait_For(1));
  web::net_log::Stop();
  std::lock_guard lock(mutex);
  // One connection closed after one answer tells exactly these two events, in this order.
  EXPECT_EQ(events, (std::vector<std::string>{"ACCEPT_SOCKET", "SHUTDOWN"}));
}

}  // namespace
