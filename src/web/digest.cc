#include "web/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <strings.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <vector>

#include "web/request.h"
#include "web/url.h"

namespace web::digest {

namespace {

std::string To_Hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

// Key of this process for signing nonces; made once, never changed.
const std::vector<unsigned char>& Nonce_Key() {
  static const std::vector<unsigned char> key = [] {
    std::vector<unsigned char> k(32);
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) {
      throw Crypto_Error("web-digest: the random source failed");
    }
    return k;
  }();
  return key;
}

// 16 hexadecimal digits of the clock's seconds.
std::string Time_Field(std::chrono::steady_clock::time_point when) {
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch())
          .count();
  std::uint64_t value = static_cast<std::uint64_t>(seconds);
  std::array<unsigned char, 8> bytes{};
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<unsigned char>(value & 0xff);
    value >>= 8;
  }
  return To_Hex(bytes.data(), bytes.size());
}

std::string Signature(std::string_view time_field) {
  const auto& key = Nonce_Key();
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(time_field.data()),
           time_field.size(), mac.data(), &length) == nullptr) {
    throw Crypto_Error("web-digest: cannot sign a nonce");
  }
  return To_Hex(mac.data(), 16);
}

bool Equal_Constant_Time(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool Same_Ignoring_Case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace

std::string MD5_Hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), md.data(), &length, EVP_md5(),
                 nullptr) != 1) {
    throw Crypto_Error("web-digest: MD5 is not available");
  }
  return To_Hex(md.data(), length);
}

std::string Random_Hex(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw Crypto_Error("web-digest: the random source failed");
  }
  return To_Hex(bytes.data(), bytes.size());
}

bool Parse_Authorization(std::string_view header, Credentials* credentials) {
  std::size_t i = 0;
  auto skip_blanks = [&] {
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
  };
  skip_blanks();
  constexpr std::string_view kScheme = "Digest";
  if (header.size() < i + kScheme.size() + 1 ||
      !Same_Ignoring_Case(header.substr(i, kScheme.size()), kScheme) ||
      (header[i + kScheme.size()] != ' ' &&
       header[i + kScheme.size()] != '\t')) {
    return false;
  }
  i += kScheme.size();
  Credentials c;
  while (true) {
    skip_blanks();
    while (i < header.size() && header[i] == ',') {
      ++i;
      skip_blanks();
    }
    if (i >= header.size()) break;
    std::size_t name_start = i;
    while (i < header.size() && header[i] != '=' && header[i] != ',' &&
           header[i] != ' ' && header[i] != '\t') {
      ++i;
    }
    std::string name = Lower(header.substr(name_start, i - name_start));
    skip_blanks();
    if (i >= header.size() || header[i] != '=') return false;
    ++i;
    skip_blanks();
    std::string value;
    if (i < header.size() && header[i] == '"') {
      ++i;
      bool closed = false;
      while (i < header.size()) {
        char ch = header[i++];
        if (ch == '\\' && i < header.size()) {
          value += header[i++];
        } else if (ch == '"') {
          closed = true;
          break;
        } else {
          value += ch;
        }
      }
      if (!closed) return false;
    } else {
      std::size_t value_start = i;
      while (i < header.size() && header[i] != ',' && header[i] != ' ' &&
             header[i] != '\t') {
        ++i;
      }
      value = std::string(header.substr(value_start, i - value_start));
    }
    if (name == "username")
      c.username = value;
    else if (name == "realm")
      c.realm = value;
    else if (name == "nonce")
      c.nonce = value;
    else if (name == "uri")
      c.uri = value;
    else if (name == "response")
      c.response = value;
    else if (name == "algorithm")
      c.algorithm = value;
    else if (name == "qop")
      c.qop = value;
    else if (name == "nc")
      c.nc = value;
    else if (name == "cnonce")
      c.cnonce = value;
    else if (name == "opaque")
      c.opaque = value;
  }
  *credentials = std::move(c);
  return true;
}

std::string Make_Nonce(std::chrono::steady_clock::time_point when) {
  std::string time_field = Time_Field(when);
  return time_field + Signature(time_field);
}

bool Nonce_Is_Valid(std::string_view nonce,
                    std::chrono::steady_clock::time_point now) {
  if (nonce.size() != 48) return false;
  std::string_view time_field = nonce.substr(0, 16);
  if (!Equal_Constant_Time(nonce.substr(16), Signature(time_field))) {
    return false;
  }
  std::uint64_t value = 0;
  for (char ch : time_field) {
    int digit = ch >= 'a' ? ch - 'a' + 10 : ch - '0';
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  auto made = std::chrono::seconds(static_cast<std::int64_t>(value));
  auto at =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  return made <= at && at - made < kNonce_Lifetime;
}

bool Check(const Request& request, std::string_view password) {
  Credentials c;
  if (!Parse_Authorization(request.Header("Authorization"), &c)) return false;
  if (c.username.empty() || c.nonce.empty() || c.uri.empty() ||
      c.response.empty()) {
    return false;
  }
  if (!c.algorithm.empty() && !Same_Ignoring_Case(c.algorithm, "MD5")) {
    return false;
  }
  // The answer covers the uri it names: it must be this request's target,
  // or a captured header would open every other URL too. Clients differ in
  // which characters they percent-encode, so compare the decoded forms.
  if (url::Decode(c.uri) != url::Decode(request.Target())) return false;
  if (!Nonce_Is_Valid(c.nonce)) return false;
  std::string ha1 =
      MD5_Hex(c.username + ":" + c.realm + ":" + std::string(password));
  std::string ha2 = MD5_Hex(request.Method() + ":" + c.uri);
  std::string expected;
  if (c.qop.empty()) {
    expected = MD5_Hex(ha1 + ":" + c.nonce + ":" + ha2);
  } else {
    if (c.qop != "auth" || c.nc.empty() || c.cnonce.empty()) return false;
    expected = MD5_Hex(ha1 + ":" + c.nonce + ":" + c.nc + ":" + c.cnonce +
                       ":auth:" + ha2);
  }
  return Equal_Constant_Time(Lower(c.response), expected);
}

}  // namespace web::digest
