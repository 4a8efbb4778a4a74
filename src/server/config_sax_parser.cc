/*
 * Turns the SAX events of pelmor.xml into a configuration record. Start_Element dispatches on the
 * element's local name: it first warns about attributes it does not know, then fills config_
 * (SERVER), the catalogue list (FILECATALOG) or the users (USER). A SECURITY element entered from
 * the server-reading state switches authentication on, and only while inside it does a USER count;
 * End_Element only leaves that state. Get_Config copies the record and attaches a fresh shared
 * array of the collected catalogues. Natural_Value and Boolean_Value parse numeric and truth
 * attributes and raise base::Constraint_Error on bad text.
 */
#include "server/config_sax_parser.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/escape.h"
#include "base/exception.h"
#include "base/log.h"
#include "catalog/file_catalog.h"
#include "catalog/thumbnail.h"
#include "server/handlers.h"
#include "web/fields.h"

namespace vek::config::saxparser {

namespace {

// Strips only blanks, not tabs or line breaks; a text made only of blanks gives an empty view.
// Example: "  12 " gives "12".
std::string_view Trim_Spaces(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// ASCII only and independent of the locale: any byte outside A..Z, non-ASCII ones included, is
// returned unchanged.
char Lower(char character) {
  return character >= 'A' && character <= 'Z' ? character - 'A' + 'a'
                                              : character;
}

// Texts of different lengths never match, so "Port" and "port " differ; otherwise it compares byte
// by byte after Lower.
bool Equal_Ignoring_Case(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (Lower(left[i]) != Lower(right[i])) return false;
  }
  return true;
}

// The attribute's name goes into the message so that the faulty setting
// can be found; only numbers and truth values get here, never a password.
std::int32_t Natural_Attribute(std::string_view name, std::string_view value) {
  // Wraps the error with the attribute name in front, e.g. port="x" gives "port: \"x\" is not an
  // integer text".
  try {
    return Natural_Value(value);
  } catch (const base::Constraint_Error& e) {
    throw base::Constraint_Error(std::string(name) + ": " + e.Message());
  }
}

bool Boolean_Attribute(std::string_view name, std::string_view value) {
  // Same wrapping as Natural_Attribute, for truth values.
  try {
    return Boolean_Value(value);
  } catch (const base::Constraint_Error& e) {
    throw base::Constraint_Error(std::string(name) + ": " + e.Message());
  }
}

// " (names are case-sensitive: NAME)" when name is one of known written in
// another case, else "".
std::string Case_Hint(std::string_view name,
                      std::initializer_list<std::string_view> known) {
  // The first known name that matches ignoring case wins. Callers pass only names that matched
  // nothing exactly, so "Port" against "port" gives " (names are case-sensitive: port)".
  for (std::string_view known_name : known) {
    if (Equal_Ignoring_Case(name, known_name)) {
      return " (names are case-sensitive: " + std::string(known_name) + ")";
    }
  }
  return "";
}

}  // namespace

// After the blanks are trimmed, accepts an optional sign and then decimal digits only. "+5",
// "0007" and "-0" pass; "-3" is out of range; "", "+" and "1.5" are not integer texts. The error
// quotes the untrimmed text.
std::int32_t Natural_Value(std::string_view text) {
  const std::string_view trimmed = Trim_Spaces(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < trimmed.size() && (trimmed[i] == '+' || trimmed[i] == '-')) {
    negative = trimmed[i++] == '-';
  }
  // A lone sign, or nothing at all after trimming, is not a number.
  if (i == trimmed.size()) {
    throw base::Constraint_Error("\"" + std::string(text) +
                                 "\" is not an integer text");
  }
  // Accumulated in 64 bits and checked after every digit, so it cannot overflow: "2147483647"
  // passes, and "2147483648" fails at its last digit.
  std::int64_t value = 0;
  for (; i < trimmed.size(); ++i) {
    if (trimmed[i] < '0' || trimmed[i] > '9') {
      throw base::Constraint_Error("\"" + std::string(text) +
                                   "\" is not an integer text");
    }
    value = value * 10 + (trimmed[i] - '0');
    if (value > std::numeric_limits<std::int32_t>::max()) {
      throw base::Constraint_Error("\"" + std::string(text) +
                                   "\" is out of range 0 .. 2147483647");
    }
  }
  // The sign is judged only after all the digits, so "-x" is reported as not an integer text, and
  // "-0" yields 0.
  if (negative && value != 0) {
    throw base::Constraint_Error("\"" + std::string(text) +
                                 "\" is out of range 0 .. 2147483647");
  }
  return static_cast<std::int32_t>(value);
}

// Accepts "true" or "false" in any case, with blanks around them; "1", "yes" and "" are refused.
bool Boolean_Value(std::string_view text) {
  const std::string_view trimmed = Trim_Spaces(text);
  if (Equal_Ignoring_Case(trimmed, "true")) return true;
  if (Equal_Ignoring_Case(trimmed, "false")) return false;
  throw base::Constraint_Error("\"" + std::string(text) +
                               "\" is not a truth value");
}

Reader::Reader(std::string file_name, Warnings& warnings)
    : file_name_(std::move(file_name)),
      warnings_(warnings),
      config_(CreateDefaultParameters()) {
  // Room for kMax_Catalogs entries, the most Read_File_Catalog accepts, so the vector does not
  // reallocate while it fills.
  tmp_catalogs_.reserve(kMax_Catalogs);
}

// Only the local name decides; the namespace and qualified name are ignored. Unknown attributes
// draw warnings even when the element is then dropped, as for a USER outside SECURITY.
void Reader::Start_Element(std::string_view, std::string_view local_name,
                           std::string_view,
                           const sax::Attributes& attributes) {
  if (local_name == "SERVER") {
    Warn_Unknown_Attributes(
        local_name, attributes,
        {"port", "rootpoint", "child_processes", "email_smtp_server",
         "email_sender_name", "email_sender_address", "email_message", "debug",
         "scales", "prefetch_thumbnails", "thumbnail_directory"});
    Read_Server(attributes);
  } else if (local_name == "FILECATALOG") {
    Warn_Unknown_Attributes(local_name, attributes, {"mountedpoint", "root"});
    Read_File_Catalog(attributes);
  } else if (local_name == "SECURITY") {
    Warn_Unknown_Attributes(local_name, attributes, {});
    // A SECURITY seen in any other state, nested in another say, changes nothing beyond its
    // attribute warnings.
    if (internal_state_ == Config_Parser_State::Reading_Server_Config) {
      internal_state_ = Config_Parser_State::Reading_Security;
      config_.Authenticate = true;
    }
  } else if (local_name == "USER") {
    // The unknown names are kept, so that a missing password can point at a misspelt attribute.
    const std::vector<std::string> unknown = Warn_Unknown_Attributes(
        local_name, attributes, {"name", "password", "allow"});
    // A USER outside SECURITY is dropped with no warning of its own.
    if (internal_state_ == Config_Parser_State::Reading_Security) {
      Read_User(attributes, unknown);
    }
  } else {
    // One line: the warning names the file and the line.
    Warn("unknown element " + std::string(local_name) +
         " is ignored, with its attributes" +
         Case_Hint(local_name, {"SERVER", "FILECATALOG", "SECURITY", "USER"}));
  }
}

std::string Reader::Where() const {
  return file_name_ + " line " + std::to_string(Current_Line());
}

// A misspelt setting would otherwise keep its default without a word.
void Reader::Warn(const std::string& text) {
  // Every warning carries the file and line from Where.
  warnings_.Add(Where() + ": " + text);
}

// Returns the unknown names in attribute order. An empty known list, as for SECURITY, makes every
// attribute unknown.
std::vector<std::string> Reader::Warn_Unknown_Attributes(
    std::string_view element, const sax::Attributes& attributes,
    std::initializer_list<std::string_view> known) {
  std::vector<std::string> unknown;
  for (std::size_t i = 0; i < attributes.Get_Length(); ++i) {
    const std::string_view name = attributes.Get_Local_Name(i);
    bool is_known = false;
    // Matching is exact and case-sensitive; a name in another case is left to Case_Hint.
    for (std::string_view known_name : known) {
      is_known = is_known || name == known_name;
    }
    // The name only: the value may be a password.
    if (!is_known) {
      Warn("unknown attribute " + std::string(name) + " of " +
           std::string(element) + " is ignored" + Case_Hint(name, known));
      unknown.emplace_back(name);
    }
  }
  return unknown;
}

void Reader::End_Element(std::string_view, std::string_view local_name,
                         std::string_view) {
  // Only the end of SECURITY, while in the security state, goes back to the server settings; every
  // other end tag changes nothing.
  if (internal_state_ == Config_Parser_State::Reading_Security &&
      local_name == "SECURITY") {
    internal_state_ = Config_Parser_State::Reading_Server_Config;
  }
}

// Unknown attributes were already warned about and fall through unread. A number or truth value
// that does not parse raises, and that ends the whole read.
void Reader::Read_Server(const sax::Attributes& attributes) {
  for (std::size_t i = 0; i < attributes.Get_Length(); ++i) {
    const std::string_view name = attributes.Get_Local_Name(i);
    const std::string_view value = attributes.Get_Value(i);
    if (name == "port") {
      config_.Port = Natural_Attribute(name, value);
    } else if (name == "rootpoint") {
      config_.RootPoint = value;
    } else if (name == "child_processes") {
      config_.Child_Processes = Natural_Attribute(name, value);
    } else if (name == "email_smtp_server") {
      config_.Email_Smtp_Server = value;
    } else if (name == "email_sender_name") {
      config_.Email_Sender_Name = value;
    } else if (name == "email_sender_address") {
      config_.Email_Sender_Address = value;
    } else if (name == "email_message") {
      config_.Email_Message = value;
    } else if (name == "debug") {
      // Only the exact text "true" turns debug on; anything else, "TRUE" included, turns it off
      // without an error, unlike prefetch_thumbnails.
      config_.Debug_Log_Output = value == "true";
    } else if (name == "scales") {
      // Replaces the five default scales; a bad list raises the errors of thumbnail::Read.
      config_.Scales = thumbnail::Read(std::string(value));
    } else if (name == "prefetch_thumbnails") {
      config_.Thumbnail_Prefetch_Cache_Use = Boolean_Attribute(name, value);
    } else if (name == "thumbnail_directory") {
      config_.Thumbnail_Directory = value;
    }
  }
}

void Reader::Read_File_Catalog(const sax::Attributes& attributes) {
  std::string mount_point;
  std::string root;
  for (std::size_t i = 0; i < attributes.Get_Length(); ++i) {
    const std::string_view name = attributes.Get_Local_Name(i);
    if (name == "mountedpoint") {
      mount_point = attributes.Get_Value(i);
    } else if (name == "root") {
      root = attributes.Get_Value(i);
    }
  }
  // A missing or empty attribute skips only this element, with a warning; the start goes on.
  if (mount_point.empty() || root.empty()) {
    // Names the empty attributes joined by " and "; when both are empty the text reads
    // "mountedpoint and root are missing or empty".
    std::string missing;
    for (const auto& [name, value] :
         {std::pair{"mountedpoint", &mount_point}, std::pair{"root", &root}}) {
      if (!value->empty()) continue;
      if (!missing.empty()) missing += " and ";
      missing += name;
    }
    Warn("Invalid FILECATALOG entry: " + missing +
         (mount_point.empty() && root.empty() ? " are" : " is") +
         " missing or empty; the element is skipped");
    return;
  }
  catalog::Catalog_Wide_Access file_catalog = filecatalog::Init(nullptr, root);
  // Unlike the skipped entries above, going past the limit raises and stops the whole read.
  if (tmp_catalogs_.size() >= kMax_Catalogs) {
    throw base::Constraint_Error(
        "FILECATALOG: more than 100 catalogue entries");
  }
  // Entries keep their document order.
  tmp_catalogs_.push_back({std::move(file_catalog), std::move(mount_point)});
}

void Reader::Read_User(const sax::Attributes& attributes,
                       const std::vector<std::string>& unknown) {
  users::User user;
  for (std::size_t i = 0; i < attributes.Get_Length(); ++i) {
    const std::string_view name = attributes.Get_Local_Name(i);
    if (name == "name") {
      user.Name = attributes.Get_Value(i);
    } else if (name == "password") {
      user.Password = attributes.Get_Value(i);
    } else if (name == "allow") {
      user.Allowed_URL = attributes.Get_Value(i);
    }
  }
  // An account that anyone could sign in to, or that a sign-in could not
  // tell from another, would open the site: the start stops instead.
  if (user.Name.empty()) {
    throw Account_Refused(Where() +
                          ": a USER without a name is refused; give it "
                          "name=\"...\"");
  }
  const std::string account = "user " + base::Cut_Field(user.Name);
  if (user.Password.empty()) {
    std::string hint;
    // Every unknown attribute is listed, so a password written as "pasword" shows up in the
    // message.
    for (const std::string& name : unknown) {
      hint += "; the attribute " + name + " is not known";
    }
    throw Account_Refused(Where() + ": " + account +
                          " has no password, which would let anyone sign in "
                          "as it; give it password=\"...\"" +
                          hint);
  }
  // Keeps the line of the first definition of a name, which the refusal then quotes.
  const auto [first, added] =
      user_lines_.try_emplace(user.Name, Current_Line());
  if (!added) {
    throw Account_Refused(Where() + ": " + account +
                          " is defined a second time (first at line " +
                          std::to_string(first->second) +
                          "); give each account a name of its own");
  }
  // Each non-empty field must compile, and the first one that does not refuses the account; empty
  // fields only set the flag for one warning after the loop.
  bool empty_field = false;
  for (const std::string& field : web::Cut_Fields(user.Allowed_URL, ",")) {
    if (field.empty()) {
      empty_field = true;
      continue;
    }
    // Expression_Error returns "" for an expression that compiles and the error text otherwise.
    const std::string error = server::Expression_Error(field);
    if (!error.empty()) {
      throw Account_Refused(Where() + ": " + account +
                            ": the allow expression \"" +
                            base::Cut_Field(field) +
                            "\" does not compile: " + base::Cut_Field(error));
    }
  }
  // An empty expression matches every path, so a stray "," would grant
  // everything; the rights check skips such fields.
  if (empty_field) Warn(account + ": empty field in the allow list skipped");
  // Only the name goes to the log, never the password.
  log::Log_Info("Adding user " + user.Name);
  config_.Users.Append(std::move(user));
}

Server_Config_Info Reader::Get_Config() const {
  Server_Config_Info result = config_;
  // A new shared array replaces the default catalogue from CreateDefaultParameters, so a file
  // without FILECATALOG yields an empty array, which Warn_Doubtful_Settings reports; each call
  // makes its own array.
  result.Catalogs =
      std::make_shared<compositecatalog::CatEntry_Array>(tmp_catalogs_);
  return result;
}

}  // namespace vek::config::saxparser
