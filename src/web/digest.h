// HTTP Digest authentication (RFC 7616 with MD5 and qop "auth"): server
// nonces, each answer taken once, and the check of a request's answer
// against a password.
#ifndef WEB_DIGEST_H_
#define WEB_DIGEST_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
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
// Most nonces held at once that were handed out but not yet answered
// right. Every challenge makes one, and challenges cost a client nothing,
// so they are bounded; a nonce pushed out is stale. Far above the
// challenges that the users of one picture server answer within
// kNonce_Lifetime, at about 250 bytes each.
inline constexpr std::size_t kMax_Nonces = 10'000;
// Most nonces held at once that were answered right: kept apart from the
// others, so that a flood of challenges cannot push out a nonce in use.
// Only a client that knows a password adds one.
inline constexpr std::size_t kMax_Answered_Nonces = 10'000;
// Counts below the highest one taken on a nonce that are still taken once
// each: a client that answers on several connections at once sends its
// counts out of order.
inline constexpr std::uint32_t kCount_Window = 64;

// What Check makes of a request's answer.
enum class Verdict {
  // Right answer on a live nonce of this process, with a count not taken
  // before on that nonce, at most kCount_Window below its highest.
  Passed,
  // No answer, a malformed one, one without qop "auth", nc and cnonce, or
  // one for another realm, target or password.
  Refused,
  // Right answer on a nonce that expired or that the table does not hold
  // (made by another process, or pushed out): challenge again, stale.
  Stale,
  // Right answer whose count was taken before on its nonce, or lies below
  // the window: a replay, or a client's own answer sent twice. Challenge
  // again, stale, so that a client with the password gets a fresh nonce.
  Replayed,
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

// The user name of an "Authorization: Digest ..." value, "" for another
// scheme or a malformed header. Thread-safe (no state).
std::string User_Name(std::string_view header);

// Nonces: each is its making time, random bytes and a keyed digest of
// both under a random key of this process, so none can be forged or
// guessed. The table holds each nonce it made until kNonce_Lifetime has
// passed or it is pushed out, oldest first, by newer ones of its pool: the
// nonces only handed out and those answered right are two pools, each
// bounded. Per nonce it keeps the highest count taken and which of the
// kCount_Window counts below it were taken, so that each answer is taken
// once, in any order. Thread-safe.
class Nonce_Table {
 public:
  explicit Nonce_Table(std::size_t max_nonces = kMax_Nonces,
                       std::size_t max_answered = kMax_Answered_Nonces);
  Nonce_Table(const Nonce_Table&) = delete;
  Nonce_Table& operator=(const Nonce_Table&) = delete;

  // A new nonce, held from now on. Raises Crypto_Error when the random
  // source fails.
  std::string Make(std::chrono::steady_clock::time_point when =
                       std::chrono::steady_clock::now()) EXCLUDES(mutex_);

  // Stale when `nonce` is not held or not live at `now`; Refused for count
  // 0; Replayed when `count` was taken on it before or lies more than
  // kCount_Window below its highest; otherwise Passed, `count` is taken,
  // and the nonce counts as answered.
  Verdict Use(std::string_view nonce, std::uint32_t count,
              std::chrono::steady_clock::time_point now =
                  std::chrono::steady_clock::now()) EXCLUDES(mutex_);

  // The nonces held, and those of them answered right.
  std::size_t Size() const EXCLUDES(mutex_);
  std::size_t Answered() const EXCLUDES(mutex_);

 private:
  // The counts taken on one nonce: `highest`, and bit i of `below` for
  // highest - 1 - i.
  struct Counts {
    std::uint32_t highest = 0;
    std::uint64_t below = 0;
  };
  static_assert(kCount_Window <= 64, "the window is one 64-bit word");
  // Nonces in the order they entered, bounded. Thread-compatible.
  class Pool {
   public:
    explicit Pool(std::size_t max_nonces) : max_nonces_(max_nonces) {}
    // Adds `nonce` as the newest, first dropping the oldest past the bound
    // and those expired at `now`.
    Counts& Add(std::string nonce, Counts counts,
                std::chrono::steady_clock::time_point now);
    Counts* Find(const std::string& nonce);
    void Remove(const std::string& nonce);
    std::size_t Size() const { return entries_.size(); }

   private:
    struct Entry {
      Counts counts;
      std::list<const std::string*>::iterator place;  // in order_
    };
    const std::size_t max_nonces_;
    std::unordered_map<std::string, Entry> entries_;
    // The keys of entries_, oldest first.
    std::list<const std::string*> order_;
  };
  static Verdict Take(Counts& counts, std::uint32_t count);

  mutable base::Mutex mutex_;
  Pool handed_out_ GUARDED_BY(mutex_);
  Pool answered_ GUARDED_BY(mutex_);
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
