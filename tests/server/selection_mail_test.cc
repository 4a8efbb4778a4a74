/*
 * Tests the send command of the selection handler: budget parsing, how a stored selection becomes
 * attachments, recipient checks, the per-minute message and byte bounds, the share of web workers
 * that mailings may hold, the message size limit and the answers given when the relay fails. Tests
 * that need delivery either start a mail server process on loopback port 25, which files each
 * received message in a temporary directory for the test to read back, or open a fake relay there
 * with a chosen behaviour. They skip when the port is taken. The fixture holds the port 25 lock
 * for each of its tests, stores one selection in the session and resets the global mail limits
 * with a clock the test moves by hand. Global mailing settings a test changes are put back by
 * Mail_Share_Setting when it goes out of scope, and requests reach the handler either directly
 * through Send or through the running web server.
 */
#include "server/selection_mail.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/exception.h"
#include "catalog/thumbnail.h"
#include "front_end_test_support.h"
#include "selection_test_support.h"
#include "server/handlers.h"
#include "server/selection_handler.h"
#include "support/fake_relay.h"
#include "support/mail_share_check.h"
#include "support/smtp_server.h"
#include "web/base64.h"
#include "web/smtp.h"

namespace {

using front_end_test::Log_Capture;
using front_end_test::Temp_Dir;
using selection_test::Pairs;
using selection_test::Read_File;
using selection_test::Sel;
using selection_test::SelectionFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
namespace sh = vek::server::selectionhandler;

// Handed to each Smtp_Process along with port 25; the tests that wait on a fake relay use their
// own literal times instead.
constexpr std::chrono::seconds kWait{20};

// Mail tests of every process take turns on port 25.
using Port_25_Turn = test_support::Port_25_Lock;

// True when something accepts a TCP connection on loopback port 25. Tests that open their own fake
// relay on that port skip in that case, since the relay could not take it.
bool Port_25_Answers() {
  // SOCK_CLOEXEC keeps the probe's descriptor out of any program this process starts through exec.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(25);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Only a successful connect (0) counts as an answer; a refused connection gives false. The
  // descriptor is closed in both cases, so repeated probes hold nothing open.
  bool answers = ::connect(fd, reinterpret_cast<sockaddr*>(&address),
                           sizeof(address)) == 0;
  ::close(fd);
  return answers;
}

// The mail server of one test on port 25 (see support/smtp_server.py for
// what it keeps of each message), stopped when it goes.
class Mail_Server {
 public:
  // Starts the server; Ready() tells whether it listens, else Reason().
  Mail_Server() : process_(Messages(), 25, kWait) {}

  // Start_Mail reads Reason to tell a busy port (a reason starting with "busy") from any other
  // failure to start.
  bool Ready() const { return process_.Ready(); }
  const std::string& Reason() const { return process_.Reason(); }
  // Every file the server writes for message n is named msg<n> with an extension (.txt, .body,
  // .eml, .att<k>, .decoded, .headers, .defects) in this one directory. Each Mail_Server has its
  // own temporary directory, so numbering starts again with each test.
  std::filesystem::path Messages() const { return dir_.Path() / "messages"; }

  // One .txt summary per received message, so this is the number of messages taken so far. A test
  // that sends several times reads a running total, not the count for its latest send.
  std::size_t Count() const {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(Messages())) {
      if (entry.path().extension() == ".txt") ++count;
    }
    return count;
  }
  // Summary lines of message n (from 1).
  std::vector<std::string> Summary(int message) const {
    // When msg<n>.txt is missing, the stream is in a failed state from the start, so the result is
    // an empty vector rather than an error.
    std::vector<std::string> lines;
    std::ifstream in(Messages() / ("msg" + std::to_string(message) + ".txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The text part as sent, without the line ends that close it.
  std::string Body(int message) const {
    std::string body =
        Read_File(Messages() / ("msg" + std::to_string(message) + ".body"));
    // Strips every trailing CRLF pair, so "Hi\r\n\r\n" becomes "Hi" and a body of just "\r\n"
    // becomes empty; a lone "\n" or "\r" at the end stays.
    while (body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0) {
      body.resize(body.size() - 2);
    }
    return body;
  }
  // The message as received.
  std::string Raw(int message) const {
    // The whole message with its headers; tests search it for the To header and for bytes that are
    // not 7-bit.
    return Read_File(Messages() / ("msg" + std::to_string(message) + ".eml"));
  }
  // Attachments count from 1 in the order of their parts, so attachment 1 of message 2 is read
  // from msg2.att1. The tests compare these bytes with the picture files, so they hold decoded
  // content.
  std::string Attachment(int message, int attachment) const {
    return Read_File(Messages() / ("msg" + std::to_string(message) + ".att" +
                                   std::to_string(attachment)));
  }

 private:
  // dir_ is declared before process_, so it is built first and Messages() is usable in process_'s
  // initializer. On destruction the process stops before the directory goes.
  Temp_Dir dir_;
  test_support::Smtp_Process process_;
};

// Counts occurrences of part anywhere in text, not whole lines. The search resumes one character
// after each hit, so overlapping hits count: "aaa" holds "aa" twice. The tests pass prefixes such
// as "ERROR - ", each of which starts one log line.
std::size_t Count_Lines(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Only the first two bytes are checked, FF D8, the JPEG start-of-image marker; a read of four
// bytes or fewer fails, so an empty or truncated attachment never passes.
bool Is_Jpeg(const std::string& bytes) {
  return bytes.size() > 4 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xD8;
}

// The front end with the mail settings, a session holding the selection
// "trip" (/a/x.jpg /a/y.jpg /a/z.JPG) and nothing started on port 25 yet.
class SelectionMailTest : public SelectionFixture {
 protected:
  // The configuration every mail test starts from: a mail server on loopback, a sender name and
  // address, and the text used as the body when a request has no msg parameter (BodyTexts relies
  // on this).
  vek::config::Server_Config_Info Mail_Config() const {
    vek::config::Server_Config_Info config = Make_Config();
    config.Email_Smtp_Server = "127.0.0.1";
    config.Email_Sender_Name = "Pelmor";
    config.Email_Sender_Address = "pelmor@example.org";
    config.Email_Message = "configured message";
    return config;
  }

  // The order matters. The base fixture is set up first. Then the global limits are reset, so no
  // earlier test's messages count. Next the front end starts with the mail settings. Only then is
  // the selection stored in the session it serves.
  void SetUp() override {
    SelectionFixture::SetUp();
    // Each test counts its messages from none, at a time it sets.
    sh::Mail_Limits().Reset([this] { return now_; });
    Start(Mail_Config());
    session_.Sel.Set_Selection("trip",
                               Sel({"/a/x.jpg", "/a/y.jpg", "/a/z.JPG"}));
  }

  // Starts the mail server; false when port 25 is taken (the test then
  // skips, with Skip_Text as its reason). Any other trouble fails the test.
  bool Start_Mail() {
    // A Reason starting with "busy" means another program holds port 25, which is a skip, not a
    // failure. Any other reason records a failure and still returns false, so the test also stops.
    mail_ = std::make_unique<Mail_Server>();
    if (!mail_->Ready() && mail_->Reason().rfind("busy", 0) != 0) {
      ADD_FAILURE() << "the mail server did not start: " << mail_->Reason();
    }
    return mail_->Ready();
  }
  std::string Skip_Text() const {
    // Reads mail_, so it is meaningful only after Start_Mail.
    return "port 25 of 127.0.0.1 is not available: " + mail_->Reason();
  }

  selection_test::Outcome Send(Pairs pairs) {
    // cmd=send is placed ahead of the caller's pairs, and the request goes through the handler for
    // directory /a/, as a page request would.
    pairs.insert(pairs.begin(), {"cmd", "send"});
    return Call("/a/", pairs);
  }

  // Installs files named after names in /a/ of the tree; returns their
  // stored URLs.
  std::vector<std::string> Pictures_Named(
      const std::vector<std::string>& names) {
    std::vector<std::string> urls;
    // Each file gets its own seed (11 for the first name, 12 for the second and so on) and is an 8
    // by 8 picture. The returned URLs follow the names one for one.
    int seed = 10;
    for (const std::string& name : names) {
      selection_test::Write_Jpeg(Pictures() / "a" / name, 8, 8, ++seed);
      urls.push_back("/a/" + name);
    }
    return urls;
  }

  // turn_ is declared before mail_, so the lock is taken before any server starts. Destruction
  // runs in reverse, so the lock is released only after mail_ has stopped its server, which keeps
  // port 25 to this test throughout.
  Port_25_Turn turn_;
  std::unique_ptr<Mail_Server> mail_;
  // Starts at the real time the fixture is built; the limits only use differences from it.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

// In the cases here, Read_Budget accepts decimal digits with at most a leading plus and blanks
// around them, up to 2147483647. A negative number, hex, an inner blank, trailing letters or
// 2147483648 all give 0, the same value as "full size".
TEST(SelectionMailBudgetTest, ReadBudget) {
  struct Case {
    const char* size;
    int budget;
  } cases[] = {
      {"600000", 600000},
      {"0", 0},
      {" 20000 ", 20000},
      {"+5", 5},
      {"full size", 0},
      {"-600000", 0},
      {"", 0},
      {"12ab", 0},
      {"99999999999", 0},
      {"2147483647", 2147483647},
      {"2147483648", 0},
      {"+", 0},
      {"1 2", 0},
      {"0x10", 0},
  };
  // The trace names the input of a failing case, since many inputs share the expected 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(sh::Read_Budget(c.size), c.budget);
  }
}

// Compares the attachments with thumbnails computed directly, at two budgets and at full size.
TEST_F(SelectionMailTest, AttachmentsOfReducedAndFullSizePictures) {
  const auto pictures = Pictures();
  const std::vector<std::string> names = {"x.jpg", "y.jpg", "z.JPG"};
  const vek::selection::ImageSelection sel =
      Sel({"/a/x.jpg", "/a/y.jpg", "/a/z.JPG"});

  // A configured scale and another budget: the thumbnail bytes.
  for (int budget : {20000, 3000}) {
    SCOPED_TRACE(budget);
    // At either budget each attachment must be exactly the base64 of what Get_Thumbnail makes for
    // the same picture and budget. Using two budgets shows the budget really reaches the
    // reduction.
    std::vector<web::smtp::Attachment> a =
        sh::Selection_To_Attachment(sel, budget, ".*");
    ASSERT_EQ(a.size(), 3u);
    // The collection is numbered from 1, hence Item(i + 1) for attachment i.
    vek::catalog::IC images = sh::Selection_To_ImageCollection(sel, ".*");
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(a[i].name, names[i]);
      const std::string thumb = vek::thumbnail::Get_Thumbnail(
          "/a/", images.Item(i + 1).get(), budget);
      EXPECT_TRUE(Is_Jpeg(thumb));
      EXPECT_EQ(a[i].base64_content, web::base64::Encode(thumb));
    }
  }
  // 0 ("full size"): the files unchanged.
  std::vector<web::smtp::Attachment> a =
      sh::Selection_To_Attachment(sel, 0, ".*");
  ASSERT_EQ(a.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(a[i].name, names[i]);
    EXPECT_EQ(a[i].base64_content,
              web::base64::Encode(Read_File(pictures / "a" / names[i])));
  }
  // A negative budget breaks a precondition and raises Constraint_Error rather than being read as
  // full size.
  EXPECT_THROW(sh::Selection_To_Attachment(sel, -1, ".*"),
               base::Constraint_Error);
}

TEST_F(SelectionMailTest, PicturesLeftOutOfAMailing) {
  Log_Capture log;
  // s.jpg, in a subdirectory, is the control case: a path through a subdirectory that stays under
  // /a/ is kept, while the ".." forms in the same selection are left out.
  std::filesystem::create_directories(Pictures() / "a" / "sub");
  selection_test::Write_Jpeg(Pictures() / "a" / "sub" / "s.jpg", 8, 8, 5);
  const vek::selection::ImageSelection sel = Sel({
      "/a/x.jpg",
      "/a/gone.jpg",          // no longer in the catalogue
      "/a/../private/p.jpg",  // climbs out of its directory
      "/a/sub/../../private/p.jpg",
      "/private/p.jpg",  // refused to the user
      "/a/..",
      "/a/sub/s.jpg",
  });
  // The third argument is the pattern of URLs the user may reach. /a/../private/p.jpg matches ^/a/
  // as text yet is left out as outside its catalogue, so the pattern alone does not decide.
  std::vector<web::smtp::Attachment> a =
      sh::Selection_To_Attachment(sel, 0, "^/a/");
  // Only x.jpg and s.jpg survive, and they keep their selection order.
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].name, "x.jpg");
  EXPECT_EQ(a[1].name, "s.jpg");

  vek::catalog::IC images = sh::Selection_To_ImageCollection(sel, "^/a/");
  // The collection keeps one slot per selection entry, with a null for each left-out picture, so
  // positions stay aligned with the selection. Here only entries 1 and 7 are set.
  ASSERT_EQ(images.Length(), sel.Length());
  for (std::size_t i = 1; i <= images.Length(); ++i) {
    SCOPED_TRACE(sel.Item_At(i));
    EXPECT_EQ(images.Item(i) != nullptr, i == 1 || i == 7);
  }
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("[Selection_To_Attachment] Image not found, left "
                              "out - /a/gone.jpg\n"));
  EXPECT_THAT(text, HasSubstr("[Selection_To_Attachment] Image outside its "
                              "catalogue, left out - /a/../private/p.jpg\n"));
  EXPECT_THAT(text, HasSubstr("[Selection_To_Attachment] Image not allowed to "
                              "the user, left out - /private/p.jpg\n"));
  EXPECT_THAT(text,
              HasSubstr("[Selection_To_Attachment] Image retreived - x.jpg\n"));

  // With every right the same picture goes along.
  EXPECT_EQ(
      sh::Selection_To_Attachment(Sel({"/private/p.jpg"}), 0, ".*").size(), 1u);
  // A directory that no longer exists is the catalogue's error.
  EXPECT_THROW(sh::Selection_To_Attachment(Sel({"/nowhere/x.jpg"}), 0, ".*"),
               vek::compositecatalog::get_image::Image_Not_Found);
}

TEST_F(SelectionMailTest, TwoRecipientsGetOneMessageEachWithEveryPicture) {
  if (!Start_Mail()) GTEST_SKIP() << Skip_Text();
  Log_Capture log;
  // The text uses LF line ends and has a line starting with a dot, both of which SMTP transmission
  // treats specially.
  selection_test::Outcome out =
      Send({{"name", "trip"},
            {"to", "one@example.org, two@example.org"},
            {"msg", "Hello,\nthe pictures.\n.and a dot"},
            {"size", "full size"}});
  EXPECT_TRUE(out.treated);
  EXPECT_EQ(out.response.Content_Type(), "text/html");
  EXPECT_THAT(out.response.Body(), HasSubstr("Send .. successful"));
  EXPECT_THAT(out.response.Body(),
              HasSubstr("selection?list=\\u0026name=trip"));

  // Two recipients yield two messages, one each, rather than one message addressed to both.
  ASSERT_EQ(mail_->Count(), 2u);
  const std::vector<std::string> names = {"x.jpg", "y.jpg", "z.JPG"};
  // Each field without the blanks around it.
  const char* recipients[] = {"one@example.org", "two@example.org"};
  const char* envelope[] = {"one@example.org", "two@example.org"};
  for (int message = 1; message <= 2; ++message) {
    SCOPED_TRACE(message);
    EXPECT_THAT(
        mail_->Summary(message),
        ElementsAre(std::string("to=") + envelope[message - 1], "subject=trip",
                    "text text/plain",
                    "attachment application/octet-stream base64 x.jpg",
                    "attachment application/octet-stream base64 y.jpg",
                    "attachment application/octet-stream base64 z.JPG"));
    // LF line ends arrive as CRLF and the dot line arrives unchanged, so any dot added for
    // transmission was removed on receipt.
    EXPECT_EQ(mail_->Body(message), "Hello,\r\nthe pictures.\r\n.and a dot");
    EXPECT_THAT(mail_->Raw(message),
                HasSubstr(std::string("\r\nTo: <") + recipients[message - 1] +
                          ">\r\n"));
    // An empty .defects file means the parser found no defect in the message.
    EXPECT_EQ(Read_File(mail_->Messages() /
                        ("msg" + std::to_string(message) + ".defects")),
              "");
    for (int attachment = 1; attachment <= 3; ++attachment) {
      const std::string bytes = mail_->Attachment(message, attachment);
      EXPECT_TRUE(Is_Jpeg(bytes));
      // At full size each attachment decodes to the exact bytes of its file, in selection order.
      EXPECT_EQ(bytes, Read_File(Pictures() / "a" / names[attachment - 1]));
    }
  }
  const std::string text = log.Text();
  // These lines mark the handler's steps: the send started, the message left, and the attachments
  // were built.
  EXPECT_THAT(text, HasSubstr("DEBUG - sending ...\n"));
  EXPECT_THAT(text, HasSubstr("DEBUG - Sending Email\n"));
  EXPECT_THAT(
      text, HasSubstr("DEBUG - [Selection_To_Attachment] Build attachment\n"));
}

TEST_F(SelectionMailTest, ReducedPicturesComeFromTheThumbnailCache) {
  if (!Start_Mail()) GTEST_SKIP() << Skip_Text();
  selection_test::Outcome out =
      Send({{"name", "trip"}, {"to", "one@example.org"}, {"size", "20000"}});
  EXPECT_THAT(out.response.Body(), HasSubstr("Send .. successful"));
  ASSERT_EQ(mail_->Count(), 1u);
  // The thumbnails are computed for the same pictures and budget, so equality shows the mailed
  // bytes are the stored reductions and not a fresh encoding.
  vek::catalog::IC images = sh::Selection_To_ImageCollection(
      Sel({"/a/x.jpg", "/a/y.jpg", "/a/z.JPG"}), ".*");
  for (int attachment = 1; attachment <= 3; ++attachment) {
    SCOPED_TRACE(attachment);
    EXPECT_EQ(
        mail_->Attachment(1, attachment),
        vek::thumbnail::Get_Thumbnail(
            "/a/", images.Item(static_cast<std::size_t>(attachment)).get(),
            20000));
  }
}

TEST_F(SelectionMailTest, BodyTexts) {
  if (!Start_Mail()) GTEST_SKIP() << Skip_Text();
  // An empty selection, so each message carries its text part alone.
  session_.Sel.Set_Selection("empty", {});
  struct Case {
    Pairs parameters;
    std::string body;
  } cases[] = {
      {{{"name", "empty"}, {"to", "a@example.org"}}, "configured message"},
      {{{"name", "empty"}, {"to", "a@example.org"}, {"msg", ""}}, ""},
      {{{"name", "empty"}, {"to", "a@example.org"}, {"msg", "."}}, "."},
  };
  // The server numbers messages from 1 across the whole test, so messages_sent is both the
  // expected count and the number of the newest message.
  int messages_sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    selection_test::Outcome out = Send(c.parameters);
    EXPECT_THAT(out.response.Body(), HasSubstr("Send .. successful"));
    ++messages_sent;
    ASSERT_EQ(mail_->Count(), static_cast<std::size_t>(messages_sent));
    EXPECT_EQ(mail_->Body(messages_sent), c.body);
    // An empty selection: the text part only.
    EXPECT_THAT(
        mail_->Summary(messages_sent),
        ElementsAre("to=a@example.org", "subject=empty", "text text/plain"));
  }
}

// A selection named and described in any language reaches the recipient
// as typed (the mail package of Python decodes what the server sent).
TEST_F(SelectionMailTest, NonAsciiNameAndTextArriveIntact) {
  if (!Start_Mail()) GTEST_SKIP() << Skip_Text();
  // The name is stored as a selection and reused as the subject, so both paths carry the same
  // bytes.
  const std::string name =
      "\xc3\x89t\xc3\xa9 \xc3\xa0 \xe6\x97\xa5\xe6\x9c\xac";
  // A blank at a line's end and a line longer than a mail line may be.
  std::string text = "Voil\xc3\xa0 les photos \r\n";
  // The repeated word builds one long line of multibyte characters with no line break in it.
  for (int i = 0; i < 100; ++i) text += "\xc3\xa9t\xc3\xa9 ";
  text += "\r\nfin";
  session_.Sel.Set_Selection(name, Sel({"/a/x.jpg"}));
  selection_test::Outcome out = Send(
      {{"name", name}, {"to", "a@example.org"}, {"msg", text}, {"size", "0"}});
  EXPECT_THAT(out.response.Body(), HasSubstr("Send .. successful"));
  ASSERT_EQ(mail_->Count(), 1u);
  // msg1.decoded holds the headers and part list after the parser decoded them, so equality shows
  // the subject, sender and text charset survived the encoding.
  EXPECT_EQ(Read_File(mail_->Messages() / "msg1.decoded"),
            "subject=" + name +
                "\nfrom=Pelmor <pelmor@example.org>\nto=a@example.org\n"
                "text=text/plain utf-8\nattachment=x.jpg\n");
  EXPECT_EQ(mail_->Body(1), text);
  // Sent without 8BITMIME: every byte of the message is 7-bit.
  const std::string raw = mail_->Raw(1);
  // Counting bytes with the high bit set: zero shows the name and text were encoded into 7-bit
  // form rather than sent raw.
  EXPECT_EQ(std::count_if(
                raw.begin(), raw.end(),
                [](char b) { return static_cast<unsigned char>(b) >= 0x80; }),
            0)
      << raw;
}

TEST_F(SelectionMailTest, EveryRefusedRecipientIsReported) {
  if (!Start_Mail()) GTEST_SKIP() << Skip_Text();
  // One line for each refused recipient, whatever came after it; who got
  // the message and who did not when they fared differently.
  const std::string refusal = "550 5.1.1 no such user here";
  // delivered is the running total the server has taken since the test began, not the count for
  // one case: 0, then 1 (ok accepted), 2, 3, still 3 when both are refused, and 4.
  struct Case {
    const char* to;
    bool reported;
    std::size_t delivered;
    std::string answer;
  } cases[] = {
      {"refused@example.org", true, 0, "Failed Reason - " + refusal},
      {"ok@example.org,refused@example.org", true, 1,
       "Failed Reason - " + refusal +
           "\nsent to ok@example.org\nnot sent to refused@example.org"},
      {"refused@example.org,ok@example.org", true, 2,
       "Failed Reason - " + refusal +
           "\nnot sent to refused@example.org\nsent to ok@example.org"},
      {"refused1@example.org, ok@example.org, refused2@example.org", true, 3,
       "Failed Reason - " + refusal + "\n" + refusal +
           "\nnot sent to refused1@example.org\nsent to ok@example.org"
           "\nnot sent to refused2@example.org"},
      {"refused1@example.org, refused2@example.org", true, 3,
       "Failed Reason - " + refusal + "\n" + refusal},
      {"ok@example.org", false, 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    selection_test::Outcome out =
        Send({{"name", "trip"}, {"to", c.to}, {"size", "20000"}});
    EXPECT_TRUE(out.treated);
    // A refused recipient gives 502 with a plain text answer. Every refusal line comes first, then
    // the per-recipient lines in the order typed.
    if (c.reported) {
      EXPECT_EQ(out.response.Status(), 502);
      EXPECT_EQ(out.response.Content_Type(), "text/plain");
      EXPECT_EQ(out.response.Body(), c.answer);
    } else {
      EXPECT_EQ(out.response.Content_Type(), "text/html");
      EXPECT_THAT(out.response.Body(), HasSubstr("Send .. successful"));
    }
    EXPECT_EQ(mail_->Count(), c.delivered);
  }
}

TEST(SelectionMailRecipientTest, PlainMailboxes) {
  using std::string_literals::operator""s;
  struct Case {
    std::string address;
    bool plain;
  } cases[] = {
      {"a@example.org", true},
      {"first.last+tag@sub.example.org", true},
      {"o'brien@example.org", true},
      {"x@y", true},
      {"", false},
      {"@example.org", false},
      {"a@", false},
      {"a@b@example.org", false},
      {"a b@example.org", false},
      {"a@example.org\t", false},
      {"p@x.org> NOTIFY=SUCCESS ORCPT=rfc822;q@x.org", false},
      {"p@x.org>", false},
      {"<p@x.org", false},
      {"\"p q\"@x.org", false},
      {"p@x.org\0"s, false},
      {"p\0@x.org"s, false},
      {"p\x7f@x.org", false},
      {"\xc3\xa9t\xc3\xa9@x.org", false},
  };
  // In these cases an accepted address has one @ with text on both sides; x@y passes, so the
  // domain needs no dot. A blank, tab, NUL, DEL, angle bracket, double quote or non-ASCII byte
  // makes it refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(sh::Is_Plain_Mailbox(c.address), c.plain);
  }
}

// kMax_Recipients: exactly that many each get their message.
TEST_F(SelectionMailTest, TenRecipientsAreSentTo) {
  if (!Start_Mail()) GTEST_SKIP() << Skip_Text();
  session_.Sel.Set_Selection("empty", {});
  std::string to;
  // r0 up to r<kMax_Recipients - 1>, joined by commas with no blank, so the list holds exactly
  // kMax_Recipients addresses.
  for (std::size_t i = 0; i < sh::kMax_Recipients; ++i) {
    to.append(i == 0 ? "r" : ",r").append(std::to_string(i));
    to.append("@example.org");
  }
  selection_test::Outcome out = Send({{"name", "empty"}, {"to", to}});
  EXPECT_THAT(out.response.Body(), HasSubstr("Send .. successful"));
  EXPECT_EQ(mail_->Count(), sh::kMax_Recipients);
}

TEST_F(SelectionMailTest, AnswersWithoutContactingTheMailServer) {
  if (!Start_Mail()) GTEST_SKIP() << Skip_Text();
  // A stored selection whose name holds CRLF, so the check on the name can be reached.
  session_.Sel.Set_Selection("two\r\nlines", Sel({"/a/x.jpg"}));
  std::string eleven = "a@example.org";
  // One address plus kMax_Recipients more: one past the limit.
  for (std::size_t i = 1; i <= sh::kMax_Recipients; ++i) {
    eleven += ",a@example.org";
  }
  struct Case {
    Pairs parameters;
    const char* body;
    int status;
  } cases[] = {
      {{{"name", "trip"}}, "parameter to not found", 400},
      {{{"name", "trip"}, {"msg", "x"}, {"size", "0"}},
       "parameter to not found",
       400},
      {{{"name", "none"}, {"to", "a@example.org"}}, "Selection Not Found", 404},
      {{{"name", "TRIP"}, {"to", "a@example.org"}}, "Selection Not Found", 404},
      {{{"name", "trip"}, {"to", "a@example.org\r\nRCPT TO:<b@example.org>"}},
       "Failed Reason - line break in the recipient refused",
       400},
      {{{"name", "trip"}, {"to", "a@example.org,\nb@example.org"}},
       "Failed Reason - line break in the recipient refused",
       400},
      {{{"name", "two\r\nlines"}, {"to", "a@example.org"}},
       "Failed Reason - line break in the selection name refused",
       400},
      {{{"name", "trip"}, {"to", eleven}}, sh::kToo_Many_Recipients, 400},
      {{{"name", "trip"}, {"to", std::string(2000, ',')}},
       sh::kToo_Many_Recipients,
       400},
      {{{"name", "trip"}, {"to", ""}}, sh::kRecipient_Refused, 400},
      {{{"name", "trip"}, {"to", "a@example.org,"}},
       sh::kRecipient_Refused,
       400},
      {{{"name", "trip"}, {"to", "a@example.org, b c@example.org"}},
       sh::kRecipient_Refused,
       400},
      {{{"name", "trip"},
        {"to", "p@x.org> NOTIFY=SUCCESS ORCPT=rfc822;q@x.org"}},
       sh::kRecipient_Refused,
       400},
      {{{"name", "trip"}, {"to", std::string("p@x.org\0", 8)}},
       sh::kRecipient_Refused,
       400},
      {{{"name", "trip"}, {"to", "\"p\"@x.org"}}, sh::kRecipient_Refused, 400},
  };
  // The log covers only the sends and must never show "Sending Email": every case is answered
  // before the mail server is contacted.
  Log_Capture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    selection_test::Outcome out = Send(c.parameters);
    EXPECT_TRUE(out.treated);
    EXPECT_EQ(out.response.Content_Type(), "text/plain");
    EXPECT_EQ(out.response.Body(), c.body);
    EXPECT_EQ(out.response.Status(), c.status);
  }
  EXPECT_EQ(mail_->Count(), 0u);
  EXPECT_THAT(log.Text(), Not(HasSubstr("Sending Email")));
}

TEST_F(SelectionMailTest, PicturesTheUserMayNotReachAreNotSent) {
  if (!Start_Mail()) GTEST_SKIP() << Skip_Text();
  // The guest may reach only URLs matching ^/a/. The selection holds a refused picture, one
  // reached by climbing out of /a/, and one allowed picture.
  session_.User = vek::users::User{"guest", "pw", "^/a/"};
  session_.Sel.Set_Selection(
      "mixed", Sel({"/private/p.jpg", "/a/../private/p.jpg", "/a/y.jpg"}));
  selection_test::Outcome out =
      Send({{"name", "mixed"}, {"to", "a@example.org"}, {"size", "full size"}});
  EXPECT_THAT(out.response.Body(), HasSubstr("Send .. successful"));
  ASSERT_EQ(mail_->Count(), 1u);
  // Only y.jpg is attached, and the mailing still succeeds rather than failing on the refused
  // entries.
  EXPECT_THAT(
      mail_->Summary(1),
      ElementsAre("to=a@example.org", "subject=mixed", "text text/plain",
                  "attachment application/octet-stream base64 y.jpg"));
}

TEST_F(SelectionMailTest, UnreachableMailServerIsNamed) {
  // Unlike the tests that start a server, this one needs port 25 silent, so the connection is
  // refused.
  if (Port_25_Answers()) GTEST_SKIP() << "something listens on 127.0.0.1:25";
  // Both full size and a reduced budget lead to the same answer once the relay cannot be reached.
  for (const char* size : {"full size", "20000"}) {
    SCOPED_TRACE(size);
    Log_Capture log;
    const selection_test::Outcome out =
        Send({{"name", "trip"}, {"to", "a@example.org"}, {"size", size}});
    EXPECT_EQ(out.response.Status(), 502);
    EXPECT_EQ(out.response.Content_Type(), "text/plain");
    EXPECT_THAT(out.response.Body(),
                StartsWith("Failed Reason - the mail server could not be "
                           "reached: 127.0.0.1"));
    EXPECT_THAT(out.response.Body(), HasSubstr("email_smtp_server"));
    // Exactly one ERROR line per failed mailing; each pass has its own Log_Capture.
    EXPECT_EQ(Count_Lines(log.Text(), "ERROR - "), 1u) << log.Text();
  }
  // The record keeps its selections; nothing was changed.
  EXPECT_TRUE(session_.Sel.Is_Selection_Exist("trip"));
}

TEST_F(SelectionMailTest, BudgetsAboveTheCapAreRefusedBeforeSending) {
  Log_Capture log;
  // 2147483647 parses as a valid int, so its refusal comes from the cap and not from Read_Budget.
  // Both sizes make the handler throw Budget_Too_Large instead of answering, and no mail server is
  // started, since nothing may be sent.
  for (const char* size : {"2000001", "2147483647"}) {
    SCOPED_TRACE(size);
    EXPECT_THROW(
        Send({{"name", "trip"}, {"to", "a@example.org"}, {"size", size}}),
        vek::server::Budget_Too_Large);
  }
  EXPECT_THAT(log.Text(), Not(HasSubstr("Sending Email")));
}

// The seam the mailing reads through: one stored URL looked up and read at
// each step, nothing before the first.
TEST_F(SelectionMailTest, AttachmentsAreReadOneAtATime) {
  Log_Capture log;
  const vek::selection::ImageSelection sel =
      Sel({"/a/x.jpg", "/a/gone.jpg", "/a/y.jpg", "/a/z.JPG"});
  // Building the source reads nothing: no retrieval is logged and gone.jpg is not yet mentioned.
  sh::Selection_Attachments source(sel, 0, ".*");
  // Counts the "Image retreived - " lines logged so far, one per picture read.
  const auto read_so_far = [&log] {
    const std::string text = log.Text();
    std::size_t count = 0;
    for (std::size_t at = text.find("Image retreived - ");
         at != std::string::npos;
         at = text.find("Image retreived - ", at + 1)) {
      ++count;
    }
    return count;
  };
  EXPECT_EQ(read_so_far(), 0u);
  EXPECT_THAT(log.Text(), Not(HasSubstr("gone.jpg")));
  const char* names[] = {"x.jpg", "y.jpg", "z.JPG"};
  // Each Next reads exactly one more picture. gone.jpg, second in the selection, is skipped inside
  // the call that returns y.jpg, so the count still rises by one.
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(names[k]);
    std::optional<web::smtp::File_Attachment> file = source.Next();
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->name, names[k]);
    EXPECT_EQ(file->bytes, Read_File(Pictures() / "a" / names[k]));
    EXPECT_EQ(read_so_far(), k + 1);
  }
  // After the last picture, Next returns an empty optional.
  EXPECT_FALSE(source.Next().has_value());
  EXPECT_THAT(log.Text(), HasSubstr("Image not found, left out - /a/gone.jpg"));
}

// A setting left empty is named to the user, in place of an error page;
// nothing is sent.
TEST_F(SelectionMailTest, MissingMailSettingsAreNamed) {
  struct Case {
    const char* server;
    const char* sender;
    const char* answer;
  } cases[] = {
      {"", "pelmor@example.org", sh::kNo_Mail_Server},
      {"127.0.0.1", "", sh::kNo_Sender_Address},
      {"127.0.0.1", "Pelmor", sh::kNo_Sender_Address},
  };
  Log_Capture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Each case stops the front end and starts it again with its own settings. It then opens a new
    // session and creates the selection over HTTP before sending.
    Stop_Front_End();
    vek::config::Server_Config_Info config = Mail_Config();
    config.Email_Smtp_Server = c.server;
    config.Email_Sender_Address = c.sender;
    Start_Web(config);
    Open_Web_Session();
    httplib::Result result =
        Client().Post("/a/selection", With_Cookie(),
                      "cmd=create&newselection=trip&img_1=x.jpg",
                      "application/x-www-form-urlencoded");
    ASSERT_TRUE(result);
    result = Client().Get("/a/selection?cmd=send&name=trip&to=a@example.org",
                          With_Cookie());
    ASSERT_TRUE(result);
    // A missing setting is answered with 503 and plain text naming it, rather than an error page.
    EXPECT_EQ(result->status, 503);
    EXPECT_EQ(result->get_header_value("Content-Type"), "text/plain");
    EXPECT_EQ(result->body, c.answer);
  }
  EXPECT_THAT(log.Text(), Not(HasSubstr("Sending Email")));
}

// A text holding the delimiter lines of every boundary the time could give
// cannot add a part of its own: it arrives as the text it was.
TEST_F(SelectionMailTest, AForgedBoundaryInTheTextAddsNoPart) {
  if (!Start_Mail()) GTEST_SKIP() << Skip_Text();
  // now is read before the send, and the loop covers ten seconds on either side of it, so the
  // second the handler takes for its boundary falls within the range unless the send is slower
  // than that.
  const long long now = static_cast<long long>(std::time(nullptr));
  std::string text = "Hello";
  // 21 forged delimiters, from now - 10 to now + 10 inclusive, each followed by a full attachment
  // header and base64 text.
  for (long long second = now - 10; second <= now + 10; ++second) {
    const std::string boundary = "----=_NextPart_" + std::to_string(second);
    text += "\r\n--" + boundary +
            "\r\nContent-Type: application/octet-stream;\r\n"
            "    name =\"FORGED.exe\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment;\r\n"
            "    filename=\"FORGED.exe\"\r\n\r\nTVqQAAMAAAAEAAAA";
  }
  selection_test::Outcome out = Send({{"name", "trip"},
                                      {"to", "a@example.org"},
                                      {"msg", text},
                                      {"size", "20000"}});
  EXPECT_THAT(out.response.Body(), HasSubstr("Send .. successful"));
  ASSERT_EQ(mail_->Count(), 1u);
  // Only the three real attachments appear; the forged delimiters stayed inside the text part.
  EXPECT_THAT(mail_->Summary(1),
              ElementsAre("to=a@example.org", "subject=trip", "text text/plain",
                          "attachment application/octet-stream base64 x.jpg",
                          "attachment application/octet-stream base64 y.jpg",
                          "attachment application/octet-stream base64 z.JPG"));
  EXPECT_EQ(mail_->Body(1), text);
  EXPECT_EQ(Read_File(mail_->Messages() / "msg1.defects"), "");
}

// Pictures whose names a quoted value would garble arrive under their own
// names, as the mail package of Python reads them.
TEST_F(SelectionMailTest, PictureNamesArriveExactly) {
  if (!Start_Mail()) GTEST_SKIP() << Skip_Text();
  // A name with a double quote and semicolon, one with a backslash, and one with multibyte
  // characters, each of which a plain quoted filename parameter would mangle.
  const std::vector<std::string> names = {
      "inv\"oice; x=\".jpg", "back\\slash.jpg",
      "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.jpg"};
  session_.Sel.Set_Selection("names", Sel(Pictures_Named(names)));
  selection_test::Outcome out =
      Send({{"name", "names"}, {"to", "a@example.org"}, {"size", "full size"}});
  EXPECT_THAT(out.response.Body(), HasSubstr("Send .. successful"));
  ASSERT_EQ(mail_->Count(), 1u);
  // No msg is sent, so the body is the configured ASCII message, and the parser reports no charset
  // for it (None).
  std::string expected =
      "subject=names\nfrom=Pelmor <pelmor@example.org>\nto=a@example.org\n"
      "text=text/plain None\n";
  for (const std::string& name : names) expected += "attachment=" + name + "\n";
  EXPECT_EQ(Read_File(mail_->Messages() / "msg1.decoded"), expected);
  EXPECT_EQ(Read_File(mail_->Messages() / "msg1.defects"), "");
  for (std::size_t k = 0; k < names.size(); ++k) {
    SCOPED_TRACE(names[k]);
    EXPECT_EQ(mail_->Attachment(1, static_cast<int>(k + 1)),
              Read_File(Pictures() / "a" / names[k]));
  }
}

// Each message carries the headers a mail filter looks for, and none of
// them reads with a defect.
TEST_F(SelectionMailTest, HeadersReadBackWithoutADefect) {
  if (!Start_Mail()) GTEST_SKIP() << Skip_Text();
  selection_test::Outcome out = Send({{"name", "trip"},
                                      {"to", "a@example.org, b@example.org"},
                                      {"size", "20000"}});
  EXPECT_THAT(out.response.Body(), HasSubstr("Send .. successful"));
  ASSERT_EQ(mail_->Count(), 2u);
  std::set<std::string> ids;
  for (int message = 1; message <= 2; ++message) {
    SCOPED_TRACE(message);
    const std::string base = "msg" + std::to_string(message);
    EXPECT_EQ(Read_File(mail_->Messages() / (base + ".defects")), "");
    const std::string headers =
        Read_File(mail_->Messages() / (base + ".headers"));
    // to-name is empty: the recipient goes without a display name, the sender with one.
    EXPECT_THAT(headers, HasSubstr("subject=trip\nfrom-name=Pelmor\n"
                                   "from-address=pelmor@example.org\nto-name=\n"
                                   "to-address=" +
                                   std::string(message == 1 ? "a" : "b") +
                                   "@example.org\n"));
    EXPECT_THAT(headers, HasSubstr("date=yes\n"));
    std::smatch match;
    // The Message-ID must be 32 lowercase hex digits at the sender's domain, and it is captured
    // for the comparison below.
    ASSERT_TRUE(std::regex_search(
        headers, match,
        std::regex("message-id=<([0-9a-f]{32})@example\\.org>\n")))
        << headers;
    ids.insert(match[1]);
  }
  // Two distinct IDs, one per message.
  EXPECT_EQ(ids.size(), 2u);
}

// The bounds on messages a minute, at times the test sets: 20 for one
// client address, the same mailing admitted once the minute has passed.
TEST_F(SelectionMailTest, MailingsPastTheBoundOfAnAddressAreRefused) {
  if (!Start_Mail()) GTEST_SKIP() << Skip_Text();
  session_.Sel.Set_Selection("empty", {});
  std::string ten;
  // Ten addresses, r0 to r9; two such mailings fill the 20-message bound of one address.
  for (int i = 0; i < 10; ++i) {
    ten += (i == 0 ? "" : ",") + std::string("r") + std::to_string(i) +
           "@example.org";
  }
  Log_Capture log;
  // Sets the client address under which Send's messages are counted, for this scope.
  const sh::Scoped_Mail_Client client("192.0.2.7");
  EXPECT_THAT(Send({{"name", "empty"}, {"to", ten}}).response.Body(),
              HasSubstr("Send .. successful"));
  // The second mailing goes 30 seconds after the first.
  now_ += std::chrono::seconds(30);
  EXPECT_THAT(Send({{"name", "empty"}, {"to", ten}}).response.Body(),
              HasSubstr("Send .. successful"));
  ASSERT_EQ(mail_->Count(), 20u);

  struct Case {
    int seconds;  // since the first mailing
    const char* to;
    int retry_after;  // 0: admitted
  } cases[] = {
      {30, "a@example.org", 30},
      {59, "a@example.org", 1},
      {59, ten.c_str(), 1},
      {60, "a@example.org,b@example.org", 0},
  };
  // start is the time of the first mailing, 30 seconds before now_.
  const auto start = now_ - std::chrono::seconds(30);
  std::size_t sent = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seconds << " s, " << c.to);
    now_ = start + std::chrono::seconds(c.seconds);
    selection_test::Outcome out = Send({{"name", "empty"}, {"to", c.to}});
    EXPECT_TRUE(out.treated);
    if (c.retry_after == 0) {
      EXPECT_THAT(out.response.Body(), HasSubstr("Send .. successful"));
      sent += 2;
    } else {
      EXPECT_EQ(out.response.Status(), 429);
      EXPECT_EQ(out.response.Content_Type(), "text/plain");
      EXPECT_EQ(out.response.Body(),
                std::string(sh::kToo_Many_Messages_Address) +
                    ", try again in " + std::to_string(c.retry_after) +
                    " seconds");
      // Retry-After carries the same number of seconds as the body.
      EXPECT_THAT(out.response.Headers(),
                  testing::Contains(std::pair<std::string, std::string>(
                      "Retry-After", std::to_string(c.retry_after))));
    }
    EXPECT_EQ(mail_->Count(), sent);
  }
  // Another address is counted apart.
  {
    // A new address has its own count, so ten more pass.
    const sh::Scoped_Mail_Client other("192.0.2.8");
    EXPECT_THAT(Send({{"name", "empty"}, {"to", ten}}).response.Body(),
                HasSubstr("Send .. successful"));
  }
  // One line for the refusals of the minute.
  const std::string text = log.Text();
  const std::string line =
      "INFO - [selection_handler] mail refused to 192.0.2.7: more than 20 "
      "messages a minute for one client address\n";
  // Three refusals in the minute from the same address leave one log line, searched for twice to
  // prove there is no second.
  const std::size_t first = text.find(line);
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;
}

// The dispatcher counts the messages of each request under its client's
// address: a refusal through the server names it and carries Retry-After.
TEST_F(SelectionMailTest, TheServerCountsMessagesByClientAddress) {
  if (!Start_Mail()) GTEST_SKIP() << Skip_Text();
  Stop_Front_End();
  Start_Web(Mail_Config());
  Open_Web_Session();
  // An empty selection named e, so each message carries its text alone.
  httplib::Result result =
      Client().Post("/a/selection", With_Cookie(), "cmd=create&newselection=e",
                    "application/x-www-form-urlencoded");
  ASSERT_TRUE(result);
  std::string ten;
  for (int i = 0; i < 10; ++i) {
    ten += (i == 0 ? "" : ",") + std::string("r") + std::to_string(i) +
           "@example.org";
  }
  Log_Capture log;
  // Two mailings of ten reach the address bound, so the third request is refused.
  for (int mailing = 0; mailing < 2; ++mailing) {
    result =
        Client().Get("/a/selection?cmd=send&name=e&to=" + ten, With_Cookie());
    ASSERT_TRUE(result);
    EXPECT_THAT(result->body, HasSubstr("Send .. successful"));
  }
  result = Client().Get("/a/selection?cmd=send&name=e&to=a@example.org",
                        With_Cookie());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 429);
  // SetUp fixed the limits' clock at now_ and this test never moves it, so the first mailing is
  // exactly 60 seconds from leaving the window.
  EXPECT_EQ(result->get_header_value("Retry-After"), "60");
  EXPECT_THAT(result->get_header_value("Content-Type"),
              StartsWith("text/plain"));
  EXPECT_THAT(result->body, StartsWith(sh::kToo_Many_Messages_Address));
  EXPECT_EQ(mail_->Count(), 20u);
  // Through the web server the messages count under the connection's address, loopback here.
  EXPECT_THAT(log.Text(), HasSubstr("mail refused to 127.0.0.1: "));
}

TEST(MailRateLimitTest, TheServerBoundCoversEveryAddress) {
  auto now = std::chrono::steady_clock::now();
  sh::Mail_Rate_Limit limits([&now] { return now; });
  // Twenty addresses, ten messages each, one second apart: 200 in the window, and no address past
  // its own bound.
  for (int address = 0; address < 20; ++address) {
    SCOPED_TRACE(address);
    EXPECT_TRUE(
        limits.Admit(std::string("a").append(std::to_string(address)), 10)
            .admitted);
    now += std::chrono::seconds(1);
  }
  // 200 messages in the last 20 seconds: the first of them leaves the window
  // 40 seconds from now.
  sh::Mail_Rate_Limit::Verdict verdict = limits.Admit("new", 1);
  EXPECT_FALSE(verdict.admitted);
  // "new" has sent nothing, so this refusal comes from the server bound, and it is the first
  // refusal of that address.
  EXPECT_TRUE(verdict.server_bound);
  EXPECT_EQ(verdict.retry_after, std::chrono::seconds(40));
  EXPECT_TRUE(verdict.first_refusal);
  // 15 need two mailings gone.
  verdict = limits.Admit("new", 15);
  // Freeing 15 needs the first two mailings to leave. The second, sent at t0 + 1, leaves at t0 +
  // 61, which is 41 seconds away. first_refusal is false because "new" was refused already.
  EXPECT_EQ(verdict.retry_after, std::chrono::seconds(41));
  EXPECT_FALSE(verdict.first_refusal);
  // At t0 + 60 the first mailing's ten leave, so ten fit and the window is full again; this shows
  // the server bound is exactly 200.
  now += std::chrono::seconds(40);
  EXPECT_TRUE(limits.Admit("new", 10).admitted);
  EXPECT_FALSE(limits.Admit("new", 1).admitted);
}

TEST(MailRateLimitTest, RefusalsAreLoggedOnceAMinuteFromABoundedTable) {
  auto now = std::chrono::steady_clock::now();
  sh::Mail_Rate_Limit limits([&now] { return now; });
  // Ten addresses of twenty messages each fill the server bound, so every later address is
  // refused.
  for (int address = 0; address < 10; ++address) {
    ASSERT_TRUE(
        limits.Admit(std::string("a").append(std::to_string(address)), 20)
            .admitted);
  }
  // Three times as many refused addresses as the table holds, each refused twice. Only the first
  // kMax_Refused_Addresses ever report a first refusal, and the second round reports none.
  const std::size_t addresses = 3 * sh::kMax_Refused_Addresses;
  std::size_t logged = 0;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t address = 0; address < addresses; ++address) {
      const sh::Mail_Rate_Limit::Verdict verdict =
          limits.Admit(std::string("b").append(std::to_string(address)), 1);
      EXPECT_FALSE(verdict.admitted);
      if (verdict.first_refusal) ++logged;
    }
  }
  EXPECT_EQ(logged, sh::kMax_Refused_Addresses);
  // A minute later each address may be logged again.
  now += sh::kMail_Window;
  for (int address = 0; address < 10; ++address) {
    ASSERT_TRUE(
        limits.Admit(std::string("a").append(std::to_string(address)), 20)
            .admitted);
  }
  EXPECT_TRUE(limits.Admit("b0", 1).first_refusal);
}

TEST_F(SelectionMailTest, SendThroughTheServer) {
  if (!Start_Mail()) GTEST_SKIP() << Skip_Text();
  Stop_Front_End();
  Start_Web(Mail_Config());
  Open_Web_Session();
  // The selection name holds blanks and an ampersand, sent form-encoded as + and %26.
  httplib::Result result = Client().Post(
      "/a/selection", With_Cookie(),
      "cmd=create&newselection=Sea+%26+sun&img_1=x.jpg&img_2=z.JPG",
      "application/x-www-form-urlencoded");
  ASSERT_TRUE(result);
  // The send form of the selection page, as the browser sends it.
  httplib::Client browser = Client();
  // With URL encoding off, the path goes exactly as written, as a browser form would send it,
  // instead of being encoded a second time.
  browser.set_url_encode(false);
  result = browser.Get(
      "/a/selection?name=Sea+%26+sun&to=a%40example.org&size=full+size&msg=Hi"
      "&cmd=send",
      With_Cookie());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_THAT(result->body, HasSubstr("Send .. successful"));
  // The link back writes the blank as %20, not +.
  EXPECT_THAT(result->body, HasSubstr("name=Sea%20%26%20sun"));
  ASSERT_EQ(mail_->Count(), 1u);
  // The subject is the decoded name.
  EXPECT_THAT(
      mail_->Summary(1),
      ElementsAre("to=a@example.org", "subject=Sea & sun", "text text/plain",
                  "attachment application/octet-stream base64 x.jpg",
                  "attachment application/octet-stream base64 z.JPG"));
  EXPECT_EQ(mail_->Body(1), "Hi");
}

TEST(MailRateLimitTest, BytesAreCountedLikeMessages) {
  auto now = std::chrono::steady_clock::now();
  sh::Mail_Rate_Limit limits([&now] { return now; });
  constexpr std::uint64_t kMiB = 1 << 20;
  struct Case {
    const char* address;
    std::uint64_t bytes;
    bool admitted, server_bound, bytes_bound;
  } cases[] = {
      {"a", 60 * kMiB, true, false, false},
      {"a", 40 * kMiB, true, false, false},
      {"a", 1, false, false, true},  // 100 MiB for one address
      {"b", 100 * kMiB, true, false, false},
      {"c", 100 * kMiB, true, false, false},
      {"d", 100 * kMiB, true, false, false},
      {"e", 100 * kMiB, true, false, false},
      {"f", 1, false, true, true},  // 500 MiB for the server
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.address << " " << c.bytes);
    const sh::Mail_Rate_Limit::Verdict verdict =
        limits.Admit(c.address, 1, c.bytes);
    EXPECT_EQ(verdict.admitted, c.admitted);
    if (c.admitted) continue;
    EXPECT_EQ(verdict.server_bound, c.server_bound);
    EXPECT_EQ(verdict.bytes_bound, c.bytes_bound);
    // All admissions share one instant, so a refused mailing always waits the whole window.
    EXPECT_EQ(verdict.retry_after, sh::kMail_Window);
  }
  // After the window everything has left, and f's 100 MiB is admitted.
  now += sh::kMail_Window;
  EXPECT_TRUE(limits.Admit("f", 1, 100 * kMiB).admitted);
}

TEST(MailShareTest, AThirdOfTheWorkersAtLeastOneAtMostHalf) {
  struct Case {
    int workers;
    std::size_t share;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1},  {4, 1},
               {5, 1}, {6, 2}, {9, 3}, {30, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workers);
    EXPECT_EQ(sh::Mail_Share_Of(c.workers), c.share);
  }
  sh::Mail_Share share;
  // With six workers there are two slots; a third Try_Take fails while both are held.
  share.Set_Workers(6);
  sh::Mail_Share::Slot first = share.Try_Take();
  sh::Mail_Share::Slot second = share.Try_Take();
  EXPECT_TRUE(first && second);
  EXPECT_FALSE(share.Try_Take());
  // Assigning an empty Slot releases the one first held, so the next Try_Take succeeds.
  first = sh::Mail_Share::Slot();
  EXPECT_TRUE(share.Try_Take());
}

// The mail share and deadline of a test, put back when it ends.
class Mail_Share_Setting {
 public:
  // Sets the worker count, the deadline and the reply timeout of the global Mail_Slots; the
  // timeout keeps its usual value unless given.
  Mail_Share_Setting(
      int workers, std::chrono::milliseconds deadline,
      std::chrono::seconds reply_timeout = sh::kMail_Reply_Timeout) {
    sh::Mail_Slots().Set_Workers(workers);
    sh::Mail_Slots().Set_Deadline(deadline);
    sh::Mail_Slots().Set_Reply_Timeout(reply_timeout);
  }
  // Puts back 3 workers and the usual deadline and reply timeout, whatever the test set.
  ~Mail_Share_Setting() {
    sh::Mail_Slots().Set_Workers(3);
    sh::Mail_Slots().Set_Deadline(sh::kMail_Deadline);
    sh::Mail_Slots().Set_Reply_Timeout(sh::kMail_Reply_Timeout);
  }
  // Copying is deleted, so each setting is put back by exactly one destructor.
  Mail_Share_Setting(const Mail_Share_Setting&) = delete;
  Mail_Share_Setting& operator=(const Mail_Share_Setting&) = delete;
};

// Four mailings at once against a relay that misbehaves, on a web server of
// three workers: one mailing runs and ends within its deadline with the
// answer that names what happened, the others are refused at once, and
// pages are answered all along.
TEST_F(SelectionMailTest, PagesAreAnsweredWhileMailingsWait) {
  using Behaviour = test_support::Fake_Relay::Behaviour;
  // The time a running mailing has before it is cut off.
  constexpr std::chrono::milliseconds kDeadline{2000};
  if (Port_25_Answers()) GTEST_SKIP() << "something listens on 127.0.0.1:25";
  Stop_Front_End();
  Start_Web(Mail_Config());
  Open_Web_Session();
  ASSERT_EQ(Client()
                .Post("/a/selection", With_Cookie(),
                      "cmd=create&newselection=trip&img_1=x.jpg&img_2=y.jpg",
                      "application/x-www-form-urlencoded")
                ->status,
            200);
  // Three workers give a mail share of 1, so of four mailings at once only one may hold the slot.
  const Mail_Share_Setting setting(3, kDeadline);
  struct Case {
    const char* what;
    Behaviour behaviour;
    std::chrono::milliseconds delay;
    int status;
    const char* answer;
    bool hangs;  // whether the mailing holds its place until the deadline
  } cases[] = {
      {"never greets", Behaviour::kNever_Greets, std::chrono::milliseconds(0),
       504,
       "Failed Reason - timed out: the mail server 127.0.0.1 did not answer "
       "in time",
       true},
      {"slow replies", Behaviour::kSlow, std::chrono::milliseconds(600), 504,
       "Failed Reason - timed out: the mail server 127.0.0.1 did not answer "
       "in time",
       true},
      {"refuses the connection", Behaviour::kRefuses,
       std::chrono::milliseconds(0), 502,
       "Failed Reason - the mail server could not be reached: 127.0.0.1 (the "
       "setting email_smtp_server of pelmor.xml)",
       false},
      {"closes during DATA", Behaviour::kCloses_In_Data,
       std::chrono::milliseconds(0), 502,
       "Failed Reason - the exchange with the mail server 127.0.0.1 failed",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh count on the real clock for each case, so earlier cases' mailings do not reach the
    // address bound.
    sh::Mail_Limits().Reset(std::chrono::steady_clock::now);
    test_support::Fake_Relay relay(c.behaviour, 25, c.delay);
    ASSERT_EQ(relay.Port(), 25);
    Log_Capture log;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::future<httplib::Result>> mailings;
    for (int k = 0; k < 4; ++k) {
      // Each mailing runs on its own thread through the web server, so all four are in flight
      // together.
      mailings.push_back(std::async(std::launch::async, [this] {
        return Client().Get(
            "/a/selection?cmd=send&name=trip&to=a@example.org&size=20000",
            With_Cookie());
      }));
    }
    // A refusing relay accepts no connection to wait for; otherwise the test waits until a mailing
    // has reached the relay before asking for pages.
    if (c.behaviour != Behaviour::kRefuses) {
      ASSERT_TRUE(relay.Wait_For_Connections(1, std::chrono::seconds(20)));
    }
    // While a mailing waits on the relay, pages come as usual.
    for (const char* page : {"/a/", "/a/x.jpg", "/a/x.jpg?size=20000"}) {
      SCOPED_TRACE(page);
      httplib::Result answer = Client().Get(page, With_Cookie());
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200);
    }
    if (c.hangs) {
      // With a hanging relay, at least one mailing must still be pending once the pages came back;
      // otherwise the pages may have been served only after the mailings ended.
      EXPECT_EQ(mailings[0].wait_for(std::chrono::seconds(0)) ==
                        std::future_status::ready &&
                    mailings[1].wait_for(std::chrono::seconds(0)) ==
                        std::future_status::ready &&
                    mailings[2].wait_for(std::chrono::seconds(0)) ==
                        std::future_status::ready &&
                    mailings[3].wait_for(std::chrono::seconds(0)) ==
                        std::future_status::ready,
                false)
          << "the pages were answered only after every mailing";
    }
    int answered = 0;
    int busy = 0;
    bool ended_whole = false;
    for (auto& mailing : mailings) {
      httplib::Result answer = mailing.get();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->get_header_value("Content-Type").rfind("text/plain", 0),
                0u);
      // A refused mailing gets 503, the busy text, and a Retry-After of kMail_Busy_Retry seconds.
      if (answer->status == 503) {
        ++busy;
        EXPECT_EQ(answer->body, sh::kMail_Busy);
        EXPECT_EQ(answer->get_header_value("Retry-After"),
                  std::to_string(sh::kMail_Busy_Retry));
        continue;
      }
      ++answered;
      // A relay that closes as the message arrives may find it written
      // whole already: then no reply came to its final ".", and the
      // message may have been taken.
      if (c.behaviour == Behaviour::kCloses_In_Data &&
          answer->body.rfind("Not confirmed - ", 0) == 0) {
        EXPECT_EQ(answer->status, 504);
        ended_whole = true;
        continue;
      }
      EXPECT_EQ(answer->status, c.status);
      EXPECT_EQ(answer->body, c.answer);
    }
    // Generous: within the deadline, never after the relay's own pace.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              kDeadline + std::chrono::seconds(15));
    EXPECT_GE(answered, 1);
    if (c.hangs) {
      // Only a hanging mailing keeps the slot long enough for all three others to be refused. With
      // a quick failure a later mailing may get the slot, so busy is not checked then.
      EXPECT_EQ(busy, 3);
    }
    // One line per mailing that ran, none for the refused ones.
    EXPECT_EQ(Count_Lines(log.Text(), "ERROR - "),
              static_cast<std::size_t>(answered))
        << log.Text();
    if (c.behaviour == Behaviour::kNever_Greets) {
      // A relay that never greeted still gets QUIT once the deadline cuts the mailing off.
      EXPECT_TRUE(relay.Wait_For("QUIT\r\n", std::chrono::seconds(20)));
    }
    if (!ended_whole) {
      // Unless a message was written whole, no final dot line reached the relay.
      EXPECT_EQ(relay.Received().find("\r\n.\r\n"), std::string::npos);
    }
  }
}

// Copies of one picture, sent at full size to one recipient: a message one
// byte over the limit is refused whole before the relay is contacted, one
// at the limit goes out.
TEST_F(SelectionMailTest, MessagesOverTheSizeLimitAreRefusedWhole) {
  if (Port_25_Answers()) GTEST_SKIP() << "something listens on 127.0.0.1:25";
  // 25 MiB on a loaded machine: the test's own deadline, far from the one
  // of production.
  const Mail_Share_Setting setting(3, std::chrono::minutes(10));
  constexpr int kCopies = 4;
  // Four copies of the same URL, all attached, since the selection keeps duplicates.
  const std::vector<std::string> urls(kCopies, "/a/big.jpg");
  session_.Sel.Set_Selection("big", Sel(urls));
  const web::smtp::E_Mail_Data sender =
      web::smtp::E_Mail("Pelmor", "pelmor@example.org");
  const web::smtp::E_Mail_Data recipient =
      web::smtp::E_Mail("a@example.org", "a@example.org");
  // The size the handler measures for a message with four copies of a file of the given size,
  // carrying the configured text because no msg is sent.
  const auto size_for = [&](std::uint64_t file_bytes) {
    return web::smtp::Message_Size(sender, recipient, "big",
                                   "configured message",
                                   std::vector<web::smtp::Attachment_Size>(
                                       kCopies, {"big.jpg", file_bytes}));
  };
  // The largest file that keeps the message within the limit.
  std::uint64_t file_bytes = 0;
  // too_large starts at the limit itself, since four copies of a file that large cannot fit, and
  // file_bytes starts at 0. Each step keeps size_for(file_bytes) within the limit and
  // size_for(too_large) over it, halving the gap until the two differ by 1.
  std::uint64_t too_large = sh::kMax_Message_Bytes;
  while (too_large - file_bytes > 1) {
    const std::uint64_t middle = (file_bytes + too_large) / 2;
    (size_for(middle) <= sh::kMax_Message_Bytes ? file_bytes : too_large) =
        middle;
  }
  const auto write_picture = [&](std::uint64_t bytes) {
    // A valid 8 by 8 JPEG, padded with zero bytes by resize_file to exactly the size wanted.
    selection_test::Write_Jpeg(Pictures() / "a" / "big.jpg", 8, 8, 5);
    std::filesystem::resize_file(Pictures() / "a" / "big.jpg", bytes);
  };

  {
    // One byte more per copy puts the message over the limit.
    write_picture(file_bytes + 1);
    test_support::Fake_Relay relay(test_support::Fake_Relay::Behaviour::kSlow,
                                   25);
    ASSERT_EQ(relay.Port(), 25);
    Log_Capture log;
    const selection_test::Outcome out =
        Send({{"name", "big"}, {"to", "a@example.org"}, {"size", "full size"}});
    // The mailing is answered with 422 before any connection, so the relay counts none.
    EXPECT_EQ(out.response.Status(), 422);
    EXPECT_EQ(out.response.Content_Type(), "text/plain");
    const std::string size = std::to_string(size_for(file_bytes + 1));
    EXPECT_THAT(out.response.Body(),
                HasSubstr("message of this mailing is " + size + " bytes"));
    EXPECT_THAT(out.response.Body(), HasSubstr("limit of 26214400 bytes"));
    EXPECT_THAT(out.response.Body(),
                HasSubstr("a smaller picture size may fit"));
    // Exactly one INFO line records the refusal.
    EXPECT_EQ(Count_Lines(log.Text(), "INFO - "), 1u) << log.Text();
    EXPECT_EQ(relay.Connections(), 0u);
  }
  {
    // Exactly at the limit, which must go out.
    write_picture(file_bytes);
    test_support::Fake_Relay relay(test_support::Fake_Relay::Behaviour::kSlow,
                                   25);
    ASSERT_EQ(relay.Port(), 25);
    const selection_test::Outcome out =
        Send({{"name", "big"}, {"to", "a@example.org"}, {"size", "full size"}});
    EXPECT_EQ(out.response.Status(), 200) << out.response.Body();
    EXPECT_THAT(out.response.Body(), HasSubstr("Send .. successful"));
    // The whole message, as measured, from DATA to its final "." line.
    const std::string received = relay.Received();
    const std::size_t data = received.find("DATA\r\n");
    const std::size_t end = received.find("\r\n.\r\n");
    ASSERT_NE(data, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    // data + 6 is the first byte after DATA and its CRLF, and end + 5 is just past the closing
    // CRLF dot CRLF. The span is therefore the message as measured, dot line included.
    EXPECT_EQ(end + 5 - (data + 6), size_for(file_bytes));
    EXPECT_LE(end + 5 - (data + 6), sh::kMax_Message_Bytes);
  }
}

// The bytes between DATA and the end of the final "." line of each message
// a relay received.
std::vector<std::string> Messages_In(const std::string& received) {
  std::vector<std::string> messages;
  // Searching for DATA with CRLF on both sides matches only the command, never text inside a
  // message; data + 8 skips that marker. A message with no final dot line yet ends the scan.
  for (std::size_t data = received.find("\r\nDATA\r\n");
       data != std::string::npos;
       data = received.find("\r\nDATA\r\n", data + 1)) {
    const std::size_t end = received.find("\r\n.\r\n", data + 8);
    if (end == std::string::npos) break;
    messages.push_back(received.substr(data + 8, end + 5 - (data + 8)));
  }
  return messages;
}

// 1048576 bytes, used by the tests below.
constexpr std::uint64_t kMiB = 1 << 20;

// Ten recipients of a selection holding each picture twice, at a budget
// that is not a scale: each picture is decoded and reduced once for the
// whole mailing, and every message carries the same attachments.
TEST_F(SelectionMailTest, EachPictureIsBuiltOnceWhateverTheRecipients) {
  if (Port_25_Answers()) GTEST_SKIP() << "something listens on 127.0.0.1:25";
  const Mail_Share_Setting setting(3, std::chrono::minutes(10));
  test_support::Fake_Relay relay(test_support::Fake_Relay::Behaviour::kSlow,
                                 25);
  ASSERT_EQ(relay.Port(), 25);
  session_.Sel.Set_Selection(
      "twice", Sel({"/a/x.jpg", "/a/y.jpg", "/a/z.JPG", "/a/x.jpg", "/a/y.jpg",
                    "/a/z.JPG"}));
  std::string to;
  // Ten recipients, so any per-message rebuilding of a picture would show ten times over.
  for (int i = 0; i < 10; ++i) {
    to += (i == 0 ? "r" : ",r") + std::to_string(i) + "@example.org";
  }
  Log_Capture log;
  const selection_test::Outcome out =
      Send({{"name", "twice"}, {"to", to}, {"size", "3000"}});
  EXPECT_THAT(out.response.Body(), HasSubstr("Send .. successful"));
  // Three reduction lines for six entries and ten messages: one per distinct picture.
  EXPECT_EQ(Count_Lines(log.Text(), "getting a reduced version of the image"),
            3u);
  const std::vector<std::string> messages = Messages_In(relay.Received());
  ASSERT_EQ(messages.size(), 10u);
  // Cuts each message from its first attachment header onward, dropping the headers that differ
  // per recipient; equal sizes show the same attachments in every message.
  const auto parts = [](const std::string& message) {
    // From the first attachment on: the same in every message.
    return message.substr(message.find("Content-Type: application"));
  };
  for (const std::string& message : messages) {
    EXPECT_EQ(Count_Lines(message, "Content-Disposition: attachment"), 6u);
    EXPECT_EQ(parts(message).size(), parts(messages[0]).size());
  }
}

// A mailing whose pictures are not ready in time is refused whole before
// the relay is contacted, with a size that would be quicker; the checks
// that read no picture come first.
TEST_F(SelectionMailTest, PicturesNotReadyInTimeAreRefusedBeforeTheRelay) {
  if (Port_25_Answers()) GTEST_SKIP() << "something listens on 127.0.0.1:25";
  // A deadline of 0 ms, so preparing the pictures cannot finish in time.
  const Mail_Share_Setting setting(3, std::chrono::milliseconds(0));
  test_support::Fake_Relay relay(test_support::Fake_Relay::Behaviour::kSlow,
                                 25);
  ASSERT_EQ(relay.Port(), 25);
  Log_Capture log;
  const selection_test::Outcome out =
      Send({{"name", "trip"}, {"to", "a@example.org"}, {"size", "3000"}});
  EXPECT_EQ(out.response.Status(), 422);
  EXPECT_EQ(out.response.Content_Type(), "text/plain");
  EXPECT_THAT(out.response.Body(),
              StartsWith("Failed Reason - too much to prepare: "));
  EXPECT_THAT(out.response.Body(), HasSubstr("nothing was sent"));
  // The answer points to a size that is kept, naming 20000.
  EXPECT_THAT(out.response.Body(),
              HasSubstr("a picture size that is kept (20000"));
  EXPECT_EQ(relay.Connections(), 0u);
  // Nothing was counted: 20 messages and 100 MiB are still admitted.
  EXPECT_TRUE(sh::Mail_Limits().Check("", 20, 100 * kMiB).admitted);

  // A recipient refused, or a client whose minute is used up: answered
  // before any picture is read.
  ASSERT_TRUE(sh::Mail_Limits().Admit("192.0.2.7", 20).admitted);
  const sh::Scoped_Mail_Client client("192.0.2.7");
  // A malformed recipient is answered with 400, then a valid one with 429. Neither reads a
  // picture, as the log check after them shows.
  EXPECT_EQ(
      Send({{"name", "trip"}, {"to", "a b@example.org"}, {"size", "3000"}})
          .response.Status(),
      400);
  EXPECT_EQ(Send({{"name", "trip"}, {"to", "a@example.org"}, {"size", "3000"}})
                .response.Status(),
            429);
  EXPECT_EQ(Count_Lines(log.Text(), "Image retreived"), 0u) << log.Text();
}

// The relay answers the final "." after the mailing's deadline: the
// message is the relay's, and the answer says it was sent. The deadline
// grows until the message reaches the relay before it on this machine.
TEST_F(SelectionMailTest, AFinalReplyPastTheDeadlineCountsAsSent) {
  if (Port_25_Answers()) GTEST_SKIP() << "something listens on 127.0.0.1:25";
  bool tried = false;
  // Deadlines grow from 0.5 s to 30 s; a try whose deadline came before the message reached the
  // relay moves on to the next.
  for (const std::chrono::milliseconds deadline :
       {std::chrono::milliseconds(500), std::chrono::milliseconds(4000),
        std::chrono::milliseconds(30000)}) {
    SCOPED_TRACE(deadline.count());
    sh::Mail_Limits().Reset(std::chrono::steady_clock::now);
    const Mail_Share_Setting setting(3, deadline);
    // From the "." on, longer than the whole deadline.
    test_support::Fake_Relay relay(
        test_support::Fake_Relay::Behaviour::kLate_Final_Reply, 25,
        deadline + std::chrono::milliseconds(300));
    ASSERT_EQ(relay.Port(), 25);
    const selection_test::Outcome out =
        Send({{"name", "trip"}, {"to", "a@example.org"}, {"size", "20000"}});
    // No message reached the relay, so this deadline was too short to judge.
    if (relay.Messages() == 0) continue;  // the deadline came first
    tried = true;
    // Once the relay holds the message, a final reply after the deadline still counts as success.
    EXPECT_EQ(out.response.Status(), 200) << out.response.Body();
    EXPECT_THAT(out.response.Body(), HasSubstr("Send .. successful"));
    break;
  }
  EXPECT_TRUE(tried) << "no message reached the relay within 30 s";
}

// The relay takes the message whole and never answers it: the answer says
// it may have been delivered, names who got nothing, and the message
// counts against the bounds.
TEST_F(SelectionMailTest, AMessageNeverConfirmedMayHaveBeenDelivered) {
  if (Port_25_Answers()) GTEST_SKIP() << "something listens on 127.0.0.1:25";
  // A 5-second reply timeout ends the wait for the reply that never comes, long before the
  // ten-minute deadline.
  const Mail_Share_Setting setting(3, std::chrono::minutes(10),
                                   std::chrono::seconds(5));
  test_support::Fake_Relay relay(
      test_support::Fake_Relay::Behaviour::kSilent_After_Data, 25);
  ASSERT_EQ(relay.Port(), 25);
  Log_Capture log;
  const selection_test::Outcome out =
      Send({{"name", "trip"},
            {"to", "a@example.org, b@example.org"},
            {"size", "20000"}});
  EXPECT_EQ(out.response.Status(), 504);
  EXPECT_EQ(out.response.Content_Type(), "text/plain");
  EXPECT_THAT(out.response.Body(), StartsWith("Not confirmed - "));
  EXPECT_THAT(out.response.Body(), HasSubstr("it may have been delivered"));
  // The first recipient's message went out unconfirmed; the second was never reached, since the
  // exchange stopped there.
  EXPECT_THAT(out.response.Body(),
              HasSubstr("\nmay have been delivered to a@example.org, not "
                        "confirmed\nnot sent to b@example.org"));
  EXPECT_THAT(out.response.Body(), Not(HasSubstr("Failed")));
  EXPECT_EQ(relay.Messages(), 1u);
  EXPECT_EQ(Count_Lines(log.Text(), "ERROR - "), 1u) << log.Text();
  // One message counted: 20 more would pass the bound, while 19 still fit.
  EXPECT_FALSE(sh::Mail_Limits().Check("", 20, 0).admitted);
  EXPECT_TRUE(sh::Mail_Limits().Check("", 19, 0).admitted);
}

// What the relay refused before the message costs nothing; what it took
// counts as many bytes as it received.
TEST_F(SelectionMailTest, TheBoundsCountWhatTheRelayReceived) {
  if (Port_25_Answers()) GTEST_SKIP() << "something listens on 127.0.0.1:25";
  const Mail_Share_Setting setting(3, std::chrono::minutes(10));
  test_support::Fake_Relay relay(test_support::Fake_Relay::Behaviour::kSlow,
                                 25);
  ASSERT_EQ(relay.Port(), 25);
  // 30 refused mailings, more than the 20 an address may send, are all still answered with 502,
  // because a refusal before the message costs nothing.
  for (int k = 0; k < 30; ++k) {
    const selection_test::Outcome out = Send({{"name", "trip"},
                                              {"to", "refused@example.org"},
                                              {"size", "full size"}});
    ASSERT_EQ(out.response.Status(), 502) << out.response.Body();
  }
  EXPECT_EQ(relay.Messages(), 0u);
  EXPECT_TRUE(sh::Mail_Limits().Check("", 20, 100 * kMiB).admitted);

  const selection_test::Outcome out =
      Send({{"name", "trip"},
            {"to", "refused@example.org, ok@example.org"},
            {"size", "full size"}});
  EXPECT_EQ(out.response.Status(), 502);
  const std::vector<std::string> messages = Messages_In(relay.Received());
  ASSERT_EQ(messages.size(), 1u);
  // sent is the exact byte count from DATA to the end of the final dot line. The byte bound then
  // leaves 100 MiB minus sent, and one byte more is refused.
  const std::uint64_t sent = messages[0].size();
  EXPECT_TRUE(sh::Mail_Limits().Check("", 19, 100 * kMiB - sent).admitted);
  EXPECT_FALSE(sh::Mail_Limits().Check("", 0, 100 * kMiB - sent + 1).admitted);
  EXPECT_FALSE(sh::Mail_Limits().Check("", 20, 0).admitted);
}

// Six messages of 20.7 MB pass the 100 MiB of one client address on their
// own: refused for good, not told to wait.
TEST_F(SelectionMailTest, AMailingLargerThanABoundIsRefusedForGood) {
  if (Port_25_Answers()) GTEST_SKIP() << "something listens on 127.0.0.1:25";
  const Mail_Share_Setting setting(3, std::chrono::minutes(10));
  test_support::Fake_Relay relay(test_support::Fake_Relay::Behaviour::kSlow,
                                 25);
  ASSERT_EQ(relay.Port(), 25);
  selection_test::Write_Jpeg(Pictures() / "a" / "big.jpg", 8, 8, 5);
  // A 15,000,000-byte file: one full-size message stays under the 25 MiB limit, while six together
  // pass 100 MiB.
  std::filesystem::resize_file(Pictures() / "a" / "big.jpg", 15'000'000);
  session_.Sel.Set_Selection("big", Sel({"/a/big.jpg"}));
  std::string to;
  for (int i = 0; i < 6; ++i) {
    to += (i == 0 ? "r" : ",r") + std::to_string(i) + "@example.org";
  }
  const selection_test::Outcome out =
      Send({{"name", "big"}, {"to", to}, {"size", "full size"}});
  EXPECT_EQ(out.response.Status(), 422);
  EXPECT_EQ(out.response.Content_Type(), "text/plain");
  EXPECT_THAT(out.response.Body(),
              StartsWith("Failed Reason - message too large: this mailing"));
  EXPECT_THAT(out.response.Body(), HasSubstr("104857600 bytes (100.0 MiB)"));
  // No Retry-After, since waiting would never make the mailing fit.
  EXPECT_THAT(out.response.Headers(),
              Not(testing::Contains(testing::Key("Retry-After"))));
  // Refused before connecting.
  EXPECT_EQ(relay.Connections(), 0u);
}

// A picture too large for a message on its own, as it is when the mailing
// reads it, is named in the refusal; the relay never hears of it.
TEST_F(SelectionMailTest, APictureTooLargeForAMessageIsNamed) {
  if (Port_25_Answers()) GTEST_SKIP() << "something listens on 127.0.0.1:25";
  const Mail_Share_Setting setting(3, std::chrono::minutes(10));
  test_support::Fake_Relay relay(test_support::Fake_Relay::Behaviour::kSlow,
                                 25);
  ASSERT_EQ(relay.Port(), 25);
  selection_test::Write_Jpeg(Pictures() / "a" / "huge.jpg", 8, 8, 5);
  // 30 MiB alone exceeds the 26214400-byte limit of one message.
  std::filesystem::resize_file(Pictures() / "a" / "huge.jpg", 30 * kMiB);
  session_.Sel.Set_Selection("huge", Sel({"/a/x.jpg", "/a/huge.jpg"}));
  const selection_test::Outcome out =
      Send({{"name", "huge"}, {"to", "a@example.org"}, {"size", "full size"}});
  EXPECT_EQ(out.response.Status(), 422);
  // x.jpg fits, and the refusal names the picture that pushes the message over.
  EXPECT_EQ(out.response.Body(),
            "Failed Reason - message too large: a message of this mailing "
            "would pass the limit of 26214400 bytes (25.0 MiB) with the "
            "picture huge.jpg; a smaller picture size may fit");
  EXPECT_EQ(relay.Connections(), 0u);
}

// Odd names and recipients: a picture named with CR and LF goes with its
// name percent-encoded, a mailbox named three times gets one message.
TEST_F(SelectionMailTest, OddNamesAndRepeatedRecipients) {
  if (Port_25_Answers()) GTEST_SKIP() << "something listens on 127.0.0.1:25";
  const Mail_Share_Setting setting(3, std::chrono::minutes(10));
  test_support::Fake_Relay relay(test_support::Fake_Relay::Behaviour::kSlow,
                                 25);
  ASSERT_EQ(relay.Port(), 25);
  // A file name holding CR and LF, which the filesystem accepts.
  session_.Sel.Set_Selection("odd", Sel(Pictures_Named({"cr\rlf\nname.jpg"})));
  const selection_test::Outcome out =
      Send({{"name", "odd"},
            {"to", "a@example.org,a@example.org, A@Example.ORG"},
            {"size", "full size"}});
  EXPECT_EQ(out.response.Status(), 200) << out.response.Body();
  EXPECT_THAT(out.response.Body(), HasSubstr("Send .. successful"));
  const std::vector<std::string> messages = Messages_In(relay.Received());
  ASSERT_EQ(messages.size(), 1u);
  // The name goes percent-encoded in the extended filename parameter with the UTF-8 charset, so no
  // raw CR or LF reaches a header.
  EXPECT_THAT(messages[0], HasSubstr("filename*=UTF-8''cr%0Dlf%0Aname.jpg"));
  EXPECT_EQ(Count_Lines(relay.Received(), "RCPT TO:"), 1u);
}

// A picture the decoder cannot reduce (CMYK) goes at full size while the
// message fits, else it is left out; the others go, and the answer and the
// text say what became of it.
TEST_F(SelectionMailTest, APictureThatCannotBeReducedIsNamed) {
  if (Port_25_Answers()) GTEST_SKIP() << "something listens on 127.0.0.1:25";
  const Mail_Share_Setting setting(3, std::chrono::minutes(10));
  const std::filesystem::path cmyk = Pictures() / "a" / "cmyk.jpg";
  // A 16 by 16 CMYK JPEG, the picture that cannot be reduced.
  testing_jpeg::Write_Cmyk_Jpeg(cmyk.string(), 16, 16);
  session_.Sel.Set_Selection("mixed", Sel({"/a/x.jpg", "/a/cmyk.jpg"}));
  struct Case {
    std::uint64_t size;  // of the CMYK file, 0: as written
    const char* note;
    std::size_t attachments;
  } cases[] = {
      {0, "cmyk.jpg: attached at full size, as it could not be reduced", 2},
      {30 * kMiB, "cmyk.jpg: left out, as it could not be reduced", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    // resize_file pads the CMYK file past the 25 MiB limit, so the second case leaves it out. The
    // change persists, and this is the last case.
    if (c.size != 0) std::filesystem::resize_file(cmyk, c.size);
    test_support::Fake_Relay relay(test_support::Fake_Relay::Behaviour::kSlow,
                                   25);
    ASSERT_EQ(relay.Port(), 25);
    const selection_test::Outcome out = Send({{"name", "mixed"},
                                              {"to", "a@example.org"},
                                              {"msg", "Hello"},
                                              {"size", "20000"}});
    EXPECT_EQ(out.response.Status(), 200) << out.response.Body();
    // With a note to give, the answer is plain text starting with the success line instead of the
    // usual page.
    EXPECT_EQ(out.response.Content_Type(), "text/plain");
    EXPECT_THAT(out.response.Body(), StartsWith("Send .. successful"));
    EXPECT_THAT(out.response.Body(), HasSubstr(c.note));
    const std::vector<std::string> messages = Messages_In(relay.Received());
    ASSERT_EQ(messages.size(), 1u);
    // The same note is added to the message text, so the recipient learns of it too.
    EXPECT_THAT(messages[0], HasSubstr(c.note));
    EXPECT_EQ(Count_Lines(messages[0], "Content-Disposition: attachment"),
              c.attachments);
  }
}

// A text that is not UTF-8 goes out labelled UTF-8 with its bad bytes
// replaced, so that the label is true.
TEST_F(SelectionMailTest, BadUtf8InTheTextIsReplaced) {
  if (Port_25_Answers()) GTEST_SKIP() << "something listens on 127.0.0.1:25";
  const Mail_Share_Setting setting(3, std::chrono::minutes(10));
  test_support::Fake_Relay relay(test_support::Fake_Relay::Behaviour::kSlow,
                                 25);
  ASSERT_EQ(relay.Port(), 25);
  session_.Sel.Set_Selection("empty", {});
  const selection_test::Outcome out =
      Send({{"name", "empty"}, {"to", "a@example.org"}, {"msg", "caf\xe9 ok"}});
  EXPECT_THAT(out.response.Body(), HasSubstr("Send .. successful"));
  const std::vector<std::string> messages = Messages_In(relay.Received());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0], HasSubstr("charset=UTF-8"));
  // The bad byte comes out as the three bytes of the Unicode replacement character,
  // quoted-printable encoded, between the untouched words.
  EXPECT_THAT(messages[0], HasSubstr("\r\ncaf=EF=BF=BD ok\r\n"));
}

}  // namespace
