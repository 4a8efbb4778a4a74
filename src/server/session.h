#ifndef SERVER_SESSION_H_
#define SERVER_SESSION_H_

#include <cstddef>

#include "server/selection.h"
#include "server/users.h"

// The application's record of one web session: who the user is and the
// named selections gathered so far. Records live in memory only, keyed by
// the web library's session id (see server/server.h).
namespace vek::server::session {

// Held and passed by value: a copy owns its own texts and selections, so
// each request works on its own copy and stores it back. Thread-compatible.
struct Session_Type {
  users::User User;
  selection::Manager Sel;

  friend bool operator==(const Session_Type&, const Session_Type&) = default;
};

// The most bytes (Record_Bytes) one session's record holds: every request of
// the session copies it, and a record this size copies in well under a
// millisecond. The selection commands refuse what would pass it.
inline constexpr std::size_t kMax_Record_Bytes = std::size_t{1} << 20;

// The memory record is counted for: its user's texts and its selections
// (selection::Manager_Bytes). What the bounds on session memory measure.
std::size_t Record_Bytes(const Session_Type& record);

// The empty record (users::Null_User, no selections): the starting value of
// every request's record and the base of every new one.
extern const Session_Type Null_Session;

}  // namespace vek::server::session

#endif  // SERVER_SESSION_H_
