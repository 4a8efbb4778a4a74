/*
 * Builds answers through static factories, each filling one body slot of a default Response: owned
 * text, shared bytes from an offset, an open file or a stream. File prefers embedded content, then
 * a regular file on disk checked on its open descriptor, and otherwise returns a 404 page.
 * Authenticate makes a 401 with a Digest challenge; every header goes through Add_Header, which
 * refuses line breaks.
 */
#include "web/response.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/exception.h"
#include "web/digest.h"
#include "web/embedded.h"

namespace web {

namespace {

// Backslash-escapes each quote and backslash so the text cannot end the quoted string early: a"b
// becomes "a\"b".
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char character : text) {
    if (character == '"' || character == '\\') out += '\\';
    out += character;
  }
  return out + "\"";
}

}  // namespace

Response Response::Build(std::string content_type, std::string body,
                         int status) {
  Response response;
  response.status_ = status;
  response.content_type_ = std::move(content_type);
  response.body_ = std::move(body);
  return response;
}

Response Response::Shared(std::string content_type,
                          std::shared_ptr<const std::string> bytes,
                          std::size_t offset, int status) {
  // An offset equal to the size is allowed and gives an empty body; a larger one would make the
  // substr in Body throw.
  if (bytes == nullptr || offset > bytes->size()) {
    throw base::Constraint_Error("web-response: shared body out of range");
  }
  Response response;
  response.status_ = status;
  response.content_type_ = std::move(content_type);
  response.shared_ = std::move(bytes);
  response.shared_offset_ = offset;
  return response;
}

Response Response::File(std::string content_type, const std::string& filename,
                        int status) {
  // Embedded content is looked up first, so a built-in name shadows a disk file of the same name.
  if (!filename.empty() && embedded::Exists(filename)) {
    return Build(std::move(content_type), embedded::Content(filename), status);
  }
  if (!filename.empty()) {
    // Non-blocking: opening a pipe must not wait for its writer.
    base::Unique_Fd file(
        ::open(filename.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status_of_file {};
    // Checked on the open file: what is sent is what was checked.
    if (file.Valid() && ::fstat(file.Get(), &status_of_file) == 0 &&
        S_ISREG(status_of_file.st_mode)) {
      return Open_File(std::move(content_type), std::move(file), status);
    }
  }
  // Also reached for an empty name, a failed open, or a directory, device or pipe that opened but
  // is not a regular file.
  return Build("text/html", "<H1>404 Not Found</H1>", 404);
}

Response Response::Open_File(std::string content_type, base::Unique_Fd file,
                             int status) {
  Response response;
  response.status_ = status;
  response.content_type_ = std::move(content_type);
  response.file_ = std::move(file);
  return response;
}

Response Response::Stream(std::string content_type,
                          std::unique_ptr<std::istream> stream, int status) {
  Response response;
  response.status_ = status;
  response.content_type_ = std::move(content_type);
  response.stream_ = std::move(stream);
  return response;
}

const std::string& Response::Authenticate_Body() {
  // A function-local static, built on first use and returned by reference to every 401 answer.
  static const std::string body =
      "<HTML><HEAD>\r\n"
      "<TITLE>401 Authorization Required</TITLE>\r\n"
      "</HEAD><BODY>\r\n"
      "<H1>Authorization Required</H1>\r\n"
      "This server could not verify that you\r\n"
      "are authorized to access the document you\r\n"
      "requested.  Either you supplied the wrong\r\n"
      "credentials (e.g., bad password), or your\r\n"
      "browser doesn't understand how to supply\r\n"
      "the credentials required.<P>\r\n"
      "</BODY></HTML>\r\n";
  return body;
}

Response Response::Authenticate(const std::string& realm, bool stale) {
  Response response = Build("text/html", Authenticate_Body(), 401);
  // Each call makes a new nonce and opaque value; a realm holding CR or LF makes Add_Header throw
  // base::Constraint_Error.
  response.Add_Header(
      "WWW-Authenticate",
      "Digest realm=" + Quoted(realm) + ", qop=\"auth\", nonce=\"" +
          digest::Make_Nonce() + "\", opaque=\"" + digest::Random_Hex(16) +
          "\", algorithm=MD5, stale=" + (stale ? "true" : "false"));
  return response;
}

void Response::Set_Cache_Control(std::string directive) {
  Add_Header("Cache-Control", std::move(directive));
}

void Response::Add_Header(std::string name, std::string value) {
  // A CR or LF in either part would end the header line and start another in the sent head.
  if (name.find_first_of("\r\n") != std::string::npos ||
      value.find_first_of("\r\n") != std::string::npos) {
    throw base::Constraint_Error("web-response: line break in header " + name);
  }
  headers_.emplace_back(std::move(name), std::move(value));
}

}  // namespace web
