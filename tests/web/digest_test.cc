/*
 * Tests the Digest access check in web::digest in two ways: through the Protected callback on a
 * test server, and by calling Check directly. Protected answers 200 only on a Passed verdict.
 * Otherwise it sends a new challenge, with the stale flag set for Stale and Replayed verdicts.
 * Answer builds an Authorization value the way a client would, from fields each case may spoil,
 * and With_Authorization wraps that value in a GET for "/a/". The direct tests pass their own
 * Nonce_Table so each nonce, count and bound can be followed, while the HTTP tests go through the
 * table the three-argument Check uses.
 */
#include "web/digest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"
#include "web/request.h"
#include "web/response.h"

namespace {

using web_test::Test_Server;

// The realm sent in every challenge and hashed into every answer; Answer uses it by default, so an
// answer built for another realm must fail.
const char kRealm[] = "Authentification de l'utilisateur";

// Answers 401 unless the Digest answer fits the password "secret"; a
// right answer on a stale nonce gets a stale challenge.
web::Response Protected(const web::Request& request) {
  // The server only ever checks against "secret", so any other password in these tests must be
  // refused.
  const web::digest::Verdict verdict =
      web::digest::Check(request, kRealm, "secret");
  if (verdict == web::digest::Verdict::Passed) {
    return web::Response::Build("text/plain",
                                "hello " + request.Authorization_Name());
  }
  // Only a right answer on a dead nonce or on a count already taken gets stale=true, which tells
  // the client it may retry with the new nonce without asking for the password again; a wrong
  // answer gets stale=false.
  return web::Response::Authenticate(
      kRealm, verdict == web::digest::Verdict::Stale ||
                  verdict == web::digest::Verdict::Replayed);
}

// Pins MD5_Hex to fixed digests of the empty string and of a longer text, since Answer::Header and
// the server must hash alike for any test below to mean anything.
TEST(DigestTest, Md5Vectors) {
  EXPECT_EQ(web::digest::MD5_Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(web::digest::MD5_Hex("The quick brown fox jumps over the lazy dog"),
            "9e107d9d372bb6826bd81d3542a419d6");
}

// A request without credentials gets the 401 with the default body and a challenge whose fields
// come in exactly this order; the regex pins the nonce to 80 and the opaque to 32 lower-case
// hexadecimal digits.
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
          "qop=\"auth\", nonce=\"[0-9a-f]{80}\", opaque=\"[0-9a-f]{32}\", "
          "algorithm=MD5, stale=false")))
      << challenge;
  // Each challenge has its own nonce, however close in time.
  auto again = client.Get("/");
  ASSERT_TRUE(again);
  std::string nonce_field = "nonce=\"";
  // Cuts out the text between nonce=" and the next quote, so the two challenges can be compared by
  // their nonces alone.
  auto nonce_of = [&](const std::string& text) {
    std::size_t at = text.find(nonce_field) + nonce_field.size();
    return text.substr(at, text.find('"', at) - at);
  };
  EXPECT_NE(nonce_of(again->get_header_value("WWW-Authenticate")),
            nonce_of(challenge));
}

// Uses the client's own Digest support: it gets the 401 challenge first, then resends with an
// answer; the path with a query checks that the uri covered includes it, and "hello guest" shows
// the name taken from the Authorization header.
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

// The fields of an answer that a client computes for `password`; each may be
// changed before Header() builds it.
struct Answer {
  // The defaults make a right answer for the test realm, password "secret", method GET and uri
  // "/a/"; only nonce must be set, from a table the check will consult.
  std::string method = "GET", uri = "/a/", realm = kRealm, nonce,
              password = "secret", qop = "auth", nc = "00000001",
              cnonce = "0a4f113b";

  // Computes the Digest response: HA1 is MD5 of "guest:realm:password" and HA2 is MD5 of
  // "method:uri"; with a qop the response is MD5 of "HA1:nonce:nc:cnonce:qop:HA2", and an empty
  // qop gives the older MD5 of "HA1:nonce:HA2" with no qop, nc or cnonce fields. An empty nc or
  // cnonce drops its field from the header but still enters the hash as an empty part.
  std::string Header() const {
    using web::digest::MD5_Hex;
    std::string ha1 = MD5_Hex("guest:" + realm + ":" + password);
    std::string ha2 = MD5_Hex(method + ":" + uri);
    std::string header = "Digest username=\"guest\", realm=\"" + realm +
                         "\", nonce=\"" + nonce + "\", uri=\"" + uri + "\", ";
    if (qop.empty()) {
      return header + "response=\"" + MD5_Hex(ha1 + ":" + nonce + ":" + ha2) +
             "\"";
    }
    header += "qop=" + qop + ", ";
    if (!nc.empty()) header += "nc=" + nc + ", ";
    if (!cnonce.empty()) header += "cnonce=\"" + cnonce + "\", ";
    return header + "response=\"" +
           MD5_Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop +
                   ":" + ha2) +
           "\"";
  }
};

// Builds a GET for "/a/" whose only header is the given Authorization value; it matches Answer's
// default method and uri, so the verdict depends on the header alone.
web::Request With_Authorization(const std::string& header) {
  web::Request::Fields fields;
  fields.method = "GET";
  fields.uri = "/a/";
  fields.target = "/a/";
  fields.headers.emplace_back("authorization", header);
  return web::Request(std::move(fields));
}

// An answer covers the target as sent or, for one sent in absolute form,
// its origin form (path and query), as curl names it; nothing else.
TEST(DigestTest, TheUriIsTheTargetAsSentOrItsOriginForm) {
  using web::digest::Verdict;
  // A table of its own: every nonce here is made and checked in the same table, apart from
  // Default_Nonces.
  web::digest::Nonce_Table nonces;
  struct Case {
    const char* target;
    const char* uri;
    Verdict verdict;
  } cases[] = {
      {"http://host/photos/Garden/", "/photos/Garden/", Verdict::Passed},
      {"http://host/photos/Garden/", "http://host/photos/Garden/",
       Verdict::Passed},
      {"HTTPS://Host:8080/a/?x=1&y", "/a/?x=1&y", Verdict::Passed},
      {"http://host/a%20b/", "/a b/", Verdict::Passed},
      {"http://host", "/", Verdict::Passed},
      {"http://host?x=1", "/?x=1", Verdict::Passed},
      {"/photos/Garden/", "/photos/Garden/", Verdict::Passed},
      {"http://host/photos/Garden/", "/photos/", Verdict::Refused},
      {"http://host/photos/Garden/?x=1", "/photos/Garden/", Verdict::Refused},
      {"http://host/photos/Garden/", "http://other/photos/Garden/",
       Verdict::Refused},
      {"http://host/photos/Garden/", "photos/Garden/", Verdict::Refused},
      {"http://host/photos/Garden/", "host/photos/Garden/", Verdict::Refused},
      {"/photos/Garden/", "http://host/photos/Garden/", Verdict::Refused},
  };
  // Each case gets a fresh nonce, so no verdict comes from a count an earlier case already took.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.target << " answered for " << c.uri);
    Answer answer;
    answer.nonce = nonces.Make();
    answer.uri = c.uri;
    web::Request::Fields fields;
    fields.method = "GET";
    fields.uri = "/a/";  // not read by the check
    fields.target = c.target;
    fields.headers.emplace_back("authorization", answer.Header());
    EXPECT_EQ(web::digest::Check(web::Request(std::move(fields)), kRealm,
                                 "secret", nonces),
              c.verdict);
  }
}

TEST(DigestTest, CheckCases) {
  using namespace std::chrono;
  using web::digest::Verdict;
  web::digest::Nonce_Table nonces;
  // Each case spoils one field of a right answer, or replaces the whole header. Stale means a
  // right answer on a nonce the table does not know as live, whether expired, altered, unknown or
  // made by another table. "expired nonce, wrong password" is Refused, not Stale, so a wrong
  // answer never learns its nonce has expired.
  struct Case {
    const char* what;
    std::function<void(Answer&)> change;
    Verdict verdict;
    std::string header = "";  // sent instead of the answer when not empty
  } cases[] = {
      {"qop auth", [](Answer&) {}, Verdict::Passed},
      {"upper-case hexadecimal", [](Answer& a) { a.nc = "0000000A"; },
       Verdict::Passed},
      {"without qop", [](Answer& a) { a.qop.clear(); }, Verdict::Refused},
      {"without nc", [](Answer& a) { a.nc.clear(); }, Verdict::Refused},
      {"nc not of 8 digits", [](Answer& a) { a.nc = "1"; }, Verdict::Refused},
      {"nc zero", [](Answer& a) { a.nc = "00000000"; }, Verdict::Refused},
      {"without cnonce", [](Answer& a) { a.cnonce.clear(); }, Verdict::Refused},
      {"other qop", [](Answer& a) { a.qop = "auth-int"; }, Verdict::Refused},
      {"realm of the client's choosing", [](Answer& a) { a.realm = "mine"; },
       Verdict::Refused},
      {"wrong password", [](Answer& a) { a.password = "secreT"; },
       Verdict::Refused},
      {"other method", [](Answer& a) { a.method = "POST"; }, Verdict::Refused},
      {"answer for another uri", [](Answer& a) { a.uri = "/b/"; },
       Verdict::Refused},
      {"expired nonce",
       [&](Answer& a) {
         // Made a second earlier than kNonce_Lifetime allows, so the table knows the nonce but
         // finds it expired.
         a.nonce = nonces.Make(steady_clock::now() -
                               web::digest::kNonce_Lifetime - seconds(1));
       },
       Verdict::Stale},
      {"forged nonce",
       [](Answer& a) { a.nonce[3] = a.nonce[3] == '0' ? '1' : '0'; },
       Verdict::Stale},
      {"nonce of nobody", [](Answer& a) { a.nonce = "abc"; }, Verdict::Stale},
      {"nonce of another table",
       [](Answer& a) { a.nonce = web::digest::Make_Nonce(); }, Verdict::Stale},
      {"expired nonce, wrong password",
       [&](Answer& a) {
         // The same expired nonce, this time answered with a wrong password.
         a.nonce = nonces.Make(steady_clock::now() -
                               web::digest::kNonce_Lifetime - seconds(1));
         a.password = "secreT";
       },
       Verdict::Refused},
      {"basic scheme", nullptr, Verdict::Refused, "Basic Z3Vlc3Q6c2VjcmV0"},
      {"unterminated quote", nullptr, Verdict::Refused,
       "Digest username=\"guest"},
      {"no header", nullptr, Verdict::Refused, " "},
  };
  // Every case starts from a right answer on a fresh nonce of the shared table.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer answer;
    answer.nonce = nonces.Make();
    if (c.change) c.change(answer);
    // A case's own header replaces the built answer; "no header" sends a single blank, because an
    // empty string in the case means "send the answer".
    const std::string header = c.header.empty() ? answer.Header() : c.header;
    EXPECT_EQ(web::digest::Check(With_Authorization(header), kRealm, "secret",
                                 nonces),
              c.verdict);
  }
  // The response digest is then sent in upper-case hexadecimal, and the check must still pass.
  Answer upper;
  upper.nonce = nonces.Make();
  std::string header = upper.Header();
  // 10 is the length of response=", so the loop starts at the first digit; after it come only the
  // digest and the closing quote, which the a-to-f test leaves alone.
  std::size_t response = header.find("response=\"") + 10;
  for (std::size_t i = response; i < header.size(); ++i) {
    if (header[i] >= 'a' && header[i] <= 'f') header[i] -= 'a' - 'A';
  }
  EXPECT_EQ(
      web::digest::Check(With_Authorization(header), kRealm, "secret", nonces),
      Verdict::Passed);
  // Nonce_Is_Valid takes an optional time: a nonce made now is valid now, but no longer a full
  // kNonce_Lifetime later.
  const std::string fresh = nonces.Make();
  EXPECT_TRUE(web::digest::Nonce_Is_Valid(fresh));
  EXPECT_FALSE(web::digest::Nonce_Is_Valid(
      fresh, steady_clock::now() + web::digest::kNonce_Lifetime));
}

// An answer is taken once: a header sent again, or a count below the
// window, is a replay; any other count passes once, in any order.
TEST(DigestTest, EachCountOfANonceIsTakenOnce) {
  using web::digest::Verdict;
  // One nonce through all steps; between steps the header changes only in nc and so in the
  // response digest.
  web::digest::Nonce_Table nonces;
  Answer answer;
  answer.nonce = nonces.Make();
  // Traced: once 1, 3 and 2 are taken, each is a replay; 0 is refused outright; after 0x45 the
  // window reaches down to 5, so 4 is a replay though it was never sent; 0x1000 moves the lowest
  // count to 0xfc0, so 0xfbf and the earlier 0x46 are replays.
  struct Step {
    const char* nc;
    Verdict verdict;
  } steps[] = {{"00000001", Verdict::Passed},
               {"00000001", Verdict::Replayed},
               {"00000003", Verdict::Passed},
               {"00000002", Verdict::Passed},
               {"00000002", Verdict::Replayed},
               {"00000003", Verdict::Replayed},
               {"00000000", Verdict::Refused},
               {"00000045", Verdict::Passed},
               // 0x45 - 64 = 5: the lowest count still in the window.
               {"00000005", Verdict::Passed},
               {"00000004", Verdict::Replayed},
               {"00000044", Verdict::Passed},
               {"00000006", Verdict::Passed},
               {"00000006", Verdict::Replayed},
               {"00000046", Verdict::Passed},
               {"00000007", Verdict::Passed},
               {"00000005", Verdict::Replayed},
               // Far ahead: the whole window moves past what was taken.
               {"00001000", Verdict::Passed},
               {"00000fc0", Verdict::Passed},
               {"00000fbf", Verdict::Replayed},
               {"00000046", Verdict::Replayed}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.nc);
    answer.nc = step.nc;
    EXPECT_EQ(web::digest::Check(With_Authorization(answer.Header()), kRealm,
                                 "secret", nonces),
              step.verdict);
  }
  // A wrong answer uses up nothing.
  answer.nc = "00000ff0";
  // A wrong password on count 0xff0 is refused and must not mark that count, so the right answer
  // with the same count then passes.
  answer.password = "wrong";
  EXPECT_EQ(web::digest::Check(With_Authorization(answer.Header()), kRealm,
                               "secret", nonces),
            Verdict::Refused);
  answer.password = "secret";
  EXPECT_EQ(web::digest::Check(With_Authorization(answer.Header()), kRealm,
                               "secret", nonces),
            Verdict::Passed);
}

// Every count of a window sent in a shuffled order passes once; sent again
// each is a replay.
TEST(DigestTest, CountsOfTheWindowPassInAnyOrder) {
  using web::digest::Verdict;
  // Calls the table directly through Use, which takes the nonce and the count without any header.
  web::digest::Nonce_Table nonces;
  const std::string nonce = nonces.Make();
  std::vector<std::uint32_t> counts;
  for (std::uint32_t count = 1; count <= 2 * web::digest::kCount_Window;
       ++count) {
    counts.push_back(count);
  }
  // Each count comes at most kCount_Window after a higher one.
  for (std::size_t i = 0; i + 8 <= counts.size(); i += 8) {
    // Reversing each block of eight gives 8, 7, ..., 1, 16, ..., 9 and so on; counts past the last
    // full block of eight keep their place.
    std::reverse(counts.begin() + static_cast<std::ptrdiff_t>(i),
                 counts.begin() + static_cast<std::ptrdiff_t>(i + 8));
  }
  for (std::uint32_t count : counts) {
    SCOPED_TRACE(count);
    EXPECT_EQ(nonces.Use(nonce, count), Verdict::Passed);
  }
  // Counts ran from 1 up, so the highest sent equals the vector's size, 2 * kCount_Window.
  const auto highest = static_cast<std::uint32_t>(counts.size());
  // Every count from highest - kCount_Window to highest was taken above, so each must now be a
  // replay.
  for (std::uint32_t count = highest - web::digest::kCount_Window;
       count <= highest; ++count) {
    SCOPED_TRACE(count);
    EXPECT_EQ(nonces.Use(nonce, count), Verdict::Replayed);
  }
}

TEST(DigestTest, TheTableDropsTheOldestNoncesFirst) {
  using namespace std::chrono;
  using web::digest::Verdict;
  // With bounds of 3 and 2, five Makes leave three nonces; the first two were dropped, and Use
  // reports them as Stale.
  web::digest::Nonce_Table nonces(3, 2);
  std::vector<std::string> made;
  for (int i = 0; i < 5; ++i) made.push_back(nonces.Make());
  EXPECT_EQ(nonces.Size(), 3u);
  const Verdict expected[] = {Verdict::Stale, Verdict::Stale, Verdict::Passed,
                              Verdict::Passed, Verdict::Passed};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(nonces.Use(made[i], 1), expected[i]);
  }
  // The answered ones have their own bound, oldest answered out first.
  EXPECT_EQ(nonces.Answered(), 2u);
  // Three nonces were answered but only two are kept: made[2], the first answered, is dropped and
  // its next count is Stale, while made[4] still passes.
  EXPECT_EQ(nonces.Use(made[2], 2), Verdict::Stale);
  EXPECT_EQ(nonces.Use(made[4], 2), Verdict::Passed);
  // Expired nonces go at the next Make, bound or not.
  web::digest::Nonce_Table roomy;
  // The expired nonce goes when the next one is made, although the default table has room for
  // both.
  roomy.Make(steady_clock::now() - web::digest::kNonce_Lifetime - seconds(1));
  roomy.Make();
  EXPECT_EQ(roomy.Size(), 1u);
}

// Challenges cost nothing, so anyone can make many: they push out only
// nonces that were never answered, never one in use.
TEST(DigestTest, AFloodOfChallengesKeepsTheNoncesInUse) {
  using web::digest::Verdict;
  // Bounds of 100 and 100; one nonce is answered and one left waiting before 1050 more are made.
  web::digest::Nonce_Table nonces(100, 100);
  const std::string in_use = nonces.Make();
  const std::string waiting = nonces.Make();
  ASSERT_EQ(nonces.Use(in_use, 1), Verdict::Passed);
  for (int i = 0; i < 1050; ++i) nonces.Make();
  // Of 1052 nonces made, 101 remain: the answered one, which the flood did not push out, and 100
  // others.
  EXPECT_EQ(nonces.Size(), 101u);
  EXPECT_EQ(nonces.Use(in_use, 2), Verdict::Passed);
  // The waiting nonce, made before the flood and never answered, was among the oldest and was
  // dropped.
  EXPECT_EQ(nonces.Use(waiting, 1), Verdict::Stale);
}

// Over HTTP: a right answer on an expired nonce, or one sent again, is
// challenged again with stale=true; a wrong one without.
TEST(DigestTest, StaleAndReplayedAnswersAreChallengedAgain) {
  using namespace std::chrono;
  Test_Server server(Protected);
  Answer expired;
  expired.uri = "/x";
  // Made in the default table that the server's Check consults, so the server knows this nonce but
  // finds it expired.
  expired.nonce = web::digest::Default_Nonces().Make(
      steady_clock::now() - web::digest::kNonce_Lifetime - seconds(1));
  Answer fresh;
  fresh.uri = "/x";
  // This nonce passes at the server, so Make_Nonce must draw from that same default table.
  fresh.nonce = web::digest::Make_Nonce();
  // A copy of fresh with count 2 and a wrong password: refused, and it leaves count 1 as it is.
  Answer wrong = fresh;
  wrong.nc = "00000002";
  wrong.password = "wrong";
  struct Case {
    const char* what;
    std::string header;
    int status;
    const char* stale;
  } cases[] = {{"expired", expired.Header(), 401, "stale=true"},
               {"fresh", fresh.Header(), 200, ""},
               {"replayed", fresh.Header(), 401, "stale=true"},
               {"wrong", wrong.Header(), 401, "stale=false"}};
  // The cases run in order: "replayed" resends the very header that "fresh" has just used.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    httplib::Client client("127.0.0.1", server.Port());
    // The header is sent as it is, without the client's Digest support, so a 401 is the final
    // answer.
    auto answer = client.Get("/x", {{"Authorization", c.header}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    if (c.status == 401) {
      EXPECT_THAT(answer->get_header_value("WWW-Authenticate"),
                  testing::EndsWith(c.stale));
    }
  }
}

// Authorization_Name undoes backslash escapes in a quoted username, and is empty for another
// scheme or an empty value.
TEST(DigestTest, AuthorizationName) {
  EXPECT_EQ(With_Authorization("Digest username=\"a \\\"b\\\"\", realm=\"r\"")
                .Authorization_Name(),
            "a \"b\"");
  EXPECT_EQ(With_Authorization("Basic Z3Vlc3Q6c2VjcmV0").Authorization_Name(),
            "");
  EXPECT_EQ(With_Authorization("").Authorization_Name(), "");
}

}  // namespace
