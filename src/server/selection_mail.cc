#include "server/selection_mail.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "base/escape.h"
#include "base/log.h"
#include "catalog/thumbnail.h"
#include "server/handlers.h"
#include "server/selection_handler.h"
#include "server/server.h"
#include "web/base64.h"
#include "web/fields.h"

namespace vek::server::selectionhandler {

namespace {

constexpr char kAttachment_Context[] = "Selection_To_Attachment";

// The stored URL up to and including its last "/".
std::string Directory_Part(const std::string& url) {
  const std::size_t slash = url.rfind('/');
  return slash == std::string::npos ? std::string() : url.substr(0, slash + 1);
}

// Picture names come from the request unchecked, so a stored URL may climb
// out of the directory it was added from.
bool Has_Parent_Element(const std::string& url) {
  std::size_t start = 0;
  while (start <= url.size()) {
    std::size_t end = url.find('/', start);
    if (end == std::string::npos) end = url.size();
    if (url.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

bool Has_Line_Break(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

// field without the blanks and tabs around it.
std::string Trimmed(const std::string& field) {
  const std::size_t first = field.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return field.substr(first, field.find_last_not_of(" \t") - first + 1);
}

constexpr std::size_t kRead_Piece = 64 * 1024;

// The stream's bytes, refused past `limit`: a file that grew since its
// mailing was measured must not fill the memory.
std::string Read_At_Most(std::istream& in, std::uint64_t limit) {
  std::string bytes;
  char piece[kRead_Piece];
  while (in.read(piece, sizeof(piece)) || in.gcount() > 0) {
    bytes.append(piece, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > limit) {
      throw base::Constraint_Error(
          "vek-server-selectionhandler: a picture grew past the size of a "
          "message while it was sent");
    }
  }
  return bytes;
}

// The size of the picture's file, read without holding it.
std::uint64_t File_Size(const catalog::Image& image) {
  const base::Unique_Fd file = image.Open_Content();
  struct stat status {};
  if (file.Get() >= 0 && ::fstat(file.Get(), &status) == 0) {
    return static_cast<std::uint64_t>(status.st_size);
  }
  std::unique_ptr<std::istream> content = image.Get_Content();
  std::uint64_t size = 0;
  char piece[kRead_Piece];
  while (content->read(piece, sizeof(piece)) || content->gcount() > 0) {
    size += static_cast<std::uint64_t>(content->gcount());
  }
  return size;
}

// bytes as "N bytes (M.M MiB)".
std::string Bytes_Text(std::uint64_t bytes) {
  const std::uint64_t tenths = (bytes * 10 + (1 << 19)) >> 20;
  return std::to_string(bytes) + " bytes (" + std::to_string(tenths / 10) +
         "." + std::to_string(tenths % 10) + " MiB)";
}

}  // namespace

namespace {

// The picture of one stored URL, or null (with a debug line) when it is
// left out of a mailing.
catalog::Image_Wide_Access Image_Of(const std::string& url,
                                    const std::string& allowed_url) {
  if (Has_Parent_Element(url)) {
    log::debug::Log(
        kAttachment_Context,
        "Image outside its catalogue, left out - " + base::Cut_Field(url));
    return nullptr;
  }
  web::Response refusal;
  if (CheckRight(allowed_url, Directory_Part(url), refusal, false)) {
    log::debug::Log(
        kAttachment_Context,
        "Image not allowed to the user, left out - " + base::Cut_Field(url));
    return nullptr;
  }
  catalog::Image_Wide_Access image = C()->Get_Image(url);
  if (image == nullptr) {
    log::debug::Log(kAttachment_Context,
                    "Image not found, left out - " + base::Cut_Field(url));
  }
  return image;
}

// The answer and the log line of a mailing that the SMTP client gave up,
// after `sent` messages had gone.
void Answer_Mail_Failure(const web::smtp::Smtp_Error& error,
                         const std::string& host, std::size_t sent,
                         web::Response& response) {
  const std::string server = base::Cut_Field(host);
  const std::string before =
      sent == 0
          ? std::string()
          : " (" + std::to_string(sent) + " message(s) had been sent before)";
  int status = 502;
  std::string answer;
  if (dynamic_cast<const web::smtp::Smtp_Timeout*>(&error) != nullptr) {
    status = 504;
    answer = "Failed Reason - timed out: the mail server " + server +
             " did not answer in time";
  } else if (dynamic_cast<const web::smtp::Smtp_Unreachable*>(&error) !=
             nullptr) {
    answer = "Failed Reason - the mail server could not be reached: " + server +
             " (the setting email_smtp_server of pelmor.xml)";
  } else {
    answer = "Failed Reason - the exchange with the mail server " + server +
             " failed";
  }
  log::error::Log("selection_handler", "mail not sent: " + error.Message());
  response = web::Response::Build("text/plain", answer + before, status);
}

thread_local const std::string* current_client = nullptr;

const std::string& Current_Client() {
  static const std::string kNone;
  return current_client != nullptr ? *current_client : kNone;
}

// Whether the bounds of Mail_Limits() refuse `messages` more messages of
// `bytes` bytes in all for the current client; then the refusal is in
// response.
bool Refused_By_Bounds(std::size_t messages, std::uint64_t bytes,
                       web::Response& response) {
  const std::string& client = Current_Client();
  const Mail_Rate_Limit::Verdict verdict =
      Mail_Limits().Admit(client, messages, bytes);
  if (verdict.admitted) return false;
  const char* reason =
      verdict.bytes_bound ? (verdict.server_bound ? kToo_Many_Bytes_Server
                                                  : kToo_Many_Bytes_Address)
                          : (verdict.server_bound ? kToo_Many_Messages_Server
                                                  : kToo_Many_Messages_Address);
  const std::string wait = std::to_string(verdict.retry_after.count());
  if (verdict.first_refusal) {
    const char* bound =
        verdict.bytes_bound
            ? (verdict.server_bound
                   ? ": more than 500 MiB of messages a minute from the server"
                   : ": more than 100 MiB of messages a minute for one client "
                     "address")
            : (verdict.server_bound
                   ? ": more than 200 messages a minute from the server"
                   : ": more than 20 messages a minute for one client "
                     "address");
    log::info::Log("selection_handler",
                   "mail refused to " + base::Cut_Field(client) + bound);
  }
  response = web::Response::Build(
      "text/plain", std::string(reason) + ", try again in " + wait + " seconds",
      429);
  response.Add_Header("Retry-After", wait);
  return true;
}

}  // namespace

Mail_Rate_Limit& Mail_Limits() {
  static Mail_Rate_Limit limits;
  return limits;
}

Mail_Share& Mail_Slots() {
  static Mail_Share share;
  return share;
}

Scoped_Mail_Client::Scoped_Mail_Client(std::string address)
    : address_(std::move(address)), previous_(current_client) {
  current_client = &address_;
}

Scoped_Mail_Client::~Scoped_Mail_Client() { current_client = previous_; }

catalog::IC Selection_To_ImageCollection(
    const selection::ImageSelection& pictures, const std::string& allowed_url) {
  catalog::IC list;
  for (std::size_t i = 1; i <= pictures.Length(); ++i) {
    list.Append(Image_Of(pictures.Item_At(i), allowed_url));
  }
  return list;
}

Selection_Attachments::Selection_Attachments(
    const selection::ImageSelection& pictures, int pixel_budget,
    const std::string& allowed_url)
    : pictures_(pictures), budget_(pixel_budget), allowed_url_(allowed_url) {
  if (pixel_budget < 0) {
    throw base::Constraint_Error(
        "vek-server-selectionhandler: negative pixel budget");
  }
  log::debug::Log(kAttachment_Context, "Build attachment");
}

std::optional<web::smtp::File_Attachment> Selection_Attachments::Next() {
  while (next_ <= pictures_.Length()) {
    const std::string& url = pictures_.Item_At(next_++);
    catalog::Image_Wide_Access image = Image_Of(url, allowed_url_);
    if (image == nullptr) continue;
    web::smtp::File_Attachment file;
    file.name = image->Get_Name();
    log::debug::Log(kAttachment_Context, "Image retreived - " + file.name);
    if (budget_ != 0) {
      log::debug::Log(kAttachment_Context,
                      "getting a reduced version of the image");
      // Half a mail cannot be answered later: it waits for room among the
      // builds (outside the count of busy request threads).
      file.bytes =
          thumbnail::Get_Thumbnail(Directory_Part(url), image.get(), budget_,
                                   thumbnail::When_Full::kWait);
    } else {
      // "full size": the picture file as it is on disk.
      log::debug::Log(kAttachment_Context, "getting the full size image");
      std::unique_ptr<std::istream> content = image->Get_Content();
      file.bytes = Read_At_Most(*content, kMax_Message_Bytes);
    }
    return file;
  }
  return std::nullopt;
}

std::vector<web::smtp::Attachment_Size> Selection_Attachments::Sizes() const {
  std::vector<web::smtp::Attachment_Size> sizes;
  for (std::size_t i = 1; i <= pictures_.Length(); ++i) {
    const std::string& url = pictures_.Item_At(i);
    catalog::Image_Wide_Access image = Image_Of(url, allowed_url_);
    if (image == nullptr) continue;
    web::smtp::Attachment_Size size;
    size.name = image->Get_Name();
    // The reduced picture is built now and found in the cache when it is
    // sent.
    size.bytes = budget_ != 0 ? thumbnail::Get_Thumbnail(
                                    Directory_Part(url), image.get(), budget_,
                                    thumbnail::When_Full::kWait)
                                    .size()
                              : File_Size(*image);
    sizes.push_back(std::move(size));
  }
  return sizes;
}

std::vector<web::smtp::Attachment> Selection_To_Attachment(
    const selection::ImageSelection& pictures, int pixel_budget,
    const std::string& allowed_url) {
  Selection_Attachments source(pictures, pixel_budget, allowed_url);
  std::vector<web::smtp::Attachment> attachments;
  while (std::optional<web::smtp::File_Attachment> file = source.Next()) {
    attachments.push_back(web::smtp::Attachment{
        std::move(file->name), web::base64::Encode(file->bytes)});
  }
  return attachments;
}

bool Is_Plain_Mailbox(std::string_view address) {
  const std::size_t at = address.find('@');
  if (address.size() > kMax_Mailbox || at > kMax_Local_Part) return false;
  if (at == 0 || at == std::string_view::npos || at + 1 == address.size() ||
      address.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  for (const char character : address) {
    const unsigned char code = static_cast<unsigned char>(character);
    if (code <= ' ' || code >= 0x7F || character == '<' || character == '>' ||
        character == '"') {
      return false;
    }
  }
  return true;
}

int Read_Budget(const std::string& size) {
  std::size_t first = size.find_first_not_of(' ');
  if (first == std::string::npos) return 0;
  std::size_t last = size.find_last_not_of(' ');
  std::size_t position = first;
  if (size[position] == '+') ++position;
  if (position > last) return 0;
  long long value = 0;
  for (; position <= last; ++position) {
    const char digit = size[position];
    if (digit < '0' || digit > '9') return 0;
    value = value * 10 + (digit - '0');
    if (value > std::numeric_limits<int>::max()) return 0;
  }
  return static_cast<int>(value);
}

void Send_Selection(const std::string& path,
                    const web::Parameter_List& parameters,
                    web::Response& response,
                    const session::Session_Type& session) {
  log::debug::Log("sending ...");
  if (!parameters.Exist("to")) {
    response =
        web::Response::Build("text/plain", "parameter to not found", 400);
    return;
  }
  const std::string name = parameters.Get("name");
  const std::string to = parameters.Get("to");
  const config::Server_Config_Info& config = Config();
  const web::smtp::Smtp_Server server =
      web::smtp::Initialize(config.Email_Smtp_Server, kSmtp_Port);
  if (!session.Sel.Is_Selection_Exist(name)) {
    response = web::Response::Build("text/plain", "Selection Not Found", 404);
    return;
  }
  // Told apart from a mail server that cannot be reached: the operator has
  // a setting to fill in.
  if (config.Email_Smtp_Server.empty()) {
    response = web::Response::Build("text/plain", kNo_Mail_Server, 503);
    return;
  }
  if (!Is_Plain_Mailbox(config.Email_Sender_Address)) {
    response = web::Response::Build("text/plain", kNo_Sender_Address, 503);
    return;
  }
  const int budget = Check_Budget(
      parameters.Exist("size") ? Read_Budget(parameters.Get("size")) : 0,
      config.Scales);
  const selection::ImageSelection pictures = Stored_Selection(session, name);
  const std::string body =
      parameters.Exist("msg") ? parameters.Get("msg") : config.Email_Message;

  // Both go into header lines and the envelope, where a line break would let
  // the request add commands or headers of its own.
  if (Has_Line_Break(name) || Has_Line_Break(to)) {
    response = web::Response::Build(
        "text/plain",
        std::string("Failed Reason - ") +
            (Has_Line_Break(name) ? "line break in the selection name refused"
                                  : "line break in the recipient refused"),
        400);
    return;
  }

  // Counted before the text is cut: the cutter itself refuses more than a
  // thousand fields.
  if (static_cast<std::size_t>(std::count(to.begin(), to.end(), ',')) >=
      kMax_Recipients) {
    response = web::Response::Build("text/plain", kToo_Many_Recipients, 400);
    return;
  }
  std::vector<std::string> recipients = web::Cut_Fields(to, ",");
  if (recipients.empty()) recipients.emplace_back();
  for (std::string& field : recipients) {
    field = Trimmed(field);
    if (!Is_Plain_Mailbox(field)) {
      response = web::Response::Build("text/plain", kRecipient_Refused, 400);
      return;
    }
  }

  // Taken before any picture is read, and held to the end: however long
  // the mail server makes a mailing wait, the other workers answer pages.
  const Mail_Share::Slot slot = Mail_Slots().Try_Take();
  if (!slot) {
    response = web::Response::Build("text/plain", kMail_Busy, 503);
    response.Add_Header("Retry-After", std::to_string(kMail_Busy_Retry));
    return;
  }

  const web::smtp::E_Mail_Data sender =
      web::smtp::E_Mail(config.Email_Sender_Name, config.Email_Sender_Address);
  // Every message is measured before the first is sent, so that a mailing
  // is refused whole or sent whole.
  const std::vector<web::smtp::Attachment_Size> sizes =
      Selection_Attachments(pictures, budget, session.User.Allowed_URL).Sizes();
  std::uint64_t largest = 0;
  std::uint64_t total = 0;
  for (const std::string& address : recipients) {
    const std::uint64_t size = web::smtp::Message_Size(
        sender, web::smtp::E_Mail(address, address), name, body, sizes);
    largest = std::max(largest, size);
    total += size;
  }
  if (largest > kMax_Message_Bytes) {
    log::info::Log("selection_handler", "mail refused: a message of " +
                                            Bytes_Text(largest) +
                                            " is over the limit of " +
                                            Bytes_Text(kMax_Message_Bytes));
    response = web::Response::Build(
        "text/plain",
        "Failed Reason - message too large: a message of this mailing is " +
            Bytes_Text(largest) + ", over the limit of " +
            Bytes_Text(kMax_Message_Bytes) + "; a smaller picture size may fit",
        422);
    return;
  }

  // Checked last, so that only mailings that would go out are counted.
  if (Refused_By_Bounds(recipients.size(), total, response)) return;

  if (log::Debug_On()) {
    log::debug::Log("selection_handler", base::Cut_Field(body));
  }
  log::debug::Log("Sending Email");
  web::smtp::Smtp_Server bounded_server = server;
  bounded_server.max_message_bytes = kMax_Message_Bytes;
  const auto deadline =
      std::chrono::steady_clock::now() + Mail_Slots().Deadline();
  // Every exchange's refusals, not only the last one's: each recipient the
  // mail server refused is reported.
  std::string refused;
  std::size_t sent = 0;
  for (const std::string& address : recipients) {
    const web::smtp::E_Mail_Data recipient =
        web::smtp::E_Mail(address, address);
    // Read one by one while the message is sent, after the mail server has
    // answered: memory stays flat whatever the selection.
    Selection_Attachments attachments(pictures, budget,
                                      session.User.Allowed_URL);
    web::smtp::Status status;
    try {
      web::smtp::Send(bounded_server, sender, recipient, name, body,
                      attachments, status, deadline);
    } catch (const web::smtp::Smtp_Error& error) {
      Answer_Mail_Failure(error, config.Email_Smtp_Server, sent, response);
      return;
    }
    ++sent;
    if (!status.Is_Ok()) {
      if (!refused.empty()) refused += '\n';
      refused += status.Status_Message();
    }
  }

  if (refused.empty()) {
    response = web::Response::Build(
        "text/html",
        Construct_Redirect_Page(path, "redirect.tpl", "Send .. successful",
                                Selection_Page_URL(name)));
  } else {
    // The mail server refused: not delivered, whatever this server did.
    response =
        web::Response::Build("text/plain", "Failed Reason - " + refused, 502);
  }
}

}  // namespace vek::server::selectionhandler
