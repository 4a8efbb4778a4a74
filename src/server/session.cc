#include "server/session.h"

namespace vek::server::session {

// Defined after the constants it copies (included above), so they are
// initialised first.
const Session_Type Null_Session{users::Null_User, selection::Null_Manager};

std::size_t Record_Bytes(const Session_Type& record) {
  // The user's string objects are part of the record itself.
  return sizeof(Session_Type) - sizeof(selection::Manager) +
         record.User.Name.size() + record.User.Password.size() +
         record.User.Allowed_URL.size() + selection::Manager_Bytes(record.Sel);
}

}  // namespace vek::server::session
