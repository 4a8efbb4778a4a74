#include "web/smtp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/smtp_server.h"
#include "test_support.h"
#include "web/base64.h"
#include "web/digest.h"
#include "web/fields.h"
#include "web/host_name.h"

namespace {

using web_test::Temp_Dir;

// The mail server of a test on a free port (see support/smtp_server.py:
// msgN.parts holds the envelope and what the mail parser of Python makes of
// the message), stopped when it goes.
class Mail_Server {
 public:
  Mail_Server() : process_(Messages(), 0, web_test::kWait) {}
  int Port() const { return process_.Port(); }
  std::filesystem::path Messages() const { return dir_.Path() / "messages"; }
  std::string Read(const std::string& file) const {
    std::ifstream in(Messages() / file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::size_t Count() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(Messages())) {
      if (e.path().extension() == ".eml") ++n;
    }
    return n;
  }

 private:
  Temp_Dir dir_;
  test_support::Smtp_Process process_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

class SmtpTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(mail_.Port(), 0) << "no mail server"; }
  web::smtp::Smtp_Server Server() const {
    return web::smtp::Initialize("127.0.0.1", mail_.Port());
  }
  Mail_Server mail_;
};

TEST_F(SmtpTest, MessageHasTheExchangeAndFormOfTheMail) {
  std::string picture;
  for (int i = 0; i < 1000; ++i) picture += static_cast<char>(i * 31 % 256);
  std::string encoded = web::base64::Encode(picture);
  web::smtp::Status status;
  web::smtp::Send(
      Server(), web::smtp::E_Mail("Pelmor", "pelmor@example.org"),
      web::smtp::E_Mail(" friend@example.org", " friend@example.org"),
      "Summer 2007", "Hello,\nsee the pictures.",
      {{"IMG_0001.JPG", encoded}, {"IMG_0002.JPG", "QUJD"}}, status);
  EXPECT_TRUE(status.Is_Ok()) << status.Status_Message();
  ASSERT_EQ(mail_.Count(), 1u);

  std::string summary = mail_.Read("msg1.parts");
  EXPECT_NE(summary.find("helo=" + web::Host_Name() + "\n"), std::string::npos);
  EXPECT_NE(summary.find("from=pelmor@example.org\n"), std::string::npos);
  // The server drops the blank in front of the address it was sent.
  EXPECT_NE(summary.find("to=friend@example.org\n"), std::string::npos)
      << summary;
  EXPECT_NE(summary.find("multipart=True\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("subject=Summer 2007\n"), std::string::npos);
  // The mail parser decodes the attachments back to their bytes.
  EXPECT_NE(summary.find("part=application/octet-stream IMG_0001.JPG 1000 " +
                         web::digest::MD5_Hex(picture)),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("part=application/octet-stream IMG_0002.JPG 3 " +
                         std::string("902fbdd2b1df0c4f70b4a5d23525e932")),
            std::string::npos)
      << summary;

  std::vector<std::string> lines = Lines(mail_.Read("msg1.eml"));
  ASSERT_GT(lines.size(), 20u);
  EXPECT_EQ(lines[0].rfind("Date: ", 0), 0u);
  EXPECT_EQ(lines[1], "From: Pelmor <pelmor@example.org>");
  EXPECT_EQ(lines[2], "Subject: Summer 2007");
  EXPECT_EQ(lines[3], "To:  friend@example.org < friend@example.org>");
  EXPECT_EQ(lines[4].rfind("MIME-Version: 1.0 (", 0), 0u);
  EXPECT_EQ(lines[5], "Content-Type: multipart/mixed;");
  ASSERT_EQ(lines[6].rfind("    boundary =\"----=_NextPart_", 0), 0u);
  std::string boundary = lines[6].substr(15, lines[6].size() - 16);
  std::vector<std::string> expected = {
      "",
      "This is multipart MIME message",
      "If you read this, your mailer does not support MIME",
      "",
      "--" + boundary,
      "Content-Type: text/plain",
      "",
      "Hello,",
      "see the pictures.",
      "",
      "--" + boundary,
      "Content-Type: application/octet-stream;",
      "    name =\"IMG_0001.JPG\"",
      "Content-Transfer-Encoding: base64",
      "Content-Disposition: attachment;",
      "    filename=\"IMG_0001.JPG\"",
      ""};
  for (std::size_t i = 0; i < encoded.size(); i += 60) {
    expected.push_back(encoded.substr(i, 60));
  }
  for (std::string line :
       {std::string(""), "--" + boundary,
        std::string("Content-Type: application/octet-stream;"),
        std::string("    name =\"IMG_0002.JPG\""),
        std::string("Content-Transfer-Encoding: base64"),
        std::string("Content-Disposition: attachment;"),
        std::string("    filename=\"IMG_0002.JPG\""), std::string(""),
        std::string("QUJD"), std::string(""), std::string(""),
        "--" + boundary + "--", std::string("")}) {
    expected.push_back(line);
  }
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 7, lines.end()), expected);
}

TEST_F(SmtpTest, EveryLineBeginningWithADotIsStuffed) {
  const std::string body = ".first\r\n.\r\nmiddle\n..two\r.\n";
  web::smtp::Status status;
  web::smtp::Send(Server(), web::smtp::E_Mail("S", "s@example.org"),
                  web::smtp::E_Mail("r@example.org", "r@example.org"), "dots",
                  body, {}, status);
  ASSERT_TRUE(status.Is_Ok()) << status.Status_Message();
  ASSERT_EQ(mail_.Count(), 1u);
  // The server removed one dot of each line: the text is back as it was,
  // its line breaks all CR LF, and the lone "." did not end the message.
  std::vector<std::string> lines = Lines(mail_.Read("msg1.eml"));
  auto start =
      std::find(lines.begin(), lines.end(), "Content-Type: text/plain");
  ASSERT_NE(start, lines.end());
  std::vector<std::string> text(start + 2, start + 9);
  EXPECT_EQ(text, (std::vector<std::string>{".first", ".", "middle", "..two",
                                            ".", "", ""}));
}

TEST_F(SmtpTest, RefusedRecipientIsRecordedAndNothingIsSent) {
  web::smtp::Status status;
  web::smtp::Send(Server(), web::smtp::E_Mail("S", "s@example.org"),
                  web::smtp::E_Mail("x", "refused@example.org"), "subject",
                  "body", {{"a.jpg", "QUJD"}}, status);
  EXPECT_FALSE(status.Is_Ok());
  EXPECT_EQ(status.Status_Message(), "550 5.1.1 no such user here");
  EXPECT_EQ(mail_.Count(), 0u);

  // The next exchange starts with a clean status.
  web::smtp::Send(Server(), web::smtp::E_Mail("S", "s@example.org"),
                  web::smtp::E_Mail("x", "ok@example.org"), "subject", "body",
                  {}, status);
  EXPECT_TRUE(status.Is_Ok()) << status.Status_Message();
  EXPECT_EQ(mail_.Count(), 1u);
}

TEST_F(SmtpTest, LineBreaksInHeadersAreRefusedBeforeConnecting) {
  struct Case {
    const char* what;
    web::smtp::E_Mail_Data from, to;
    std::string subject;
    std::vector<web::smtp::Attachment> attachments;
  } cases[] = {
      {"subject", {"S", "s@x"}, {"r", "r@x"}, "hi\r\nBcc: victim@x", {}},
      {"recipient", {"S", "s@x"}, {"r", "r@x>\r\nRCPT TO:<v@x"}, "s", {}},
      {"recipient name", {"S", "s@x"}, {"r\nX: y", "r@x"}, "s", {}},
      {"sender", {"S\r", "s@x"}, {"r", "r@x"}, "s", {}},
      {"sender address", {"S", "s@x\n"}, {"r", "r@x"}, "s", {}},
      {"attachment name",
       {"S", "s@x"},
       {"r", "r@x"},
       "s",
       {{"a\r\n.jpg", "QQ=="}}},
      {"attachment without name",
       {"S", "s@x"},
       {"r", "r@x"},
       "s",
       {{"", "QQ=="}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    web::smtp::Status status;
    EXPECT_THROW(web::smtp::Send(Server(), c.from, c.to, c.subject, "body",
                                 c.attachments, status),
                 web::smtp::Smtp_Error);
  }
  EXPECT_EQ(mail_.Count(), 0u);
}

TEST(SmtpConnectionTest, UnreachableServerRaises) {
  int port;
  {
    // A port that was free a moment ago, now closed.
    web_test::Test_Server gone(
        [](const web::Request&) { return web::Response(); });
    port = gone.Port();
  }
  web::smtp::Status status;
  EXPECT_THROW(
      web::smtp::Send(web::smtp::Initialize("127.0.0.1", port),
                      web::smtp::E_Mail("S", "s@x"),
                      web::smtp::E_Mail("r", "r@x"), "s", "b", {}, status),
      web::smtp::Smtp_Error);
}

}  // namespace
