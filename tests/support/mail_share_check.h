// The mail share that both hosts must wire the same way, checked on a
// running host: while as many mailings as its share of the workers wait on
// a relay that never greets, three more are refused at once and pages are
// answered.
#ifndef TESTS_SUPPORT_MAIL_SHARE_CHECK_H_
#define TESTS_SUPPORT_MAIL_SHARE_CHECK_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "support/fake_relay.h"

namespace test_support {

// Port 25 taken in turn with the other mail tests of every process, for the
// life of the object.
class Port_25_Lock {
 public:
  Port_25_Lock()
      : fd_(::open("/tmp/pelmor_selection_mail_port25.lock",
                   O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~Port_25_Lock() {
    if (fd_ >= 0) ::close(fd_);
  }
  Port_25_Lock(const Port_25_Lock&) = delete;
  Port_25_Lock& operator=(const Port_25_Lock&) = delete;

 private:
  int fd_;
};

// One GET of path on 127.0.0.1:port with the session cookie (unless
// empty), the connection closed after it: the status (0 when no answer
// came within a minute), the head and the body.
struct Raw_Answer {
  int status = 0;
  std::string head;
  std::string body;
};
inline Raw_Answer Raw_Get(int port, const std::string& path,
                          const std::string& cookie) {
  Raw_Answer answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval wait{};
  wait.tv_sec = 60;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
      0) {
    ::close(fd);
    return answer;
  }
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
      (cookie.empty() ? "" : "Cookie: AWS=" + cookie + "\r\n") +
      "Connection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string bytes;
  char buffer[16384];
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  const std::size_t end = bytes.find("\r\n\r\n");
  if (bytes.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) {
    return answer;
  }
  answer.status = std::stoi(bytes.substr(9, 3));
  answer.head = bytes.substr(0, end);
  answer.body = bytes.substr(end + 4);
  return answer;
}

// Checks the mail share on the host listening on port with
// email_smtp_server="127.0.0.1", whose workers give `share` mailings at
// once: `directory` is a directory page below the host's prefix
// ("/photos/2007/") and `picture` the name of a picture in it.
inline void Expect_Mail_Leaves_Pages(int port, const std::string& directory,
                                     const std::string& picture,
                                     std::size_t share) {
  Port_25_Lock turn;
  const Raw_Answer first = Raw_Get(port, directory, "");
  ASSERT_EQ(first.status, 200);
  std::smatch match;
  ASSERT_TRUE(
      std::regex_search(first.head, match, std::regex("AWS=([0-9a-f]+)")));
  const std::string cookie = match[1];
  ASSERT_EQ(Raw_Get(port,
                    directory +
                        "selection?cmd=create&newselection=s&img_1=" + picture,
                    cookie)
                .status,
            200);

  std::vector<std::future<Raw_Answer>> mailings;
  {
    Fake_Relay relay(Fake_Relay::Behaviour::kNever_Greets, 25);
    ASSERT_EQ(relay.Port(), 25) << "port 25 of 127.0.0.1 is taken";
    for (std::size_t k = 0; k < share + 3; ++k) {
      mailings.push_back(std::async(std::launch::async, [&] {
        return Raw_Get(port,
                       directory + "selection?cmd=send&name=s&to=a@example.org",
                       cookie);
      }));
    }
    ASSERT_TRUE(relay.Wait_For_Connections(share, std::chrono::seconds(30)));
    // Three are refused at once while the others wait on the relay.
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int busy = 0;
    while (busy < 3 && std::chrono::steady_clock::now() < end) {
      for (std::future<Raw_Answer>& mailing : mailings) {
        if (!mailing.valid() || mailing.wait_for(std::chrono::milliseconds(
                                    10)) != std::future_status::ready) {
          continue;
        }
        const Raw_Answer answer = mailing.get();
        EXPECT_EQ(answer.status, 503) << answer.body;
        EXPECT_NE(answer.head.find("Retry-After: "), std::string::npos);
        ++busy;
      }
    }
    EXPECT_EQ(busy, 3);
    // Pages come while it waits.
    for (const std::string& page :
         {directory, directory + picture + "?size=20000"}) {
      SCOPED_TRACE(page);
      EXPECT_EQ(Raw_Get(port, page, cookie).status, 200);
    }
    EXPECT_EQ(relay.Connections(), share);
  }
  // The relay has gone: the waiting mailings end.
  for (std::future<Raw_Answer>& mailing : mailings) {
    if (!mailing.valid()) continue;
    const Raw_Answer answer = mailing.get();
    EXPECT_EQ(answer.status, 502) << answer.body;
  }
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_MAIL_SHARE_CHECK_H_
