#include "web/smtp.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include "base/blocking_region.h"
#include "web/base64.h"
#include "web/digest.h"
#include "web/host_name.h"

namespace web::smtp {

namespace {

constexpr std::size_t kMax_Reply_Line = 8192;
constexpr std::size_t kMax_Reply_Lines = 100;
constexpr std::size_t kBase64_Line = 60;
constexpr std::size_t kSend_Buffer = 64 * 1024;
// Waits for the server are cut in slices this long, so that a thread whose
// server stops gives up soon after it is told.
constexpr std::chrono::milliseconds kStop_Check{100};
constexpr char kStopping[] = "the server stops";

struct Address_Freer {
  void operator()(addrinfo* addresses) const { freeaddrinfo(addresses); }
};

// Owner of a connected socket. Every wait lasts at most the server's
// timeout, ends at the deadline, and gives up when the calling thread's pool
// stops. One thread only.
class Connection {
 public:
  Connection(const Smtp_Server& server,
             std::chrono::steady_clock::time_point deadline)
      : place_(server.host + ":" + std::to_string(server.port)),
        timeout_(server.timeout),
        deadline_(deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int status =
        getaddrinfo(server.host.c_str(), std::to_string(server.port).c_str(),
                    &hints, &list);
    std::unique_ptr<addrinfo, Address_Freer> found(list);
    if (status != 0) {
      throw Smtp_Unreachable("web-smtp: cannot resolve " + server.host + ": " +
                             gai_strerror(status));
    }
    std::string reason;
    bool timed_out = false;
    for (addrinfo* address = found.get(); address != nullptr && fd_ < 0;
         address = address->ai_next) {
      int sock = ::socket(address->ai_family,
                          address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          address->ai_protocol);
      if (sock < 0) {
        reason = std::strerror(errno);
        continue;
      }
      int error = 0;
      if (::connect(sock, address->ai_addr, address->ai_addrlen) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
          socklen_t length = sizeof(error);
          error = Wait(sock, POLLOUT);
          if (error == 0 &&
              ::getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            error = errno;
          }
        }
      }
      if (error == 0) {
        fd_ = sock;
      } else {
        ::close(sock);
        if (error == ECANCELED) Fail(kStopping);
        // The next address may answer, if there is time left.
        timed_out = timed_out || error == ETIMEDOUT;
        reason = std::strerror(error);
      }
    }
    if (fd_ < 0 && timed_out) Timed_Out("the connection");
    if (fd_ < 0) {
      throw Smtp_Unreachable("web-smtp: cannot connect to " + place_ + ": " +
                             reason);
    }
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Write(std::string_view data) {
    whole_ = false;
    while (!data.empty()) {
      ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent > 0) written_ += static_cast<std::uint64_t>(sent);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && errno == EAGAIN) {
        const int error = Wait(fd_, POLLOUT);
        if (error == ECANCELED) Fail(kStopping);
        if (error == ETIMEDOUT) Timed_Out("taking the message");
        if (error != 0) Fail("write failed");
        continue;
      }
      if (sent <= 0) Fail("write failed");
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    whole_ = true;
  }

  // The bytes the connection has taken so far.
  std::uint64_t Written() const { return written_; }

  // While on, a wait lasts the server's timeout whatever the deadline.
  void Past_Deadline(bool on) { past_deadline_ = on; }

  // Whether everything written so far was written whole and ends a command
  // or a message, so that a QUIT would be read as one.
  bool Between_Commands() const { return whole_ && !in_message_; }
  void In_Message(bool in_message) { in_message_ = in_message; }

  // QUIT without waiting: once, if the socket takes it at once.
  void Quit_Now() {
    static constexpr char kQuit[] = "QUIT\r\n";
    [[maybe_unused]] const ssize_t sent =
        ::send(fd_, kQuit, sizeof(kQuit) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // One line without its CR LF.
  std::string Read_Line() {
    while (true) {
      std::size_t end = input_.find('\n');
      if (end != std::string::npos) {
        std::string line = input_.substr(0, end);
        input_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (input_.size() > kMax_Reply_Line) Fail("reply line too long");
      char buffer[4096];
      ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) {
        const int error = Wait(fd_, POLLIN);
        if (error == ECANCELED) Fail(kStopping);
        if (error == ETIMEDOUT) Timed_Out("a reply");
        if (error != 0) Fail(std::strerror(error));
        continue;
      }
      if (got == 0) Fail("connection closed by the server");
      if (got < 0) Fail(std::strerror(errno));
      input_.append(buffer, static_cast<std::size_t>(got));
    }
  }

  [[noreturn]] void Fail(const std::string& what) {
    throw Smtp_Error("web-smtp: " + place_ + ": " + what);
  }

 private:
  // Tells which bound ran out while waiting for `what`.
  [[noreturn]] void Timed_Out(const std::string& what) {
    if (!past_deadline_ && std::chrono::steady_clock::now() >= deadline_) {
      throw Smtp_Timeout("web-smtp: " + place_ +
                         ": timed out, the exchange passed its deadline "
                         "while waiting for " +
                         what);
    }
    throw Smtp_Timeout("web-smtp: " + place_ + ": timed out after " +
                       std::to_string(timeout_.count()) + " s waiting for " +
                       what);
  }

  // Waits until `sock` is ready for `events`: 0, ETIMEDOUT after the
  // timeout or at the deadline, ECANCELED when the thread's pool stops, or
  // the error.
  int Wait(int sock, short events) {
    const auto timeout = std::chrono::steady_clock::now() + timeout_;
    const auto deadline =
        past_deadline_ ? timeout : std::min(deadline_, timeout);
    while (true) {
      if (base::Blocking_Stop_Requested()) return ECANCELED;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ETIMEDOUT;
      pollfd ready{sock, events, 0};
      const int result = ::poll(
          &ready, 1, static_cast<int>(std::min(left, kStop_Check).count()));
      if (result < 0 && errno != EINTR) return errno;
      if (result > 0) return 0;
    }
  }

  std::string place_;
  std::chrono::seconds timeout_;
  std::chrono::steady_clock::time_point deadline_;
  int fd_ = -1;
  std::string input_;
  std::uint64_t written_ = 0;
  bool whole_ = true;
  bool in_message_ = false;
  bool past_deadline_ = false;
};

struct Reply {
  int code = 0;
  std::string text;
};

// A reply, also of several lines ("250-..." up to "250 ..."); the texts of
// its lines are joined with blanks.
Reply Read_Reply(Connection& connection) {
  Reply reply;
  for (std::size_t i = 0; i < kMax_Reply_Lines; ++i) {
    std::string line = connection.Read_Line();
    if (line.size() < 3 || line.find_first_not_of("0123456789") < 3) {
      connection.Fail("malformed reply: " + line);
    }
    reply.code = std::stoi(line.substr(0, 3));
    std::string text = line.size() > 4 ? line.substr(4) : std::string();
    if (!reply.text.empty() && !text.empty()) reply.text += ' ';
    reply.text += text;
    if (line.size() == 3 || line[3] != '-') return reply;
  }
  connection.Fail("reply of too many lines");
}

// Sends `command` (unless empty) and reads the reply; records it when its
// code is not `expected`.
bool Exchange(Connection& connection, const std::string& command, int expected,
              Status& status) {
  if (!command.empty()) connection.Write(command + "\r\n");
  Reply reply = Read_Reply(connection);
  if (reply.code == expected) return true;
  status.Add(reply.code, reply.text);
  return false;
}

void Check_Header_Value(std::string_view what, const std::string& value) {
  if (value.find_first_of("\r\n") != std::string::npos) {
    throw Smtp_Error("web-smtp: line break in the " + std::string(what) +
                     " refused");
  }
}

// The date of a Date header (RFC 5322 section 3.3), in English whatever
// the locale.
std::string Date_Now() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                          "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                            "May", "Jun", "Jul", "Aug",
                                            "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const long offset_minutes = local.tm_gmtoff / 60;
  const long offset = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char text[64];
  std::snprintf(text, sizeof(text),
                "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                kDays[local.tm_wday], local.tm_mday, kMonths[local.tm_mon],
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                offset_minutes < 0 ? '-' : '+', offset / 60, offset % 60);
  return text;
}

// Collects the message and sends it in large pieces, or only counts its
// bytes when it has no connection. Refuses a line longer than kMax_Line
// and a message past max_bytes (unless 0). One thread only.
class Writer {
 public:
  Writer(Connection* connection, std::uint64_t max_bytes)
      : connection_(connection), max_bytes_(max_bytes) {}
  // text: one line, or a folded header whose lines end in CR LF.
  void Line(std::string_view text) {
    for (std::size_t start = 0; start <= text.size();) {
      std::size_t end = text.find("\r\n", start);
      if (end == std::string_view::npos) end = text.size();
      if (end - start > kMax_Line) {
        throw Smtp_Error("web-smtp: a line of the message is longer than " +
                         std::to_string(kMax_Line) + " characters");
      }
      start = end + 2;
    }
    Count(text.size() + 2);
    if (connection_ == nullptr) return;
    buffer_.append(text);
    buffer_.append("\r\n");
    if (buffer_.size() >= kSend_Buffer) Flush();
  }
  // Counts bytes that are not written (a file's lines, when only counting).
  void Count(std::uint64_t bytes) {
    written_ += bytes;
    if (max_bytes_ != 0 && written_ > max_bytes_) {
      throw Smtp_Error("web-smtp: the message is larger than " +
                       std::to_string(max_bytes_) + " bytes");
    }
  }
  void Flush() {
    if (connection_ != nullptr) connection_->Write(buffer_);
    buffer_.clear();
  }
  bool Counting() const { return connection_ == nullptr; }
  std::uint64_t Written() const { return written_; }

 private:
  Connection* connection_;
  const std::uint64_t max_bytes_;
  std::uint64_t written_ = 0;
  std::string buffer_;
};

// A line that begins with "." gets another, so that it cannot end the
// message.
void Write_Stuffed(Writer& writer, std::string_view line) {
  if (!line.empty() && line.front() == '.') {
    // Appended, not prefixed: g++ 12 sees a false overlap in "x" + string.
    std::string stuffed = ".";
    stuffed += line;
    writer.Line(stuffed);
  } else {
    writer.Line(line);
  }
}

// The longest line of quoted-printable text, soft break included (RFC 2045
// section 6.7).
constexpr std::size_t kQuoted_Printable_Line = 76;

// One line of text as quoted-printable lines: "=" and every byte outside
// printable ASCII as =XX, a blank or tab at the end of the line too, and
// soft breaks ("=" at the end) where it is longer than a line may be.
void Write_Quoted_Printable(Writer& writer, std::string_view line) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const unsigned char code = static_cast<unsigned char>(line[i]);
    const bool last = i + 1 == line.size();
    char token[3] = {static_cast<char>(code), 0, 0};
    std::size_t length = 1;
    const bool blank = code == ' ' || code == '\t';
    if ((code < 33 || code > 126 || code == '=') && !(blank && !last)) {
      token[0] = '=';
      token[1] = kHex[code >> 4];
      token[2] = kHex[code & 0x0F];
      length = 3;
    }
    // The last piece of the line needs no room for a soft break.
    const std::size_t room = kQuoted_Printable_Line - (last ? 0 : 1);
    if (out.size() + length > room) {
      out += '=';
      Write_Stuffed(writer, out);
      out.clear();
    }
    out.append(token, length);
  }
  Write_Stuffed(writer, out);
}

// Every line break of `body` (CR LF, LF or CR) becomes CR LF; each line is
// written by write_line.
template <typename Line_Writer>
void Write_Body(const std::string& body, Line_Writer&& write_line) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = body.find_first_of("\r\n", start);
    write_line(std::string_view(
        body.data() + start,
        (end == std::string::npos ? body.size() : end) - start));
    if (end == std::string::npos) return;
    start = end + 1;
    if (body[end] == '\r' && start < body.size() && body[start] == '\n') {
      ++start;
    }
  }
}

// Base64 of 45 bytes is one line of 60 characters: encoding piece by piece
// cuts the text exactly where encoding it whole and cutting would.
constexpr std::size_t kBase64_Line_Bytes = kBase64_Line / 4 * 3;

// Random bytes of a boundary: 128 bits, so that no text can guess it.
constexpr std::size_t kBoundary_Bytes = 16;

// A boundary that none of `texts` holds: a text that held it could end a
// part and begin one of its own.
std::string Boundary(const std::vector<std::string_view>& texts) {
  while (true) {
    std::string boundary =
        "----=_NextPart_" + digest::Random_Hex(kBoundary_Bytes);
    if (std::none_of(texts.begin(), texts.end(), [&](std::string_view text) {
          return text.find(boundary) != std::string_view::npos;
        })) {
      return boundary;
    }
  }
}

bool Is_Ascii(std::string_view text) {
  for (const char character : text) {
    if (static_cast<unsigned char>(character) >= 0x80) return false;
  }
  return true;
}

// Base64 of 36 bytes is 48 characters: an encoded word of 60, so that a
// header line of one word and its field name stays within 78 characters.
constexpr std::size_t kEncoded_Word_Bytes = 36;

// text (UTF-8) as RFC 2047 encoded words joined by separator; each word
// holds whole characters, so that each decodes on its own.
std::string Encoded_Words(std::string_view text, std::string_view separator) {
  std::string words;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.size(), start + kEncoded_Word_Bytes);
    std::size_t cut = end;
    while (cut > start && cut < text.size() &&
           (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    if (cut == start) cut = end;  // not UTF-8: cut anywhere
    if (!words.empty()) words.append(separator);
    words +=
        "=?UTF-8?B?" + base64::Encode(text.substr(start, cut - start)) + "?=";
    start = cut;
  }
  return words;
}

// Whether text goes into a header as it is: printable ASCII and blanks.
bool Is_Printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char character) {
    return character >= 0x20 && character < 0x7F;
  });
}

// The longest header line that keeps a text as it is: longer ones fold
// into encoded words, far within kMax_Line.
constexpr std::size_t kMax_Plain_Header = 200;

// An unstructured header text as it is when printable and short enough;
// else encoded words, one a folded line.
std::string Header_Text(const std::string& text) {
  return Is_Printable(text) && text.size() <= kMax_Plain_Header
             ? text
             : Encoded_Words(text, "\r\n ");
}

// A header's mailbox (RFC 5322 section 3.4): the display name as a
// quoted-string, or as encoded words when it is not ASCII, then the address
// in angle brackets; without a display name when it is empty or the
// address itself. No reader shows a control character in a display name:
// each becomes a blank.
std::string Mailbox(const E_Mail_Data& who) {
  if (who.name.empty() || who.name == who.address) {
    return "<" + who.address + ">";
  }
  std::string name = who.name;
  for (char& character : name) {
    const unsigned char code = static_cast<unsigned char>(character);
    if (code < 0x20 || code == 0x7F) character = ' ';
  }
  if (!Is_Ascii(name) || name.size() > kMax_Plain_Header) {
    return Encoded_Words(name, "\r\n ") + " <" + who.address + ">";
  }
  std::string quoted = "\"";
  for (const char character : name) {
    if (character == '"' || character == '\\') quoted += '\\';
    quoted += character;
  }
  return quoted + "\" <" + who.address + ">";
}

// Whether text is an RFC 5322 dot-atom-text.
bool Is_Dot_Atom(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.' ||
      text.find("..") != std::string_view::npos) {
    return false;
  }
  return std::all_of(text.begin(), text.end(), [](char character) {
    const unsigned char code = static_cast<unsigned char>(character);
    return (code >= '0' && code <= '9') || (code >= 'A' && code <= 'Z') ||
           (code >= 'a' && code <= 'z') ||
           std::string_view("!#$%&'*+-/=?^_`{|}~.").find(character) !=
               std::string_view::npos;
  });
}

// Random bytes of a message id.
constexpr std::size_t kMessage_Id_Bytes = 16;

// A new message id at the sender's domain (this host's name, else
// "localhost", when the address has none that an id can hold).
std::string Message_Id(const std::string& sender_address) {
  const std::size_t at = sender_address.rfind('@');
  std::string domain =
      at == std::string::npos ? std::string() : sender_address.substr(at + 1);
  if (!Is_Dot_Atom(domain)) domain = Host_Name();
  if (!Is_Dot_Atom(domain)) domain = "localhost";
  return "<" + digest::Random_Hex(kMessage_Id_Bytes) + "@" + domain + ">";
}

// The most characters of an RFC 2231 value a line holds: with the
// indentation, a parameter name such as "filename", the numbering and the
// charset, the line stays within 78 characters.
constexpr std::size_t kParameter_Line = 48;

// The lines (without CR LF) of the parameter `name` holding `value` as
// RFC 2231 UTF-8, percent-encoded, in numbered continuations when
// it is long.
std::string Extended_Parameter(const std::string& name,
                               std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::vector<std::string> pieces(1);
  for (const char character : value) {
    const unsigned char code = static_cast<unsigned char>(character);
    std::string encoded;
    if ((code >= '0' && code <= '9') || (code >= 'A' && code <= 'Z') ||
        (code >= 'a' && code <= 'z') ||
        std::string_view("!#$&+-.^_`|~").find(character) !=
            std::string_view::npos) {
      encoded = character;
    } else {
      encoded = {'%', kHex[code >> 4], kHex[code & 0x0F]};
    }
    if (pieces.back().size() + encoded.size() > kParameter_Line) {
      pieces.emplace_back();
    }
    pieces.back() += encoded;
  }
  if (pieces.size() == 1) return "    " + name + "*=UTF-8''" + pieces[0];
  std::string lines;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) lines += ";\r\n";
    lines += "    " + name + "*" + std::to_string(i) +
             "*=" + (i == 0 ? "UTF-8''" : "") + pieces[i];
  }
  return lines;
}

// Whether body goes out as it is: ASCII without control characters other
// than tab and the line breaks, and no line longer than a quoted-printable
// one, so that no relay rewraps or refuses it.
bool Is_Plain_Text(const std::string& body) {
  if (!Is_Ascii(body)) return false;
  std::size_t line = 0;
  for (const char character : body) {
    if (character == '\r' || character == '\n') {
      line = 0;
      continue;
    }
    if ((character < 0x20 && character != '\t') || character == 0x7F) {
      return false;
    }
    if (++line > kQuoted_Printable_Line) return false;
  }
  return true;
}

void Write_Head(Writer& writer, const std::string& boundary,
                const E_Mail_Data& from, const E_Mail_Data& to,
                const std::string& subject, const std::string& raw_body) {
  // Labelled UTF-8 when not ASCII: made so.
  const std::string body = Valid_Utf8(raw_body);
  writer.Line("Date: " + Date_Now());
  writer.Line("From: " + Mailbox({Valid_Utf8(from.name), from.address}));
  writer.Line("Subject: " + Header_Text(Valid_Utf8(subject)));
  writer.Line("To: " + Mailbox({Valid_Utf8(to.name), to.address}));
  writer.Line("Message-ID: " + Message_Id(from.address));
  writer.Line("MIME-Version: 1.0 (Pelmor web library SMTP client)");
  writer.Line("Content-Type: multipart/mixed;");
  writer.Line("    boundary =\"" + boundary + "\"");
  writer.Line("");
  writer.Line("This is multipart MIME message");
  writer.Line("If you read this, your mailer does not support MIME");
  writer.Line("");
  writer.Line("--" + boundary);
  if (Is_Plain_Text(body)) {
    writer.Line("Content-Type: text/plain");
    writer.Line("");
    Write_Body(body,
               [&](std::string_view line) { Write_Stuffed(writer, line); });
  } else {
    // 7-bit on the wire: the server is never asked for 8BITMIME.
    writer.Line(Is_Ascii(body) ? "Content-Type: text/plain"
                               : "Content-Type: text/plain; charset=UTF-8");
    writer.Line("Content-Transfer-Encoding: quoted-printable");
    writer.Line("");
    Write_Body(body, [&](std::string_view line) {
      Write_Quoted_Printable(writer, line);
    });
  }
  writer.Line("");
}

// Whether a picture name goes into a quoted parameter as it is: no quote
// or backslash (escapes that readers undo in different ways), no ";" (where
// naive readers cut a value), only printable ASCII.
bool Is_Plain_Name(std::string_view name) {
  return Is_Printable(name) && name.find_first_of("\"\\;") == std::string::npos;
}

// The longest fallback name, which keeps its line within 78 characters.
constexpr std::size_t kFallback_Name = 60;
// The longest extension a shortened fallback name keeps.
constexpr std::size_t kFallback_Extension = 10;

// name for the readers that do not know RFC 2231: each character that
// Is_Plain_Name refuses becomes "_" (one for each UTF-8 character), and a
// long name keeps its beginning and its extension.
std::string Fallback_Name(std::string_view name) {
  std::string plain;
  for (const char character : name) {
    const unsigned char code = static_cast<unsigned char>(character);
    if ((code & 0xC0) == 0x80) continue;  // the rest of a UTF-8 character
    plain += Is_Plain_Name(std::string_view(&character, 1)) ? character : '_';
  }
  if (plain.size() <= kFallback_Name) return plain;
  const std::size_t dot = plain.rfind('.');
  const std::string extension =
      dot != std::string::npos && plain.size() - dot <= kFallback_Extension
          ? plain.substr(dot)
          : std::string();
  return plain.substr(0, kFallback_Name - extension.size()) + extension;
}

void Write_Part_Head(Writer& writer, const std::string& boundary,
                     const std::string& raw_name) {
  const std::string name = Valid_Utf8(raw_name);
  // Any other name: RFC 2231 for the readers that know it (all of today's),
  // and a plain approximation in "name" for those that do not.
  const bool plain = Is_Plain_Name(name) && name.size() <= kFallback_Name;
  writer.Line("--" + boundary);
  writer.Line("Content-Type: application/octet-stream;");
  writer.Line("    name =\"" + (plain ? name : Fallback_Name(name)) + "\"");
  writer.Line("Content-Transfer-Encoding: base64");
  writer.Line("Content-Disposition: attachment;");
  writer.Line(plain ? "    filename=\"" + name + "\""
                    : Extended_Parameter("filename", name));
  writer.Line("");
}

void Write_Encoded(Writer& writer, std::string_view content) {
  for (std::size_t i = 0; i < content.size(); i += kBase64_Line) {
    writer.Line(content.substr(i, kBase64_Line));
  }
  writer.Line("");
}

void Write_Bytes(Writer& writer, std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); i += kBase64_Line_Bytes) {
    writer.Line(base64::Encode(bytes.substr(i, kBase64_Line_Bytes)));
  }
  writer.Line("");
}

// What Write_Bytes writes for `bytes` bytes, counted only.
void Count_Bytes(Writer& writer, std::uint64_t bytes) {
  const std::uint64_t full_lines = bytes / kBase64_Line_Bytes;
  const std::uint64_t rest = bytes % kBase64_Line_Bytes;
  writer.Count(full_lines * (kBase64_Line + 2));
  if (rest != 0) writer.Count((rest + 2) / 3 * 4 + 2);
  writer.Line("");
}

void Write_Tail(Writer& writer, const std::string& boundary) {
  writer.Line("");
  writer.Line("--" + boundary + "--");
  writer.Line("");
  writer.Line(".");
  writer.Flush();
}

// A name with a line break is sent like any name with a control character
// (Write_Part_Head), so only an empty one is refused.
void Check_Attachment_Name(const std::string& name) {
  if (name.empty()) throw Smtp_Error("web-smtp: attachment without a name");
}

void Check_Headers(const E_Mail_Data& from, const E_Mail_Data& to,
                   const std::string& subject) {
  Check_Header_Value("sender name", from.name);
  Check_Header_Value("sender address", from.address);
  Check_Header_Value("recipient name", to.name);
  Check_Header_Value("recipient address", to.address);
  Check_Header_Value("subject", subject);
}

}  // namespace

// Records how far the message of an exchange went.
class Status_Writer {
 public:
  static void Bytes(Status& status, std::uint64_t bytes) {
    status.message_bytes_ = bytes;
  }
  static void Ended(Status& status) { status.message_ended_ = true; }
  static void Taken(Status& status) { status.message_taken_ = true; }
};

namespace {

// One exchange; `write_message` writes the message between DATA and its
// final ".".
template <typename Message_Writer>
void Exchange_Message(const Smtp_Server& server, const E_Mail_Data& from,
                      const E_Mail_Data& to, Status& status,
                      std::chrono::steady_clock::time_point deadline,
                      Message_Writer&& write_message) {
  Connection connection(server, deadline);
  try {
    // Each refusal ends the exchange; QUIT is sent in every case.
    bool ok =
        Exchange(connection, "", 220, status) &&
        Exchange(connection, "HELO " + Host_Name(), 250, status) &&
        Exchange(connection, "MAIL FROM:<" + from.address + ">", 250, status) &&
        Exchange(connection, "RCPT TO:<" + to.address + ">", 250, status) &&
        Exchange(connection, "DATA", 354, status);
    if (ok) {
      const std::uint64_t before = connection.Written();
      Writer writer(&connection, server.max_message_bytes);
      connection.In_Message(true);
      try {
        write_message(writer);
      } catch (...) {
        Status_Writer::Bytes(status, connection.Written() - before);
        throw;
      }
      Status_Writer::Bytes(status, connection.Written() - before);
      connection.In_Message(false);
      Status_Writer::Ended(status);
      // The server answers for the message from this reply on: it is worth
      // its whole wait, deadline or not.
      connection.Past_Deadline(true);
      const bool taken = Exchange(connection, "", 250, status);
      connection.Past_Deadline(false);
      if (taken) {
        Status_Writer::Taken(status);
        // The message is the server's: how the goodbye goes changes nothing.
        try {
          Status goodbye;
          Exchange(connection, "QUIT", 221, goodbye);
        } catch (const Smtp_Error&) {
        }
        return;
      }
    }
    Exchange(connection, "QUIT", 221, status);
  } catch (const Smtp_Timeout&) {
    // A server that is merely slow learns that the client is gone; in the
    // middle of a message a QUIT would be part of it, and closing alone
    // makes the server drop it.
    if (connection.Between_Commands()) connection.Quit_Now();
    throw;
  }
}

}  // namespace

Smtp_Server Initialize(const std::string& host, int port) {
  Smtp_Server server;
  server.host = host;
  server.port = port;
  return server;
}

E_Mail_Data E_Mail(const std::string& name, const std::string& address) {
  return E_Mail_Data{name, address};
}

void Status::Add(int code, const std::string& text) {
  if (!message_.empty()) message_ += '\n';
  message_ += std::to_string(code) + " " + text;
}

void Send(const Smtp_Server& server, const E_Mail_Data& from,
          const E_Mail_Data& to, const std::string& subject,
          const std::string& body, const std::vector<Attachment>& attachments,
          Status& status, std::chrono::steady_clock::time_point deadline) {
  status.Clear();
  Check_Headers(from, to, subject);
  for (const Attachment& attachment : attachments) {
    Check_Attachment_Name(attachment.name);
    if (attachment.base64_content.find_first_of("\r\n") != std::string::npos) {
      throw Smtp_Error("web-smtp: line break in the content of " +
                       attachment.name);
    }
  }
  std::vector<std::string_view> texts = {body};
  for (const Attachment& attachment : attachments) {
    texts.push_back(attachment.name);
    texts.push_back(attachment.base64_content);
  }
  const std::string boundary = Boundary(texts);
  Exchange_Message(server, from, to, status, deadline, [&](Writer& writer) {
    Write_Head(writer, boundary, from, to, subject, body);
    for (const Attachment& attachment : attachments) {
      Write_Part_Head(writer, boundary, attachment.name);
      Write_Encoded(writer, attachment.base64_content);
    }
    Write_Tail(writer, boundary);
  });
}

void Send(const Smtp_Server& server, const E_Mail_Data& from,
          const E_Mail_Data& to, const std::string& subject,
          const std::string& body, Attachment_Source& attachments,
          Status& status, std::chrono::steady_clock::time_point deadline) {
  status.Clear();
  Check_Headers(from, to, subject);
  // The names come later, each checked when it comes.
  const std::string boundary = Boundary({body});
  Exchange_Message(server, from, to, status, deadline, [&](Writer& writer) {
    Write_Head(writer, boundary, from, to, subject, body);
    while (true) {
      // Sent out before the next one is read, so one file is held at most.
      writer.Flush();
      std::optional<File_Attachment> file = attachments.Next();
      if (!file) break;
      Check_Attachment_Name(file->name);
      if (file->name.find(boundary) != std::string::npos) {
        throw Smtp_Error("web-smtp: an attachment name holds the boundary");
      }
      Write_Part_Head(writer, boundary, file->name);
      Write_Bytes(writer, file->bytes);
    }
    Write_Tail(writer, boundary);
  });
}

std::uint64_t Part_Size(const Attachment_Size& attachment) {
  Check_Attachment_Name(attachment.name);
  const std::string boundary =
      "----=_NextPart_" + std::string(2 * kBoundary_Bytes, '0');
  Writer writer(nullptr, 0);
  Write_Part_Head(writer, boundary, attachment.name);
  Count_Bytes(writer, attachment.bytes);
  return writer.Written();
}

std::string Valid_Utf8(std::string_view text) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string valid;
  valid.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    std::uint32_t least = 0;
    if (lead < 0x80) {
      valid += static_cast<char>(lead);
      ++at;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07, least = 0x10000;
    }
    bool whole = length != 0 && at + length <= text.size();
    for (std::size_t k = 1; whole && k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[at + k]);
      whole = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    if (whole && code >= least && code <= 0x10FFFF &&
        !(code >= 0xD800 && code <= 0xDFFF)) {
      valid.append(text.substr(at, length));
      at += length;
    } else {
      valid += kReplacement;
      ++at;
    }
  }
  return valid;
}

std::uint64_t Message_Size(const E_Mail_Data& from, const E_Mail_Data& to,
                           const std::string& subject, const std::string& body,
                           const std::vector<Attachment_Size>& attachments) {
  Check_Headers(from, to, subject);
  for (const Attachment_Size& attachment : attachments) {
    Check_Attachment_Name(attachment.name);
  }
  // Any boundary of the same length takes the same room.
  const std::string boundary =
      "----=_NextPart_" + std::string(2 * kBoundary_Bytes, '0');
  Writer writer(nullptr, 0);
  Write_Head(writer, boundary, from, to, subject, body);
  for (const Attachment_Size& attachment : attachments) {
    Write_Part_Head(writer, boundary, attachment.name);
    Count_Bytes(writer, attachment.bytes);
  }
  Write_Tail(writer, boundary);
  return writer.Written();
}

}  // namespace web::smtp
