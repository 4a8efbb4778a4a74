// An SMTP client that sends one multipart message with base64
// attachments per call.
#ifndef WEB_SMTP_H_
#define WEB_SMTP_H_

#include <chrono>
#include <string>
#include <vector>

#include "base/exception.h"

namespace web::smtp {

// The server cannot be reached or the connection failed during the
// exchange, or a header value or address holds a line break (refused
// before connecting).
BASE_DECLARE_EXCEPTION(Smtp_Error, "WEB.SMTP.SMTP_ERROR");

// Where to send: host name and port (25 for a mail server).
struct Smtp_Server {
  std::string host;
  int port = 25;
  // Longest wait for the connection and for each reply.
  std::chrono::seconds timeout{60};
};
Smtp_Server Initialize(const std::string& host, int port = 25);

// A display name and an address.
struct E_Mail_Data {
  std::string name;
  std::string address;
};
E_Mail_Data E_Mail(const std::string& name, const std::string& address);

// A file attached under `name`, its content already base64-encoded (one
// line; the client cuts it into lines of 60 characters).
struct Attachment {
  std::string name;
  std::string base64_content;
};

// The outcome of one exchange: OK, or each refused reply as its code, a
// blank and its text, one reply per line. Thread-compatible.
class Status {
 public:
  bool Is_Ok() const { return message_.empty(); }
  const std::string& Status_Message() const { return message_; }
  void Add(int code, const std::string& text);
  void Clear() { message_.clear(); }

 private:
  std::string message_;
};

// One exchange: HELO with the local host name, MAIL FROM, RCPT TO, DATA
// with the headers (Date, From, Subject, To, MIME-Version, Content-Type
// multipart/mixed), the preamble, the text part `body` and one part per
// attachment, then QUIT. Replies with an unexpected code are recorded in
// `status` (which is cleared first) and end the exchange with QUIT. Every
// line of `body` is sent with CR LF, and a line beginning with "." gets one
// more "." in front, so no text can end the message early.
//
// Raises Smtp_Error, after closing the connection, when the server cannot
// be reached or the connection fails, and before connecting when a header
// value or address (names, addresses, subject, attachment names) holds a
// CR or LF or an attachment has no name. Thread-safe.
void Send(const Smtp_Server& server, const E_Mail_Data& from,
          const E_Mail_Data& to, const std::string& subject,
          const std::string& body, const std::vector<Attachment>& attachments,
          Status& status);

}  // namespace web::smtp

#endif  // WEB_SMTP_H_
