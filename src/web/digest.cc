#include "web/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "web/request.h"
#include "web/text.h"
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
    std::vector<unsigned char> key_bytes(32);
    if (RAND_bytes(key_bytes.data(), static_cast<int>(key_bytes.size())) != 1) {
      throw Crypto_Error("web-digest: the random source failed");
    }
    return key_bytes;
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

bool Equal_Constant_Time(std::string_view first, std::string_view second) {
  return first.size() == second.size() &&
         CRYPTO_memcmp(first.data(), second.data(), first.size()) == 0;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& character : out) {
    character =
        static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
  }
  return out;
}

}  // namespace

std::string MD5_Hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_md5(),
                 nullptr) != 1) {
    throw Crypto_Error("web-digest: MD5 is not available");
  }
  return To_Hex(digest.data(), length);
}

std::string Random_Hex(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw Crypto_Error("web-digest: the random source failed");
  }
  return To_Hex(bytes.data(), bytes.size());
}

// The fields of the header by their (lower-case) names.
constexpr std::pair<std::string_view, std::string Credentials::*>
    kCredential_Fields[] = {{"username", &Credentials::username},
                            {"realm", &Credentials::realm},
                            {"nonce", &Credentials::nonce},
                            {"uri", &Credentials::uri},
                            {"response", &Credentials::response},
                            {"algorithm", &Credentials::algorithm},
                            {"qop", &Credentials::qop},
                            {"nc", &Credentials::nc},
                            {"cnonce", &Credentials::cnonce},
                            {"opaque", &Credentials::opaque}};

bool Parse_Authorization(std::string_view header, Credentials* credentials) {
  std::size_t position = 0;
  auto skip_blanks = [&] {
    while (position < header.size() &&
           (header[position] == ' ' || header[position] == '\t'))
      ++position;
  };
  skip_blanks();
  constexpr std::string_view kScheme = "Digest";
  if (header.size() < position + kScheme.size() + 1 ||
      !Same_Ignoring_Case(header.substr(position, kScheme.size()), kScheme) ||
      (header[position + kScheme.size()] != ' ' &&
       header[position + kScheme.size()] != '\t')) {
    return false;
  }
  position += kScheme.size();
  Credentials parsed;
  while (true) {
    skip_blanks();
    while (position < header.size() && header[position] == ',') {
      ++position;
      skip_blanks();
    }
    if (position >= header.size()) break;
    std::size_t name_start = position;
    while (position < header.size() && header[position] != '=' &&
           header[position] != ',' && header[position] != ' ' &&
           header[position] != '\t') {
      ++position;
    }
    std::string name = Lower(header.substr(name_start, position - name_start));
    skip_blanks();
    if (position >= header.size() || header[position] != '=') return false;
    ++position;
    skip_blanks();
    std::string value;
    if (position < header.size() && header[position] == '"') {
      ++position;
      bool closed = false;
      while (position < header.size()) {
        char character = header[position++];
        if (character == '\\' && position < header.size()) {
          value += header[position++];
        } else if (character == '"') {
          closed = true;
          break;
        } else {
          value += character;
        }
      }
      if (!closed) return false;
    } else {
      std::size_t value_start = position;
      while (position < header.size() && header[position] != ',' &&
             header[position] != ' ' && header[position] != '\t') {
        ++position;
      }
      value = std::string(header.substr(value_start, position - value_start));
    }
    // Unknown names are skipped.
    for (const auto& [field_name, field] : kCredential_Fields) {
      if (name == field_name) {
        parsed.*field = std::move(value);
        break;
      }
    }
  }
  *credentials = std::move(parsed);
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
  for (char digit : time_field) {
    int value_of_digit = digit >= 'a' ? digit - 'a' + 10 : digit - '0';
    value = value << 4 | static_cast<std::uint64_t>(value_of_digit);
  }
  auto made = std::chrono::seconds(static_cast<std::int64_t>(value));
  auto now_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  return made <= now_seconds && now_seconds - made < kNonce_Lifetime;
}

bool Check(const Request& request, std::string_view password) {
  Credentials credentials;
  if (!Parse_Authorization(request.Header("Authorization"), &credentials))
    return false;
  if (credentials.username.empty() || credentials.nonce.empty() ||
      credentials.uri.empty() || credentials.response.empty()) {
    return false;
  }
  if (!credentials.algorithm.empty() &&
      !Same_Ignoring_Case(credentials.algorithm, "MD5")) {
    return false;
  }
  // The answer covers the uri it names: it must be this request's target,
  // or a captured header would open every other URL too. Clients differ in
  // which characters they percent-encode, so compare the decoded forms.
  if (url::Decode(credentials.uri) != url::Decode(request.Target()))
    return false;
  if (!Nonce_Is_Valid(credentials.nonce)) return false;
  // HA1 and HA2 of the RFC.
  std::string user_hash =
      MD5_Hex(credentials.username + ":" + credentials.realm + ":" +
              std::string(password));
  std::string request_hash = MD5_Hex(request.Method() + ":" + credentials.uri);
  std::string expected;
  if (credentials.qop.empty()) {
    expected =
        MD5_Hex(user_hash + ":" + credentials.nonce + ":" + request_hash);
  } else {
    if (credentials.qop != "auth" || credentials.nc.empty() ||
        credentials.cnonce.empty())
      return false;
    expected =
        MD5_Hex(user_hash + ":" + credentials.nonce + ":" + credentials.nc +
                ":" + credentials.cnonce + ":auth:" + request_hash);
  }
  return Equal_Constant_Time(Lower(credentials.response), expected);
}

}  // namespace web::digest
