#include "server/selection_mail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "base/escape.h"
#include "base/log.h"
#include "catalog/thumbnail.h"
#include "jpeg/tarsel.h"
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
// Whether the user may send the picture of url, by its URL alone (with a
// debug line when not): nothing is read.
bool May_Send(const std::string& url, const std::string& allowed_url) {
  if (Has_Parent_Element(url)) {
    log::debug::Log(
        kAttachment_Context,
        "Image outside its catalogue, left out - " + base::Cut_Field(url));
    return false;
  }
  web::Response refusal;
  if (CheckRight(allowed_url, Directory_Part(url), refusal, false)) {
    log::debug::Log(
        kAttachment_Context,
        "Image not allowed to the user, left out - " + base::Cut_Field(url));
    return false;
  }
  return true;
}

// The picture of a URL that May_Send allows, or null (with a debug line).
catalog::Image_Wide_Access Found_Image(const std::string& url) {
  catalog::Image_Wide_Access image = C()->Get_Image(url);
  if (image == nullptr) {
    log::debug::Log(kAttachment_Context,
                    "Image not found, left out - " + base::Cut_Field(url));
  }
  return image;
}

catalog::Image_Wide_Access Image_Of(const std::string& url,
                                    const std::string& allowed_url) {
  return May_Send(url, allowed_url) ? Found_Image(url) : nullptr;
}

thread_local const std::string* current_client = nullptr;

const std::string& Current_Client() {
  static const std::string kNone;
  return current_client != nullptr ? *current_client : kNone;
}

// Whether verdict, of the bounds of Mail_Limits() for the current client,
// refuses; then the refusal is in response.
bool Refused_By_Bounds(const Mail_Rate_Limit::Verdict& verdict,
                       web::Response& response) {
  const std::string& client = Current_Client();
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

namespace {

// Whether the same mailbox: the same text in any case, as mail servers
// read them.
bool Same_Mailbox(const std::string& left, const std::string& right) {
  return left.size() == right.size() &&
         std::equal(left.begin(), left.end(), right.begin(),
                    [](char left_char, char right_char) {
                      const auto lower = [](char character) {
                        return character >= 'A' && character <= 'Z'
                                   ? static_cast<char>(character - 'A' + 'a')
                                   : character;
                      };
                      return lower(left_char) == lower(right_char);
                    });
}

// The pictures of one mailing, each built once and kept in an unnamed
// temporary file, so that memory holds one picture at a time whatever the
// selection and however many recipients read them. One thread only.
class Prepared_Pictures {
 public:
  struct Entry {
    std::string name;
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
  };

  Prepared_Pictures() {
    const std::string directory =
        std::filesystem::temp_directory_path().string();
    file_ = base::Unique_Fd(
        ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!file_.Valid()) {
      // A file system without O_TMPFILE: a named file, unlinked at once.
      std::string name = directory + "/pelmor-mail-XXXXXX";
      file_ = base::Unique_Fd(::mkostemp(name.data(), O_CLOEXEC));
      if (file_.Valid()) ::unlink(name.c_str());
    }
    if (!file_.Valid()) {
      throw base::Constraint_Error(
          "vek-server-selectionhandler: no temporary file for the pictures "
          "of a mailing");
    }
  }

  // Keeps bytes as the next picture, named name.
  void Add(std::string name, std::string_view bytes) {
    Entry entry{std::move(name), end_, 0};
    Write(bytes);
    entry.bytes = end_ - entry.offset;
    entries_.push_back(std::move(entry));
  }

  // Keeps the content of image as the next picture, when it has at most
  // limit bytes; else keeps nothing and returns false.
  bool Add_File(const catalog::Image& image, std::uint64_t limit) {
    std::unique_ptr<std::istream> content = image.Get_Content();
    Entry entry{image.Get_Name(), end_, 0};
    char piece[kRead_Piece];
    while (content->read(piece, sizeof(piece)) || content->gcount() > 0) {
      const auto got = static_cast<std::size_t>(content->gcount());
      if (end_ + got - entry.offset > limit) {
        end_ = entry.offset;
        return false;
      }
      Write(std::string_view(piece, got));
    }
    entry.bytes = end_ - entry.offset;
    entries_.push_back(std::move(entry));
    return true;
  }

  // Forgets the last picture kept (by Add or Add_File).
  void Drop_Last() {
    end_ = entries_.back().offset;
    entries_.pop_back();
  }

  // Keeps entry again, for a picture held twice.
  void Repeat(const Entry& entry) { entries_.push_back(entry); }

  const std::vector<Entry>& Entries() const { return entries_; }

  std::string Read(const Entry& entry) const {
    std::string bytes(entry.bytes, '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t got =
          ::pread(file_.Get(), bytes.data() + done, bytes.size() - done,
                  static_cast<off_t>(entry.offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        throw base::Constraint_Error(
            "vek-server-selectionhandler: the temporary file of a mailing "
            "could not be read");
      }
      done += static_cast<std::size_t>(got);
    }
    return bytes;
  }

 private:
  void Write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t put = ::pwrite(file_.Get(), bytes.data(), bytes.size(),
                                   static_cast<off_t>(end_));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        throw base::Constraint_Error(
            "vek-server-selectionhandler: the temporary file of a mailing "
            "could not be written");
      }
      end_ += static_cast<std::uint64_t>(put);
      bytes.remove_prefix(static_cast<std::size_t>(put));
    }
  }

  base::Unique_Fd file_;
  std::vector<Entry> entries_;
  std::uint64_t end_ = 0;
};

// Hands the prepared pictures to the SMTP client one at a time.
class Prepared_Source : public web::smtp::Attachment_Source {
 public:
  explicit Prepared_Source(const Prepared_Pictures& pictures)
      : pictures_(pictures) {}
  std::optional<web::smtp::File_Attachment> Next() override {
    if (next_ == pictures_.Entries().size()) return std::nullopt;
    const Prepared_Pictures::Entry& entry = pictures_.Entries()[next_++];
    return web::smtp::File_Attachment{entry.name, pictures_.Read(entry)};
  }

 private:
  const Prepared_Pictures& pictures_;
  std::size_t next_ = 0;
};

// What became of the preparation of a mailing's pictures.
struct Preparation {
  enum class Outcome { kReady, kToo_Large, kOut_Of_Time };
  Outcome outcome = Outcome::kReady;
  // kToo_Large: the largest message as far as it was measured, and the
  // picture that took it past the limit.
  std::uint64_t measured = 0;
  bool measured_whole = false;
  std::string picture;
  // The pictures that went otherwise than asked, each with why, one a line.
  std::vector<std::string> notes;
};

// The room a file may take in a message that has `room` bytes left: each
// base64 line of 60 characters and CR LF carries 45 bytes.
std::uint64_t File_Room(std::uint64_t room) { return (room / 62 + 1) * 45; }

// Whether a picture failed to be reduced for what it is (a kind of JPEG the
// decoder cannot read, such as CMYK, or a damaged file), rather than for
// the server's state.
template <typename Build>
std::optional<std::string> Reduced(Build&& build) {
  try {
    return build();
  } catch (const tarsel::Unknown_Jpeg_Type&) {
  } catch (const tarsel::Jpeg_Exception&) {
  }
  return std::nullopt;
}

// Builds each picture of urls (May_Send has allowed them) once into
// pictures, for pixel_budget, in order, while the largest message stays
// within kMax_Message_Bytes: `fixed` is its size without attachments. Stops
// at `cutoff`. A picture that cannot be reduced goes at its full size when
// the message still fits, else it is left out; either is noted.
Preparation Prepare(const std::vector<std::string>& urls, int pixel_budget,
                    std::uint64_t fixed,
                    std::chrono::steady_clock::time_point cutoff,
                    Prepared_Pictures& pictures) {
  Preparation preparation;
  std::uint64_t size = fixed;
  std::map<std::string, std::size_t> built;  // url -> its entry
  log::debug::Log(kAttachment_Context, "Build attachment");
  const auto too_large = [&](std::uint64_t measured, const std::string& name,
                             bool whole) {
    preparation.outcome = Preparation::Outcome::kToo_Large;
    preparation.measured = measured;
    preparation.measured_whole = whole;
    preparation.picture = name;
    return preparation;
  };
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const std::string& url = urls[i];
    if (std::chrono::steady_clock::now() >= cutoff) {
      preparation.outcome = Preparation::Outcome::kOut_Of_Time;
      return preparation;
    }
    const bool last = i + 1 == urls.size();
    if (auto same = built.find(url); same != built.end()) {
      const Prepared_Pictures::Entry entry = pictures.Entries()[same->second];
      size += web::smtp::Part_Size({entry.name, entry.bytes});
      if (size > kMax_Message_Bytes) return too_large(size, entry.name, last);
      pictures.Repeat(entry);
      continue;
    }
    catalog::Image_Wide_Access image = Found_Image(url);
    if (image == nullptr) continue;
    const std::string name = image->Get_Name();
    log::debug::Log(kAttachment_Context, "Image retreived - " + name);
    const std::uint64_t head = web::smtp::Part_Size({name, 0});
    const std::uint64_t room =
        size + head > kMax_Message_Bytes ? 0 : kMax_Message_Bytes - size - head;
    if (pixel_budget == 0) {
      log::debug::Log(kAttachment_Context, "getting the full size image");
      if (!pictures.Add_File(*image, File_Room(room))) {
        return too_large(kMax_Message_Bytes + 1, name, false);
      }
    } else {
      log::debug::Log(kAttachment_Context,
                      "getting a reduced version of the image");
      // Half a mail cannot be answered later: it waits for room among the
      // builds (outside the count of busy request threads).
      const std::optional<std::string> bytes = Reduced([&] {
        return thumbnail::Get_Thumbnail(Directory_Part(url), image.get(),
                                        pixel_budget,
                                        thumbnail::When_Full::kWait);
      });
      const std::size_t kept = pictures.Entries().size();
      if (bytes) {
        pictures.Add(name, *bytes);
      } else if (pictures.Add_File(*image, File_Room(room)) &&
                 size + web::smtp::Part_Size(
                            {name, pictures.Entries().back().bytes}) <=
                     kMax_Message_Bytes) {
        log::info::Log("selection_handler",
                       "mail: " + base::Cut_Field(url) +
                           " could not be reduced, sent at full size");
        preparation.notes.push_back(
            name + ": attached at full size, as it could not be reduced");
      } else {
        if (pictures.Entries().size() > kept) pictures.Drop_Last();
        log::info::Log("selection_handler",
                       "mail: " + base::Cut_Field(url) +
                           " could not be reduced, left out");
        preparation.notes.push_back(
            name +
            ": left out, as it could not be reduced and at full size the "
            "message would pass " +
            Bytes_Text(kMax_Message_Bytes));
        continue;
      }
    }
    built.emplace(url, pictures.Entries().size() - 1);
    size += web::smtp::Part_Size({name, pictures.Entries().back().bytes});
    if (size > kMax_Message_Bytes) return too_large(size, name, last);
  }
  preparation.measured = size;
  preparation.measured_whole = true;
  return preparation;
}

// What became of one recipient's message.
enum class Delivery {
  kSent,         // the mail server took it
  kRefused,      // the mail server refused a step
  kUnconfirmed,  // sent whole, its reply never came
  kFailed,       // the exchange failed before the message was whole
  kNot_Tried,    // the mailing stopped before this recipient
};

struct Recipient_Outcome {
  std::string address;
  Delivery delivery = Delivery::kNot_Tried;
  std::string refusal;  // kRefused: the mail server's replies
};

// The text and status of a mailing's answer when not every recipient got
// the message: the reason (error, when the mailing stopped on one), then,
// when the recipients fared differently, who got it and who did not.
enum class Failure { kNone, kTimeout, kUnreachable, kExchange };

Failure Failure_Of(const web::smtp::Smtp_Error& error) {
  if (dynamic_cast<const web::smtp::Smtp_Timeout*>(&error) != nullptr) {
    return Failure::kTimeout;
  }
  if (dynamic_cast<const web::smtp::Smtp_Unreachable*>(&error) != nullptr) {
    return Failure::kUnreachable;
  }
  return Failure::kExchange;
}

web::Response Mailing_Answer(const std::vector<Recipient_Outcome>& outcomes,
                             Failure failure, const std::string& host) {
  const std::string server = base::Cut_Field(host);
  int status = 502;
  std::string answer;
  const bool unconfirmed = std::any_of(
      outcomes.begin(), outcomes.end(), [](const Recipient_Outcome& outcome) {
        return outcome.delivery == Delivery::kUnconfirmed;
      });
  if (unconfirmed) {
    status = 504;
    answer =
        "Not confirmed - the mail server " + server +
        " received the message but did not confirm it in time: it may have "
        "been delivered; ask before sending it again";
  } else if (failure != Failure::kNone) {
    if (failure == Failure::kTimeout) {
      status = 504;
      answer = "Failed Reason - timed out: the mail server " + server +
               " did not answer in time";
    } else if (failure == Failure::kUnreachable) {
      answer =
          "Failed Reason - the mail server could not be reached: " + server +
          " (the setting email_smtp_server of pelmor.xml)";
    } else {
      answer = "Failed Reason - the exchange with the mail server " + server +
               " failed";
    }
  } else {
    std::string refused;
    for (const Recipient_Outcome& outcome : outcomes) {
      if (outcome.delivery != Delivery::kRefused) continue;
      if (!refused.empty()) refused += '\n';
      refused += outcome.refusal;
    }
    answer = "Failed Reason - " + refused;
  }
  const bool differ = std::any_of(
      outcomes.begin(), outcomes.end(), [&](const Recipient_Outcome& outcome) {
        return outcome.delivery != outcomes.front().delivery;
      });
  if (differ) {
    for (const Recipient_Outcome& outcome : outcomes) {
      switch (outcome.delivery) {
        case Delivery::kSent:
          answer += "\nsent to " + outcome.address;
          break;
        case Delivery::kUnconfirmed:
          answer += "\nmay have been delivered to " + outcome.address +
                    ", not confirmed";
          break;
        default:
          answer += "\nnot sent to " + outcome.address;
      }
    }
  }
  return web::Response::Build("text/plain", answer, status);
}

// The refusal (422) of a mailing that can never fit within one bound: it is
// answered for good, not as a wait.
void Answer_Too_Large(const std::string& what, std::uint64_t bytes, bool whole,
                      std::uint64_t limit, const std::string& more,
                      web::Response& response) {
  // Measured whole, or stopped as soon as it passed the limit.
  const std::string size =
      whole ? " is " + Bytes_Text(bytes) + ", over the limit of "
            : " would pass the limit of ";
  log::info::Log("selection_handler",
                 "mail refused: " + what + size + Bytes_Text(limit));
  response = web::Response::Build("text/plain",
                                  "Failed Reason - message too large: " + what +
                                      size + Bytes_Text(limit) + more,
                                  422);
}

// The scales of the configuration as a text ("600000, 20000").
std::string Kept_Sizes(const std::vector<int>& scales) {
  std::string sizes;
  for (const int scale : scales) {
    if (!sizes.empty()) sizes += ", ";
    sizes += std::to_string(scale);
  }
  return sizes;
}

}  // namespace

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
  std::vector<std::string> recipients;
  {
    std::vector<std::string> fields = web::Cut_Fields(to, ",");
    if (fields.empty()) fields.emplace_back();
    for (std::string& field : fields) {
      field = Trimmed(field);
      if (!Is_Plain_Mailbox(field)) {
        response = web::Response::Build("text/plain", kRecipient_Refused, 400);
        return;
      }
      // One message a mailbox, however often it is named.
      if (std::none_of(recipients.begin(), recipients.end(),
                       [&](const std::string& recipient) {
                         return Same_Mailbox(recipient, field);
                       })) {
        recipients.push_back(std::move(field));
      }
    }
  }

  // The user's rights, by URL alone: nothing is read yet.
  std::vector<std::string> urls;
  for (std::size_t i = 1; i <= pictures.Length(); ++i) {
    if (May_Send(pictures.Item_At(i), session.User.Allowed_URL)) {
      urls.push_back(pictures.Item_At(i));
    }
  }

  // The bounds as they stand, before any picture is read: a client whose
  // minute is used up costs no work. A message takes at least a byte.
  if (Refused_By_Bounds(Mail_Limits().Check(Current_Client(), recipients.size(),
                                            recipients.size()),
                        response)) {
    return;
  }

  // Taken before any picture is read, and held to the end: however long
  // the mail server makes a mailing wait, the other workers answer pages.
  const Mail_Share::Slot slot = Mail_Slots().Try_Take();
  if (!slot) {
    response = web::Response::Build("text/plain", kMail_Busy, 503);
    response.Add_Header("Retry-After", std::to_string(kMail_Busy_Retry));
    return;
  }
  // One deadline for the whole mailing, from here to its answer. The
  // pictures get half of it, so that the exchanges have the rest.
  const std::chrono::milliseconds allowed = Mail_Slots().Deadline();
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + allowed;
  const auto cutoff = start + allowed / 2;

  const web::smtp::E_Mail_Data sender =
      web::smtp::E_Mail(config.Email_Sender_Name, config.Email_Sender_Address);
  const auto fixed_size = [&](const std::string& text) {
    std::uint64_t largest = 0;
    for (const std::string& address : recipients) {
      largest = std::max(
          largest,
          web::smtp::Message_Size(sender, web::smtp::E_Mail(address, address),
                                  name, text, {}));
    }
    return largest;
  };

  // Each picture is built once, before the mail server is contacted, and
  // every message is measured from what was built: a mailing is refused
  // whole or sent whole.
  Prepared_Pictures prepared;
  const Preparation preparation =
      Prepare(urls, budget, fixed_size(body), cutoff, prepared);
  const std::string smaller = "; a smaller picture size may fit";
  if (preparation.outcome == Preparation::Outcome::kOut_Of_Time) {
    const std::string kept = Kept_Sizes(config.Scales);
    const std::string seconds = std::to_string(
        std::chrono::ceil<std::chrono::seconds>(allowed / 2).count());
    log::info::Log("selection_handler",
                   "mail refused: its pictures were not ready within " +
                       seconds + " seconds");
    response = web::Response::Build(
        "text/plain",
        "Failed Reason - too much to prepare: the pictures of this mailing "
        "could not be made ready within " +
            seconds +
            " seconds, and nothing was sent; send fewer pictures, or choose " +
            (kept.empty()
                 ? std::string("full size")
                 : "a picture size that is kept (" + kept + ") or full size"),
        422);
    return;
  }
  if (preparation.outcome == Preparation::Outcome::kToo_Large) {
    Answer_Too_Large(
        "a message of this mailing", preparation.measured,
        preparation.measured_whole, kMax_Message_Bytes,
        " with the picture " + base::Cut_Field(preparation.picture) + smaller,
        response);
    return;
  }

  // The message says what did not go as asked.
  std::string text = body;
  std::string notes;
  for (const std::string& note : preparation.notes) notes += "\n" + note;
  if (!notes.empty()) text += "\n\nNot as asked:" + notes;

  std::uint64_t attachments = 0;
  for (const Prepared_Pictures::Entry& entry : prepared.Entries()) {
    attachments += web::smtp::Part_Size({entry.name, entry.bytes});
  }
  std::uint64_t largest = 0;
  std::uint64_t total = 0;
  for (const std::string& address : recipients) {
    const std::uint64_t size =
        web::smtp::Message_Size(sender, web::smtp::E_Mail(address, address),
                                name, text, {}) +
        attachments;
    largest = std::max(largest, size);
    total += size;
  }
  if (largest > kMax_Message_Bytes) {
    Answer_Too_Large("a message of this mailing", largest, true,
                     kMax_Message_Bytes, smaller, response);
    return;
  }
  // More than a bound holds on its own never fits, however long one waits.
  if (total > kMax_Bytes_Per_Address) {
    Answer_Too_Large(
        "this mailing, " + std::to_string(recipients.size()) +
            " message(s) in all,",
        total, true, kMax_Bytes_Per_Address,
        ", the most sent in a minute for one client address; send to fewer "
        "recipients at once, or a smaller picture size",
        response);
    return;
  }

  Mail_Rate_Limit::Reservation reservation;
  if (Refused_By_Bounds(
          Mail_Limits().Reserve(Current_Client(), recipients.size(), total,
                                reservation),
          response)) {
    return;
  }

  if (log::Debug_On()) {
    log::debug::Log("selection_handler", base::Cut_Field(body));
  }
  log::debug::Log("Sending Email");
  web::smtp::Smtp_Server bounded_server = server;
  bounded_server.timeout = Mail_Slots().Reply_Timeout();
  std::vector<Recipient_Outcome> outcomes;
  for (const std::string& address : recipients) {
    outcomes.push_back(Recipient_Outcome{address, Delivery::kNot_Tried, ""});
  }
  Failure failure = Failure::kNone;
  for (Recipient_Outcome& outcome : outcomes) {
    const web::smtp::E_Mail_Data recipient =
        web::smtp::E_Mail(outcome.address, outcome.address);
    // The bytes the bounds still allow stop the message like its own limit.
    bounded_server.max_message_bytes = std::max<std::uint64_t>(
        1, std::min(kMax_Message_Bytes, reservation.Bytes_Left()));
    Prepared_Source source(prepared);
    web::smtp::Status status;
    std::string error_text;
    try {
      web::smtp::Send(bounded_server, sender, recipient, name, text, source,
                      status, deadline);
    } catch (const web::smtp::Smtp_Error& error) {
      failure = Failure_Of(error);
      error_text = error.Message();
    }
    // What reached the mail server counts; what it refused before the
    // message costs nothing.
    reservation.Count(status.Message_Ended() ? 1 : 0, status.Message_Bytes());
    if (status.Message_Taken()) {
      outcome.delivery = Delivery::kSent;
    } else if (!status.Is_Ok()) {
      // Refused: a connection lost on the way out changes nothing.
      outcome.delivery = Delivery::kRefused;
      outcome.refusal = status.Status_Message();
      failure = Failure::kNone;
    } else if (failure != Failure::kNone) {
      outcome.delivery =
          status.Message_Ended() ? Delivery::kUnconfirmed : Delivery::kFailed;
      log::error::Log(
          "selection_handler",
          std::string(status.Message_Ended() ? "mail not confirmed: "
                                             : "mail not sent: ") +
              error_text);
      break;
    }
  }

  const bool all_sent = std::all_of(
      outcomes.begin(), outcomes.end(), [](const Recipient_Outcome& outcome) {
        return outcome.delivery == Delivery::kSent;
      });
  if (!all_sent) {
    response = Mailing_Answer(outcomes, failure, config.Email_Smtp_Server);
  } else if (!notes.empty()) {
    // Stays on the screen, unlike the redirect page.
    response = web::Response::Build(
        "text/plain", "Send .. successful, not as asked:" + notes);
  } else {
    response = web::Response::Build(
        "text/html",
        Construct_Redirect_Page(path, "redirect.tpl", "Send .. successful",
                                Selection_Page_URL(name)));
  }
}

}  // namespace vek::server::selectionhandler
