// Many requests without a cookie sent fast to a server on the loopback, and
// the resident size of a process: for the tests of what a flood leaves.
#ifndef TESTS_SUPPORT_FLOOD_H_
#define TESTS_SUPPORT_FLOOD_H_

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "web/digest.h"
#include "web/session.h"

namespace test_support {

// One keep-alive connection to 127.0.0.1:port that sends requests in
// batches, each batch in one write, and reads their answers. One thread
// only.
class Pipelined_Client {
 public:
  // `source`: the client address, in host order.
  explicit Pipelined_Client(int port, in_addr_t source = INADDR_LOOPBACK)
      : port_(port), source_(source) {}
  ~Pipelined_Client() { Close(); }
  Pipelined_Client(const Pipelined_Client&) = delete;
  Pipelined_Client& operator=(const Pipelined_Client&) = delete;

  // Sends `count` times `request` (a whole head) and adds the status of
  // each answer to `statuses` (0 for none: the server closed before it).
  // A connection the server closes is opened again for the rest.
  void Send(const std::string& request, std::size_t count,
            std::map<int, std::size_t>& statuses) {
    Send([&request] { return request; }, count, statuses);
  }

  // The same with each request made by `next`, in the order sent.
  void Send(const std::function<std::string()>& next, std::size_t count,
            std::map<int, std::size_t>& statuses) {
    constexpr std::size_t kBatch = 32;
    std::size_t left = count;
    int failures = 0;
    while (left > 0 && failures < 3) {
      if (socket_ < 0 && !Open()) {
        ++failures;
        continue;
      }
      const std::size_t batch = std::min(left, kBatch);
      std::string bytes;
      for (std::size_t i = 0; i < batch; ++i) bytes += next();
      if (::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(bytes.size())) {
        Close();
        ++failures;
        continue;
      }
      std::size_t answered = 0;
      while (answered < batch) {
        const int status = Read_Answer();
        if (status == 0) break;
        ++statuses[status];
        ++answered;
      }
      left -= answered;
      if (answered < batch) {
        Close();
        if (answered == 0) ++failures;
      } else {
        failures = 0;
      }
    }
    if (left > 0) statuses[0] += left;
  }

 private:
  bool Open() {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source_);
    if (socket_ < 0 ||
        ::bind(socket_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(socket_, reinterpret_cast<sockaddr*>(&address),
                  sizeof address) != 0) {
      Close();
      return false;
    }
    buffer_.clear();
    return true;
  }
  void Close() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
  }
  bool Fill() {
    char bytes[65536];
    const ssize_t got = ::recv(socket_, bytes, sizeof bytes, 0);
    if (got <= 0) return false;
    buffer_.append(bytes, static_cast<std::size_t>(got));
    return true;
  }
  // The status of the next answer, its body skipped; 0 when the
  // connection ended first.
  int Read_Answer() {
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return 0;
    }
    const std::string head = buffer_.substr(0, head_end);
    buffer_.erase(0, head_end + 4);
    if (Lower(head).find("\r\nset-cookie:") != std::string::npos) ++cookies_;
    const int status = head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0;
    std::size_t length = 0;
    const std::string lower = Lower(head);
    const std::size_t field = lower.find("\r\ncontent-length:");
    if (field != std::string::npos) {
      length = std::stoul(lower.substr(field + 17));
    }
    while (buffer_.size() < length) {
      if (!Fill()) return 0;
    }
    buffer_.erase(0, length);
    return status;
  }

  static std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return text;
  }

 public:
  // Answers read that set a cookie.
  std::size_t Cookies() const { return cookies_; }

 private:
  const int port_;
  const in_addr_t source_;
  int socket_ = -1;
  std::string buffer_;
  std::size_t cookies_ = 0;
};

// Sends `count` requests without a cookie to 127.0.0.1:port over
// `connections` connections at once from `source`, each connection's made
// in turn by the maker `make_sender` gives it; the statuses of the answers
// and how many of each (0: no answer). Adds the answers that set a cookie
// to *cookies when given. A maker runs on its connection's thread.
inline std::map<int, std::size_t> Flood(
    int port, std::size_t count,
    const std::function<std::function<std::string()>()>& make_sender,
    int connections = 4, in_addr_t source = INADDR_LOOPBACK,
    std::size_t* cookies = nullptr) {
  std::map<int, std::size_t> statuses;
  std::mutex mutex;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < connections; ++i) {
      const std::size_t share =
          count / static_cast<std::size_t>(connections) +
          (static_cast<std::size_t>(i) <
                   count % static_cast<std::size_t>(connections)
               ? 1
               : 0);
      threads.emplace_back([&, share] {
        std::map<int, std::size_t> seen;
        Pipelined_Client client(port, source);
        client.Send(make_sender(), share, seen);
        std::lock_guard lock(mutex);
        for (const auto& [status, times] : seen) statuses[status] += times;
        if (cookies != nullptr) *cookies += client.Cookies();
      });
    }
  }
  return statuses;
}

// Sends `count` GET requests of `target` without a cookie (see above).
inline std::map<int, std::size_t> Flood(int port, const std::string& target,
                                        std::size_t count,
                                        int connections = 4) {
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  return Flood(
      port, count,
      [&request]() -> std::function<std::string()> {
        return [&request] { return request; };
      },
      connections);
}

// One exchange on a connection of its own from `source`: the whole answer,
// head and body.
inline std::string Exchange(int port, const std::string& request,
                            in_addr_t source = INADDR_LOOPBACK) {
  base::Unique_Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(source);
  if (::bind(client.Get(), reinterpret_cast<sockaddr*>(&from), sizeof from) !=
          0 ||
      ::connect(client.Get(), reinterpret_cast<sockaddr*>(&address),
                sizeof address) != 0 ||
      ::send(client.Get(), request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    return std::string();
  }
  std::string answer;
  char bytes[65536];
  ssize_t got;
  while ((got = ::recv(client.Get(), bytes, sizeof bytes, 0)) > 0) {
    answer.append(bytes, static_cast<std::size_t>(got));
  }
  return answer;
}

inline std::string Get_Request(const std::string& target,
                               const std::string& fields = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields +
         "Connection: close\r\n\r\n";
}

// The first match of `pattern`'s group in `text`, "" when none.
inline std::string Find_Group(const std::string& text,
                              const std::string& pattern) {
  std::smatch match;
  return std::regex_search(text, match, std::regex(pattern)) ? match[1].str()
                                                             : std::string();
}

// The Authorization field of a Digest answer on `nonce` for `user` to a
// GET of `target`, with nonce count `count`.
inline std::string Digest_Field(const std::string& user,
                                const std::string& password,
                                const std::string& nonce,
                                const std::string& target,
                                std::uint32_t count) {
  const std::string realm = "Authentification de l'utilisateur";
  char nc[9];
  std::snprintf(nc, sizeof nc, "%08x", static_cast<unsigned>(count));
  using web::digest::MD5_Hex;
  const std::string response =
      MD5_Hex(MD5_Hex(user + ":" + realm + ":" + password) + ":" + nonce + ":" +
              nc + ":c1:auth:" + MD5_Hex("GET:" + target));
  return "Authorization: Digest username=\"" + user + "\", realm=\"" + realm +
         "\", nonce=\"" + nonce + "\", uri=\"" + target +
         "\", qop=auth, nc=" + nc + ", cnonce=\"c1\", response=\"" + response +
         "\"\r\n";
}

// A fresh nonce of the challenge to a GET of `target` from `source`; ""
// when none.
inline std::string Challenge_Nonce(int port, const std::string& target,
                                   in_addr_t source = INADDR_LOOPBACK) {
  return Find_Group(Exchange(port, Get_Request(target), source),
                    "nonce=\"([0-9a-f]+)\"");
}

// Signs in as guest (password "secret") the way a browser does, from
// `source`; the session cookie, "" when it failed.
inline std::string Sign_In(int port, const std::string& target,
                           in_addr_t source = INADDR_LOOPBACK) {
  const std::string nonce = Challenge_Nonce(port, target, source);
  const std::string answer = Exchange(
      port,
      Get_Request(target, Digest_Field("guest", "secret", nonce, target, 1)),
      source);
  return Find_Group(answer, "Set-Cookie: AWS=([0-9a-f]{32})");
}

// The resident size of process `pid` in bytes (VmRSS), 0 when unknown.
inline std::size_t Resident_Bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

inline bool Sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

// The SECURITY element of a host's configuration for the floods: the
// account that Sign_In uses, which sees everything; "low" (password "low"),
// which sees only `directory`: its path below the host's prefix, as the
// rights are tried; and "shut" (password "shut"), which sees nothing.
inline std::string Flood_Security(const std::string& directory) {
  return "  <SECURITY><USER name=\"guest\" password=\"secret\" "
         "allow=\".*\"/><USER name=\"low\" password=\"low\" allow=\"^" +
         directory +
         "$\"/><USER name=\"shut\" password=\"shut\" "
         "allow=\"^/nowhere/$\"/></SECURITY>\n";
}

// The session store's bounds in a host of the floods when it is given a
// small store (Flood_Ini_Lines), far below the program's, so that a short
// flood passes them.
inline constexpr std::size_t kFlood_Max_Sessions = 2'000;
inline constexpr std::size_t kFlood_Max_Session_Bytes = std::size_t{8} << 20;

// The lines of the web library's ini file for the floods: with
// `small_store`, the store's bounds above; and a session lifetime of a
// minute (longer than the flood, shorter than the default), except under
// the sanitizers, whose allocator keeps its own books (so the memory is not
// checked there) and which serve a flood more slowly than any short
// lifetime. Under the sanitizers Expect_Flood_Keeps_Sessions sends fewer
// requests than the program's store holds: it needs the small store there.
inline std::string Flood_Ini_Lines(bool small_store = Sanitized()) {
  std::string lines;
  if (small_store) {
    lines = "Test_Max_Sessions " + std::to_string(kFlood_Max_Sessions) +
            "\nTest_Max_Session_Bytes " +
            std::to_string(kFlood_Max_Session_Bytes) + "\n";
  }
  if (!Sanitized()) {
    lines += "Session_Lifetime 60\nSession_Cleanup_Interval 1\n";
  }
  return lines;
}

// What each request of a flood asks, without a cookie.
enum class Flood_Kind {
  kPages,       // the directory's page: without accounts it opens a session
                // that holds nothing; with them it gets the challenge
  kSelections,  // without accounts: a command that makes a selection
  kSign_Ins,    // with accounts: the directory, signed in as "low"
};

namespace flood_internal {

// Makes the requests of one connection of a flood of `kind`.
inline std::function<std::string()> Sender(int port, Flood_Kind kind,
                                           const std::string& directory) {
  if (kind == Flood_Kind::kSign_Ins) {
    // Each connection answers a challenge of its own, counting up.
    const std::string nonce = Challenge_Nonce(port, directory);
    auto count = std::make_shared<std::uint32_t>(0);
    return [nonce, count, directory] {
      return "GET " + directory + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
             Digest_Field("low", "low", nonce, directory, ++*count) + "\r\n";
    };
  }
  std::string request =
      "GET " + directory + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (kind == Flood_Kind::kSelections) {
    const std::string body = "cmd=create&newselection=f&img_1=p.jpg";
    request = "POST " + directory +
              "selection HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\n"
              "Content-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  return [request] { return request; };
}

}  // namespace flood_internal

// A flood of `kind` from one client, to a host serving `directory` (a
// catalogue directory) on port, with Flood_Ini_Lines and, when `accounts`,
// Flood_Security: 150,000 requests (120,000 signed ones; 10,000 under the
// sanitizers, with the small store). It leaves a browser's session as it
// was, though its user is idle during the last 105,000 (5,000 under the
// sanitizers: past the session store's bound, so that plain recency would
// have dropped it): signed in as
// guest with accounts, and its selection kept either way. The flood's own
// sessions never came back, and go first. The resident size of process
// pid stays under 160 MiB; a flood of challenges adds little to it, and
// once the sessions a flood opened have expired it comes back while the
// host is idle.
inline void Expect_Flood_Keeps_Sessions(int port, pid_t pid, bool accounts,
                                        const std::string& directory,
                                        Flood_Kind kind = Flood_Kind::kPages) {
  using namespace std::chrono_literals;
  // The sanitizers serve a flood of 150,000 in minutes: there a shorter
  // one shows that it opens no session that pushes out the browser's.
  const std::size_t kRequests = Sanitized()                     ? 10'000
                                : kind == Flood_Kind::kSign_Ins ? 120'000
                                                                : 150'000;
  constexpr std::size_t kChunk = 5'000;
  constexpr std::size_t kMax_Resident = std::size_t{160} << 20;
  const std::size_t at_start = Resident_Bytes(pid);
  const std::string make_kept =
      directory + "selection?cmd=create&newselection=kept&img_1=a.jpg";
  const std::string cookie =
      accounts ? Sign_In(port, directory)
               : Find_Group(Exchange(port, Get_Request(make_kept)),
                            "Set-Cookie: AWS=([0-9a-f]{32})");
  ASSERT_FALSE(cookie.empty());
  const std::string with_cookie = "Cookie: AWS=" + cookie + "\r\n";
  if (accounts) {
    const std::string made =
        Exchange(port, Get_Request(make_kept, with_cookie));
    ASSERT_EQ(made.rfind("HTTP/1.1 200", 0), 0u) << made.substr(0, 300);
  }
  // The session's own page: signed in, its selection listed, and no new
  // session. Its cookie comes back with it.
  auto expect_kept = [&] {
    const std::string page =
        Exchange(port, Get_Request(directory, with_cookie));
    EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page.substr(0, 300);
    EXPECT_EQ(page.find("Set-Cookie"), std::string::npos);
    EXPECT_NE(page.find("kept"), std::string::npos);
  };
  expect_kept();
  const bool challenges = accounts && kind == Flood_Kind::kPages;
  std::size_t peak = at_start;
  for (std::size_t sent = 0; sent < kRequests; sent += kChunk) {
    const std::map<int, std::size_t> statuses = Flood(port, kChunk, [&] {
      return flood_internal::Sender(port, kind, directory);
    });
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses.begin()->first, challenges ? 401 : 200);
    peak = std::max(peak, Resident_Bytes(pid));
    const std::size_t bound =
        Sanitized() ? kFlood_Max_Sessions : web::session::kDefault_Max_Sessions;
    if (sent + kChunk + bound < kRequests) {
      expect_kept();
    }
  }
  expect_kept();
  if (Sanitized()) return;
  EXPECT_LT(peak, kMax_Resident);
  if (challenges) {
    // Challenges keep no session: only their nonces, in a bounded table.
    EXPECT_LT(peak - at_start, std::size_t{16} << 20);
    return;
  }
  // Given back while idle: at most half of what the flood added stays.
  const std::size_t settled = at_start + (peak - at_start) / 2;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (Resident_Bytes(pid) > settled &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);  // polls another process
  }
  EXPECT_LE(Resident_Bytes(pid), settled)
      << "peak " << peak << ", at start " << at_start;
}

// Floods whose sessions each come back, as a browser's do, which only who
// holds them tells apart from a browser's.
enum class Holder_Flood {
  // From 127.0.0.2: sessions (signed in as guest, the browser's own
  // account, with accounts) whose cookie comes back with a selection of
  // 240 names of 4 KB.
  kLarge_Selections,
  // With accounts, from the browser's own address: "low" signs in, and its
  // cookie comes back adding one picture.
  kSigned_Pictures,
  // With accounts: "shut" signs in again and again, every request refused.
  kRefused_Sign_Ins,
};

// A flood of `kind` to a host serving `directory` on port, with
// Flood_Ini_Lines(true) and, when `accounts`, Flood_Security, past the
// store's bounds. It leaves a browser's session on 127.0.0.1 as it was, idle
// during the flood: signed in as guest with accounts, and its selection
// kept either way. A refused sign-in sets no cookie.
inline void Expect_Holder_Flood_Keeps_Sessions(int port, bool accounts,
                                               const std::string& directory,
                                               Holder_Flood kind) {
  constexpr in_addr_t kOther_Address = INADDR_LOOPBACK + 1;  // 127.0.0.2
  const std::string make_kept =
      directory + "selection?cmd=create&newselection=kept&img_1=a.jpg";
  const std::string cookie =
      accounts ? Sign_In(port, directory)
               : Find_Group(Exchange(port, Get_Request(make_kept)),
                            "Set-Cookie: AWS=([0-9a-f]{32})");
  ASSERT_FALSE(cookie.empty());
  const std::string with_cookie = "Cookie: AWS=" + cookie + "\r\n";
  if (accounts) {
    const std::string made =
        Exchange(port, Get_Request(make_kept, with_cookie));
    ASSERT_EQ(made.rfind("HTTP/1.1 200", 0), 0u) << made.substr(0, 300);
  }
  const auto cookie_of = [](const std::string& answer) {
    return Find_Group(answer, "Set-Cookie: AWS=([0-9a-f]{32})");
  };
  // Sessions made, and those whose cookie came back with what they hold:
  // the flood's own sessions go first, some before their cookie came back.
  std::atomic<std::size_t> made{0};
  std::atomic<std::size_t> done{0};
  std::mutex mutex;
  std::string refused;  // the first answer that made no session
  // Makes session i (0 .. count-1) of the flood and sends its cookie back
  // with what it holds, over four threads; `make_session` answers the
  // answer that made the session, from which thread, and
  // `bring_back` whether the answer to the cookie's return stored it.
  constexpr std::size_t kThreads = 4;
  const auto in_parallel =
      [&](std::size_t count,
          const std::function<std::string(std::size_t thread)>& make_session,
          const std::function<bool(const std::string& cookie)>& bring_back) {
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < kThreads; ++t) {
          threads.emplace_back([&, t] {
            for (std::size_t i = t; i < count; i += kThreads) {
              const std::string answer = make_session(t);
              const std::string flood_cookie = cookie_of(answer);
              if (flood_cookie.empty()) {
                std::lock_guard lock(mutex);
                if (refused.empty()) refused = answer.substr(0, 300);
                continue;
              }
              ++made;
              if (bring_back(flood_cookie)) ++done;
            }
          });
        }
      };
  switch (kind) {
    case Holder_Flood::kLarge_Selections: {
      // Each session far above its share of the bytes.
      constexpr std::size_t kSessions = 40;
      std::string body = "cmd=create&newselection=big";
      for (int picture = 0; picture < 240; ++picture) {
        body += "&img_" + std::to_string(picture) + "=" +
                std::string(4000, static_cast<char>('a' + picture % 26)) +
                std::to_string(picture) + ".jpg";
      }
      const std::string post_head =
          "POST " + directory +
          "selection HTTP/1.1\r\nHost: 127.0.0.1\r\n"
          "Content-Type: application/x-www-form-urlencoded\r\n"
          "Connection: close\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n";
      in_parallel(
          kSessions,
          [&](std::size_t) {
            if (!accounts) {
              return Exchange(port, Get_Request(directory), kOther_Address);
            }
            const std::string nonce =
                Challenge_Nonce(port, directory, kOther_Address);
            return Exchange(
                port,
                Get_Request(directory, Digest_Field("guest", "secret", nonce,
                                                    directory, 1)),
                kOther_Address);
          },
          [&](const std::string& flood_cookie) {
            return Exchange(port,
                            post_head + "Cookie: AWS=" + flood_cookie +
                                "\r\n\r\n" + body,
                            kOther_Address)
                       .rfind("HTTP/1.1 200", 0) == 0;
          });
      EXPECT_EQ(made, kSessions) << refused;
      // Each selection holds near 1 MB.
      EXPECT_GT(done << 20, 2 * kFlood_Max_Session_Bytes);
      break;
    }
    case Holder_Flood::kSigned_Pictures: {
      constexpr std::size_t kSessions = kFlood_Max_Sessions + 1'000;
      // Each thread answers a challenge of its own, counting up.
      std::vector<std::string> nonces(kThreads);
      std::vector<std::uint32_t> counts(kThreads, 0);
      in_parallel(
          kSessions,
          [&](std::size_t thread) {
            if (nonces[thread].empty()) {
              nonces[thread] = Challenge_Nonce(port, directory);
            }
            return Exchange(
                port, Get_Request(directory,
                                  Digest_Field("low", "low", nonces[thread],
                                               directory, ++counts[thread])));
          },
          [&](const std::string& flood_cookie) {
            return Exchange(port, Get_Request(
                                      directory + "selection?name=f&add=p.jpg",
                                      "Cookie: AWS=" + flood_cookie + "\r\n"))
                       .rfind("HTTP/1.1 200", 0) == 0;
          });
      EXPECT_EQ(made, kSessions) << refused;
      EXPECT_GT(done, kFlood_Max_Sessions);
      break;
    }
    case Holder_Flood::kRefused_Sign_Ins: {
      std::size_t cookies = 0;
      const std::map<int, std::size_t> statuses = Flood(
          port, kFlood_Max_Sessions + 1'000,
          [&]() -> std::function<std::string()> {
            const std::string nonce = Challenge_Nonce(port, directory);
            auto count = std::make_shared<std::uint32_t>(0);
            return [nonce, count, directory] {
              return "GET " + directory + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                     Digest_Field("shut", "shut", nonce, directory, ++*count) +
                     "\r\n";
            };
          },
          4, INADDR_LOOPBACK, &cookies);
      EXPECT_EQ(
          statuses,
          (std::map<int, std::size_t>{{403, kFlood_Max_Sessions + 1'000}}));
      EXPECT_EQ(cookies, 0u);
      break;
    }
  }
  const std::string page = Exchange(port, Get_Request(directory, with_cookie));
  EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page.substr(0, 300);
  EXPECT_EQ(page.find("Set-Cookie"), std::string::npos);
  EXPECT_NE(page.find("kept"), std::string::npos);
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_FLOOD_H_
