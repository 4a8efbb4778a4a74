// HTTP Digest authentication (RFC 7616 with MD5 and qop "auth"): server
// nonces, each answer taken once, and the check of a request's answer
// against a password.
#ifndef WEB_DIGEST_H_
#define WEB_DIGEST_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/exception.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace web {
class Request;
}

namespace web::digest {

// The random source or the digest of the crypto library failed.
BASE_DECLARE_EXCEPTION(Crypto_Error, "WEB.DIGEST.CRYPTO_ERROR");

// How long a nonce is accepted after its challenge: time for a person to
// answer the browser's password prompt; a browser that comes later is
// challenged again with stale=true and retries without asking.
inline constexpr std::chrono::seconds kNonce_Lifetime{300};
// Most nonces held at once. Every challenge makes one, and challenges cost
// a client nothing, so the table is bounded; a nonce pushed out is stale.
// Far above the challenges that the users of one picture server answer
// within kNonce_Lifetime, at about 200 bytes each.
inline constexpr std::size_t kMax_Nonces = 10'000;

// What Check makes of a request's answer.
enum class Verdict {
  // Right answer on a live nonce of this process, with a count above every
  // count seen before on that nonce.
  Passed,
  // No answer, a malformed one, one without qop "auth", nc and cnonce, one
  // for another realm, target or password, or a count used before.
  Refused,
  // Right answer on a nonce that expired or that the table does not hold
  // (made by another process, or pushed out): challenge again, stale.
  Stale,
};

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

// Nonces: each is its making time, random bytes and a keyed digest of
// both under a random key of this process, so none can be forged or
// guessed. The table holds each nonce it made, until kNonce_Lifetime has
// passed or it is pushed out by newer ones (oldest first), with the
// highest nonce count answered on it, so an answer is taken once.
// Thread-safe.
class Nonce_Table {
 public:
  explicit Nonce_Table(std::size_t max_nonces = kMax_Nonces);
  Nonce_Table(const Nonce_Table&) = delete;
  Nonce_Table& operator=(const Nonce_Table&) = delete;

  // A new nonce, held from now on. Raises Crypto_Error when the random
  // source fails.
  std::string Make(std::chrono::steady_clock::time_point when =
                       std::chrono::steady_clock::now()) EXCLUDES(mutex_);

  // Stale when `nonce` is not held or not live at `now`; Refused when
  // `count` is not above the highest count taken on it; otherwise Passed,
  // and `count` becomes its highest.
  Verdict Use(std::string_view nonce, std::uint32_t count,
              std::chrono::steady_clock::time_point now =
                  std::chrono::steady_clock::now()) EXCLUDES(mutex_);

  std::size_t Size() const EXCLUDES(mutex_);

 private:
  struct Entry {
    std::uint32_t highest_count = 0;
  };

  const std::size_t max_nonces_;
  mutable base::Mutex mutex_;
  std::unordered_map<std::string, Entry> nonces_ GUARDED_BY(mutex_);
  // The held nonces, oldest first.
  std::deque<std::string> order_ GUARDED_BY(mutex_);
};

// The table of the process, which Response::Authenticate fills.
Nonce_Table& Default_Nonces();

// Default_Nonces().Make().
std::string Make_Nonce();

// Whether `nonce` was made by this process less than kNonce_Lifetime before
// `now`, whether or not a table still holds it. Thread-safe.
bool Nonce_Is_Valid(std::string_view nonce,
                    std::chrono::steady_clock::time_point now =
                        std::chrono::steady_clock::now());

// The verdict on the request's Digest answer: computed with `password` for
// `realm` (the server's own, not one the client chose) and for this
// request's own target, with qop "auth", on a nonce of `nonces`. The
// answers are compared in constant time; a passed answer uses up its count.
// Thread-safe.
Verdict Check(const Request& request, std::string_view realm,
              std::string_view password,
              Nonce_Table& nonces = Default_Nonces());

// Lower-case hexadecimal MD5 of `text`.
std::string MD5_Hex(std::string_view text);

// `count` bytes from the cryptographic random source, as lower-case
// hexadecimal. Raises Crypto_Error when the source fails.
std::string Random_Hex(std::size_t count);

}  // namespace web::digest

#endif  // WEB_DIGEST_H_
