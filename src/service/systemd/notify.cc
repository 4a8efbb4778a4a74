/*
 * Builds the notify protocol's text. It parses the NOTIFY_SOCKET value into a unix-socket address
 * and maps service state codes 1 to 7 to their names and back. It also joins one status report
 * into a newline-separated datagram, with the reason cleaned into a single field.
 */
#include "service/systemd/notify.h"

#include <array>
#include <cstddef>
#include <cstring>

namespace win32::notify {

namespace {

// Indexed by state code minus 1, so State_Name and State_Code agree with the state constants only
// if STOPPED is 1 and PAUSED is 7.
constexpr std::array<std::string_view, 7> kStateNames = {
    "STOPPED",          "START_PENDING", "STOP_PENDING", "RUNNING",
    "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};

bool Is_Pending(DWORD state) {
  return state == kServiceStartPending || state == kServiceStopPending ||
         state == kServiceContinuePending || state == kServicePausePending;
}

// One line of text, cut to kMax_Reason bytes without splitting a UTF-8
// sequence.
std::string One_Field(std::string_view text) {
  if (text.size() > kMax_Reason) {
    std::size_t end = kMax_Reason;
    // Backs up over UTF-8 continuation bytes (10xxxxxx) so the cut falls at a character's start; a
    // 3-byte character starting at byte 1023 is dropped whole, which leaves 1023 bytes.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
      --end;
    }
    text = text.substr(0, end);
  }
  std::string field(text);
  for (char& character : field) {
    const auto byte = static_cast<unsigned char>(character);
    // Control characters, newline and tab included, become spaces, because a newline would start a
    // new field in the datagram.
    if (byte < 0x20 || byte == 0x7F) character = ' ';
  }
  return field;
}

}  // namespace

std::optional<Address> Parse_Address(std::string_view name) {
  Address result;
  result.address.sun_family = AF_UNIX;
  constexpr std::size_t kRoom = sizeof result.address.sun_path;
  if (name.size() >= 2 && name.front() == '@') {
    // Abstract names are not NUL-terminated: the length says where they end.
    if (name.size() > kRoom) return std::nullopt;
    result.address.sun_path[0] = '\0';
    std::memcpy(result.address.sun_path + 1, name.data() + 1, name.size() - 1);
    result.length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    return result;
  }
  if (!name.empty() && name.front() == '/') {
    // A path needs room for its NUL terminator, and an embedded NUL would cut it short, so both
    // cases are rejected.
    if (name.size() >= kRoom || name.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    std::memcpy(result.address.sun_path, name.data(), name.size());
    // The length counts the terminating NUL, which sun_path already holds from its zero
    // initialisation.
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                           name.size() + 1);
    return result;
  }
  return std::nullopt;
}

std::string_view State_Name(DWORD state) {
  // Code 0 and any code above 7 give an empty name, which Report_Text treats as no state.
  if (state < 1 || state > kStateNames.size()) return {};
  return kStateNames[state - 1];
}

std::optional<DWORD> State_Code(std::string_view name) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == name) return static_cast<DWORD>(i + 1);
  }
  return std::nullopt;
}

bool Is_Stop(DWORD state) {
  return state == kServiceStopPending || state == kServiceStopped;
}

std::string Report_Text(const SERVICE_STATUS& status, bool stop_announced,
                        std::string_view reason) {
  std::string_view name = State_Name(status.CurrentState);
  if (name.empty()) return {};
  std::string text;
  if (status.CurrentState == kServiceRunning) {
    text = "READY=1\n";
  } else if (Is_Stop(status.CurrentState) && !stop_announced) {
    text = "STOPPING=1\n";
  }
  text.append("STATUS=");
  if (!reason.empty() && (status.CurrentState == kServiceStopped ||
                          status.CurrentState == kServiceRunning)) {
    text.append(One_Field(reason));
  } else {
    text.append(name);
  }
  if (Is_Pending(status.CurrentState) && status.WaitHint > 0) {
    // WaitHint is in milliseconds and the field is in microseconds, so a hint of 3000 becomes
    // EXTEND_TIMEOUT_USEC=3000000; the value is widened to 64 bits first so a large hint cannot
    // overflow.
    text.append("\nEXTEND_TIMEOUT_USEC=")
        .append(
            std::to_string(static_cast<std::uint64_t>(status.WaitHint) * 1000));
  }
  return text;
}

}  // namespace win32::notify
