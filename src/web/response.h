// The answer to one request, built by the request callback and sent by the
// server.
#ifndef WEB_RESPONSE_H_
#define WEB_RESPONSE_H_

#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace web {

// Status, content type, headers and body of an answer. The body is a text
// (or bytes) held in memory, its own or shared, an open file that the
// server sends from the page cache, or a stream that it reads in pieces
// while it sends; a file or stream is closed once sent, so a large file is
// never read whole. Answers are never compressed. Move-only (it may own a
// file or stream).
// Thread-compatible.
class Response {
 public:
  // An empty 200 answer without content type.
  Response() = default;
  Response(Response&&) = default;
  Response& operator=(Response&&) = default;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // An answer with `body` (text or binary bytes).
  static Response Build(std::string content_type, std::string body,
                        int status = 200);

  // An answer with the bytes of *bytes from offset on, shared rather than
  // copied: the string must not change while the answer holds it. Raises
  // base::Constraint_Error for null bytes or an offset past their end.
  static Response Shared(std::string content_type,
                         std::shared_ptr<const std::string> bytes,
                         std::size_t offset = 0, int status = 200);

  // An answer with the content of `filename`: the built-in (embedded) file
  // of that name when there is one, else the file on disk, sent from the
  // open file. A name that is neither gets a 404 answer.
  static Response File(std::string content_type, const std::string& filename,
                       int status = 200);

  // An answer with the whole of `file`, a regular file open for reading,
  // which the answer owns and closes when it has been sent (or dropped).
  static Response Open_File(std::string content_type, base::Unique_Fd file,
                            int status = 200);

  // An answer streamed from `stream`, which the answer owns and closes when
  // it has been sent (or dropped).
  static Response Stream(std::string content_type,
                         std::unique_ptr<std::istream> stream,
                         int status = 200);

  // The 401 answer asking for Digest credentials of `realm`, with a fresh
  // nonce, and the default HTML body.
  static Response Authenticate(const std::string& realm, bool stale = false);

  // The default body of the 401 answer.
  static const std::string& Authenticate_Body();

  // Moves the browser to the session `session_id`: the server sends its
  // cookie with the answer (with sessions on). The callback sets it when
  // it started a session or gave the request's session a new id.
  void Set_Session_Cookie(std::string session_id) {
    session_cookie_ = std::move(session_id);
  }
  // The session set above, "" when none was.
  std::string& Session_Cookie() { return session_cookie_; }
  const std::string& Session_Cookie() const { return session_cookie_; }

  // Sets the "Cache-Control" header, e.g. "no-cache, max-age=0, s-maxage=0".
  void Set_Cache_Control(std::string directive);
  // Adds a header line (names and values must not hold CR or LF; such a
  // header raises base::Constraint_Error).
  void Add_Header(std::string name, std::string value);

  int Status() const { return status_; }
  const std::string& Content_Type() const { return content_type_; }
  std::string_view Body() const {
    return shared_ ? std::string_view(*shared_).substr(shared_offset_)
                   : std::string_view(body_);
  }
  const std::vector<std::pair<std::string, std::string>>& Headers() const {
    return headers_;
  }
  // The body, for the server to take: the shared bytes when set (Body
  // views them), else the text.
  std::string& Body_Text() { return body_; }
  std::shared_ptr<const std::string>& Body_Shared() { return shared_; }
  // The stream of a streamed answer, else null. The server takes it.
  std::unique_ptr<std::istream>& Body_Stream() { return stream_; }
  bool Is_Stream() const { return stream_ != nullptr; }
  // The file of a file answer, else none. The server takes it.
  base::Unique_Fd& Body_File() { return file_; }

 private:
  int status_ = 200;
  std::string content_type_;
  std::string body_;
  std::shared_ptr<const std::string> shared_;
  std::size_t shared_offset_ = 0;
  std::unique_ptr<std::istream> stream_;
  base::Unique_Fd file_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string session_cookie_;
};

}  // namespace web

#endif  // WEB_RESPONSE_H_
