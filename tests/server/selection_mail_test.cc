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
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/exception.h"
#include "catalog/thumbnail.h"
#include "front_end_test_support.h"
#include "selection_test_support.h"
#include "server/handlers.h"
#include "server/selection_handler.h"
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

constexpr std::chrono::seconds kWait{20};

// Mail tests of every process take turns on port 25: held from the start
// of a test to its end, released by the system if the process dies.
class Port_25_Turn {
 public:
  Port_25_Turn() {
    fd_ = ::open("/tmp/pelmor_selection_mail_port25.lock",
                 O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~Port_25_Turn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Port_25_Turn(const Port_25_Turn&) = delete;
  Port_25_Turn& operator=(const Port_25_Turn&) = delete;

 private:
  int fd_ = -1;
};

bool Port_25_Answers() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(25);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

  bool Ready() const { return process_.Ready(); }
  const std::string& Reason() const { return process_.Reason(); }
  std::filesystem::path Messages() const { return dir_.Path() / "messages"; }

  std::size_t Count() const {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(Messages())) {
      if (entry.path().extension() == ".txt") ++count;
    }
    return count;
  }
  // Summary lines of message n (from 1).
  std::vector<std::string> Summary(int message) const {
    std::vector<std::string> lines;
    std::ifstream in(Messages() / ("msg" + std::to_string(message) + ".txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The text part as sent, without the line ends that close it.
  std::string Body(int message) const {
    std::string body =
        Read_File(Messages() / ("msg" + std::to_string(message) + ".body"));
    while (body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0) {
      body.resize(body.size() - 2);
    }
    return body;
  }
  // The message as received.
  std::string Raw(int message) const {
    return Read_File(Messages() / ("msg" + std::to_string(message) + ".eml"));
  }
  std::string Attachment(int message, int attachment) const {
    return Read_File(Messages() / ("msg" + std::to_string(message) + ".att" +
                                   std::to_string(attachment)));
  }

 private:
  Temp_Dir dir_;
  test_support::Smtp_Process process_;
};

bool Is_Jpeg(const std::string& bytes) {
  return bytes.size() > 4 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xD8;
}

// The front end with the mail settings, a session holding the selection
// "trip" (/a/x.jpg /a/y.jpg /a/z.JPG) and nothing started on port 25 yet.
class SelectionMailTest : public SelectionFixture {
 protected:
  vek::config::Server_Config_Info Mail_Config() const {
    vek::config::Server_Config_Info config = Make_Config();
    config.Email_Smtp_Server = "127.0.0.1";
    config.Email_Sender_Name = "Pelmor";
    config.Email_Sender_Address = "pelmor@example.org";
    config.Email_Message = "configured message";
    return config;
  }

  void SetUp() override {
    SelectionFixture::SetUp();
    Start(Mail_Config());
    session_.Sel.Set_Selection("trip",
                               Sel({"/a/x.jpg", "/a/y.jpg", "/a/z.JPG"}));
  }

  // Starts the mail server; false when port 25 is taken (the test then
  // skips, with Skip_Text as its reason). Any other trouble fails the test.
  bool Start_Mail() {
    mail_ = std::make_unique<Mail_Server>();
    if (!mail_->Ready() && mail_->Reason().rfind("busy", 0) != 0) {
      ADD_FAILURE() << "the mail server did not start: " << mail_->Reason();
    }
    return mail_->Ready();
  }
  std::string Skip_Text() const {
    return "port 25 of 127.0.0.1 is not available: " + mail_->Reason();
  }

  selection_test::Outcome Send(Pairs pairs) {
    pairs.insert(pairs.begin(), {"cmd", "send"});
    return Call("/a/", pairs);
  }

  Port_25_Turn turn_;
  std::unique_ptr<Mail_Server> mail_;
};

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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(sh::Read_Budget(c.size), c.budget);
  }
}

TEST_F(SelectionMailTest, AttachmentsOfReducedAndFullSizePictures) {
  const auto pictures = Pictures();
  const std::vector<std::string> names = {"x.jpg", "y.jpg", "z.JPG"};
  const vek::selection::ImageSelection sel =
      Sel({"/a/x.jpg", "/a/y.jpg", "/a/z.JPG"});

  // A configured scale and another budget: the thumbnail bytes.
  for (int budget : {20000, 3000}) {
    SCOPED_TRACE(budget);
    std::vector<web::smtp::Attachment> a =
        sh::Selection_To_Attachment(sel, budget, ".*");
    ASSERT_EQ(a.size(), 3u);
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
  EXPECT_THROW(sh::Selection_To_Attachment(sel, -1, ".*"),
               base::Constraint_Error);
}

TEST_F(SelectionMailTest, PicturesLeftOutOfAMailing) {
  Log_Capture log;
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
  std::vector<web::smtp::Attachment> a =
      sh::Selection_To_Attachment(sel, 0, "^/a/");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].name, "x.jpg");
  EXPECT_EQ(a[1].name, "s.jpg");

  vek::catalog::IC images = sh::Selection_To_ImageCollection(sel, "^/a/");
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
    EXPECT_EQ(mail_->Body(message), "Hello,\r\nthe pictures.\r\n.and a dot");
    EXPECT_THAT(mail_->Raw(message),
                HasSubstr(std::string("\r\nTo: ") + recipients[message - 1] +
                          " <" + recipients[message - 1] + ">\r\n"));
    for (int attachment = 1; attachment <= 3; ++attachment) {
      const std::string bytes = mail_->Attachment(message, attachment);
      EXPECT_TRUE(Is_Jpeg(bytes));
      EXPECT_EQ(bytes, Read_File(Pictures() / "a" / names[attachment - 1]));
    }
  }
  const std::string text = log.Text();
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
  session_.Sel.Set_Selection("empty", {});
  struct Case {
    Pairs parameters;
    std::string body;
  } cases[] = {
      {{{"name", "empty"}, {"to", "a@example.org"}}, "configured message"},
      {{{"name", "empty"}, {"to", "a@example.org"}, {"msg", ""}}, ""},
      {{{"name", "empty"}, {"to", "a@example.org"}, {"msg", "."}}, "."},
  };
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
  const std::string name =
      "\xc3\x89t\xc3\xa9 \xc3\xa0 \xe6\x97\xa5\xe6\x9c\xac";
  // A blank at a line's end and a line longer than a mail line may be.
  std::string text = "Voil\xc3\xa0 les photos \r\n";
  for (int i = 0; i < 100; ++i) text += "\xc3\xa9t\xc3\xa9 ";
  text += "\r\nfin";
  session_.Sel.Set_Selection(name, Sel({"/a/x.jpg"}));
  selection_test::Outcome out = Send(
      {{"name", name}, {"to", "a@example.org"}, {"msg", text}, {"size", "0"}});
  EXPECT_THAT(out.response.Body(), HasSubstr("Send .. successful"));
  ASSERT_EQ(mail_->Count(), 1u);
  EXPECT_EQ(Read_File(mail_->Messages() / "msg1.decoded"),
            "subject=" + name +
                "\nfrom=Pelmor <pelmor@example.org>\nto=a@example.org\n"
                "text=text/plain utf-8\nattachment=x.jpg\n");
  EXPECT_EQ(mail_->Body(1), text);
  // Sent without 8BITMIME: every byte of the message is 7-bit.
  const std::string raw = mail_->Raw(1);
  EXPECT_EQ(std::count_if(
                raw.begin(), raw.end(),
                [](char b) { return static_cast<unsigned char>(b) >= 0x80; }),
            0)
      << raw;
}

TEST_F(SelectionMailTest, EveryRefusedRecipientIsReported) {
  if (!Start_Mail()) GTEST_SKIP() << Skip_Text();
  struct Case {
    const char* to;
    bool reported;
    std::size_t delivered;
  } cases[] = {
      {"refused@example.org", true, 0},
      {"ok@example.org,refused@example.org", true, 1},
      {"refused@example.org,ok@example.org", true, 2},
      {"refused1@example.org, ok@example.org, refused2@example.org", true, 3},
      {"ok@example.org", false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    selection_test::Outcome out =
        Send({{"name", "trip"}, {"to", c.to}, {"size", "20000"}});
    EXPECT_TRUE(out.treated);
    if (c.reported) {
      // One line for each refused recipient, whatever came after it.
      std::string expected = "Failed Reason - 550 5.1.1 no such user here";
      if (std::string(c.to).find("refused2") != std::string::npos) {
        expected += "\n550 5.1.1 no such user here";
      }
      EXPECT_EQ(out.response.Content_Type(), "text/plain");
      EXPECT_EQ(out.response.Body(), expected);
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
  for (std::size_t i = 0; i < sh::kMax_Recipients; ++i) {
    to += (i == 0 ? "" : ",") + std::string("r") + std::to_string(i) +
          "@example.org";
  }
  selection_test::Outcome out = Send({{"name", "empty"}, {"to", to}});
  EXPECT_THAT(out.response.Body(), HasSubstr("Send .. successful"));
  EXPECT_EQ(mail_->Count(), sh::kMax_Recipients);
}

TEST_F(SelectionMailTest, AnswersWithoutContactingTheMailServer) {
  if (!Start_Mail()) GTEST_SKIP() << Skip_Text();
  session_.Sel.Set_Selection("two\r\nlines", Sel({"/a/x.jpg"}));
  std::string eleven = "a@example.org";
  for (std::size_t i = 1; i <= sh::kMax_Recipients; ++i) {
    eleven += ",a@example.org";
  }
  struct Case {
    Pairs parameters;
    const char* body;
  } cases[] = {
      {{{"name", "trip"}}, "parameter to not found"},
      {{{"name", "trip"}, {"msg", "x"}, {"size", "0"}},
       "parameter to not found"},
      {{{"name", "none"}, {"to", "a@example.org"}}, "Selection Not Found"},
      {{{"name", "TRIP"}, {"to", "a@example.org"}}, "Selection Not Found"},
      {{{"name", "trip"}, {"to", "a@example.org\r\nRCPT TO:<b@example.org>"}},
       "Failed Reason - line break in the recipient refused"},
      {{{"name", "trip"}, {"to", "a@example.org,\nb@example.org"}},
       "Failed Reason - line break in the recipient refused"},
      {{{"name", "two\r\nlines"}, {"to", "a@example.org"}},
       "Failed Reason - line break in the selection name refused"},
      {{{"name", "trip"}, {"to", eleven}}, sh::kToo_Many_Recipients},
      {{{"name", "trip"}, {"to", std::string(2000, ',')}},
       sh::kToo_Many_Recipients},
      {{{"name", "trip"}, {"to", ""}}, sh::kRecipient_Refused},
      {{{"name", "trip"}, {"to", "a@example.org,"}}, sh::kRecipient_Refused},
      {{{"name", "trip"}, {"to", "a@example.org, b c@example.org"}},
       sh::kRecipient_Refused},
      {{{"name", "trip"},
        {"to", "p@x.org> NOTIFY=SUCCESS ORCPT=rfc822;q@x.org"}},
       sh::kRecipient_Refused},
      {{{"name", "trip"}, {"to", std::string("p@x.org\0", 8)}},
       sh::kRecipient_Refused},
      {{{"name", "trip"}, {"to", "\"p\"@x.org"}}, sh::kRecipient_Refused},
  };
  Log_Capture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    selection_test::Outcome out = Send(c.parameters);
    EXPECT_TRUE(out.treated);
    EXPECT_EQ(out.response.Content_Type(), "text/plain");
    EXPECT_EQ(out.response.Body(), c.body);
  }
  EXPECT_EQ(mail_->Count(), 0u);
  EXPECT_THAT(log.Text(), Not(HasSubstr("Sending Email")));
}

TEST_F(SelectionMailTest, PicturesTheUserMayNotReachAreNotSent) {
  if (!Start_Mail()) GTEST_SKIP() << Skip_Text();
  session_.User = vek::users::User{"guest", "pw", "^/a/"};
  session_.Sel.Set_Selection(
      "mixed", Sel({"/private/p.jpg", "/a/../private/p.jpg", "/a/y.jpg"}));
  selection_test::Outcome out =
      Send({{"name", "mixed"}, {"to", "a@example.org"}, {"size", "full size"}});
  EXPECT_THAT(out.response.Body(), HasSubstr("Send .. successful"));
  ASSERT_EQ(mail_->Count(), 1u);
  EXPECT_THAT(
      mail_->Summary(1),
      ElementsAre("to=a@example.org", "subject=mixed", "text text/plain",
                  "attachment application/octet-stream base64 y.jpg"));
}

TEST_F(SelectionMailTest, UnreachableMailServerRaises) {
  if (Port_25_Answers()) GTEST_SKIP() << "something listens on 127.0.0.1:25";
  Log_Capture log;
  for (const char* size : {"full size", "20000"}) {
    SCOPED_TRACE(size);
    EXPECT_THROW(
        Send({{"name", "trip"}, {"to", "a@example.org"}, {"size", size}}),
        web::smtp::Smtp_Error);
  }
  // The mail server comes first: no picture was read or reduced.
  EXPECT_THAT(log.Text(), Not(HasSubstr("Image retreived")));
  // The record keeps its selections; nothing was changed.
  EXPECT_TRUE(session_.Sel.Is_Selection_Exist("trip"));
}

TEST_F(SelectionMailTest, BudgetsAboveTheCapAreRefusedBeforeSending) {
  Log_Capture log;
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
  sh::Selection_Attachments source(sel, 0, ".*");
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
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(names[k]);
    std::optional<web::smtp::File_Attachment> file = source.Next();
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->name, names[k]);
    EXPECT_EQ(file->bytes, Read_File(Pictures() / "a" / names[k]));
    EXPECT_EQ(read_so_far(), k + 1);
  }
  EXPECT_FALSE(source.Next().has_value());
  EXPECT_THAT(log.Text(), HasSubstr("Image not found, left out - /a/gone.jpg"));
}

TEST_F(SelectionMailTest, UnreachableMailServerGivesTheErrorPage) {
  for (const char* host : {"127.0.0.1", ""}) {
    SCOPED_TRACE(host);
    Stop_Front_End();
    vek::config::Server_Config_Info config = Mail_Config();
    config.Email_Smtp_Server = host;
    Start_Web(config);
    if (Port_25_Answers()) GTEST_SKIP() << "something listens on 127.0.0.1:25";
    Open_Web_Session();
    httplib::Result result =
        Client().Post("/a/selection", With_Cookie(),
                      "cmd=create&newselection=trip&img_1=x.jpg",
                      "application/x-www-form-urlencoded");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200);
    Log_Capture log;
    result = Client().Get(
        "/a/selection?cmd=send&name=trip&to=a@example.org&size=20000",
        With_Cookie());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 500);
    EXPECT_THAT(result->body, StartsWith("<H1>ERROR Report : web-smtp: "));
    EXPECT_THAT(log.Text(), HasSubstr("WEB.SMTP.SMTP_ERROR"));
  }
}

TEST_F(SelectionMailTest, SendThroughTheServer) {
  if (!Start_Mail()) GTEST_SKIP() << Skip_Text();
  Stop_Front_End();
  Start_Web(Mail_Config());
  Open_Web_Session();
  httplib::Result result = Client().Post(
      "/a/selection", With_Cookie(),
      "cmd=create&newselection=Sea+%26+sun&img_1=x.jpg&img_2=z.JPG",
      "application/x-www-form-urlencoded");
  ASSERT_TRUE(result);
  // The send form of the selection page, as the browser sends it.
  httplib::Client browser = Client();
  browser.set_url_encode(false);
  result = browser.Get(
      "/a/selection?name=Sea+%26+sun&to=a%40example.org&size=full+size&msg=Hi"
      "&cmd=send",
      With_Cookie());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_THAT(result->body, HasSubstr("Send .. successful"));
  EXPECT_THAT(result->body, HasSubstr("name=Sea%20%26%20sun"));
  ASSERT_EQ(mail_->Count(), 1u);
  EXPECT_THAT(
      mail_->Summary(1),
      ElementsAre("to=a@example.org", "subject=Sea & sun", "text text/plain",
                  "attachment application/octet-stream base64 x.jpg",
                  "attachment application/octet-stream base64 z.JPG"));
  EXPECT_EQ(mail_->Body(1), "Hi");
}

}  // namespace
