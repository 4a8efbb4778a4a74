// An SMTP client that sends one multipart message with base64
// attachments per call.
#ifndef WEB_SMTP_H_
#define WEB_SMTP_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/exception.h"

namespace web::smtp {

// The connection failed during the exchange, the calling thread's pool
// stops (base::Blocking_Stop_Requested) while it waits, the message grew
// past its bound, or a header value or address holds a line break (refused
// before connecting). Also the root of the two below.
class Smtp_Error : public base::Exception {
 public:
  explicit Smtp_Error(std::string message)
      : Smtp_Error("WEB.SMTP.SMTP_ERROR", std::move(message)) {}

 protected:
  Smtp_Error(std::string name, std::string message)
      : base::Exception(std::move(name), std::move(message)) {}
};

// The server cannot be reached: its name does not resolve, or no address
// of it takes the connection.
class Smtp_Unreachable : public Smtp_Error {
 public:
  explicit Smtp_Unreachable(std::string message)
      : Smtp_Error("WEB.SMTP.SMTP_UNREACHABLE", std::move(message)) {}
};

// The server did not answer in time: the connection or a reply took longer
// than the server's timeout, or the exchange ran past its deadline.
class Smtp_Timeout : public Smtp_Error {
 public:
  explicit Smtp_Timeout(std::string message)
      : Smtp_Error("WEB.SMTP.SMTP_TIMEOUT", std::move(message)) {}
};

// Where to send: host name and port (25 for a mail server).
struct Smtp_Server {
  std::string host;
  int port = 25;
  // Longest wait for the connection and for each reply; a wait also ends
  // when the calling thread's pool stops.
  std::chrono::seconds timeout{60};
  // The most bytes of one message (Message_Size); a message that grows
  // past it while it is written is abandoned. 0: no bound.
  std::uint64_t max_message_bytes = 0;
};

// The longest line of a message, CR LF left out (RFC 5322 section 2.1.1).
inline constexpr std::size_t kMax_Line = 998;

// No deadline: an exchange then lasts as long as its replies come in time.
inline constexpr std::chrono::steady_clock::time_point kNo_Deadline =
    std::chrono::steady_clock::time_point::max();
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

// The name and the size in bytes (before encoding) of a file to attach.
struct Attachment_Size {
  std::string name;
  std::uint64_t bytes = 0;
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
// blank and its text, one reply per line; and how far the message went,
// also when Send raised. Thread-compatible.
class Status {
 public:
  bool Is_Ok() const { return message_.empty(); }
  const std::string& Status_Message() const { return message_; }
  void Add(int code, const std::string& text);
  void Clear() { *this = Status(); }

  // Whether the message's final "." line went out: from then on the server
  // may have taken it, whether or not its reply came.
  bool Message_Ended() const { return message_ended_; }
  // Whether the server took the message: 250 to its final ".".
  bool Message_Taken() const { return message_taken_; }
  // The bytes of the message written to the connection after the server
  // accepted DATA, the final "." line included; 0 when it refused earlier.
  std::uint64_t Message_Bytes() const { return message_bytes_; }

 private:
  friend class Status_Writer;
  std::string message_;
  bool message_ended_ = false;
  bool message_taken_ = false;
  std::uint64_t message_bytes_ = 0;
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
// - a body that is not plain short-lined ASCII (a line longer than 76
//   characters, a control character other than tab, or non-ASCII) goes out
//   quoted-printable (lines of at most 76 characters), labelled
//   charset=UTF-8 when it is not ASCII, so that every line of the message
//   is 7-bit; any other body is unchanged;
// - no line is longer than kMax_Line: a subject or display name that would
//   make a longer header line goes out as encoded words, an attachment
//   name of more than 60 characters as an RFC 2231 "filename*".
// - an attachment name with a line break goes out as an RFC 2231
//   "filename*" like any other name with a control character;
// - the body, the subject, the display names and the attachment names are
//   read as UTF-8, each byte that is not part of a valid UTF-8 character
//   replaced with U+FFFD, so that the label charset=UTF-8 is true.
// Replies with an unexpected code are recorded in `status` (which is cleared
// first) and end the exchange with QUIT. Every line of `body` is sent with CR
// LF, and a line beginning with "." gets one more "." in front, so no text can
// end the message early.
//
// Every wait ends at `deadline` at the latest, but for the reply to the
// message's final ".": the server takes responsibility for the message
// with that reply, so it is waited for the server's timeout even past the
// deadline (status.Message_Ended() then tells that the server may hold the
// message when Send raises). Once the message is taken, QUIT is sent and its
// reply waited for within the deadline, and what becomes of it changes
// nothing. Past the deadline, the exchange is given up: QUIT is sent when no
// command or message is half written, the connection closed, and
// Smtp_Timeout raised.
//
// Raises, after closing the connection, Smtp_Unreachable when the server
// cannot be reached, Smtp_Timeout when it does not answer in time, and
// Smtp_Error when the connection fails or the message grows past
// server.max_message_bytes; web::digest::Crypto_Error when the random source
// fails; and Smtp_Error before connecting when a header value or address
// (names, addresses, subject) holds a CR or LF or an attachment has no name.
// Thread-safe.
void Send(const Smtp_Server& server, const E_Mail_Data& from,
          const E_Mail_Data& to, const std::string& subject,
          const std::string& body, const std::vector<Attachment>& attachments,
          Status& status,
          std::chrono::steady_clock::time_point deadline = kNo_Deadline);

// The same exchange with the attachments taken from `attachments` one at a
// time while the message is written: each is asked for, encoded and sent
// before the next is asked for, and none is asked for before the server
// has accepted DATA (none at all when it refused an earlier step). An
// attachment without a name, or whose name holds the boundary, raises
// Smtp_Error, and whatever the source raises goes on;
// either closes the connection before the message is complete, so the
// server drops it.
// Thread-safe.
void Send(const Smtp_Server& server, const E_Mail_Data& from,
          const E_Mail_Data& to, const std::string& subject,
          const std::string& body, Attachment_Source& attachments,
          Status& status,
          std::chrono::steady_clock::time_point deadline = kNo_Deadline);

// The bytes Send writes after the server has accepted DATA, the final "."
// line included, for a message with these texts and files of these names
// and sizes; the boundary, the date and the message id take the same room
// whatever they hold. Needs no connection. Raises as Send does before
// connecting. Thread-safe.
std::uint64_t Message_Size(const E_Mail_Data& from, const E_Mail_Data& to,
                           const std::string& subject, const std::string& body,
                           const std::vector<Attachment_Size>& attachments);

// The bytes one attachment adds to a message: Message_Size with a list of
// attachments is Message_Size without them plus Part_Size of each, so that
// a message can be measured while its files are gathered. Raises as
// Message_Size does for the name. Thread-safe.
std::uint64_t Part_Size(const Attachment_Size& attachment);

// text with each byte that is not part of a valid UTF-8 character (a
// stray continuation byte, a truncated or overlong sequence, a surrogate or
// a code point past U+10FFFF) replaced with U+FFFD. Thread-safe.
std::string Valid_Utf8(std::string_view text);

}  // namespace web::smtp

#endif  // WEB_SMTP_H_
