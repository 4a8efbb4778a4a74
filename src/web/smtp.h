// An SMTP client that sends one multipart message with base64
// attachments per call.
#ifndef WEB_SMTP_H_
#define WEB_SMTP_H_

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/exception.h"

namespace web::smtp {

// The server cannot be reached or the connection failed during the
// exchange, the calling thread's pool stops (base::Blocking_Stop_Requested)
// while it waits, or a header value or address holds a line break (refused
// before connecting).
BASE_DECLARE_EXCEPTION(Smtp_Error, "WEB.SMTP.SMTP_ERROR");

// Where to send: host name and port (25 for a mail server).
struct Smtp_Server {
  std::string host;
  int port = 25;
  // Longest wait for the connection and for each reply; a wait also ends
  // when the calling thread's pool stops.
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

// A file attached under `name`, its content as it is (the client encodes
// it in base64 while it sends it).
struct File_Attachment {
  std::string name;
  std::string bytes;
};

// Hands the attachments of one message over one at a time, so that a
// message of many files never holds more than one of them in memory.
class Attachment_Source {
 public:
  virtual ~Attachment_Source() = default;
  // The next attachment, or nullopt when there is none left. Send calls it
  // only once the connection is open and the message's DATA accepted, and
  // again only after the previous attachment has been written out. What it
  // raises ends the exchange as a failed connection does.
  virtual std::optional<File_Attachment> Next() = 0;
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
// with the headers (Date, From, Subject, To, Message-ID, MIME-Version,
// Content-Type multipart/mixed), the preamble, the text part `body` and one
// part per attachment, then QUIT.
//
// The message reads back without a defect whatever the texts hold:
// - the boundary is 128 random bits from the system's random source, drawn
//   again while the body or an attachment's name or content holds it, so
//   that no text can end a part and begin one of its own;
// - a display name goes out as a quoted-string, or as RFC 2047 encoded words
//   when it is not printable ASCII, and is left out when it is empty or the
//   address itself; a subject that is not printable ASCII goes out as
//   encoded words;
// - an attachment name that holds a double quote, a backslash, ";", a
//   control character or non-ASCII goes out as an RFC 2231 "filename*"
//   (UTF-8, percent-encoded), with a plain approximation in "name";
// - the Message-ID is random, at the sender address's domain;
// - a non-ASCII body is labelled charset=UTF-8 and goes out
//   quoted-printable (lines of at most 76 characters), so that every line
//   of the message is 7-bit; an ASCII body is unchanged.
// Replies with an unexpected code are recorded in `status` (which is cleared
// first) and end the exchange with QUIT. Every line of `body` is sent with CR
// LF, and a line beginning with "." gets one more "." in front, so no text can
// end the message early.
//
// Raises Smtp_Error, after closing the connection, when the server cannot
// be reached, the connection fails or the random source fails, and before
// connecting when a header value or address (names, addresses, subject,
// attachment names) holds a CR or LF or an attachment has no name.
// Thread-safe.
void Send(const Smtp_Server& server, const E_Mail_Data& from,
          const E_Mail_Data& to, const std::string& subject,
          const std::string& body, const std::vector<Attachment>& attachments,
          Status& status);

// The same exchange with the attachments taken from `attachments` one at a
// time while the message is written: each is asked for, encoded and sent
// before the next is asked for, and none is asked for before the server
// has accepted DATA (none at all when it refused an earlier step). An
// attachment without a name, or whose name holds a CR or LF or the
// boundary, raises Smtp_Error, and whatever the source raises goes on;
// either closes the connection before the message is complete, so the
// server drops it.
// Thread-safe.
void Send(const Smtp_Server& server, const E_Mail_Data& from,
          const E_Mail_Data& to, const std::string& subject,
          const std::string& body, Attachment_Source& attachments,
          Status& status);

}  // namespace web::smtp

#endif  // WEB_SMTP_H_
