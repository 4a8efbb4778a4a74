#include "web/digest.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>
#include <string>

#include "test_support.h"
#include "web/request.h"
#include "web/response.h"

namespace {

using web_test::Test_Server;

const char kRealm[] = "Authentification de l'utilisateur";

// Answers 401 unless the Digest answer fits the password "secret".
web::Response Protected(const web::Request& request) {
  if (web::digest::Check(request, "secret")) {
    return web::Response::Build("text/plain",
                                "hello " + request.Authorization_Name());
  }
  return web::Response::Authenticate(kRealm);
}

TEST(DigestTest, Md5Vectors) {
  EXPECT_EQ(web::digest::MD5_Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(web::digest::MD5_Hex("The quick brown fox jumps over the lazy dog"),
            "9e107d9d372bb6826bd81d3542a419d6");
}

TEST(DigestTest, ChallengeHasTheRealmAndTheDefaultBody) {
  Test_Server server(Protected);
  httplib::Client client("127.0.0.1", server.Port());
  auto answer = client.Get("/");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(answer->get_header_value("Content-Type"), "text/html");
  EXPECT_EQ(answer->body, web::Response::Authenticate_Body());
  std::string challenge = answer->get_header_value("WWW-Authenticate");
  EXPECT_TRUE(std::regex_match(
      challenge,
      std::regex(
          "Digest realm=\"Authentification de l'utilisateur\", "
          "qop=\"auth\", nonce=\"[0-9a-f]{48}\", opaque=\"[0-9a-f]{32}\", "
          "algorithm=MD5, stale=false")))
      << challenge;
}

TEST(DigestTest, OnlyAClientWithTheRightPasswordPasses) {
  struct Case {
    std::string password, path;
    int status;
    std::string body;
  } cases[] = {{"secret", "/2007/summer/?size=small", 200, "hello guest"},
               {"Secret", "/", 401, web::Response::Authenticate_Body()}};
  Test_Server server(Protected);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    httplib::Client client("127.0.0.1", server.Port());
    client.set_digest_auth("guest", c.password);
    auto answer = client.Get(c.path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
  }
}

// Builds the Authorization header that a client computes for `password`.
std::string Answer(const std::string& method, const std::string& uri,
                   const std::string& nonce, const std::string& password,
                   bool with_qop) {
  using web::digest::MD5_Hex;
  std::string ha1 = MD5_Hex("guest:" + std::string(kRealm) + ":" + password);
  std::string ha2 = MD5_Hex(method + ":" + uri);
  std::string header = "Digest username=\"guest\", realm=\"" +
                       std::string(kRealm) + "\", nonce=\"" + nonce +
                       "\", uri=\"" + uri + "\", ";
  if (with_qop) {
    return header + "qop=auth, nc=00000001, cnonce=\"0a4f113b\", response=\"" +
           MD5_Hex(ha1 + ":" + nonce + ":00000001:0a4f113b:auth:" + ha2) + "\"";
  }
  return header + "response=\"" + MD5_Hex(ha1 + ":" + nonce + ":" + ha2) + "\"";
}

web::Request With_Authorization(const std::string& header) {
  web::Request::Fields fields;
  fields.method = "GET";
  fields.uri = "/a/";
  fields.target = "/a/";
  fields.headers.emplace_back("authorization", header);
  return web::Request(std::move(fields));
}

TEST(DigestTest, CheckCases) {
  using namespace std::chrono;
  const std::string fresh = web::digest::Make_Nonce();
  const std::string old = web::digest::Make_Nonce(
      steady_clock::now() - web::digest::kNonce_Lifetime - seconds(1));
  std::string forged = fresh;
  forged[3] = forged[3] == '0' ? '1' : '0';
  std::string upper = Answer("GET", "/a/", fresh, "secret", true);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  struct Case {
    const char* what;
    std::string header;
    bool passes;
  } cases[] = {
      {"qop auth", Answer("GET", "/a/", fresh, "secret", true), true},
      {"legacy form", Answer("GET", "/a/", fresh, "secret", false), true},
      {"wrong password", Answer("GET", "/a/", fresh, "secreT", true), false},
      {"other method", Answer("POST", "/a/", fresh, "secret", true), false},
      {"answer for another uri", Answer("GET", "/b/", fresh, "secret", true),
       false},
      {"expired nonce", Answer("GET", "/a/", old, "secret", true), false},
      {"forged nonce", Answer("GET", "/a/", forged, "secret", true), false},
      {"nonce of nobody", Answer("GET", "/a/", "abc", "secret", false), false},
      {"basic scheme", "Basic Z3Vlc3Q6c2VjcmV0", false},
      {"no header", "", false},
      {"unterminated quote", "Digest username=\"guest", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(web::digest::Check(With_Authorization(c.header), "secret"),
              c.passes);
  }
  EXPECT_TRUE(web::digest::Nonce_Is_Valid(fresh));
  EXPECT_FALSE(web::digest::Nonce_Is_Valid(old));
}

TEST(DigestTest, AuthorizationName) {
  EXPECT_EQ(With_Authorization("Digest username=\"a \\\"b\\\"\", realm=\"r\"")
                .Authorization_Name(),
            "a \"b\"");
  EXPECT_EQ(With_Authorization("Basic Z3Vlc3Q6c2VjcmV0").Authorization_Name(),
            "");
  EXPECT_EQ(With_Authorization("").Authorization_Name(), "");
}

}  // namespace
