#include "server/session.h"

namespace vek::server::session {

// Defined after the constants it copies (included above), so they are
// initialised first.
const Session_Type Null_Session{users::Null_User, selection::Null_Manager};

}  // namespace vek::server::session
