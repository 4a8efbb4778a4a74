// "Authorization" header values: parsed, written out again and re-read, and
// checked against a password, once as sent and once with a valid nonce and
// the right answer computed for the fields that were sent, which is taken
// once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz/fuzz_support.h"
#include "web/digest.h"
#include "web/request.h"
#include "web/url.h"

namespace {

using fuzz::Check;
using web::digest::Credentials;
using web::digest::Verdict;

constexpr std::string_view kPassword = "secret";
constexpr std::string_view kRealm = "realm";

std::string Quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string Header_Of(const Credentials& c) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"username", &c.username}, {"realm", &c.realm},
      {"nonce", &c.nonce},       {"uri", &c.uri},
      {"response", &c.response}, {"algorithm", &c.algorithm},
      {"qop", &c.qop},           {"nc", &c.nc},
      {"cnonce", &c.cnonce},     {"opaque", &c.opaque}};
  std::string header = "Digest ";
  for (const auto& [name, value] : fields) {
    if (header.size() > 7) header += ", ";
    header += name;
    header += '=';
    header += Quoted(*value);
  }
  return header;
}

bool Same(const Credentials& a, const Credentials& b) {
  return a.username == b.username && a.realm == b.realm && a.nonce == b.nonce &&
         a.uri == b.uri && a.response == b.response &&
         a.algorithm == b.algorithm && a.qop == b.qop && a.nc == b.nc &&
         a.cnonce == b.cnonce && a.opaque == b.opaque;
}

web::Request Request_With(std::string authorization, std::string target = "/") {
  web::Request::Fields fields;
  fields.method = "GET";
  fields.uri = target;
  fields.target = std::move(target);
  fields.headers.emplace_back("Authorization", std::move(authorization));
  return web::Request(std::move(fields));
}

// The answer a client that knows the password computes (RFC 7616, MD5).
std::string Answer(const Credentials& c, std::string_view password) {
  using web::digest::MD5_Hex;
  const std::string ha1 =
      MD5_Hex(c.username + ":" + c.realm + ":" + std::string(password));
  const std::string ha2 = MD5_Hex("GET:" + c.uri);
  return MD5_Hex(ha1 + ":" + c.nonce + ":" + c.nc + ":" + c.cnonce +
                 ":auth:" + ha2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // A small table: once full, a run frees as much as it takes, so the leak
  // check stays quiet.
  static web::digest::Nonce_Table nonces(16);
  const web::Request as_sent = Request_With(input);
  // A guessed answer on a nonce this process never made.
  Check(
      web::digest::Check(as_sent, kRealm, kPassword, nonces) != Verdict::Passed,
      "forged answer accepted");

  Credentials parsed;
  const bool ok = web::digest::Parse_Authorization(input, &parsed);
  Check(as_sent.Authorization_Name() == (ok ? parsed.username : ""),
        "Authorization_Name differs from the parse");
  if (!ok) return 0;

  Credentials again;
  Check(web::digest::Parse_Authorization(Header_Of(parsed), &again),
        "written header does not parse");
  Check(Same(parsed, again), "written header reads back different");

  // The sent fields, completed to a well-formed answer on a valid nonce.
  Credentials c = parsed;
  if (c.username.empty()) c.username = "user";
  if (c.uri.empty()) c.uri = "/";
  c.realm = kRealm;
  c.nonce = nonces.Make();
  c.algorithm = "MD5";
  c.qop = "auth";
  c.nc = "00000001";
  if (c.cnonce.empty()) c.cnonce = "0a4f113b";
  c.response = Answer(c, kPassword);
  // The answer names the request's own target, as a browser's does.
  const web::Request right = Request_With(Header_Of(c), c.uri);
  Check(web::digest::Check(right, kRealm, "other", nonces) == Verdict::Refused,
        "wrong password accepted");
  if (web::url::Decode(c.uri) != "/elsewhere") {
    Check(web::digest::Check(Request_With(Header_Of(c), "/elsewhere"), kRealm,
                             kPassword, nonces) == Verdict::Refused,
          "answer accepted for another target");
  }
  Check(web::digest::Check(right, kRealm, kPassword, nonces) == Verdict::Passed,
        "right answer refused");
  Check(
      web::digest::Check(right, kRealm, kPassword, nonces) == Verdict::Replayed,
      "answer accepted twice");
  return 0;
}
