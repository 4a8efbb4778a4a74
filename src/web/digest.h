// HTTP Digest authentication (RFC 7616 with MD5, qop "auth", and the
// legacy RFC 2069 form without qop): server nonces and the check of a
// request's answer against a password.
#ifndef WEB_DIGEST_H_
#define WEB_DIGEST_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/exception.h"

namespace web {
class Request;
}

namespace web::digest {

// The random source or the digest of the crypto library failed.
BASE_DECLARE_EXCEPTION(Crypto_Error, "WEB.DIGEST.CRYPTO_ERROR");

// How long a nonce of this process is accepted after it was made.
inline constexpr std::chrono::seconds kNonce_Lifetime{600};

// The fields of a Digest "Authorization" header.
struct Credentials {
  std::string username;
  std::string realm;
  std::string nonce;
  std::string uri;
  std::string response;
  std::string algorithm;
  std::string qop;
  std::string nc;
  std::string cnonce;
  std::string opaque;
};

// Parses an "Authorization: Digest ..." value. False for another scheme or
// a malformed header. Thread-safe (no state).
bool Parse_Authorization(std::string_view header, Credentials* credentials);

// A fresh nonce: its making time and a keyed digest of it under a random
// key of this process, so nonces cannot be forged and expire without being
// stored. Thread-safe.
std::string Make_Nonce(std::chrono::steady_clock::time_point when =
                           std::chrono::steady_clock::now());

// Whether `nonce` was made by this process less than kNonce_Lifetime before
// `now`. Thread-safe.
bool Nonce_Is_Valid(std::string_view nonce,
                    std::chrono::steady_clock::time_point now =
                        std::chrono::steady_clock::now());

// Whether the request's Digest answer was computed with `password` (for the
// user name and realm the answer names) on a valid nonce of this process,
// for this request's own target.
// The answers are compared in constant time. Thread-safe.
bool Check(const Request& request, std::string_view password);

// Lower-case hexadecimal MD5 of `text`.
std::string MD5_Hex(std::string_view text);

// `count` bytes from the cryptographic random source, as lower-case
// hexadecimal. Raises Crypto_Error when the source fails.
std::string Random_Hex(std::size_t count);

}  // namespace web::digest

#endif  // WEB_DIGEST_H_
