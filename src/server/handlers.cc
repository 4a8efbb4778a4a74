#include "server/handlers.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/escape.h"
#include "base/log.h"
#include "catalog/composite_catalog.h"
#include "catalog/thumbnail.h"
#include "catalog/url.h"
#include "server/page_builder.h"
#include "server/server.h"
#include "web/fields.h"

namespace vek::server {

namespace {

constexpr char kForbidden[] = "forbidden access";
// The public user's allowed URL: it matches every path.
constexpr char kPublic_Allowed_URL[] = ".*";
constexpr char kText_Context[] = "VEK.Server.Text_Handler";
constexpr char kFull_Size_Cache_Control[] = "no-cache, max-age=0, s-maxage=0";
constexpr int kSmall_Budget = 50000;
// A full queue of thumbnail builds drains within a few builds' time.
constexpr char kBusy_Retry_After[] = "1";
constexpr char kBusy[] = "too many thumbnails being built, try again";
constexpr char kStopping[] = "the server is stopping, try again";
constexpr char kChanging[] = "the picture is being changed, try again";

// 503 with "Retry-After": the client asks again on its own.
web::Response Busy_Response(const char* text) {
  web::Response response = web::Response::Build("text/plain", text, 503);
  response.Add_Header("Retry-After", kBusy_Retry_After);
  return response;
}

char Lower(char character) {
  return (character >= 'A' && character <= 'Z')
             ? static_cast<char>(character - 'A' + 'a')
             : character;
}

bool Equal_Any_Case(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (Lower(left[i]) != Lower(right[i])) return false;
  }
  return true;
}

// How the rights check compiles an allowed-URL expression.
RE2::Options Expression_Options() {
  RE2::Options options;
  // Paths are matched as bytes, whatever their encoding.
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

// Compiled allowed-URL expressions by their text. The texts come from the
// configured users only, so the map stays as small as the configuration.
// Thread-safe: matching a compiled RE2 is const and needs no lock.
class Expression_Cache {
 public:
  std::shared_ptr<const RE2> Get(const std::string& text) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = compiled_.find(text);
      if (it != compiled_.end()) return it->second;
    }
    // Compiled outside the lock; two threads may both compile a new text,
    // and the first one stored is kept.
    auto re = std::make_shared<const RE2>(text, Expression_Options());
    if (!re->ok()) {
      throw Invalid_Expression("vek-server: allowed URL expression \"" + text +
                               "\" does not compile: " + re->error());
    }
    std::lock_guard<std::mutex> lock(mu_);
    return compiled_.try_emplace(text, std::move(re)).first->second;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const RE2>> compiled_;
};

Expression_Cache& Expressions() {
  static Expression_Cache cache;
  return cache;
}

// A "size" value that does not convert: the request's fault.
base::Constraint_Error Bad_Size(std::string message) {
  return base::Constraint_Error(std::move(message),
                                base::Exception::Cause::kRequest);
}

// A decimal integer with blanks around it and an optional sign, 0 or more.
int Budget_Value(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  const std::size_t last = text.find_last_not_of(' ');
  if (first == std::string_view::npos) {
    throw Bad_Size("vek-server: size is not an integer");
  }
  text = text.substr(first, last - first + 1);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    throw Bad_Size("vek-server: size is not an integer");
  }
  long long value = 0;
  for (char digit : text) {
    if (digit < '0' || digit > '9') {
      throw Bad_Size("vek-server: size is not an integer");
    }
    value = value * 10 + (digit - '0');
    if (value > std::numeric_limits<int>::max()) {
      throw Bad_Size("vek-server: size out of range");
    }
  }
  if (negative && value != 0) {
    throw Bad_Size("vek-server: size is negative");
  }
  return static_cast<int>(value);
}

// The fields of the Allowed_URL text last checked on this thread, each
// with its expression once compiled. A request checks its directory twice,
// and a user's text does not change. One thread only.
struct Rights_Memo {
  std::string allowed_url;
  std::vector<std::string> fields;
  std::vector<std::shared_ptr<const RE2>> expressions;  // null: not yet
};

Rights_Memo& Memo_For(const std::string& allowed_url) {
  thread_local Rights_Memo memo;
  if (memo.fields.empty() || memo.allowed_url != allowed_url) {
    // Made whole before it replaces the old one.
    Rights_Memo fresh;
    fresh.fields = web::Cut_Fields(allowed_url, ",");
    fresh.expressions.resize(fresh.fields.size());
    fresh.allowed_url = allowed_url;
    memo = std::move(fresh);
  }
  return memo;
}

// Whether the expression text matches any part of url. ".*", every public
// user's expression, matches the empty part of any text.
bool Matches(const std::string& url, const std::string& field,
             std::shared_ptr<const RE2>& compiled) {
  if (field == ".*") return true;
  if (!compiled) compiled = Expressions().Get(field);
  return RE2::PartialMatch(url, *compiled);
}

bool Refused(const std::string& url, const session::Session_Type& session,
             web::Response& response, bool treated) {
  return CheckRight(session.User.Allowed_URL, url, response, treated);
}

}  // namespace

int Check_Budget(int budget, const std::vector<int>& scales) {
  int largest = kMax_Request_Budget;
  for (int scale : scales) {
    if (scale == budget) return budget;
    largest = std::max(largest, scale);
  }
  if (budget > largest) {
    throw Budget_Too_Large("vek-server: size " + std::to_string(budget) +
                           " is above " + std::to_string(largest) + " pixels");
  }
  return budget;
}

std::string Expression_Error(const std::string& expression) {
  const RE2 compiled(expression, Expression_Options());
  return compiled.ok() ? std::string() : compiled.error();
}

bool CheckRight(const std::string& allowed_url, const std::string& url,
                web::Response& response, bool /*treated*/) {
  if (May_Open(allowed_url, url)) return false;
  // A refusal told as such: no cache keeps it and no script reads it as a
  // page.
  response = web::Response::Build("text/html", kForbidden, 403);
  return true;
}

bool May_Open(const std::string& allowed_url, const std::string& url) {
  // The public user's text, checked twice per request: its one expression
  // matches every path.
  if (allowed_url == kPublic_Allowed_URL) return true;
  Rights_Memo& memo = Memo_For(allowed_url);
  for (std::size_t i = 0; i < memo.fields.size(); ++i) {
    // An empty expression would match every path.
    if (memo.fields[i].empty()) continue;
    // Compiled when first reached: a broken expression after one that
    // matches is never compiled.
    if (Matches(url, memo.fields[i], memo.expressions[i])) return true;
  }
  return false;
}

page::Name_Filter Openable_Sub_Directories(const std::string& allowed_url,
                                           const std::string& path) {
  // Every path is allowed: no check per entry.
  if (allowed_url == kPublic_Allowed_URL) return {};
  std::string prefix = path;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return [&allowed_url, prefix = std::move(prefix),
          sub_path = std::string()](const std::string& name) mutable {
    sub_path.assign(prefix).append(name).push_back('/');
    return May_Open(allowed_url, sub_path);
  };
}

bool Text_Handler(const std::string& path, const std::string& /*file_name*/,
                  const web::Parameter_List& /*parameters*/,
                  web::Response& response, session::Session_Type& session,
                  bool treated) {
  if (path.size() < 5 || !Equal_Any_Case(path.substr(0, 5), "/API/")) {
    return false;
  }
  log::debug::Log(kText_Context, "api request");
  const std::string listed = path.substr(4);
  if (log::Debug_On()) {
    log::debug::Log(kText_Context, "path : " + base::Cut_Field(listed));
  }
  // The listing shows what the directory page would: the same rights hold.
  if (Refused(listed, session, response, treated)) return true;
  catalog::Directory_Wide_Access directory = C()->Get_Directory(listed);
  response = text_handler::Dir_Handler(
      directory.get(),
      Openable_Sub_Directories(session.User.Allowed_URL, listed));
  if (!directory->Was_Found()) {
    response =
        web::Response::Build("text/plain", std::string(response.Body()), 404);
  }
  return true;
}

bool Directory_Handler(const std::string& path, const std::string& file_name,
                       const web::Parameter_List& parameters,
                       web::Response& response, session::Session_Type& session,
                       bool treated) {
  if (Refused(path, session, response, treated)) return true;
  if (!file_name.empty() && !Equal_Any_Case(file_name, "LIST")) return false;
  std::string template_name = "index.tpl";
  catalog::Directory_Wide_Access directory =
      C()->Get_Directory(path.empty() ? path : path.substr(0, path.size() - 1));
  const selection::SelectionList selection_list =
      session.Sel.Get_Selection_List();
  if (parameters.Exist("template")) template_name = parameters.Get("template");
  template_name = url::GetLastElement(template_name);
  std::string html =
      page::Browse(path, directory.get(), selection_list, template_name,
                   Openable_Sub_Directories(session.User.Allowed_URL, path));
  // A directory that does not exist still gets its (empty) page, told as a
  // miss.
  response = web::Response::Build("text/html", std::move(html),
                                  directory->Was_Found() ? 200 : 404);
  return true;
}

bool Catalog_Handler(const std::string& path, const std::string& file_name,
                     const web::Parameter_List& parameters,
                     web::Response& response, session::Session_Type& session,
                     bool treated) {
  if (Refused(path, session, response, treated)) return true;
  if (file_name.size() < 4 ||
      !Equal_Any_Case(std::string_view(file_name).substr(file_name.size() - 4),
                      ".JPG")) {
    return false;
  }
  // Looked up without a directory object, which only a picture page needs
  // (the composite catalogue's directory is never null, and making it
  // consults no mount).
  catalog::Image_Wide_Access image = C()->Find_Image(path, file_name);
  if (image == nullptr) throw Image_Not_Found("vek-server:321");

  if (parameters.Exist("size")) {
    int budget = kSmall_Budget;
    const std::string size = parameters.Get("size");
    if (!size.empty() && size != "small") budget = Budget_Value(size);
    // A thumbnail of no pixels is the request's fault, not the geometry's.
    if (budget == 0) throw Bad_Size("vek-server: size is 0");
    Check_Budget(budget, Config().Scales);
    thumbnail::Shared_Jpeg bytes;
    try {
      bytes = thumbnail::Get_Shared_Thumbnail(path, image.get(), budget);
    } catch (const thumbnail::Build_Queue_Full&) {
      // The client asks again, instead of holding a connection that cheap
      // requests need.
      response = Busy_Response(kBusy);
      return true;
    } catch (const thumbnail::Build_Stopped&) {
      // A stop is no fault of the request: asked again, it is answered by
      // the next start or fails to connect.
      response = Busy_Response(kStopping);
      return true;
    } catch (const catalog::Picture_Changing&) {
      // Read again and again while it was written: no mix of two versions
      // is shown, and asked again it is read as it then is.
      response = Busy_Response(kChanging);
      return true;
    }
    // Sent from the cache's own bytes: no copy per request.
    response = web::Response::Shared(image->Get_Content_Type(),
                                     std::move(bytes.bytes), bytes.offset);
  } else if (parameters.Exist("template")) {
    catalog::Directory_Wide_Access directory = C()->Get_Directory(path);
    if (directory == nullptr) throw Directory_Not_Found("vek-server:314");
    const selection::SelectionList selection_list =
        session.Sel.Get_Selection_List();
    const std::string template_name =
        url::GetLastElement(parameters.Get("template"));
    std::string html = page::Browse_File(path, template_name, directory.get(),
                                         image.get(), selection_list);
    response = web::Response::Build("text/html", std::move(html));
  } else {
    // Sent from the open file: a client that reads slowly costs a
    // descriptor, not the picture's bytes.
    base::Unique_Fd file = image->Open_Content();
    response = file.Valid() ? web::Response::Open_File(
                                  image->Get_Content_Type(), std::move(file))
                            : web::Response::Stream(image->Get_Content_Type(),
                                                    image->Get_Content());
    response.Set_Cache_Control(kFull_Size_Cache_Control);
  }
  return true;
}

namespace text_handler {

namespace {

// The listing's separators: a name holding one would forge an entry or a
// line of its own.
constexpr std::string_view kListing_Separators("\r\n|", 3);

// Appends names joined by "|", leaving out those that hold a separator.
void Append_Names(std::string& text, const std::vector<std::string>& names) {
  bool first = true;
  for (const std::string& name : names) {
    if (name.find_first_of(kListing_Separators) != std::string::npos) {
      if (log::Debug_On()) {
        log::debug::Log(kText_Context, "name with a separator left out: " +
                                           base::Cut_Field(name));
      }
      continue;
    }
    if (!first) text += '|';
    text += name;
    first = false;
  }
}

}  // namespace

web::Response Dir_Handler(catalog::Directory* directory,
                          const page::Name_Filter& shown_directory) {
  if (directory == nullptr) {
    throw base::Constraint_Error("vek-server: null directory to list");
  }
  std::vector<std::string> dirs;
  std::vector<std::string> images;
  directory->Get_Names(dirs, images);
  page::Keep_Shown(dirs, shown_directory);
  std::string text = "DIRS:";
  Append_Names(text, dirs);
  text += "\rIMGS:";
  Append_Names(text, images);
  return web::Response::Build("text/plain", std::move(text));
}

}  // namespace text_handler

}  // namespace vek::server
