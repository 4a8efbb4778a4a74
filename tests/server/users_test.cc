/*
 * Tests the account lookup and the two built-in accounts. Get_User scans a UC list for a name that
 * matches exactly, case and length included, and returns the first such entry; when nothing
 * matches it returns Null_User. The returned User is a copy, so editing it leaves the list's entry
 * as it was.
 */
#include "server/users.h"

#include <gtest/gtest.h>

namespace {

using vek::users::Get_User;
using vek::users::UC;
using vek::users::User;

TEST(UsersTest, BuiltInAccounts) {
  EXPECT_EQ(vek::users::Null_User, (User{"", "", ".*"}));
  EXPECT_EQ(vek::users::Public_User, (User{"PUBLIC", "", ".*"}));
}

TEST(UsersTest, GetUserFindsTheFirstExactName) {
  UC users;
  users.Append({"guest", "one", "/a/.*"});
  users.Append({"PUBLIC", "secret", "/p/.*"});
  users.Append({"guest", "two", "/b/.*"});
  // An entry with an empty name shows that "" is looked up like any other name, not taken as a
  // miss.
  users.Append({"", "empty", ""});

  struct Case {
    const char* name;
    User expected;
  } cases[] = {
      {"guest", {"guest", "one", "/a/.*"}},
      {"Guest", vek::users::Null_User},
      {"gues", vek::users::Null_User},
      {"guest ", vek::users::Null_User},
      {"PUBLIC", {"PUBLIC", "secret", "/p/.*"}},
      {"", {"", "empty", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Get_User(users, c.name), c.expected);
  }
  // On an empty list even "" gives Null_User, although Null_User's own name is also empty.
  EXPECT_EQ(Get_User(UC(), "guest"), vek::users::Null_User);
  EXPECT_EQ(Get_User(UC(), ""), vek::users::Null_User);
}

TEST(UsersTest, GetUserReturnsACopy) {
  UC users;
  users.Append({"guest", "one", "/a/.*"});
  User user = Get_User(users, "guest");
  user.Allowed_URL = "changed";
  // Item(1) reads the entry appended first, so the list's indexes start at 1 here.
  EXPECT_EQ(users.Item(1).Allowed_URL, "/a/.*");
}

}  // namespace
