#include "server/users.h"

namespace vek::users {

User Get_User(const UC& UserCollection, std::string_view Name) {
  for (const User& u : UserCollection.Col()) {
    if (u.Name == Name) return u;
  }
  return Null_User;
}

}  // namespace vek::users
