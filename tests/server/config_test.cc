/*
 * Tests the server configuration record and its XML reader. They cover the constructed and default
 * records, how a copy shares data, the dump to the log, reading documents with their warnings and
 * errors, refusing unsafe accounts, counting and copying warnings, and converting number and truth
 * texts. Each reading test writes a document with Write, passes the path to vek::config::Read,
 * then compares the record through Check against an Expected whose defaults are those of a file
 * that names nothing. The log is captured, and Lines() drains it. A test calls Lines() once before
 * the step it checks so that only that step's lines are compared.
 */
#include "server/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "catalog/file_catalog.h"
#include "server/config_sax_parser.h"
#include "server/sax_reader.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using vek::config::Server_Config_Info;
using vek::users::User;

// The scales a record holds when no scales attribute was read, in this order. Both a constructed
// record and CreateDefaultParameters must give exactly this list.
const std::vector<int> kDefaultScales = {600000, 200000, 50000, 20000, 10000};

// A catalogue entry as a comparable pair. Defaulted equality and a stream printer let gtest
// compare vectors of mounts and show which pair differs.
struct Mount {
  std::string mount_point;
  std::string root;
  friend bool operator==(const Mount&, const Mount&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Mount& mount) {
    return os << mount.mount_point << " -> " << mount.root;
  }
};

// Maps the record's entries, in entry order, to pairs of mount point and physical root. An entry
// whose catalogue is not a file catalogue gets the root "?", so the comparison fails visibly.
// Catalogs is dereferenced, so it must not be null; Check asserts this first.
std::vector<Mount> Mounts(const Server_Config_Info& config) {
  std::vector<Mount> out;
  for (const auto& entry : *config.Catalogs) {
    auto* file_catalog =
        dynamic_cast<vek::filecatalog::Catalog*>(entry.C.get());
    out.push_back({entry.MountedPoint,
                   file_catalog ? file_catalog->PhysicalRootPoint() : "?"});
  }
  return out;
}

// Captures the log in a temporary file. Lines() gives each line written since
// the last call without its time prefix ("INFO - Dumping Config Info").
class ConfigTest : public testing::Test {
 protected:
  // The directory name carries the process id, so two test programs running at once do not share
  // it. Tests within one program reuse it, and TearDown empties it. Both debug and info output are
  // switched on so Lines sees every kind.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("config_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    vek::log::Debug_Log = true;
    vek::log::Info_Log = true;
  }
  // Removes the directory with every document written by the test.
  void TearDown() override { fs::remove_all(dir_); }

  // Always writes pelmor.xml, truncating it, so each case replaces the previous document. The
  // returned path is the one Read receives and the one warnings quote.
  std::string Write(const std::string& doc) {
    const fs::path path = dir_ / "pelmor.xml";
    std::ofstream(path, std::ios::binary) << doc;
    return path.string();
  }

  // Take empties the capture, so each call returns only lines written since the last call. With
  // with_debug false, a line is dropped when "DEBUG - " is found at position 0. For example, right
  // after CreateDefaultParameters, Lines() gives its two debug lines and Lines(false) gives none.
  std::vector<std::string> Lines(bool with_debug = true) {
    std::vector<std::string> out;
    for (std::string& line : test_support::Untimed_Lines(log_.Take())) {
      if (with_debug || line.rfind("DEBUG - ", 0) != 0) {
        out.push_back(std::move(line));
      }
    }
    return out;
  }

  fs::path dir_;
  test_support::Log_Capture log_;
};

// A constructed record is empty and logs nothing. CreateDefaultParameters fills in the defaults
// and logs two debug lines, the second coming from the file catalogue it mounts at "/" with root
// "./".
TEST_F(ConfigTest, ConstructedAndDefaultRecords) {
  const Server_Config_Info constructed;
  EXPECT_EQ(constructed.Catalogs, nullptr);
  EXPECT_EQ(constructed.RootPoint, "");
  EXPECT_EQ(constructed.Thumbnail_Directory, "./");
  EXPECT_EQ(constructed.Scales, kDefaultScales);
  EXPECT_TRUE(constructed.Thumbnail_Prefetch_Cache_Use);
  EXPECT_FALSE(constructed.Authenticate);
  EXPECT_TRUE(Lines().empty());

  const Server_Config_Info defaults = vek::config::CreateDefaultParameters();
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "DEBUG - [VEK.Config]  creating default parameters",
                         "DEBUG - [FileCatalog] init ./"}));
  EXPECT_EQ(defaults.Port, 1235);
  EXPECT_EQ(defaults.RootPoint, "./");
  EXPECT_EQ(defaults.Child_Processes, 3);
  // Concatenating the four e-mail texts checks that all are empty in one comparison.
  EXPECT_EQ(defaults.Email_Smtp_Server + defaults.Email_Sender_Name +
                defaults.Email_Sender_Address + defaults.Email_Message,
            "");
  ASSERT_NE(defaults.Catalogs, nullptr);
  EXPECT_EQ(Mounts(defaults), (std::vector<Mount>{{"/", "./"}}));
  EXPECT_FALSE(defaults.Authenticate);
  EXPECT_EQ(defaults.Users.Length(), 0u);
  EXPECT_FALSE(defaults.Debug_Log_Output);
  EXPECT_TRUE(defaults.Thumbnail_Prefetch_Cache_Use);
  EXPECT_EQ(defaults.Scales, kDefaultScales);
  EXPECT_EQ(defaults.Thumbnail_Directory, "./");
}

// Copying or assigning a record gives independent texts, user lists and scales. Only the shared
// pointer to the catalogue entries is common to both.
TEST_F(ConfigTest, CopiesOwnTextsUsersAndScalesButShareCatalogues) {
  Server_Config_Info original = vek::config::CreateDefaultParameters();
  original.Users.Append({"guest", "pw", ".*"});
  Server_Config_Info copy = original;
  copy.Scales[0] = 1;
  copy.Scales.push_back(2);
  copy.Users.Item(1).Name = "other";
  copy.RootPoint = "/elsewhere";
  EXPECT_EQ(original.Scales, kDefaultScales);
  EXPECT_EQ(original.Users.Item(1).Name, "guest");
  EXPECT_EQ(original.RootPoint, "./");
  // The entry array and its catalogues are shared: a change through one
  // record (the composite catalogue sorts in place) shows in every copy.
  EXPECT_EQ(copy.Catalogs, original.Catalogs);
  // Appending through the copy grows the original's array from 1 to 2 entries. Both entries hold
  // the same catalogue pointer.
  copy.Catalogs->push_back({(*copy.Catalogs)[0].C, "/second"});
  EXPECT_EQ(original.Catalogs->size(), 2u);
  EXPECT_EQ((*original.Catalogs)[1].C, (*original.Catalogs)[0].C);

  Server_Config_Info assigned;
  assigned = original;
  EXPECT_EQ(assigned.Catalogs, original.Catalogs);
  assigned.Scales.clear();
  EXPECT_EQ(original.Scales, kDefaultScales);
}

// Dump_Config writes port, root point, worker count, secure mode and scales, one scale per line.
TEST_F(ConfigTest, DumpConfigLines) {
  Server_Config_Info config = vek::config::CreateDefaultParameters();
  // Discards the debug lines of CreateDefaultParameters so only the dump's lines are compared.
  Lines();
  vek::config::Dump_Config(config);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "INFO - Dumping Config Info",
                         "INFO -   Port :  1235",
                         "INFO -   RootPoint : ./",
                         "INFO -   Nb of worker processes :  3",
                         "INFO -   Secure Mode : FALSE",
                         "INFO -   Scales : ",
                         "INFO -       600000",
                         "INFO -       200000",
                         "INFO -       50000",
                         "INFO -       20000",
                         "INFO -       10000",
                     }));

  // Edge values: port 0, a root point with a backslash and a blank, and the largest 32-bit count.
  // The added user and e-mail message never appear in the dump. "Secure Mode" follows
  // Authenticate, and scales are listed in stored order, not sorted.
  config.Port = 0;
  config.RootPoint = "C:\\www dir";
  config.Child_Processes = 2147483647;
  config.Authenticate = true;
  config.Scales = {10000, 600000};
  config.Users.Append({"guest", "s3cr3t", ".*"});
  config.Email_Message = "hello";
  vek::config::Dump_Config(config);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "INFO - Dumping Config Info",
                         "INFO -   Port :  0",
                         "INFO -   RootPoint : C:\\www dir",
                         "INFO -   Nb of worker processes :  2147483647",
                         "INFO -   Secure Mode : TRUE",
                         "INFO -   Scales : ",
                         "INFO -       10000",
                         "INFO -       600000",
                     }));
}

// What a read is expected to give: the defaults of a file that names
// nothing, unless a case says otherwise.
struct Expected {
  // 1235 is the port of CreateDefaultParameters, which a read starts from.
  std::int32_t port = 1235;
  std::string rootpoint = "./";
  std::int32_t child_processes = 3;
  // The four e-mail texts in the order Check gathers them: SMTP server, sender name, sender
  // address, message.
  std::vector<std::string> email = {"", "", "", ""};
  // Empty by default: a file without FILECATALOG mounts nothing, unlike CreateDefaultParameters,
  // which mounts "/" on "./".
  std::vector<Mount> mounts = {};
  bool authenticate = false;
  // Compared in order with Users.Col(), so both order and duplicates count.
  std::vector<User> users = {};
  bool debug = false;
  bool prefetch = true;
  std::vector<int> scales = kDefaultScales;
  std::string thumbnail_directory = "./";
  // Info and error lines of the read, in order.
  std::vector<std::string> lines = {};
};

// Compares every field except the log lines, which the caller checks. The ASSERT on Catalogs ends
// this function before Mounts would dereference a null pointer.
void Check(const Server_Config_Info& config, const Expected& expected) {
  EXPECT_EQ(config.Port, expected.port);
  EXPECT_EQ(config.RootPoint, expected.rootpoint);
  EXPECT_EQ(config.Child_Processes, expected.child_processes);
  EXPECT_EQ((std::vector<std::string>{
                config.Email_Smtp_Server, config.Email_Sender_Name,
                config.Email_Sender_Address, config.Email_Message}),
            expected.email);
  ASSERT_NE(config.Catalogs, nullptr);
  EXPECT_EQ(Mounts(config), expected.mounts);
  EXPECT_EQ(config.Authenticate, expected.authenticate);
  EXPECT_EQ(config.Users.Col(), expected.users);
  EXPECT_EQ(config.Debug_Log_Output, expected.debug);
  EXPECT_EQ(config.Thumbnail_Prefetch_Cache_Use, expected.prefetch);
  EXPECT_EQ(config.Scales, expected.scales);
  EXPECT_EQ(config.Thumbnail_Directory, expected.thumbnail_directory);
}

// Builds count FILECATALOG elements mounting /m1 on ./r1 through /mN on ./rN. For example,
// Catalogs(2) gives /m1 and /m2. A count of 100 is read in full, and 101 fails with a message
// naming 100.
std::string Catalogs(int count) {
  std::string doc;
  for (int i = 1; i <= count; ++i) {
    doc += "<FILECATALOG mountedpoint=\"/m" + std::to_string(i) +
           "\" root=\"./r" + std::to_string(i) + "\"/>";
  }
  return doc;
}

// The pairs a read of Catalogs(count) must give, in the same order.
std::vector<Mount> Mounts_1_To(int count) {
  std::vector<Mount> out;
  for (int i = 1; i <= count; ++i) {
    out.push_back({"/m" + std::to_string(i), "./r" + std::to_string(i)});
  }
  return out;
}

// Each case reads one document and checks both the record and the non-debug log lines.
TEST_F(ConfigTest, ReadDocuments) {
  // Builds a reader warning as it reaches the log: the prefix, the document's path, then the text,
  // which starts with "line N:". Lines count from 1 in the written document.
  const auto warning = [this](const std::string& text) {
    return "INFO - [VEK.Config] warning: " + (dir_ / "pelmor.xml").string() +
           " " + text;
  };
  // what labels the failure trace, doc is the file text, and expected is the record and log lines
  // the read must give.
  struct Case {
    const char* what;
    std::string doc;
    Expected expected;
  } cases[] = {
      {"the typical file",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<SERVER port=\"8080\" rootpoint=\"./www\" child_processes=\"5\"\n"
       "        debug=\"true\" scales=\"50000,20000\"\n"
       "        thumbnail_directory=\"./thumbs\">\n"
       "  <FILECATALOG mountedpoint=\"/photos\" root=\"./albums\"/>\n"
       "  <FILECATALOG mountedpoint=\"/\" root=\"./pictures\"/>\n"
       "  <SECURITY>\n"
       "    <USER name=\"guest\" password=\"pw\" allow=\"/photos/.*\"/>\n"
       "  </SECURITY>\n"
       "</SERVER>\n",
       {.port = 8080,
        .rootpoint = "./www",
        .child_processes = 5,
        .mounts = {{"/photos", "./albums"}, {"/", "./pictures"}},
        .authenticate = true,
        .users = {{"guest", "pw", "/photos/.*"}},
        .debug = true,
        .scales = {50000, 20000},
        .thumbnail_directory = "./thumbs",
        .lines = {"INFO - Adding user guest"}}},
      {"every SERVER attribute",
       "<SERVER email_smtp_server=\"smtp.example\" email_sender_name=\"Me\"\n"
       " email_sender_address=\"me@example\" email_message=\"a &amp; b\"\n"
       " prefetch_thumbnails=\" False \" scales=\"10000,600000\"/>",
       {.email = {"smtp.example", "Me", "me@example", "a & b"},
        .prefetch = false,
        .scales = {10000, 600000}}},
      {"only SERVER: no catalogue at all, not the default one",
       "<SERVER/>",
       {}},
      {"debug must be exactly true",
       "<SERVER debug=\"TRUE\"><SERVER debug=\"True\"/></SERVER>",
       {.lines = {}}},
      {"debug with blanks is off", "<SERVER debug=\" true\"/>", {}},
      {"prefetch in capitals", "<SERVER prefetch_thumbnails=\"TRUE\"/>", {}},
      {"integer texts",
       "<SERVER port=\" +80 \" child_processes=\"0\"/>",
       {.port = 80, .child_processes = 0}},
      {"port zero and minus zero",
       "<SERVER port=\"-0\" child_processes=\"2147483647\"/>",
       {.port = 0, .child_processes = 2147483647}},
      {"two SERVER elements: later values win, others stay",
       "<X><SERVER port=\"1\" rootpoint=\"./first\"/>"
       "<SERVER port=\"2\"/></X>",
       {.port = 2,
        .rootpoint = "./first",
        .lines = {warning("line 1: unknown element X is ignored, with its "
                          "attributes")}}},
      {"invalid FILECATALOG entries are skipped, each saying why",
       "<SERVER><FILECATALOG root=\"./a\"/>\n"
       "<FILECATALOG mountedpoint=\"\" root=\"./b\"/>\n"
       "<FILECATALOG mountedpoint=\"/c\"/>\n<FILECATALOG/>\n"
       "<FILECATALOG mountedpoint=\"/d\" root=\"./d\" other=\"x\"/></SERVER>",
       {.mounts = {{"/d", "./d"}},
        .lines = {warning("line 1: Invalid FILECATALOG entry: mountedpoint is "
                          "missing or empty; the element is skipped"),
                  warning("line 2: Invalid FILECATALOG entry: mountedpoint is "
                          "missing or empty; the element is skipped"),
                  warning("line 3: Invalid FILECATALOG entry: root is "
                          "missing or empty; the element is skipped"),
                  warning("line 4: Invalid FILECATALOG entry: mountedpoint "
                          "and root are missing or empty; the element is "
                          "skipped"),
                  warning("line 5: unknown attribute other of FILECATALOG is "
                          "ignored")}}},
      {"mount points are kept as written, duplicates too",
       "<SERVER><FILECATALOG mountedpoint=\"/\" root=\"./a\"/>"
       "<FILECATALOG mountedpoint=\"photos\" root=\"/abs/b/\"/>"
       "<FILECATALOG mountedpoint=\"/\" root=\"./c\"/></SERVER>",
       {.mounts = {{"/", "./a"}, {"photos", "/abs/b/"}, {"/", "./c"}}}},
      {"SECURITY without USER",
       "<SERVER><SECURITY/></SERVER>",
       {.authenticate = true}},
      {"USER outside SECURITY is ignored without a line",
       "<SERVER><USER name=\"before\"/>"
       "<SECURITY><USER name=\"in\" password=\"p\" allow=\"/a/.*,/b/.*\"/>"
       "<USER name=\"In\" password=\"q\"/></SECURITY>"
       "<USER name=\"after\"/><USER/></SERVER>",
       {.authenticate = true,
        .users = {{"in", "p", "/a/.*,/b/.*"}, {"In", "q", ""}},
        .lines = {"INFO - Adding user in", "INFO - Adding user In"}}},
      {"empty fields of an allow list are told, user by user",
       "<SERVER><SECURITY>\n<USER name=\"trail\" password=\"p\" "
       "allow=\"^/public/,\"/>\n"
       "<USER name=\"twice\" password=\"p\" allow=\"^/a/,,^/b/\"/>\n"
       "<USER name=\"lead\" password=\"p\" allow=\",^/c/\"/>\n"
       "<USER name=\"none\" password=\"p\" allow=\"\"/>\n"
       "<USER name=\"clean\" password=\"p\" allow=\"^/a/,^/b/\"/>"
       "</SECURITY></SERVER>",
       {.authenticate = true,
        .users = {{"trail", "p", "^/public/,"},
                  {"twice", "p", "^/a/,,^/b/"},
                  {"lead", "p", ",^/c/"},
                  {"none", "p", ""},
                  {"clean", "p", "^/a/,^/b/"}},
        .lines = {warning("line 2: user trail: empty field in the allow list "
                          "skipped"),
                  "INFO - Adding user trail",
                  warning("line 3: user twice: empty field in the allow list "
                          "skipped"),
                  "INFO - Adding user twice",
                  warning("line 4: user lead: empty field in the allow list "
                          "skipped"),
                  "INFO - Adding user lead", "INFO - Adding user none",
                  "INFO - Adding user clean"}}},
      {"the SECURITY state is a flag, not a depth",
       "<SERVER><SECURITY><SECURITY/><USER name=\"lost\"/></SECURITY>"
       "<SECURITY><USER name=\"kept\" password=\"p\"/></SECURITY></SERVER>",
       {.authenticate = true,
        .users = {{"kept", "p", ""}},
        .lines = {"INFO - Adding user kept"}}},
      {"unknown tags and names in the wrong case, each on its line",
       "<CONFIG><server port=\"1\"/>\n<SERVER Port=\"2\" unknown=\"3\">text\n"
       "<FileCatalog mountedpoint=\"/x\" root=\"./x\"/>\n"
       "<FILECATALOG mountedpoint=\"/y\" root=\"./y\"><NESTED/></FILECATALOG>"
       "\n<SECURITY prot=\"8080\"><USER name=\"u\" password=\"p\" "
       "pasword=\"secret\"/></SECURITY></SERVER></CONFIG>",
       {.mounts = {{"/y", "./y"}},
        .authenticate = true,
        .users = {{"u", "p", ""}},
        .lines = {warning("line 1: unknown element CONFIG is ignored, with "
                          "its attributes"),
                  warning("line 1: unknown element server is ignored, with "
                          "its attributes (names are case-sensitive: "
                          "SERVER)"),
                  warning("line 2: unknown attribute Port of SERVER is "
                          "ignored (names are case-sensitive: port)"),
                  warning("line 2: unknown attribute unknown of SERVER is "
                          "ignored"),
                  warning("line 3: unknown element FileCatalog is ignored, "
                          "with its attributes (names are case-sensitive: "
                          "FILECATALOG)"),
                  warning("line 4: unknown element NESTED is ignored, with "
                          "its attributes"),
                  warning("line 5: unknown attribute prot of SECURITY is "
                          "ignored"),
                  warning("line 5: unknown attribute pasword of USER is "
                          "ignored"),
                  "INFO - Adding user u"}}},
      {"names are local names",
       "<c:SERVER xmlns:c=\"urn:pelmor\" c:port=\"81\" rootpoint=\"./n\">"
       "<FILECATALOG xmlns=\"urn:other\" mountedpoint=\"/n\" root=\"./n\"/>"
       "</c:SERVER>",
       {.port = 81, .rootpoint = "./n", .mounts = {{"/n", "./n"}}}},
      {"one hundred catalogues are all kept in order",
       "<SERVER>" + Catalogs(100) + "</SERVER>",
       {.mounts = Mounts_1_To(100)}},
  };
  // Lines() first drops anything left by the previous case. After the read, debug output such as
  // catalogue initialisation is filtered out, and only info and warning lines are compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lines();
    const Server_Config_Info config = vek::config::Read(Write(c.doc));
    Check(config, c.expected);
    EXPECT_EQ(Lines(false), c.expected.lines);
  }
}

// With debug lines kept, this shows the full order of events. Read first creates the defaults,
// including a catalogue at "./". Each valid FILECATALOG then logs its initialisation, and skipped
// entries, added users and unknown elements log in document order, interleaved as they are met.
TEST_F(ConfigTest, ReadLogsInEventOrder) {
  vek::config::Read(
      Write("<SERVER><FILECATALOG mountedpoint=\"/a\" root=\"./a\"/>"
            "<FILECATALOG root=\"./b\"/><SECURITY><USER name=\"u\" "
            "password=\"p\"/></SECURITY><OTHER/></SERVER>"));
  EXPECT_EQ(
      Lines(),
      (std::vector<std::string>{
          "DEBUG - [VEK.Config]  creating default parameters",
          "DEBUG - [FileCatalog] init ./",
          "DEBUG - [FileCatalog] init ./a",
          "INFO - [VEK.Config] warning: " + (dir_ / "pelmor.xml").string() +
              " line 1: Invalid FILECATALOG entry: mountedpoint is missing "
              "or empty; the element is skipped",
          "INFO - Adding user u",
          "INFO - [VEK.Config] warning: " + (dir_ / "pelmor.xml").string() +
              " line 1: unknown element OTHER is ignored, with "
              "its attributes",
      }));
}

TEST_F(ConfigTest, ReadFailures) {
  struct Case {
    const char* what;
    std::string doc;
    // The Name() the thrown exception must report.
    const char* name;
    // The message holds this text; the position for a parse error.
    std::string message_part;
  } cases[] = {
      {"negative port", "<SERVER port=\"-1\"/>", "CONSTRAINT_ERROR", "port"},
      {"port with letters", "<SERVER port=\"80a\"/>", "CONSTRAINT_ERROR",
       "\"80a\""},
      {"port above 32 bits", "<SERVER port=\"2147483648\"/>",
       "CONSTRAINT_ERROR", "port"},
      {"empty port", "<SERVER port=\"\"/>", "CONSTRAINT_ERROR", "port"},
      {"blank inside a number", "<SERVER port=\"8 0\"/>", "CONSTRAINT_ERROR",
       "port"},
      {"child_processes", "<SERVER child_processes=\"three\"/>",
       "CONSTRAINT_ERROR", "child_processes"},
      {"prefetch no", "<SERVER prefetch_thumbnails=\"no\"/>",
       "CONSTRAINT_ERROR", "prefetch_thumbnails"},
      {"prefetch empty", "<SERVER prefetch_thumbnails=\"\"/>",
       "CONSTRAINT_ERROR", "prefetch_thumbnails"},
      {"doubled comma in scales", "<SERVER scales=\"50000,,20000\"/>",
       "CONSTRAINT_ERROR", ""},
      {"scale 0", "<SERVER scales=\"0\"/>", "CONSTRAINT_ERROR", ""},
      {"a bad value in a later SERVER",
       "<SERVER port=\"1\"><SERVER port=\"x\"/></SERVER>", "CONSTRAINT_ERROR",
       "port"},
      {"a hundred and first catalogue",
       "<SERVER>" + Catalogs(101) + "</SERVER>", "CONSTRAINT_ERROR", "100"},
      {"not well-formed", "<SERVER>\n  <SECURITY>\n</SERVER>",
       "SAX.PARSE_ERROR", "pelmor.xml:3:3: mismatched tag"},
      {"unclosed attribute", "<SERVER port=\"1/>", "SAX.PARSE_ERROR",
       "pelmor.xml:1:"},
  };
  // ADD_FAILURE marks a case whose document was read without an exception. Catching
  // base::Exception covers both constraint and parse errors, which are told apart by name. An
  // empty message_part matches any message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      vek::config::Read(Write(c.doc));
      ADD_FAILURE() << "no exception";
    } catch (const base::Exception& e) {
      EXPECT_EQ(e.Name(), c.name);
      EXPECT_THAT(e.Message(), testing::HasSubstr(c.message_part));
    }
  }
  // A file that does not exist fails with its own exception type before any parsing.
  EXPECT_THROW(vek::config::Read((dir_ / "absent.xml").string()),
               sax::Open_File_Failed);
}

// The password stays in the record but must appear in no log line, no dump and no exception
// message.
TEST_F(ConfigTest, PasswordsNeverReachTheLog) {
  const std::string secret = "s3cr3t-pw";
  // The unknown attribute passwd also carries the secret, so its warning must name the attribute
  // without its value.
  const Server_Config_Info config = vek::config::Read(
      Write("<SERVER><SECURITY><USER name=\"guest\" password=\"" + secret +
            "\" passwd=\"" + secret + "\"/></SECURITY></SERVER>"));
  // Users are indexed from 1: Item(1) is the first user appended.
  EXPECT_EQ(config.Users.Item(1).Password, secret);
  vek::config::Dump_Config(config);
  // A failing read names the faulty value, never the accounts read before.
  try {
    vek::config::Read(
        Write("<SERVER><SECURITY><USER name=\"guest\" password=\"" + secret +
              "\"/></SECURITY><SERVER port=\"bad\"/></SERVER>"));
    ADD_FAILURE() << "no exception";
  } catch (const base::Exception& e) {
    EXPECT_THAT(e.Message(), testing::HasSubstr("\"bad\""));
    EXPECT_THAT(e.Message(), testing::Not(testing::HasSubstr(secret)));
  }
  // Take returns everything logged since the test began, debug lines included, so all output is
  // searched.
  const std::string text = log_.Take();
  EXPECT_THAT(text, testing::HasSubstr("Adding user guest"));
  EXPECT_THAT(text, testing::Not(testing::HasSubstr(secret)));
}

// Warn_Doubtful_Settings warns of allow expressions that do not start with ^, of no catalogue at
// all, and of roots that cannot be used as directories.
TEST_F(ConfigTest, WarnsOfUnanchoredRightsMissingRootsAndNoCatalogue) {
  // A real directory and a plain file, so a usable root and a root that is not a directory can
  // both be given.
  fs::create_directories(dir_ / "pictures");
  std::ofstream(dir_ / "file.txt") << "x";
  // A usable catalogue at "/", so the cases other than "no catalogue" give no catalogue warning.
  // "^/Family/", ".*" and "^/$" pass without a warning, while "/.*" and "x" are warned about once
  // each.
  const std::string pictures = "<FILECATALOG mountedpoint=\"/\" root=\"" +
                               (dir_ / "pictures").string() + "\"/>";
  struct Case {
    const char* what;
    std::string doc;
    std::vector<std::string> warnings;
  } cases[] = {
      {"anchored or everything",
       pictures + "<SECURITY><USER name=\"a\" password=\"p\" "
                  "allow=\"^/Family/,.*,^/$\"/>"
                  "<USER name=\"b\" password=\"p\"/></SECURITY>",
       {}},
      {"one per unanchored expression, empty fields aside",
       pictures +
           "<SECURITY><USER name=\"guest\" password=\"p\" "
           "allow=\"/Family/.*,^/a/,,x\"/>"
           "<USER name=\"other\" password=\"p\" allow=\"/.*\"/></SECURITY>",
       {"INFO - [VEK.Config] warning: user guest: the allow expression "
        "\"/Family/.*\" matches anywhere in the path; start it with ^ to "
        "anchor it",
        "INFO - [VEK.Config] warning: user guest: the allow expression \"x\" "
        "matches anywhere in the path; start it with ^ to anchor it",
        "INFO - [VEK.Config] warning: user other: the allow expression "
        "\"/.*\" matches anywhere in the path; start it with ^ to anchor "
        "it"}},
      {"no catalogue",
       "",
       {"INFO - [VEK.Config] warning: no catalogue is mounted, the site is "
        "empty; add a FILECATALOG element to pelmor.xml"}},
      {"each root that is no directory",
       pictures + "<FILECATALOG mountedpoint=\"/a\" root=\"" +
           (dir_ / "absent").string() +
           "\"/><FILECATALOG mountedpoint=\"/f\" root=\"" +
           (dir_ / "file.txt").string() + "\"/>",
       {"INFO - [VEK.Config] warning: the root \"" +
            (dir_ / "absent").string() +
            "\" of the catalogue mounted at /a cannot be used (No such file "
            "or directory): it shows nothing",
        "INFO - [VEK.Config] warning: the root \"" +
            (dir_ / "file.txt").string() +
            "\" of the catalogue mounted at /f cannot be used (not a "
            "directory): it shows nothing"}},
  };
  // Lines() after the read drops the reader's own output, so only the check's lines are compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Server_Config_Info config =
        vek::config::Read(Write("<SERVER>" + c.doc + "</SERVER>"));
    Lines();
    vek::config::Warn_Doubtful_Settings(config.Catalogs, config.Users);
    EXPECT_EQ(Lines(), c.warnings);
  }
  // A constructed record has null Catalogs and no users. The check accepts this and writes exactly
  // one line.
  const Server_Config_Info constructed;
  vek::config::Warn_Doubtful_Settings(constructed.Catalogs, constructed.Users);
  EXPECT_EQ(Lines().size(), 1u);
}

// An account anyone could sign in to, or one a sign-in could not tell from
// another, stops the read: the message names the file's line and the
// account, never a password.
TEST_F(ConfigTest, RefusesAccountsThatWouldOpenTheSite) {
  const std::string secret = "s3cr3t-pw";
  const std::string guest =
      "<USER name=\"guest\" password=\"" + secret + "\" allow=\"^/\"/>\n";
  struct Case {
    const char* what;
    std::string users;
    std::vector<std::string> message_parts;
  } cases[] = {
      {"no name",
       guest + "<USER password=\"" + secret + "\"/>",
       {"line 3: a USER without a name is refused"}},
      {"an empty name",
       guest + "<USER name=\"\" password=\"p\"/>",
       {"line 3: a USER without a name is refused"}},
      {"no password",
       guest + "<USER name=\"other\" allow=\"^/\"/>",
       {"line 3: user other has no password"}},
      {"an empty password",
       "<USER name=\"other\" password=\"\"/>",
       {"line 2: user other has no password"}},
      {"a misspelt password",
       "<USER name=\"guest\" pasword=\"" + secret + "\" allow=\"^/\"/>",
       {"line 2: user guest has no password",
        "the attribute pasword is not known"}},
      {"two accounts of one name",
       guest + "\n" + guest,
       {"line 4: user guest is defined a second time (first at line 2)"}},
      {"an allow expression that does not compile",
       guest + "<USER name=\"gardener\" password=\"" + secret +
           "\" allow=\"/Garden/,^(/x\"/>",
       {"line 3: user gardener: the allow expression \"^(/x\" does not "
        "compile: missing )"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The message must begin with this path followed by " line ", and the refusal stops the read.
    const std::string file =
        Write("<SERVER>\n<SECURITY>" + c.users + "</SECURITY></SERVER>");
    try {
      vek::config::Read(file);
      ADD_FAILURE() << "no exception";
    } catch (const vek::config::Account_Refused& e) {
      EXPECT_EQ(e.Name(), "VEK.CONFIG.ACCOUNT_REFUSED");
      EXPECT_THAT(e.Message(), testing::StartsWith(file + " line "));
      for (const std::string& part : c.message_parts) {
        EXPECT_THAT(e.Message(), testing::HasSubstr(part));
      }
      EXPECT_THAT(e.Message(), testing::Not(testing::HasSubstr(secret)));
    }
    // The log is checked case by case, so a refusal cannot leak the secret through an earlier
    // warning either.
    EXPECT_THAT(log_.Take(), testing::Not(testing::HasSubstr(secret)));
  }
  // Names are compared as the sign-in compares them: in any case apart.
  const Server_Config_Info config = vek::config::Read(
      Write("<SERVER><SECURITY><USER name=\"guest\" password=\"a\"/>"
            "<USER name=\"Guest\" password=\"b\"/></SECURITY></SERVER>"));
  // "guest" and "Guest" are both kept, giving two accounts.
  EXPECT_EQ(config.Users.Length(), 2u);
}

// Each warning of a start is one line of the log and one of the copy, and
// counted, from the reader and from the checks of the settings alike.
TEST_F(ConfigTest, WarningsAreCountedAndCopiedOneLineEach) {
  // A temporary stream that receives the copy of every warning.
  std::FILE* copy = std::tmpfile();
  ASSERT_NE(copy, nullptr);
  vek::config::Warnings warnings;
  // Each warning is also written to the stream as this prefix, "warning: ", the text and a
  // newline.
  warnings.Copy_To(copy, "pelmor_server: ");
  const Server_Config_Info config = vek::config::Read(
      Write("<SERVER prot=\"8080\">\n"
            "<FILECATALOG mountedpoint=\"/gone\" root=\"./gone&#10;x\"/>\n"
            "<FILECATALOG root=\"./a\"/>\n<server/>\n</SERVER>"),
      warnings);
  vek::config::Warn_Doubtful_Settings(config.Catalogs, config.Users, warnings);
  EXPECT_EQ(warnings.Count(), 4);
  std::vector<std::string> logged;
  // Keeps only warning lines and strips their log prefix, leaving the text shared with the copy.
  for (const std::string& line : Lines(false)) {
    const std::string prefix = "INFO - [VEK.Config] warning: ";
    if (line.rfind(prefix, 0) == 0)
      logged.push_back(line.substr(prefix.size()));
  }
  ASSERT_EQ(logged.size(), 4u);
  // The last warning is the root one. Its newline is logged as the two characters \n, so it stays
  // on one line.
  EXPECT_THAT(logged[3], testing::HasSubstr("./gone\\nx"));
  // The write position is at the end of the stream, so it is moved back to the start before
  // reading the copy.
  std::rewind(copy);
  std::string copied;
  char buffer[4096];
  std::size_t bytes;
  // Reads in blocks until fread returns 0 at the end of the stream.
  while ((bytes = std::fread(buffer, 1, sizeof buffer, copy)) > 0) {
    copied.append(buffer, bytes);
  }
  std::fclose(copy);
  std::string expected;
  // The copy must hold the logged texts in the same order, each with its own prefix and newline.
  for (const std::string& text : logged) {
    expected += "pelmor_server: warning: " + text + "\n";
  }
  EXPECT_EQ(copied, expected);
}

// Natural_Value and Boolean_Value are the conversions the reader uses for numeric and truth
// attributes.
TEST(ConfigConversionTest, IntegerAndTruthValueTexts) {
  using vek::config::saxparser::Boolean_Value;
  using vek::config::saxparser::Natural_Value;
  struct Int_Case {
    const char* text;
    std::int32_t value;  // -1: Constraint_Error
  } ints[] = {
      {"0", 0},
      {"1235", 1235},
      {"  42  ", 42},
      {"+7", 7},
      {"-0", 0},
      {"007", 7},
      {"2147483647", 2147483647},
      {"2147483648", -1},
      {"99999999999999999999", -1},
      {"-1", -1},
      {"", -1},
      {"   ", -1},
      {"+", -1},
      {"- 1", -1},
      {"1 2", -1},
      {"1_000", -1},
      {"1e3", -1},
      {"16#FF#", -1},
      {"0x10", -1},
      {"\t1", -1},
      {"١", -1},
  };
  // Blanks around a number, a plus sign, -0 and leading zeros are accepted, and values go up to
  // 2147483647. Tabs, inner blanks, underscores, exponents, based or hexadecimal forms, non-ASCII
  // digits and anything above 32 bits throw Constraint_Error.
  for (const Int_Case& c : ints) {
    SCOPED_TRACE(testing::Message() << "[" << c.text << "]");
    if (c.value < 0) {
      EXPECT_THROW(Natural_Value(c.text), base::Constraint_Error);
    } else {
      EXPECT_EQ(Natural_Value(c.text), c.value);
    }
  }
  // Truth texts are true or false in any case, with surrounding blanks ignored. The reader applies
  // this to prefetch_thumbnails, while debug is set only by the exact text "true", as
  // ReadDocuments shows.
  struct Bool_Case {
    const char* text;
    int value;  // -1: Constraint_Error
  } bools[] = {
      {"true", 1}, {"FALSE", 0}, {"  tRuE ", 1}, {"False", 0},  {"yes", -1},
      {"1", -1},   {"", -1},     {"t rue", -1},  {"truee", -1},
  };
  for (const Bool_Case& c : bools) {
    SCOPED_TRACE(testing::Message() << "[" << c.text << "]");
    if (c.value < 0) {
      EXPECT_THROW(Boolean_Value(c.text), base::Constraint_Error);
    } else {
      // c.value == 1 turns the case's 0 or 1 into the expected bool.
      EXPECT_EQ(Boolean_Value(c.text), c.value == 1);
    }
  }
}

}  // namespace
