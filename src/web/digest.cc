/*
 * Implements HTTP Digest authentication (MD5, qop "auth") with nonces that carry their own making
 * time and signature: a hex time field, a random part, and a truncated HMAC-SHA256 of both under a
 * per-process key. Check parses the Authorization header, requires the fields, realm and target to
 * match, recomputes the expected response from the password and compares it in constant time; only
 * then does Nonce_Table::Use look the nonce up. Nonce_Table keeps two bounded pools under one
 * mutex, nonces handed out and nonces answered at least once, and guards each answered nonce's
 * counts with a sliding bit window against replays.
 */
#include "web/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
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
    // High nibble first: 0xa3 gives "a3".
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

// Key of this process for signing nonces; made once, never changed.
const std::vector<unsigned char>& Nonce_Key() {
  // A function-local static is built once, safely across threads; if RAND_bytes throws, the next
  // call tries again. A new process gets a new key, so nonces from an earlier run fail the
  // signature check.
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
  // The steady clock's epoch is unspecified, so the field is only compared with this process's own
  // clock.
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch())
          .count();
  std::uint64_t value = static_cast<std::uint64_t>(seconds);
  std::array<unsigned char, 8> bytes{};
  // Big-endian, so the hex reads as the number: 300 seconds gives "000000000000012c".
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<unsigned char>(value & 0xff);
    value >>= 8;
  }
  return To_Hex(bytes.data(), bytes.size());
}

// Hexadecimal digits of the making time, of the random part and of the
// signature in a nonce.
constexpr std::size_t kTime_Digits = 16;
constexpr std::size_t kRandom_Digits = 32;
constexpr std::size_t kSignature_Digits = 32;
// 16 + 32 + 32 = 80 digits in a nonce.
constexpr std::size_t kNonce_Digits =
    kTime_Digits + kRandom_Digits + kSignature_Digits;

std::string Signature(std::string_view signed_part) {
  const auto& key = Nonce_Key();
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(signed_part.data()),
           signed_part.size(), mac.data(), &length) == nullptr) {
    throw Crypto_Error("web-digest: cannot sign a nonce");
  }
  // HMAC-SHA256 gives 32 bytes; only the first 16, as 32 hex digits, are kept.
  return To_Hex(mac.data(), kSignature_Digits / 2);
}

int Hex_Digit(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

// The making time of a nonce of our form, read from its time field.
std::chrono::seconds Made_At(std::string_view nonce) {
  std::uint64_t value = 0;
  // Callers check the nonce's length and signature first, so these 16 digits are a time field
  // written by Time_Field.
  for (char digit : nonce.substr(0, kTime_Digits)) {
    value = value << 4 | static_cast<std::uint64_t>(Hex_Digit(digit));
  }
  return std::chrono::seconds(static_cast<std::int64_t>(value));
}

std::chrono::seconds Seconds_Of(std::chrono::steady_clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::seconds>(
      when.time_since_epoch());
}

bool Is_Live(std::string_view nonce,
             std::chrono::steady_clock::time_point now) {
  const auto made = Made_At(nonce);
  // A making time later than now is not live either.
  return made <= Seconds_Of(now) && Seconds_Of(now) - made < kNonce_Lifetime;
}

bool Has_Expired(std::string_view nonce,
                 std::chrono::steady_clock::time_point now) {
  // Used for pruning stored nonces, which were all made here.
  return Seconds_Of(now) - Made_At(nonce) >= kNonce_Lifetime;
}

// The nonce count of an answer: exactly eight hexadecimal digits.
std::optional<std::uint32_t> Nonce_Count(std::string_view text) {
  // "0000000a" gives 10; "a" or "0000000g" gives nothing.
  if (text.size() != 8) return std::nullopt;
  std::uint32_t count = 0;
  for (char digit : text) {
    const int value = Hex_Digit(digit);
    if (value < 0) return std::nullopt;
    count = count << 4 | static_cast<std::uint32_t>(value);
  }
  return count;
}

bool Equal_Constant_Time(std::string_view first, std::string_view second) {
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not reveal how
  // much of a guess was right.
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
  // "Digest" matches in any case and must be followed by a blank; "DigestX" or a bare "Digest" is
  // refused.
  if (header.size() < position + kScheme.size() + 1 ||
      !Same_Ignoring_Case(header.substr(position, kScheme.size()), kScheme) ||
      (header[position + kScheme.size()] != ' ' &&
       header[position + kScheme.size()] != '\t')) {
    return false;
  }
  position += kScheme.size();
  // Parsed into a local, so *credentials changes only when the whole header is accepted.
  Credentials parsed;
  while (true) {
    skip_blanks();
    // Runs of commas and blanks between fields are skipped.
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
    // A name without '=' refuses the whole header.
    if (position >= header.size() || header[position] != '=') return false;
    ++position;
    skip_blanks();
    std::string value;
    if (position < header.size() && header[position] == '"') {
      ++position;
      bool closed = false;
      while (position < header.size()) {
        char character = header[position++];
        // A backslash in a quoted value takes the next character literally: "a\"b" gives a"b.
        if (character == '\\' && position < header.size()) {
          value += header[position++];
        } else if (character == '"') {
          closed = true;
          break;
        } else {
          value += character;
        }
      }
      // An unclosed quote refuses the whole header.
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
        // A repeated name overwrites the earlier value.
        parsed.*field = std::move(value);
        break;
      }
    }
  }
  *credentials = std::move(parsed);
  return true;
}

std::string User_Name(std::string_view header) {
  Credentials credentials;
  // Empty when the header is not a Digest one that parses.
  if (!Parse_Authorization(header, &credentials)) return std::string();
  return std::move(credentials.username);
}

Nonce_Table::Counts& Nonce_Table::Pool::Add(
    std::string nonce, Counts counts,
    std::chrono::steady_clock::time_point now) {
  // Drops from the front, the oldest inserted, while the pool is full or that nonce has expired;
  // an expired nonce behind a live one stays until it reaches the front.
  while (!order_.empty() && (entries_.size() >= max_nonces_ ||
                             Has_Expired(*order_.front(), now))) {
    entries_.erase(*order_.front());
    order_.pop_front();
  }
  // A nonce already present keeps its place in the order and only has its counts replaced.
  auto [it, inserted] = entries_.try_emplace(std::move(nonce));
  if (inserted) {
    // order_ points at the map's own keys, so entries_ must keep element addresses stable across
    // inserts; `place` lets Remove unlink the entry without a search.
    order_.push_back(&it->first);
    it->second.place = std::prev(order_.end());
  }
  it->second.counts = counts;
  return it->second.counts;
}

Nonce_Table::Counts* Nonce_Table::Pool::Find(const std::string& nonce) {
  auto it = entries_.find(nonce);
  return it == entries_.end() ? nullptr : &it->second.counts;
}

void Nonce_Table::Pool::Remove(const std::string& nonce) {
  auto it = entries_.find(nonce);
  if (it == entries_.end()) return;
  order_.erase(it->second.place);
  entries_.erase(it);
}

Nonce_Table::Nonce_Table(std::size_t max_nonces, std::size_t max_answered)
    : handed_out_(max_nonces < 1 ? 1 : max_nonces),
      answered_(max_answered < 1 ? 1 : max_answered) {}

std::string Nonce_Table::Make(std::chrono::steady_clock::time_point when) {
  // 16 random bytes give the 32 random digits; the signature then covers those 48 leading digits.
  std::string nonce = Time_Field(when) + Random_Hex(kRandom_Digits / 2);
  nonce += Signature(nonce);
  // Only the table is locked; the random source and HMAC run outside the lock.
  base::MutexLock lock(mutex_);
  handed_out_.Add(nonce, Counts{}, when);
  return nonce;
}

Verdict Nonce_Table::Take(Counts& counts, std::uint32_t count) {
  // A new highest count shifts the window. Highest 5 with 4 seen (below 0b1), then 7: shift 2,
  // below becomes 0b100 for 4 plus 0b10 for 5.
  if (count > counts.highest) {
    const std::uint32_t shift = count - counts.highest;
    // The old highest becomes bit shift - 1 when it was a count at all.
    std::uint64_t below = shift < 64 ? counts.below << shift : 0;
    // An initial highest of 0 was never a count and sets no bit; a shift above 64 keeps no earlier
    // count.
    if (counts.highest != 0 && shift <= 64) {
      below |= std::uint64_t{1} << (shift - 1);
    }
    counts.below = below;
    counts.highest = count;
    return Verdict::Passed;
  }
  const std::uint32_t distance = counts.highest - count;
  // Repeating the highest count, or reaching below the window, counts as a replay.
  if (distance == 0 || distance > kCount_Window) return Verdict::Replayed;
  const std::uint64_t bit = std::uint64_t{1} << (distance - 1);
  if ((counts.below & bit) != 0) return Verdict::Replayed;
  counts.below |= bit;
  return Verdict::Passed;
}

Verdict Nonce_Table::Use(std::string_view nonce, std::uint32_t count,
                         std::chrono::steady_clock::time_point now) {
  // The length, signature and age are checked before the lock is taken.
  if (!Nonce_Is_Valid(nonce, now)) return Verdict::Stale;
  if (count == 0) return Verdict::Refused;
  const std::string key(nonce);
  base::MutexLock lock(mutex_);
  // A nonce answered before is checked against its stored counts.
  if (Counts* counts = answered_.Find(key)) return Take(*counts, count);
  Counts* counts = handed_out_.Find(key);
  // Not handed out by this table or already evicted: Stale makes the client retry with a fresh
  // nonce.
  if (counts == nullptr) return Verdict::Stale;
  Counts taken = *counts;
  const Verdict verdict = Take(taken, count);
  // On its first passing use a nonce moves to answered_, so handed_out_ holds only nonces not yet
  // answered.
  if (verdict == Verdict::Passed) {
    handed_out_.Remove(key);
    answered_.Add(key, taken, now);
  }
  return verdict;
}

std::size_t Nonce_Table::Size() const {
  base::MutexLock lock(mutex_);
  return handed_out_.Size() + answered_.Size();
}

std::size_t Nonce_Table::Answered() const {
  base::MutexLock lock(mutex_);
  return answered_.Size();
}

Nonce_Table& Default_Nonces() {
  // Built on first use, shared by every caller of Make_Nonce.
  static Nonce_Table nonces;
  return nonces;
}

std::string Make_Nonce() { return Default_Nonces().Make(); }

bool Nonce_Is_Valid(std::string_view nonce,
                    std::chrono::steady_clock::time_point now) {
  // The length check also guarantees that Made_At reads a full 16-digit time field.
  if (nonce.size() != kNonce_Digits) return false;
  const std::string_view signed_part =
      nonce.substr(0, kTime_Digits + kRandom_Digits);
  // The last 32 digits must equal a fresh signature of the first 48.
  if (!Equal_Constant_Time(nonce.substr(signed_part.size()),
                           Signature(signed_part))) {
    return false;
  }
  return Is_Live(nonce, now);
}

namespace {

// The origin form (path and query) of a target sent in absolute form
// ("http://host:port/path?query", as a client speaking to a proxy sends
// it); nothing for a target in origin form.
std::optional<std::string> Origin_Form(std::string_view target) {
  std::size_t scheme_end = 0;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() &&
        Same_Ignoring_Case(target.substr(0, scheme.size()), scheme)) {
      scheme_end = scheme.size();
    }
  }
  if (scheme_end == 0) return std::nullopt;
  const std::string_view rest = target.substr(
      std::min(target.find_first_of("/?", scheme_end), target.size()));
  std::string origin_form;
  if (rest.empty() || rest.front() != '/') origin_form = "/";
  origin_form.append(rest);
  return origin_form;
}

}  // namespace

Verdict Check(const Request& request, std::string_view realm,
              std::string_view password, Nonce_Table& nonces) {
  Credentials credentials;
  // A missing or non-Digest header is refused like a wrong answer.
  if (!Parse_Authorization(request.Header("Authorization"), &credentials))
    return Verdict::Refused;
  if (credentials.username.empty() || credentials.nonce.empty() ||
      credentials.uri.empty() || credentials.response.empty()) {
    return Verdict::Refused;
  }
  // An absent algorithm is taken as MD5.
  if (!credentials.algorithm.empty() &&
      !Same_Ignoring_Case(credentials.algorithm, "MD5")) {
    return Verdict::Refused;
  }
  // The challenge offers qop "auth" only: an answer without the client's
  // nonce and count could be replayed, so none is taken without them.
  const std::optional<std::uint32_t> count = Nonce_Count(credentials.nc);
  if (credentials.qop != "auth" || !count || *count == 0 ||
      credentials.cnonce.empty()) {
    return Verdict::Refused;
  }
  // A password is an account's for the server's realm only.
  if (credentials.realm != realm) return Verdict::Refused;
  // The answer covers the uri it names: it must be this request's target,
  // as sent or, for one sent in absolute form, its path and query (as curl
  // names it), or a captured header would open every other URL too.
  // Clients differ in which characters they percent-encode, so compare the
  // decoded forms.
  const std::string answered = url::Decode(credentials.uri);
  const std::optional<std::string> origin_form = Origin_Form(request.Target());
  // Either the target as sent or its origin form may match.
  if (answered != url::Decode(request.Target()) &&
      (!origin_form || answered != url::Decode(*origin_form))) {
    return Verdict::Refused;
  }
  // HA1 and HA2 of the RFC.
  std::string user_hash =
      MD5_Hex(credentials.username + ":" + credentials.realm + ":" +
              std::string(password));
  // HA2 uses the uri exactly as the client sent it, not the decoded form used above.
  std::string request_hash = MD5_Hex(request.Method() + ":" + credentials.uri);
  std::string expected =
      MD5_Hex(user_hash + ":" + credentials.nonce + ":" + credentials.nc + ":" +
              credentials.cnonce + ":auth:" + request_hash);
  // The expected hex is lowercase, so an uppercase answer is lowered before comparing.
  if (!Equal_Constant_Time(Lower(credentials.response), expected))
    return Verdict::Refused;
  // Only a right answer learns whether its nonce is stale: a client told
  // so retries without asking for the password again.
  return nonces.Use(credentials.nonce, *count);
}

}  // namespace web::digest
