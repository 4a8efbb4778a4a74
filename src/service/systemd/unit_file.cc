/*
 * Builds the unit file text that stands for one service, and reads service states back from
 * `systemctl show` output. Service names become unit names through systemd-style escaping plus
 * ".service". Text checks every value before writing it and returns nullopt rather than a file the
 * manager would misread, doubling '%' wherever the manager expands specifiers. State_From_Show
 * maps the unit's ActiveState, refined by the service's own StatusText, onto the service states.
 */
#include "service/systemd/unit_file.h"

#include <cstdlib>

#include "service/systemd/notify.h"

namespace win32::unit_file {

namespace {

constexpr std::size_t kMaxServiceName = 256;
constexpr std::size_t kMaxUnitName = 255;
constexpr char kSuffix[] = ".service";

bool Has_Control_Character(std::string_view text) {
  for (char character : text) {
    auto byte = static_cast<unsigned char>(character);
    // Bytes from 0x80 up pass, so UTF-8 text is accepted; only ASCII controls and DEL are refused.
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

bool Is_Alnum(char character) {
  return (character >= 'a' && character <= 'z') ||
         (character >= 'A' && character <= 'Z') ||
         (character >= '0' && character <= '9');
}

// Writes one byte as "\x" and two lower-case hex digits, high nibble first, so a space (0x20)
// becomes "\x20".
void Append_Escaped_Byte(std::string& out, char character) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto byte = static_cast<unsigned char>(character);
  out.append("\\x");
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xf]);
}

// Login names as useradd accepts them by default.
bool Valid_User(std::string_view user) {
  if (user.empty() || user.size() > 32) return false;
  if (!(Is_Alnum(user[0]) || user[0] == '_')) return false;
  for (char character : user) {
    if (!(Is_Alnum(character) || character == '_' || character == '.' ||
          character == '-')) {
      return false;
    }
  }
  return true;
}

std::string Escape_Specifiers(std::string_view text) {
  std::string out;
  for (char character : text) {
    // Doubling '%' keeps the manager from expanding specifiers: "50%" is written as "50%%".
    if (character == '%') out.push_back('%');
    out.push_back(character);
  }
  return out;
}

// Returns the value of the first line that starts with the whole key followed by '=', so
// "ActiveStateX=" never matches "ActiveState". found tells an empty value apart from a missing
// line.
std::string_view Value_Of(std::string_view output, std::string_view key,
                          bool& found) {
  found = false;
  while (!output.empty()) {
    std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view()
                                           : output.substr(end + 1);
    if (line.size() > key.size() && line.substr(0, key.size()) == key &&
        line[key.size()] == '=') {
      found = true;
      return line.substr(key.size() + 1);
    }
  }
  return {};
}

}  // namespace

std::string Escape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char character = text[i];
    // Example: "my app/x" becomes "my\x20app-x", and ".hidden" becomes "\x2ehidden", because only
    // a '.' after the first byte is kept.
    if (character == '/') {
      out.push_back('-');
    } else if ((character == '.' && i > 0) || character == ':' ||
               character == '_' || Is_Alnum(character)) {
      out.push_back(character);
    } else {
      Append_Escaped_Byte(out, character);
    }
  }
  return out;
}

bool Valid_Service_Name(std::string_view name) {
  if (name.empty() || name.size() > kMaxServiceName) return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  // The length is checked after escaping because an escaped byte takes four: 70 spaces give 280
  // bytes plus ".service", which is over 255.
  return Unit_Name(name).size() <= kMaxUnitName;
}

std::string Unit_Name(std::string_view service_name) {
  return Escape(service_name) + kSuffix;
}

std::string Directory() {
#ifdef PELMOR_TEST_OVERRIDES
  const char* directory = std::getenv("PELMOR_SYSTEMD_UNIT_DIR");
  if (directory != nullptr && *directory != '\0') return directory;
#endif
  return "/etc/systemd/system";
}

// Example: /opt/my app/run%i becomes "/opt/my app/run%%i" inside double quotes, one word despite
// the blank.
std::string Quote_Command(std::string_view path) {
  // Appended, not prefixed: g++ 12 sees a false overlap in "x" + string.
  std::string quoted = "\"";
  quoted += Escape_Specifiers(path);
  quoted += '"';
  return quoted;
}

std::optional<std::string> Text(const Config& config) {
  if (Has_Control_Character(config.description) ||
      (!config.description.empty() && config.description.back() == '\\')) {
    return std::nullopt;
  }
  // The manager refuses quotes and backslashes in an executable's name.
  if (config.binary_path.empty() || config.binary_path.front() != '/' ||
      Has_Control_Character(config.binary_path) ||
      config.binary_path.find_first_of("\"'\\") != std::string::npos) {
    return std::nullopt;
  }
  if (!config.user.empty() && !Valid_User(config.user)) return std::nullopt;
  std::string units;
  for (const std::string& dependency : config.dependencies) {
    // Each accepted dependency enters the list as its escaped unit name, blank-separated; a name
    // starting with '+' is refused.
    if (!Valid_Service_Name(dependency) || dependency.front() == '+' ||
        Has_Control_Character(dependency)) {
      return std::nullopt;
    }
    units.append(units.empty() ? "" : " ").append(Unit_Name(dependency));
  }

  std::string text = "[Unit]\n";
  text.append("Description=")
      .append(Escape_Specifiers(config.description))
      .append("\n");
  // The same list feeds Requires= and After=, so the dependencies are started along with this unit
  // and ordered before it.
  if (!units.empty()) {
    text.append("Requires=").append(units).append("\n");
    text.append("After=").append(units).append("\n");
  }
  text.append("\n[Service]\nType=notify\n");
  text.append("ExecStart=")
      .append(Quote_Command(config.binary_path))
      .append("\n");
  if (!config.user.empty())
    text.append("User=").append(config.user).append("\n");
  // Only automatic services get an [Install] section, and Has_Install_Section later reads its
  // presence as the sign of enablement.
  if (config.automatic) {
    text.append("\n[Install]\nWantedBy=multi-user.target\n");
  }
  return text;
}

bool Has_Install_Section(std::string_view text) {
  // Values can hold no newline, so the section line framed by newlines can only come from Text's
  // own blank line before it.
  return text.find("\n[Install]\n") != std::string_view::npos;
}

std::optional<DWORD> State_From_Show(std::string_view output) {
  bool found;
  std::string_view active = Value_Of(output, "ActiveState", found);
  if (!found) return std::nullopt;
  bool has_status;
  std::string_view status = Value_Of(output, "StatusText", has_status);
  DWORD fallback;
  if (active == "active" || active == "reloading") {
    fallback = kServiceRunning;
  } else if (active == "activating") {
    fallback = kServiceStartPending;
  } else if (active == "deactivating") {
    fallback = kServiceStopPending;
  } else {
    return kServiceStopped;
  }
  // A status text that notify::State_Code maps to a state wins over the guess from ActiveState;
  // inactive, failed or other unit states already returned STOPPED above.
  std::optional<DWORD> reported = notify::State_Code(status);
  return reported ? *reported : fallback;
}

}  // namespace win32::unit_file
