#ifndef SERVER_USERS_H_
#define SERVER_USERS_H_

#include <string>
#include <string_view>

#include "catalog/collection.h"

namespace vek::users {

// One account of the web interface, held by value. Allowed_URL holds the
// regular expressions of the directory paths the user may reach, separated
// by ","; the empty text allows nothing. The password is kept in plain text
// because the Digest check needs it: never write it to a log line.
// Thread-compatible.
struct User {
  std::string Name;
  std::string Password;
  std::string Allowed_URL;

  friend bool operator==(const User&, const User&) = default;
};

// The result of a search that finds nobody, and the user of the empty
// session.
inline const User Null_User{"", "", ".*"};
// The user of every session when the configuration asks for no
// authentication.
inline const User Public_User{"PUBLIC", "", ".*"};

// The configured accounts, in the order they were appended.
using UC = utils::Collection<User>;

// A copy of the first user of accounts whose Name equals name exactly
// (case-sensitive), or Null_User.
User Get_User(const UC& accounts, std::string_view name);

}  // namespace vek::users

#endif  // SERVER_USERS_H_
