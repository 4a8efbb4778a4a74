/*
 * Checks with gtest three parts of the web layer: the embedded-file registry, the session store
 * and the ini reader. Embedded files are registered gzipped under a .gz name and read by the plain
 * name, and bad or missing data raises Embedded_Error. Session tests follow ids through Create,
 * Touch, Renew, Remove, Clean and the drops that a session-count or byte bound triggers, with a
 * callback that records each ended id. Ini tests write files into a Temp_Dir and check the
 * override order, errors that give file and line, and logging of unknown keys.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "test_support.h"
#include "web/config.h"
#include "web/embedded.h"
#include "web/session.h"

namespace {

using web_test::Gzip;
using web_test::Temp_Dir;

TEST(EmbeddedTest, RegisteredFilesAreAskedByTheirPlainName) {
  std::string page = "<html>@_URI_@</html>\n";
  std::string big(200000, '\0');
  // i * 7 wraps into a char, so every byte value appears, zeros included; i = 37 gives 259, stored
  // as 3. The round trip must therefore give back binary data exactly, not just text.
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 7);
  web::embedded::Register("page.tpl.gz", Gzip(page, Z_DEFAULT_COMPRESSION),
                          1171988418);
  web::embedded::Register("big.png.gz", Gzip(big, Z_DEFAULT_COMPRESSION), 0);
  EXPECT_TRUE(web::embedded::Exists("page.tpl"));
  // The .gz suffix belongs only to the registered name; a lookup uses the name with the suffix
  // taken off, and the full name is not found.
  EXPECT_FALSE(web::embedded::Exists("page.tpl.gz"));
  EXPECT_FALSE(web::embedded::Exists("other.tpl"));
  EXPECT_EQ(web::embedded::Content("page.tpl"), page);
  EXPECT_EQ(web::embedded::Content("big.png"), big);

  // Registering the same name again replaces the content; the first registration does not win.
  web::embedded::Register("page.tpl.gz", Gzip("new", Z_DEFAULT_COMPRESSION), 0);
  EXPECT_EQ(web::embedded::Content("page.tpl"), "new");
}

TEST(EmbeddedTest, MissingOrDamagedFilesRaise) {
  EXPECT_THROW(web::embedded::Content("nothing.css"),
               web::embedded::Embedded_Error);
  // Register takes the bytes without checking them; the failure shows only when Content tries to
  // inflate them.
  web::embedded::Register("bad.css.gz", "not gzip at all", 0);
  EXPECT_THROW(web::embedded::Content("bad.css"),
               web::embedded::Embedded_Error);
  std::string cut = Gzip(std::string(5000, 'x'), Z_DEFAULT_COMPRESSION);
  // Half a gzip stream still starts with a valid header but has no end, so Content must raise
  // rather than return the part it could inflate.
  cut.resize(cut.size() / 2);
  web::embedded::Register("cut.css.gz", cut, 0);
  EXPECT_THROW(web::embedded::Content("cut.css"),
               web::embedded::Embedded_Error);
}

TEST(SessionStoreTest, ValuesPerSession) {
  web::session::Store store;
  std::string first = store.Create();
  std::string second = store.Create();
  EXPECT_NE(first, second);
  // Ids are 32 characters long and differ between sessions.
  EXPECT_EQ(first.size(), 32u);
  store.Set(first, "user", "PUBLIC");
  EXPECT_EQ(store.Get(first, "user"), "PUBLIC");
  // A key that was never set, or an id that is not live, reads as an empty string rather than
  // raising.
  EXPECT_EQ(store.Get(second, "user"), "");
  EXPECT_EQ(store.Get("unknown", "user"), "");
  // Writing to an unknown id makes no session.
  store.Set("unknown", "user", "x");
  EXPECT_FALSE(store.Exists("unknown"));
  EXPECT_EQ(store.Size(), 2u);
}

TEST(SessionStoreTest, RenewMovesTheValuesToANewId) {
  web::session::Store store;
  std::vector<std::string> told;
  // The callback receives the id of each session that the store ends; it is recorded here to check
  // which ids were told, and in what order.
  store.Set_Callback([&](const std::string& id) { told.push_back(id); });
  const std::string old_id = store.Create();
  store.Set(old_id, "user", "guest");
  const std::string new_id = store.Renew(old_id);
  EXPECT_NE(new_id, old_id);
  EXPECT_EQ(new_id.size(), 32u);
  EXPECT_EQ(store.Get(new_id, "user"), "guest");
  EXPECT_FALSE(store.Exists(old_id));
  EXPECT_FALSE(store.Touch(old_id));
  // Renew ends the old session and tells the callback its id once, while the values go on under
  // the new id.
  EXPECT_EQ(told, std::vector<std::string>{old_id});
  EXPECT_EQ(store.Size(), 1u);

  // An id that is not live gives an empty new session.
  const std::string fresh = store.Renew("unknown");
  EXPECT_TRUE(store.Exists(fresh));
  EXPECT_EQ(store.Get(fresh, "user"), "");
  // No live session ended, so the callback hears nothing.
  EXPECT_EQ(told, std::vector<std::string>{old_id});
  EXPECT_EQ(store.Size(), 2u);
}

TEST(SessionStoreTest, CleanRemovesExpiredSessionsAndTellsEach) {
  web::session::Store store;
  std::vector<std::string> told;
  store.Set_Callback([&](const std::string& id) { told.push_back(id); });
  std::string session_id = store.Create();
  // With the default lifetime, a session just made is not expired, so Clean ends nothing.
  store.Clean();
  EXPECT_TRUE(told.empty());
  EXPECT_TRUE(store.Touch(session_id));

  // The new lifetime also applies to a session made before it. Exists and Touch already treat the
  // session as gone, and Clean then removes it and tells the callback.
  store.Set_Lifetime(std::chrono::milliseconds(0));
  EXPECT_FALSE(store.Exists(session_id));
  EXPECT_FALSE(store.Touch(session_id));
  store.Clean();
  EXPECT_EQ(told, std::vector<std::string>{session_id});
  EXPECT_EQ(store.Size(), 0u);
}

TEST(SessionStoreTest, AFailingCallbackDoesNotStopTheCleaning) {
  web::session::Store store;
  store.Set_Lifetime(std::chrono::milliseconds(0));
  store.Create();
  store.Create();
  int calls = 0;
  // Each call throws, yet Clean still reaches the second session and removes both, so an exception
  // from the callback is caught per session.
  store.Set_Callback([&](const std::string&) {
    ++calls;
    throw std::runtime_error("callback failed");
  });
  store.Clean();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(store.Size(), 0u);
}

TEST(SessionStoreTest, TheLeastRecentlyUsedSessionsAreDroppedPastTheBound) {
  web::session::Store store;
  std::vector<std::string> told;
  store.Set_Callback([&](const std::string& id) { told.push_back(id); });
  store.Set_Max_Sessions(3);
  const std::string first = store.Create();
  const std::string second = store.Create();
  const std::string third = store.Create();
  // The last touches go third, then first, so second has the oldest use when the bound of 3 is
  // passed.
  for (const std::string& id : {first, second, third, first}) {
    EXPECT_TRUE(store.Touch(id));  // second is now the least recently used
  }
  const std::string fourth = store.Create();
  EXPECT_EQ(told, std::vector<std::string>{second});
  EXPECT_EQ(store.Size(), 3u);
  EXPECT_FALSE(store.Exists(second));
  for (const std::string& id : {first, third, fourth})
    EXPECT_TRUE(store.Exists(id));

  // A smaller bound takes effect with the next session.
  store.Set_Max_Sessions(1);
  // Four sessions against a bound of 1: fourth was never touched, so it goes first; third and
  // first follow in the order of their last touch.
  const std::string fifth = store.Create();
  // fourth's cookie never came back.
  EXPECT_EQ(told, (std::vector<std::string>{second, fourth, third, first}));
  EXPECT_EQ(store.Size(), 1u);
  EXPECT_TRUE(store.Exists(fifth));
  // The bound on session count when none is set.
  EXPECT_EQ(web::session::kDefault_Max_Sessions, 100000u);
}

// Past the bound, sessions whose cookie never came back go first, whatever
// they hold; then those whose cookie came back, of the least worth first;
// the least recently used first within each; the new one stays.
TEST(SessionStoreTest, AFullStoreDropsTheSessionsNoBrowserKeptFirst) {
  using web::session::Worth;
  web::session::Store store;
  std::vector<std::string> told;
  store.Set_Callback([&](const std::string& id) { told.push_back(id); });
  struct Made {
    Worth worth;
    bool came_back;
  };
  // Entries 0 to 7 in order. Those marked false are never touched in this loop; entry 2 is touched
  // later, at the end.
  const Made made[] = {
      {Worth::kSignedIn, true},  {Worth::kData, true},
      {Worth::kData, false},  // comes back after the others: see below
      {Worth::kNothing, true},   {Worth::kNothing, true},
      {Worth::kSignedIn, false}, {Worth::kData, false},
      {Worth::kNothing, false}};
  std::vector<std::string> ids;
  for (const Made& session : made) {
    ids.push_back(store.Create());
    // The last argument is the byte count the session is kept with; it is 0 here, so only worth
    // and use decide the order.
    store.Set_Worth(ids.back(), session.worth, 0);
    if (session.came_back) {
      EXPECT_TRUE(store.Touch(ids.back()));
    }
  }
  EXPECT_TRUE(store.Touch(ids[2]));  // its worth counts from now
  EXPECT_TRUE(store.Touch(ids[3]));  // the later of the two kNothing
  // A sign-in that takes over a session whose cookie came back is a new
  // session, whose cookie has not.
  const std::string renewed = store.Renew(ids[4]);
  store.Set_Worth(renewed, Worth::kSignedIn, 0);
  EXPECT_EQ(told, std::vector<std::string>{ids[4]});
  told.clear();

  // The never-returned group is 5, 6, 7 and renewed, dropped in order of last use whatever their
  // worth. Then come the returned ones: kNothing (3), kData (1, touched before 2), and kSignedIn
  // (0).
  store.Set_Max_Sessions(1);
  const std::string last = store.Create();
  EXPECT_EQ(told, (std::vector<std::string>{ids[5], ids[6], ids[7], renewed,
                                            ids[3], ids[1], ids[2], ids[0]}));
  EXPECT_EQ(store.Size(), 1u);
  EXPECT_TRUE(store.Exists(last));
}

// The bytes their owners keep bound the sessions in the same order; the
// ids dropped are handed back, not told, and the session told stays.
TEST(SessionStoreTest, TheOwnersBytesAreBoundInTheSameOrder) {
  using web::session::Worth;
  web::session::Store store;
  int calls = 0;
  store.Set_Callback([&](const std::string&) { ++calls; });
  // The bytes of all live sessions, added up, may be at most 100.
  store.Set_Max_Bytes(100);
  const std::string signed_in = store.Create();
  EXPECT_TRUE(store.Touch(signed_in));
  EXPECT_TRUE(store.Set_Worth(signed_in, Worth::kSignedIn, 30).empty());
  const std::string never_back = store.Create();
  EXPECT_TRUE(store.Set_Worth(never_back, Worth::kSignedIn, 30).empty());
  const std::string empty = store.Create();
  EXPECT_TRUE(store.Touch(empty));
  EXPECT_TRUE(store.Set_Worth(empty, Worth::kNothing, 30).empty());
  const std::string growing = store.Create();
  EXPECT_TRUE(store.Touch(growing));
  // 30 + 30 + 30 + 10 = 100, which is at the bound but not past it, so nothing is dropped.
  EXPECT_TRUE(store.Set_Worth(growing, Worth::kData, 10).empty());  // 100

  using Ids = std::vector<std::string>;
  // Raising growing to 40 makes 130; never_back goes first because its cookie never came back,
  // which leaves 100.
  EXPECT_EQ(store.Set_Worth(growing, Worth::kData, 40), Ids{never_back});
  // 30 + 30 + 60 = 120; empty goes next because kNothing is the least worth among the returned
  // sessions, which leaves 90.
  EXPECT_EQ(store.Set_Worth(growing, Worth::kData, 60), Ids{empty});
  // 30 + 500 is past the bound; signed_in goes, and growing stays alone at 500 even though that is
  // still past 100, because the session being set is never dropped.
  EXPECT_EQ(store.Set_Worth(growing, Worth::kData, 500), Ids{signed_in});
  EXPECT_TRUE(store.Exists(growing));
  EXPECT_EQ(calls, 0);
  // What a removed session was kept with counts no more.
  EXPECT_TRUE(store.Remove(growing));
  const std::string next = store.Create();
  // growing's 500 bytes left with Remove, so 100 fits exactly.
  EXPECT_TRUE(store.Set_Worth(next, Worth::kData, 100).empty());
  // An unknown id drops nothing and gets an empty list back.
  EXPECT_EQ(store.Set_Worth("no such id", Worth::kData, 1000), Ids{});
}

// Past either bound the holder that holds the most pays: of the account
// that holds the most, the client address that holds the most. So a flood
// that makes sessions of more worth than a victim's, each come back, ends
// only its own while the victim and a bystander hold less.
TEST(SessionStoreTest, TheHeaviestHolderPaysPastEitherBound) {
  using web::session::Holder;
  using web::session::Worth;
  // A holder is an address paired with an account. Each case gives the flood a holder that shares
  // something with the victim, or spreads the flood over many addresses under one account, so the
  // flood's combined holding is what makes it pay.
  struct Case {
    const char* name;
    Holder victim;
    std::function<Holder(int)> flood;
  } cases[] = {
      {"another address",
       {"127.0.0.1", ""},
       [](int) {
         return Holder{"127.0.0.2", ""};
       }},
      {"another account at the victim's address",
       {"127.0.0.1", "alice"},
       [](int) {
         return Holder{"127.0.0.1", "low"};
       }},
      {"the victim's account from another address",
       {"127.0.0.1", "alice"},
       [](int) {
         return Holder{"127.0.0.2", "alice"};
       }},
      {"one account from many addresses",
       {"127.0.0.1", "alice"},
       [](int i) {
         return Holder{"10.0.0." + std::to_string(i), "low"};
       }},
  };
  for (const Case& c : cases) {
    for (const bool bytes : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << c.name
                   << (bytes ? ", past the bytes" : ", past the count"));
      web::session::Store store;
      if (bytes) {
        store.Set_Max_Bytes(2000);
      } else {
        store.Set_Max_Sessions(20);
      }
      // The victim keeps 300 bytes at kData, below the kSignedIn worth of every flood session. A
      // drop order by worth alone would therefore take the victim before any flood session.
      const std::string victim = store.Create(c.victim);
      EXPECT_TRUE(store.Touch(victim));
      EXPECT_TRUE(store.Set_Worth(victim, Worth::kData, 300).empty());
      std::vector<std::string> bystanders;
      for (int i = 0; i < 2; ++i) {
        bystanders.push_back(store.Create({"127.0.0.3", "bob"}));
        EXPECT_TRUE(store.Touch(bystanders.back()));
        EXPECT_TRUE(
            store.Set_Worth(bystanders.back(), Worth::kData, 100).empty());
      }
      std::vector<std::string> flood;
      for (int i = 0; i < 200; ++i) {
        flood.push_back(store.Create(c.flood(i)));
        EXPECT_TRUE(store.Touch(flood.back()));
        for (const std::string& id :
             store.Set_Worth(flood.back(), Worth::kSignedIn, 100)) {
          // No drop during the flood may ever reach the victim.
          EXPECT_NE(id, victim);
        }
      }
      EXPECT_TRUE(store.Exists(victim));
      for (const std::string& id : bystanders) EXPECT_TRUE(store.Exists(id));
      // The flood keeps what the others leave of the bound, its latest
      // session among them.
      EXPECT_TRUE(store.Exists(flood.back()));
      // By bytes, victim and bystanders keep 300 + 2 × 100 = 500 of 2000, leaving 1500 / 100 = 15
      // flood sessions, for 18 in all. By count, 3 others leave 17 of the 20 for the flood.
      EXPECT_EQ(store.Size(), bytes ? 3u + (2000 - 500) / 100 : 20u);
    }
  }
}

// A holder's only session, the one just made, never goes for it: the next
// heaviest holder pays.
TEST(SessionStoreTest, TheSessionJustMadeStaysThoughItsHolderIsHeaviest) {
  using web::session::Worth;
  web::session::Store store;
  store.Set_Max_Bytes(100);
  const std::string small = store.Create({"127.0.0.1", ""});
  EXPECT_TRUE(store.Set_Worth(small, Worth::kData, 40).empty());
  const std::string large = store.Create({"127.0.0.2", ""});
  EXPECT_EQ(store.Set_Worth(large, Worth::kData, 90),
            std::vector<std::string>{small});
  EXPECT_TRUE(store.Exists(large));
  EXPECT_EQ(store.Size(), 1u);
}

TEST(SessionStoreTest, RemoveEndsASessionWithoutTheCallback) {
  web::session::Store store;
  int calls = 0;
  store.Set_Callback([&](const std::string&) { ++calls; });
  const std::string id = store.Create();
  store.Set(id, "user", "PUBLIC");
  // Remove returns true only when it ended a live session; a second call on the same id returns
  // false.
  EXPECT_TRUE(store.Remove(id));
  EXPECT_FALSE(store.Exists(id));
  EXPECT_FALSE(store.Touch(id));
  EXPECT_EQ(store.Get(id, "user"), "");
  EXPECT_FALSE(store.Remove(id));
  EXPECT_EQ(store.Size(), 0u);
  store.Clean();
  // Neither Remove nor a later Clean tells the callback about the removed session.
  EXPECT_EQ(calls, 0);
}

TEST(SessionTagTest, ShortStableAndNotTheId) {
  web::session::Store store;
  const std::string id = store.Create();
  const std::string tag = web::session::Tag(id);
  // A tag is 8 lowercase hex digits, the same each time for one id, not found inside the id, and
  // different for these two ids.
  EXPECT_EQ(tag.size(), 8u);
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(web::session::Tag(id), tag);
  EXPECT_EQ(id.find(tag), std::string::npos);
  EXPECT_NE(web::session::Tag(store.Create()), tag);
  EXPECT_EQ(web::session::Tag(""), "811c9dc5");  // the hash of nothing
}

TEST(SessionStoreTest, CleanerThreadRunsWhileStarted) {
  web::session::Store store;
  web_test::Signal told;
  store.Set_Callback([&](const std::string&) { told.Add(); });
  store.Set_Lifetime(std::chrono::milliseconds(0));
  // The cleaner runs Clean every 10 ms on its own thread; with lifetime 0, the session made next
  // expires and is reported there.
  store.Start_Cleaner(std::chrono::milliseconds(10));
  store.Create();
  EXPECT_TRUE(told.Wait_For(1));
  // told is declared after store, so it is destroyed first; stopping the cleaner here keeps the
  // callback from touching it after that.
  store.Stop_Cleaner();
}

void Write(const std::filesystem::path& path, const std::string& text) {
  // The temporary stream truncates the file and closes at the end of the statement, so each call
  // replaces what an earlier call wrote.
  std::ofstream(path) << text;
}

TEST(IniTest, FilesOverrideInOrderAndDefaultsStay) {
  Temp_Dir dir;
  // Keys match case-insensitively, a space or '=' separates key and value, '#' lines and blank
  // lines are skipped, and a trailing \r is dropped. Time values are seconds, so 0.25 becomes 250
  // ms.
  Write(dir.Path() / "aws.ini",
        "# web settings\n"
        "Max_Connection 7\n"
        "\n"
        "Session_Lifetime = 5\n"
        "session_cleanup_interval=0.25\r\n"
        "Log_File_Directory /var/log/pelmor\n");
  Write(dir.Path() / "hotplug_pelmor.ini",
        "Session_Lifetime 2.5\nSession off\n");
  // The second file, named after the program path without its directory and extension, is read
  // after aws.ini and overrides it: 5 s becomes 2.5 s, that is 2500 ms, and Session off sets
  // sessions to false.
  web::Server_Config c =
      web::Read_Ini_Files("/opt/bin/hotplug_pelmor.exe", dir.Path());
  EXPECT_EQ(c.max_connections, 7);
  EXPECT_EQ(c.session_lifetime, std::chrono::milliseconds(2500));
  EXPECT_EQ(c.session_cleanup_interval, std::chrono::milliseconds(250));
  EXPECT_EQ(c.log_file_directory, "/var/log/pelmor");
  EXPECT_FALSE(c.sessions);
  // A key that no file sets keeps its default.
  EXPECT_EQ(c.port, web::Server_Config().port);

  // Without files, the settings given stay as they are.
  Temp_Dir empty;
  web::Server_Config given;
  given.port = 1235;
  // The third argument is the starting config, which comes back unchanged when no file exists.
  EXPECT_EQ(web::Read_Ini_Files("pelmor_server", empty.Path(), given).port,
            1235);
}

TEST(IniTest, BadValuesNameTheFileAndLine) {
  Temp_Dir dir;
  struct Case {
    std::string text;
  } cases[] = {{"Max_Connection 0\n"},    {"Max_Connection many\n"},
               {"Server_Port 70000\n"},   {"Session maybe\n"},
               {"Session_Lifetime -1\n"}, {"Session_Lifetime\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Write(dir.Path() / "aws.ini", "# first\n" + c.text);
    try {
      web::Read_Ini_Files("prog", dir.Path());
      ADD_FAILURE() << "accepted";
    } catch (const web::Config_Error& e) {
      EXPECT_NE(e.Message().find("aws.ini:2"), std::string::npos)
          << e.Message();
    }
  }
}

TEST(IniTest, UnknownKeysAreLoggedAndIgnored) {
  Temp_Dir dir;
  Write(dir.Path() / "aws.ini", "Upload_Directory /tmp\nMax_Connection 4\n");
  std::string log_path = (dir.Path() / "log.txt").string();
  // The log goes to a file so its text can be read back; the deleter skips fclose when fopen has
  // failed.
  vek::log::Set_Output(std::shared_ptr<std::FILE>(
      std::fopen(log_path.c_str(), "w"), [](std::FILE* file) {
        if (file != nullptr) std::fclose(file);
      }));
  web::Server_Config c = web::Read_Ini_Files("prog", dir.Path());
  vek::log::Set_Output(nullptr);
  EXPECT_EQ(c.max_connections, 4);
  std::ifstream in(log_path);
  std::string line;
  std::getline(in, line);
  // The unknown key is logged on the first line, and reading goes on: the Max_Connection after it
  // still sets 4.
  EXPECT_NE(line.find("unknown key Upload_Directory ignored"),
            std::string::npos)
      << line;
}

}  // namespace
