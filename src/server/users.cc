/*
 * Looks up an account by exact name: the first match wins, else Null_User.
 */
#include "server/users.h"

namespace vek::users {

User Get_User(const UC& accounts, std::string_view name) {
  for (const User& user : accounts.Col()) {
    if (user.Name == name) return user;
  }
  return Null_User;
}

}  // namespace vek::users
