/*
 * Sends mail through the SMTP client to three kinds of local servers and checks what arrives. The
 * first is a Python mail server process that writes each message and its parsed pieces to files.
 * The second is an in-process scripted server that keeps the raw bytes it receives. The third is a
 * fake relay with chosen misbehaviours. Each test calls Send with attachments held in memory or
 * streamed from an Attachment_Source. It then compares raw .eml lines, the parser's summaries
 * (.parts, .decoded, .headers, .defects, .text), measured sizes, the Status and the error type
 * thrown. A new SmtpTest fixture, and so a new message directory, is made for each test, so every
 * test reads its messages from msg1 upward.
 */
#include "web/smtp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_relay.h"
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
  // Members are built in declaration order, so dir_ already exists when Messages() is passed to
  // the process. The process is given 0 for its port, and Port() reports the port it actually
  // bound.
  Mail_Server() : process_(Messages(), 0, web_test::kWait) {}
  int Port() const { return process_.Port(); }
  std::filesystem::path Messages() const { return dir_.Path() / "messages"; }
  // Opens in binary mode so the CR LF line ends of the .eml files survive, which Lines and the raw
  // searches depend on.
  std::string Read(const std::string& file) const {
    std::ifstream in(Messages() / file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Counts only the .eml files, one per message received, and ignores the sidecar files (.parts,
  // .headers, .defects and the rest) written beside each.
  std::size_t Count() const {
    std::size_t count = 0;
    for (const auto& e : std::filesystem::directory_iterator(Messages())) {
      if (e.path().extension() == ".eml") ++count;
    }
    return count;
  }

 private:
  // Declared before process_, so the directory is made first and removed last. The server is
  // stopped before the files it writes are deleted.
  Temp_Dir dir_;
  test_support::Smtp_Process process_;
};

// Splits on CR LF only. A lone LF or CR stays inside a line, and a final CR LF adds no empty
// element. For example, "a\r\n\r\nb" gives {"a", "", "b"} and "a\r\n" gives {"a"}.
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
  // A server that failed to start gives port 0 here, so the test stops before any Send.
  void SetUp() override { ASSERT_GT(mail_.Port(), 0) << "no mail server"; }
  web::smtp::Smtp_Server Server() const {
    return web::smtp::Initialize("127.0.0.1", mail_.Port());
  }
  Mail_Server mail_;
};

TEST_F(SmtpTest, MessageHasTheExchangeAndFormOfTheMail) {
  std::string picture;
  // 31 shares no factor with 256, so the first 256 bytes are all distinct and every byte value
  // appears at least three times in the 1000.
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
  // The HELO name is the local host name as web::Host_Name reports it.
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
  // The second attachment is expected to decode to 3 bytes, with this fixed digest.
  EXPECT_NE(summary.find("part=application/octet-stream IMG_0002.JPG 3 " +
                         std::string("902fbdd2b1df0c4f70b4a5d23525e932")),
            std::string::npos)
      << summary;

  std::vector<std::string> lines = Lines(mail_.Read("msg1.eml"));
  ASSERT_GT(lines.size(), 20u);
  // rfind(x, 0) == 0 tests for a prefix: the Date value changes with each run, so only its start
  // is compared.
  EXPECT_EQ(lines[0].rfind("Date: ", 0), 0u);
  EXPECT_EQ(lines[1], "From: \"Pelmor\" <pelmor@example.org>");
  EXPECT_EQ(lines[2], "Subject: Summer 2007");
  // A display name that is the address itself is left out.
  EXPECT_EQ(lines[3], "To: < friend@example.org>");
  EXPECT_EQ(lines[4].rfind("Message-ID: <", 0), 0u);
  EXPECT_EQ(lines[5].rfind("MIME-Version: 1.0 (", 0), 0u);
  EXPECT_EQ(lines[6], "Content-Type: multipart/mixed;");
  ASSERT_EQ(lines[7].rfind("    boundary =\"----=_NextPart_", 0), 0u);
  std::string boundary = lines[7].substr(15, lines[7].size() - 16);
  // Everything after the eight header lines is compared whole, from the blank line that ends the
  // head to the last line.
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
  // The client wraps base64 at 60 characters. 1000 bytes encode to 1336 characters, which gives 22
  // full lines and a last line of 16.
  for (std::size_t i = 0; i < encoded.size(); i += 60) {
    expected.push_back(encoded.substr(i, 60));
  }
  // The second part is followed by two blank lines, then the closing delimiter with its trailing
  // "--", then one empty line from the final CR LF.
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
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 8, lines.end()), expected);
}

// A boundary the text cannot know: a body made of delimiter lines of every
// boundary the time could give, with a part of its own, stays text.
TEST_F(SmtpTest, ABodyCannotAddAPart) {
  // Every boundary of the form "----=_NextPart_<seconds>" within five seconds either side of now
  // is written into the body, so a boundary built from the clock would meet one of them.
  const long long now = static_cast<long long>(std::time(nullptr));
  std::string body = "Look:\n";
  for (long long second = now - 5; second <= now + 5; ++second) {
    const std::string boundary = "----=_NextPart_" + std::to_string(second);
    body += "--" + boundary +
            "\nContent-Type: application/octet-stream; name=\"FORGED.exe\"\n"
            "Content-Transfer-Encoding: base64\n"
            "Content-Disposition: attachment; filename=\"FORGED.exe\"\n\n"
            "TVqQAAMAAAAEAAAA\n\n--" +
            boundary + "--\n";
  }
  std::set<std::string> boundaries;
  for (int message = 1; message <= 2; ++message) {
    SCOPED_TRACE(message);
    web::smtp::Status status;
    web::smtp::Send(Server(), web::smtp::E_Mail("S", "s@example.org"),
                    web::smtp::E_Mail("r", "r@example.org"), "forged", body,
                    {{"a.jpg", "QUJD"}}, status);
    ASSERT_TRUE(status.Is_Ok()) << status.Status_Message();
    const std::string base = "msg" + std::to_string(message);
    // The server's .txt summary lists exactly one text part and one attachment, so none of the
    // forged parts in the body was read as a part.
    EXPECT_EQ(mail_.Read(base + ".txt"),
              "to=r@example.org\nsubject=forged\ntext text/plain\n"
              "attachment application/octet-stream base64 a.jpg\n");
    EXPECT_EQ(mail_.Read(base + ".defects"), "");
    std::string text = mail_.Read(base + ".body");
    // CRs are removed because the body went out with CR LF line ends. The text then comes back as
    // sent, plus one newline.
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    EXPECT_EQ(text, body + "\n");
    // 128 bits as 32 hexadecimal digits, new for each message.
    const std::string raw = mail_.Read(base + ".eml");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(
        raw, match,
        std::regex("\r\n    boundary =\"(----=_NextPart_[0-9a-f]{32})\"\r\n")));
    boundaries.insert(match[1]);
  }
  EXPECT_EQ(boundaries.size(), 2u);
}

// Names that a quoted value would garble go out as RFC 2231 values; the
// mail package of Python reads each back exactly, and the "name" parameter
// holds a plain approximation.
TEST_F(SmtpTest, AttachmentNamesReadBackExactly) {
  struct Case {
    std::string name;
    std::string fallback;  // the "name" parameter as sent
  } cases[] = {
      {"inv\"oice; x=\".jpg", "inv_oice_ x=_.jpg"},
      {"back\\slash.jpg", "back_slash.jpg"},
      {"\xc3\x89t\xc3\xa9 \xc3\xa0 \xe6\x97\xa5\xe6\x9c\xac.jpg",
       "_t_ _ __.jpg"},
      {"tab\there\x01.jpg", "tab_here_.jpg"},
      {"100% (1) [a,b] =?x?= 'q'.jpg", "100% (1) [a,b] =?x?= 'q'.jpg"},
  };
  std::vector<web::smtp::Attachment> attachments;
  std::string decoded;
  for (const Case& c : cases) {
    attachments.push_back({c.name, "QUJD"});
    decoded += "attachment=" + c.name + "\n";
  }
  web::smtp::Status status;
  web::smtp::Send(Server(), web::smtp::E_Mail("S", "s@example.org"),
                  web::smtp::E_Mail("r", "r@example.org"), "names", "body",
                  attachments, status);
  ASSERT_TRUE(status.Is_Ok()) << status.Status_Message();
  ASSERT_EQ(mail_.Count(), 1u);
  const std::string got = mail_.Read("msg1.decoded");
  EXPECT_NE(got.find("text=text/plain None\n" + decoded), std::string::npos)
      << got;
  EXPECT_EQ(mail_.Read("msg1.defects"), "");
  const std::string raw = mail_.Read("msg1.eml");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fallback);
    // Each case checks the plain "name" parameter. Quotes, backslashes, semicolons and control
    // bytes become "_", and so does each non-ASCII character, whatever its byte count. For
    // example, the two-byte É gives one "_" and the two CJK characters give "__". Characters such
    // as %, (, [, =, ? and ' stay as they are.
    EXPECT_NE(raw.find("\r\n    name =\"" + c.fallback + "\"\r\n"),
              std::string::npos);
  }
}

// Whatever the names and the subject hold, the headers read back without a
// defect, with a new random Message-ID at the sender's domain.
TEST_F(SmtpTest, HeadersReadBackWithoutADefect) {
  struct Case {
    std::string sender_name, recipient_name, subject;
    std::string to_line;  // the To header as sent
    // The display names as the reader gives them.
    std::string sender_read, recipient_read;
  } cases[] = {
      {"Pelmor", "r@example.org", "plain", "To: <r@example.org>", "Pelmor", ""},
      {"", "", "empty names", "To: <r@example.org>", "", ""},
      {"Pelmor, photos", "a@b <c@d>", "specials in names",
       "To: \"a@b <c@d>\" <r@example.org>", "Pelmor, photos", "a@b <c@d>"},
      {"say \"hi\"", "back\\slash", "escapes",
       "To: \"back\\\\slash\" <r@example.org>", "say \"hi\"", "back\\slash"},
      // Control characters become blanks.
      {"tab\tname", "ctl\x01name", "control \x01 characters\t",
       "To: \"ctl name\" <r@example.org>", "tab name", "ctl name"},
      {"\xc3\x89t\xc3\xa9\x01", "\xe6\x97\xa5 \"x\"", "non-ASCII \xc3\xa9",
       "To: =?UTF-8?B?5pelICJ4Ig==?= <r@example.org>", "\xc3\x89t\xc3\xa9 ",
       "\xe6\x97\xa5 \"x\""},
  };
  std::set<std::string> ids;
  int message = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    web::smtp::Status status;
    web::smtp::Send(Server(),
                    web::smtp::E_Mail(c.sender_name, "s@mail.example.org"),
                    web::smtp::E_Mail(c.recipient_name, "r@example.org"),
                    c.subject, "body", {}, status);
    ASSERT_TRUE(status.Is_Ok()) << status.Status_Message();
    const std::string base = "msg" + std::to_string(++message);
    ASSERT_EQ(mail_.Count(), static_cast<std::size_t>(message));
    EXPECT_EQ(mail_.Read(base + ".defects"), "");
    const std::vector<std::string> lines = Lines(mail_.Read(base + ".eml"));
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.to_line), lines.end());
    const std::string headers = mail_.Read(base + ".headers");
    // The header summary is matched as one block in a fixed order: subject, from-name,
    // from-address, to-name, to-address.
    EXPECT_NE(
        headers.find("subject=" + c.subject + "\nfrom-name=" + c.sender_read +
                     "\nfrom-address=s@mail.example.org\n"
                     "to-name=" +
                     c.recipient_read + "\nto-address=r@example.org\n"),
        std::string::npos)
        << headers;
    EXPECT_NE(headers.find("date=yes\n"), std::string::npos) << headers;
    std::smatch match;
    // The Message-ID's local part is 32 hex digits and its domain is the part of the sender
    // address after the "@", here mail.example.org.
    ASSERT_TRUE(std::regex_search(
        headers, match,
        std::regex("message-id=<([0-9a-f]{32})@mail\\.example\\.org>\n")))
        << headers;
    ids.insert(match[1]);
  }
  EXPECT_EQ(ids.size(), std::size(cases));
}

// Non-ASCII texts go out as 7-bit headers (RFC 2047 words, RFC 2231
// parameters) and a quoted-printable UTF-8 text part; the mail package of
// Python decodes them back to what was sent.
TEST_F(SmtpTest, NonAsciiTextsDecodeBackToTheOriginal) {
  std::string long_subject;
  // 40 repetitions of two three-byte characters make an 80-character, 240-byte subject, too long
  // for one encoded word.
  for (int i = 0; i < 40; ++i) long_subject += "\xe6\x97\xa5\xe6\x9c\xac";
  std::string long_name;
  // 100 two-byte characters make the attachment name alone 200 bytes, so its RFC 2231 value has to
  // be split into continuations.
  for (int i = 0; i < 100; ++i) long_name += "\xc3\xa9";
  long_name += " (1).jpg";
  // Soft breaks fall inside the encoded characters' reach and after blanks;
  // blanks end lines; "=" and a leading "." need their own care.
  std::string long_body = "caf\xc3\xa9 =";
  for (int i = 0; i < 30; ++i) long_body += " a\xc3\xa9=b";
  long_body += "\n";
  for (int i = 0; i < 200; ++i) long_body += "\xe6\x97\xa5";
  long_body += "\ntrailing blank \n.dot and tab\t\n\n";
  // Seventy-five "x" followed by "é" puts the encoded character (=C3=A9, six characters) across
  // the 76-character line limit of quoted-printable, so the soft break has to come before it.
  for (int i = 0; i < 75; ++i) long_body += "x";
  long_body += "\xc3\xa9\nend";
  struct Case {
    const char* what;
    std::string subject, sender, recipient, body, attachment;
    const char* charset;  // of the text part, as Python reads it
  } cases[] = {
      {"short texts", "\xc3\x89t\xc3\xa9 \xc3\xa0 \xe6\x97\xa5\xe6\x9c\xac",
       "Pelmor \xc3\x89t\xc3\xa9", "Ami \xe6\x97\xa5\xe6\x9c\xac",
       "Bonjour, voil\xc3\xa0 \xe6\x97\xa5\xe6\x9c\xac",
       "\xc3\x89t\xc3\xa9 \xc3\xa0 \xe6\x97\xa5\xe6\x9c\xac.jpg", "utf-8"},
      {"long texts, several words and continuations", long_subject, "Pelmor",
       "friend", "x", long_name, "None"},
      {"only the body", "Summer", "Pelmor", "friend",
       "na\xc3\xafve caf\xc3\xa9", "IMG 1.JPG", "utf-8"},
      {"long body lines, blanks at their ends", "Summer", "Pelmor", "friend",
       long_body, "IMG 1.JPG", "utf-8"},
  };
  int message = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    web::smtp::Status status;
    web::smtp::Send(Server(), web::smtp::E_Mail(c.sender, "s@example.org"),
                    web::smtp::E_Mail(c.recipient, "r@example.org"), c.subject,
                    c.body, {{c.attachment, "QUJD"}}, status);
    ASSERT_TRUE(status.Is_Ok()) << status.Status_Message();
    const std::string base = "msg" + std::to_string(++message);
    ASSERT_EQ(mail_.Count(), static_cast<std::size_t>(message));
    EXPECT_EQ(mail_.Read(base + ".decoded"),
              "subject=" + c.subject + "\nfrom=" + c.sender +
                  " <s@example.org>\nto=" + c.recipient +
                  " <r@example.org>\ntext=text/plain " + c.charset +
                  "\nattachment=" + c.attachment + "\n");
    // Line breaks come back as sent (CR LF on the wire, LF once decoded).
    std::string text;
    // CRs are dropped and trailing newlines trimmed before comparing, since the wire form uses CR
    // LF and adds a final line break.
    for (const char b : mail_.Read(base + ".text")) {
      if (b != '\r') text += b;
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    EXPECT_EQ(text, c.body);
    // Every case sends the same "QUJD" attachment, so the decoded bytes are the same each time.
    EXPECT_EQ(mail_.Read(base + ".att1"), "ABC");
    // Every line of the message, text part included, is 7-bit and short.
    for (const std::string& line : Lines(mail_.Read(base + ".eml"))) {
      SCOPED_TRACE(line);
      // Lines of the raw message are bounded at 78 characters and may hold no byte of 0x80 or
      // above.
      EXPECT_LE(line.size(), 78u);
      EXPECT_EQ(std::count_if(line.begin(), line.end(),
                              [](char b) {
                                return static_cast<unsigned char>(b) >= 0x80;
                              }),
                0);
    }
  }
}

TEST_F(SmtpTest, EveryLineBeginningWithADotIsStuffed) {
  // The body mixes CR LF, lone LF and lone CR line ends, with lines that start with a dot, that
  // are only a dot, and that start with two dots.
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
  // start + 2 skips the Content-Type line and the blank line after it. The seven lines are the
  // five body lines, then the two empty lines that end the part.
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
  // The status keeps the server's refusal text in full.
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

// Hands out the files it was given, in order.
class List_Source : public web::smtp::Attachment_Source {
 public:
  explicit List_Source(std::vector<web::smtp::File_Attachment> files)
      : files_(std::move(files)) {}
  // Returns a copy of each file in turn, then nullopt on that call and every later call, since
  // next_ stops at files_.size().
  std::optional<web::smtp::File_Attachment> Next() override {
    if (next_ == files_.size()) return std::nullopt;
    return files_[next_++];
  }

 private:
  std::vector<web::smtp::File_Attachment> files_;
  std::size_t next_ = 0;
};

TEST_F(SmtpTest, StreamedAttachmentsArriveWhole) {
  // Around the 45 bytes of one base64 line, and empty.
  std::vector<web::smtp::File_Attachment> files;
  // 45 bytes encode to exactly one 60-character base64 line, so these sizes fall below, on and
  // above one and two full lines, plus an empty file.
  for (std::size_t size : {0, 1, 44, 45, 46, 90, 1000}) {
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i) {
      // Adding size to the pattern makes each file's bytes differ from the others.
      bytes += static_cast<char>((i * 7 + size) % 256);
    }
    files.push_back({"f" + std::to_string(size) + ".jpg", bytes});
  }
  List_Source source(files);
  web::smtp::Status status;
  web::smtp::Send(Server(), web::smtp::E_Mail("S", "s@example.org"),
                  web::smtp::E_Mail("r", "r@example.org"), "streamed", "body",
                  source, status);
  ASSERT_TRUE(status.Is_Ok()) << status.Status_Message();
  ASSERT_EQ(mail_.Count(), 1u);
  const std::string summary = mail_.Read("msg1.parts");
  for (const web::smtp::File_Attachment& file : files) {
    SCOPED_TRACE(file.name);
    EXPECT_NE(summary.find("part=application/octet-stream " + file.name + " " +
                           std::to_string(file.bytes.size()) + " " +
                           web::digest::MD5_Hex(file.bytes)),
              std::string::npos)
        << summary;
  }
  // The same text as the attachments encoded beforehand.
  std::vector<web::smtp::Attachment> encoded;
  for (const web::smtp::File_Attachment& file : files) {
    encoded.push_back({file.name, web::base64::Encode(file.bytes)});
  }
  // The same files are sent again, already encoded, and the two bodies are compared. The heads
  // differ in Date and Message-ID, and the random boundaries are removed first.
  web::smtp::Send(Server(), web::smtp::E_Mail("S", "s@example.org"),
                  web::smtp::E_Mail("r", "r@example.org"), "streamed", "body",
                  encoded, status);
  ASSERT_EQ(mail_.Count(), 2u);
  const auto after_head = [](const std::string& message) {
    // Keeps the message from the blank line that ends the head onward.
    return message.substr(message.find("\r\n\r\n"));
  };
  // Erases whatever follows each "----=_NextPart_" up to the next quote, dash or CR. For example,
  // `"----=_NextPart_ab12"` becomes `"----=_NextPart_"`.
  const auto without_boundary = [](std::string text) {
    const std::string mark = "----=_NextPart_";
    for (std::size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + mark.size())) {
      const std::size_t end = text.find_first_of("\"-\r", at + mark.size());
      text.erase(at + mark.size(), end - at - mark.size());
    }
    return text;
  };
  EXPECT_EQ(without_boundary(after_head(mail_.Read("msg1.eml"))),
            without_boundary(after_head(mail_.Read("msg2.eml"))));
}

// A mail server of one exchange on 127.0.0.1, any free port, that accepts
// everything and keeps what it receives, so that a test can see how far a
// message has come while the client is still sending it.
class Scripted_Mail_Server {
 public:
  // Binds an ephemeral port on loopback and reads it back with getsockname. If any step fails,
  // port_ stays 0, no thread starts, and the test's Port check fails.
  Scripted_Mail_Server() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address),
                      &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    // The thread serves a single connection and then ends.
    thread_ = std::jthread([this] { Serve(); });
  }
  // The listener is shut down before the join so that a Serve still blocked in accept4 can return.
  // The empty jthread assignment then joins, and only after that is the listener closed.
  ~Scripted_Mail_Server() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_ = std::jthread();
    ::close(listener_);
  }
  Scripted_Mail_Server(const Scripted_Mail_Server&) = delete;
  Scripted_Mail_Server& operator=(const Scripted_Mail_Server&) = delete;

  int Port() const { return port_; }
  // Checks everything received so far, under the lock that Serve holds while appending.
  bool Holds(const std::string& text) {
    std::lock_guard lock(mutex_);
    return received_.find(text) != std::string::npos;
  }
  // True once `text` has arrived, false when it has not within kWait.
  bool Wait_For(const std::string& text) {
    std::unique_lock lock(mutex_);
    // The predicate is checked again after each notify and at the start, so text that is already
    // there returns at once.
    return arrived_.wait_for(lock, web_test::kWait, [&] {
      return received_.find(text) != std::string::npos;
    });
  }

 private:
  // Accepts one client and answers line by line. Every command gets 250 except DATA (354), the
  // lone "." that ends the data (250) and QUIT (221, then close).
  void Serve() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    timeval wait{};
    // The receive timeout of kWait makes a silent client end the loop, since recv then returns -1,
    // instead of leaving the thread waiting for good.
    wait.tv_sec = web_test::kWait.count();
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    const auto reply = [fd](const std::string& line) {
      ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    };
    reply("220 ready\r\n");
    std::string pending;
    bool in_data = false;
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
      {
        std::lock_guard lock(mutex_);
        // Raw bytes are appended under the lock before any line is parsed, so Holds and Wait_For
        // see data lines as soon as they arrive, even while the message is still open.
        received_.append(buffer, static_cast<std::size_t>(got));
      }
      arrived_.notify_all();
      // pending keeps a partial line between recv calls. Only complete CR LF lines are taken from
      // its front.
      pending.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t end;
           (end = pending.find("\r\n")) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 2);
        if (in_data) {
          // Inside DATA every line is ignored except a lone ".". Dot-stuffed lines such as ".." do
          // not match, so they do not end the message.
          if (line == ".") {
            in_data = false;
            reply("250 queued\r\n");
          }
        } else if (line == "DATA") {
          in_data = true;
          reply("354 go on\r\n");
        } else if (line == "QUIT") {
          reply("221 bye\r\n");
          ::close(fd);
          return;
        } else {
          reply("250 ok\r\n");
        }
      }
    }
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::string received_;
  std::jthread thread_;
};

// Files of 4500 bytes each (100 base64 lines). When asked for file k it
// records whether the server already held DATA (k = 1) or the whole of file
// k - 1.
class Watching_Source : public web::smtp::Attachment_Source {
 public:
  Watching_Source(Scripted_Mail_Server& server, int count)
      : server_(server), count_(count) {}
  // 4500 bytes encode to 6000 base64 characters, which is exactly 100 lines of 60. Each k uses its
  // own letter, starting with 'b' for k = 1.
  static std::string Content(int k) {
    return std::string(4500, static_cast<char>('a' + k));
  }
  std::optional<web::smtp::File_Attachment> Next() override {
    ++asked_;
    // On the first call the client has already had the 354, which Serve sends only after appending
    // DATA to received_, so Holds sees it without waiting.
    if (asked_ == 1) {
      // The client has had the 354 reply, sent after DATA was kept.
      data_before_first_ = server_.Holds("\r\nDATA\r\n");
    } else {
      // On call k, the last encoded line of file k - 1 followed by CR LF and an empty line must
      // have reached the server. Waiting up to kWait lets the bytes in flight arrive.
      const std::string encoded = web::base64::Encode(Content(asked_ - 1));
      // 6000 is a multiple of 60, so the last 60 characters are exactly the final base64 line.
      const std::string last_line = encoded.substr(encoded.size() - 60);
      if (!server_.Wait_For(last_line + "\r\n\r\n")) ++unsent_before_next_;
    }
    // The call after the last file still checks that file, then ends the list.
    if (asked_ > count_) return std::nullopt;
    return web::smtp::File_Attachment{"p" + std::to_string(asked_) + ".jpg",
                                      Content(asked_)};
  }
  int asked_ = 0;
  bool data_before_first_ = false;
  int unsent_before_next_ = 0;

 private:
  Scripted_Mail_Server& server_;
  const int count_;
};

TEST(SmtpStreamingTest, EachFileIsSentBeforeTheNextIsAskedFor) {
  Scripted_Mail_Server server;
  ASSERT_GT(server.Port(), 0);
  Watching_Source source(server, 5);
  web::smtp::Status status;
  web::smtp::Send(web::smtp::Initialize("127.0.0.1", server.Port()),
                  web::smtp::E_Mail("S", "s@x"), web::smtp::E_Mail("r", "r@x"),
                  "s", "b", source, status);
  EXPECT_TRUE(status.Is_Ok()) << status.Status_Message();
  // Five files plus the call that returned nullopt.
  EXPECT_EQ(source.asked_, 6);
  EXPECT_TRUE(source.data_before_first_);
  EXPECT_EQ(source.unsent_before_next_, 0);
}

TEST(SmtpStreamingTest, NothingIsAskedForWhenTheServerRefuses) {
  Mail_Server mail;
  ASSERT_GT(mail.Port(), 0);
  // Counts calls to Next and never returns a file.
  struct Counting : web::smtp::Attachment_Source {
    std::optional<web::smtp::File_Attachment> Next() override {
      ++asked;
      return std::nullopt;
    }
    int asked = 0;
  } counting;
  web::smtp::Status status;
  web::smtp::Send(web::smtp::Initialize("127.0.0.1", mail.Port()),
                  web::smtp::E_Mail("S", "s@x"),
                  web::smtp::E_Mail("r", "refused@x"), "s", "b", counting,
                  status);
  EXPECT_FALSE(status.Is_Ok());
  // With the recipient refused, Send never asks the source for a file.
  EXPECT_EQ(counting.asked, 0);
  EXPECT_EQ(mail.Count(), 0u);

  // A bad name met while sending ends the exchange; nothing is delivered.
  List_Source bad(
      std::vector<web::smtp::File_Attachment>{{"ok.jpg", "x"}, {"", "y"}});
  EXPECT_THROW(
      web::smtp::Send(web::smtp::Initialize("127.0.0.1", mail.Port()),
                      web::smtp::E_Mail("S", "s@x"),
                      web::smtp::E_Mail("r", "r@x"), "s", "b", bad, status),
      web::smtp::Smtp_Error);
  EXPECT_EQ(mail.Count(), 0u);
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
      web::smtp::Smtp_Unreachable);
}

// What a text part becomes on the wire, and that Python's mail package (its
// default policy) reads each back exactly.
TEST_F(SmtpTest, TextPartsReadBackExactly) {
  const std::string long_line(1200, 'a');
  struct Case {
    const char* what;
    std::string body;
    bool quoted_printable;
    const char* charset;  // as Python reads it
  } cases[] = {
      {"a line of 1,200 characters", "before\n" + long_line + "\nafter", true,
       "None"},
      {"NUL, ^A and ESC", std::string("nul \0 soh \x01 esc \x1b[0m end", 24),
       true, "None"},
      {"a line holding only a dot", "first\n.\nlast", false, "None"},
      {"a tab", "a\tb", false, "None"},
      {"a line of 76 characters", std::string(76, 'b'), false, "None"},
      {"a line of 77 characters", std::string(77, 'b'), true, "None"},
      {"non-ASCII text",
       "na\xc3\xafve caf\xc3\xa9\n.\n" + std::string(300, 'c') + "\xc3\xa9",
       true, "utf-8"},
  };
  int message = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    web::smtp::Status status;
    web::smtp::Send(Server(), web::smtp::E_Mail("S", "s@example.org"),
                    web::smtp::E_Mail("r", "r@example.org"), "text", c.body,
                    {{"a.jpg", "QUJD"}}, status);
    ASSERT_TRUE(status.Is_Ok()) << status.Status_Message();
    const std::string base = "msg" + std::to_string(++message);
    ASSERT_EQ(mail_.Count(), static_cast<std::size_t>(message));
    std::string text;
    for (const char b : mail_.Read(base + ".text")) {
      if (b != '\r') text += b;
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    EXPECT_EQ(text, c.body);
    EXPECT_NE(mail_.Read(base + ".decoded")
                  .find(std::string("text=text/plain ") + c.charset + "\n"),
              std::string::npos)
        << mail_.Read(base + ".decoded");
    EXPECT_EQ(mail_.Read(base + ".defects"), "");
    const std::string raw = mail_.Read(base + ".eml");
    // Whether the part went as quoted-printable must match the case exactly, in both directions.
    EXPECT_EQ(raw.find("Content-Transfer-Encoding: quoted-printable\r\n") !=
                  std::string::npos,
              c.quoted_printable);
    for (const std::string& line : Lines(raw)) {
      ASSERT_LE(line.size(), web::smtp::kMax_Line) << line.substr(0, 80);
      for (const char b : line) {
        const unsigned char code = static_cast<unsigned char>(b);
        // Only tab and printable ASCII may appear on a line of the raw message. NUL, ^A and ESC in
        // the body must therefore have been encoded.
        ASSERT_TRUE(code == '\t' || (code >= 0x20 && code < 0x7F))
            << "byte " << int{code} << " in " << line.substr(0, 80);
      }
    }
  }
}

// Every header stays within its line, whatever the lengths of the texts.
TEST_F(SmtpTest, LongHeaderTextsFoldWithinTheirLines) {
  // Header texts of 1500 and 1204 characters must each fold across many lines.
  const std::string long_subject(1500, 's');
  const std::string long_sender(1500, 'n');
  const std::string long_name = std::string(1200, 'p') + ".jpg";
  web::smtp::Status status;
  web::smtp::Send(Server(), web::smtp::E_Mail(long_sender, "s@example.org"),
                  web::smtp::E_Mail("r", "r@example.org"), long_subject, "b",
                  {{long_name, "QUJD"}}, status);
  ASSERT_TRUE(status.Is_Ok()) << status.Status_Message();
  ASSERT_EQ(mail_.Count(), 1u);
  EXPECT_EQ(mail_.Read("msg1.defects"), "");
  // The .headers file starts with the subject line. 8 is the length of "subject=", plus 1 for the
  // newline.
  EXPECT_EQ(mail_.Read("msg1.headers").substr(0, 8 + long_subject.size() + 1),
            "subject=" + long_subject + "\n");
  // Python reads a blank between the encoded words of a display name.
  EXPECT_NE(mail_.Read("msg1.headers").find("from-address=s@example.org\n"),
            std::string::npos);
  EXPECT_NE(mail_.Read("msg1.decoded").find("attachment=" + long_name + "\n"),
            std::string::npos);
  for (const std::string& line : Lines(mail_.Read("msg1.eml"))) {
    ASSERT_LE(line.size(), web::smtp::kMax_Line) << line.substr(0, 80);
  }
}

// The last message received after DATA, its final "." line included.
std::string Message_Received(const std::string& received) {
  // Takes the last "DATA\r\n" and the first "\r\n.\r\n" after it, and returns from just past
  // DATA's 6 characters through the final ".\r\n". For example, "DATA\r\nX\r\n.\r\n" gives
  // "X\r\n.\r\n". If either mark is missing, the result is empty.
  const std::size_t start = received.rfind("DATA\r\n");
  const std::size_t end = received.find("\r\n.\r\n", start);
  if (start == std::string::npos || end == std::string::npos) return "";
  return received.substr(start + 6, end + 5 - start - 6);
}

TEST(SmtpMessageSizeTest, TheSizeIsWhatTheServerReceives) {
  std::string bytes;
  for (int i = 0; i < 4600; ++i) bytes += static_cast<char>(i * 7 % 256);
  struct Case {
    const char* what;
    std::string sender_name, subject, body;
    std::vector<web::smtp::File_Attachment> files;
  } cases[] = {
      {"no attachment", "S", "s", "b", {}},
      {"files around a base64 line",
       "Pelmor",
       "Summer",
       "hello\n.\n..x",
       {{"a.jpg", ""},
        {"b.jpg", bytes.substr(0, 1)},
        {"c.jpg", bytes.substr(0, 44)},
        {"d.jpg", bytes.substr(0, 45)},
        {"e.jpg", bytes.substr(0, 46)},
        {"f.jpg", bytes}}},
      {"encoded texts and names",
       "\xc3\x89t\xc3\xa9",
       std::string(300, 'x'),
       "caf\xc3\xa9\n" + std::string(200, '.'),
       {{"\xc3\xa9t\xc3\xa9 \"1\".jpg", bytes},
        {std::string(100, 'n') + ".jpg", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::Fake_Relay relay(test_support::Fake_Relay::Behaviour::kSlow,
                                   0);
    ASSERT_GT(relay.Port(), 0);
    std::vector<web::smtp::Attachment_Size> sizes;
    for (const auto& file : c.files)
      sizes.push_back({file.name, file.bytes.size()});
    const web::smtp::E_Mail_Data from =
        web::smtp::E_Mail(c.sender_name, "s@example.org");
    const web::smtp::E_Mail_Data to =
        web::smtp::E_Mail("r@example.org", "r@example.org");
    // Message_Size works from names and byte counts only. It has to match, byte for byte, what the
    // relay receives after DATA, including dot-stuffing and the final ".".
    const std::uint64_t size =
        web::smtp::Message_Size(from, to, c.subject, c.body, sizes);
    {
      // One byte short: the message is abandoned before its end.
      List_Source files(c.files);
      web::smtp::Smtp_Server server =
          web::smtp::Initialize("127.0.0.1", relay.Port());
      // With a limit one byte short of the measured size, Send must throw before the closing "."
      // goes out, so no complete message is seen.
      server.max_message_bytes = size - 1;
      web::smtp::Status status;
      EXPECT_THROW(
          web::smtp::Send(server, from, to, c.subject, c.body, files, status),
          web::smtp::Smtp_Error);
      EXPECT_EQ(Message_Received(relay.Received()), "");
    }
    List_Source files(c.files);
    web::smtp::Smtp_Server server =
        web::smtp::Initialize("127.0.0.1", relay.Port());
    server.max_message_bytes = size;
    web::smtp::Status status;
    web::smtp::Send(server, from, to, c.subject, c.body, files, status);
    EXPECT_TRUE(status.Is_Ok()) << status.Status_Message();
    // Waiting for QUIT means the relay has received every byte of the message before the sizes are
    // compared.
    ASSERT_TRUE(relay.Wait_For("QUIT\r\n", web_test::kWait));
    EXPECT_EQ(Message_Received(relay.Received()).size(), size);
  }
}

// Each way a relay can fail ends the exchange within its bounds, with the
// error that names what happened.
TEST(SmtpRelayTest, EachMisbehaviourEndsInTimeWithItsError) {
  using Behaviour = test_support::Fake_Relay::Behaviour;
  using std::chrono::milliseconds;
  enum class Expect { kTimeout, kUnreachable, kFailed };
  struct Case {
    const char* what;
    Behaviour behaviour;
    milliseconds delay;
    std::chrono::seconds reply_timeout;
    milliseconds deadline;
    Expect expect;
    const char* message;
    bool quit;  // whether the relay gets a QUIT
  } cases[] = {
      {"never greets, past the deadline", Behaviour::kNever_Greets,
       milliseconds(0), std::chrono::seconds(60), milliseconds(500),
       Expect::kTimeout, "timed out, the exchange passed its deadline", true},
      {"never greets, past the reply's timeout", Behaviour::kNever_Greets,
       milliseconds(0), std::chrono::seconds(1), milliseconds(60'000),
       Expect::kTimeout, "timed out after 1 s waiting for a reply", true},
      {"each reply slow, all of them past the deadline", Behaviour::kSlow,
       milliseconds(300), std::chrono::seconds(60), milliseconds(1000),
       Expect::kTimeout, "timed out, the exchange passed its deadline", true},
      {"refuses the connection", Behaviour::kRefuses, milliseconds(0),
       std::chrono::seconds(60), milliseconds(60'000), Expect::kUnreachable,
       "cannot connect to 127.0.0.1:", false},
      {"closes during DATA", Behaviour::kCloses_In_Data, milliseconds(0),
       std::chrono::seconds(60), milliseconds(60'000), Expect::kFailed, "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::Fake_Relay relay(c.behaviour, 0, c.delay);
    ASSERT_GT(relay.Port(), 0);
    web::smtp::Smtp_Server server =
        web::smtp::Initialize("127.0.0.1", relay.Port());
    server.timeout = c.reply_timeout;
    // A 100,000-byte attachment keeps the exchange in DATA long enough for the slow and closing
    // relays to act.
    List_Source files({{"a.jpg", std::string(100'000, 'x')}});
    web::smtp::Status status;
    const auto start = std::chrono::steady_clock::now();
    try {
      web::smtp::Send(server, web::smtp::E_Mail("S", "s@x"),
                      web::smtp::E_Mail("r", "r@x"), "s", "b", files, status,
                      start + c.deadline);
      ADD_FAILURE() << "the exchange did not fail";
    } catch (const web::smtp::Smtp_Error& error) {
      // Smtp_Timeout and Smtp_Unreachable are caught as Smtp_Error and told apart by dynamic_cast.
      // The closing relay must be neither.
      const bool timeout =
          dynamic_cast<const web::smtp::Smtp_Timeout*>(&error) != nullptr;
      const bool unreachable =
          dynamic_cast<const web::smtp::Smtp_Unreachable*>(&error) != nullptr;
      EXPECT_EQ(timeout, c.expect == Expect::kTimeout) << error.Message();
      EXPECT_EQ(unreachable, c.expect == Expect::kUnreachable)
          << error.Message();
      EXPECT_NE(error.Message().find(c.message), std::string::npos)
          << error.Message();
      EXPECT_EQ(error.Message().find("temporarily"), std::string::npos)
          << error.Message();
    }
    // The bound is the shorter of the two limits plus 10 s. For the second case that is min(60 s,
    // 1 s) + 10 s, so under 11 s.
    const auto took = std::chrono::steady_clock::now() - start;
    // Generous: the bounds are the point, not the speed.
    EXPECT_LT(took, std::min<std::chrono::steady_clock::duration>(
                        c.deadline, c.reply_timeout) +
                        std::chrono::seconds(10));
    if (c.quit) {
      EXPECT_TRUE(relay.Wait_For("QUIT\r\n", web_test::kWait));
    }
    // No case may leave a complete message at the relay.
    EXPECT_EQ(Message_Received(relay.Received()), "");
  }
}

TEST(SmtpTextTest, BadUtf8IsReplaced) {
  struct Case {
    std::string text, valid;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x93\xb7",
       "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x93\xb7"},
      {"caf\xe9", "caf\xef\xbf\xbd"},
      {"\x80x", "\xef\xbf\xbdx"},
      {"\xc3", "\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong "/"
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe6\x97x", "\xef\xbf\xbd\xef\xbf\xbdx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(web::smtp::Valid_Utf8(c.text), c.valid);
  }
}

// The relay answers the final "." after the deadline: the message is taken,
// and the status says so. A relay that never answers it leaves a status that
// says the message went whole, and the exchange raises.
TEST(SmtpRelayTest, TheFinalReplyIsWaitedForPastTheDeadline) {
  using Behaviour = test_support::Fake_Relay::Behaviour;
  using std::chrono::milliseconds;
  bool tried = false;
  // The relay answers the final "." 200 ms after the deadline. If the deadline passes before the
  // message has ended, as on a slow machine, the next, longer deadline is tried.
  for (const milliseconds deadline :
       {milliseconds(300), milliseconds(3000), milliseconds(30000)}) {
    SCOPED_TRACE(deadline.count());
    test_support::Fake_Relay relay(Behaviour::kLate_Final_Reply, 0,
                                   deadline + milliseconds(200));
    ASSERT_GT(relay.Port(), 0);
    List_Source files({{"a.jpg", std::string(1000, 'x')}});
    web::smtp::Status status;
    const auto start = std::chrono::steady_clock::now();
    try {
      web::smtp::Send(web::smtp::Initialize("127.0.0.1", relay.Port()),
                      web::smtp::E_Mail("S", "s@x"),
                      web::smtp::E_Mail("r", "r@x"), "s", "b", files, status,
                      start + deadline);
    } catch (const web::smtp::Smtp_Timeout&) {
      // A timeout here counts only when the final "." had not yet been sent.
      EXPECT_FALSE(status.Message_Ended());  // the deadline came first
      continue;
    }
    tried = true;
    EXPECT_TRUE(status.Is_Ok()) << status.Status_Message();
    EXPECT_TRUE(status.Message_Ended());
    EXPECT_TRUE(status.Message_Taken());
    // Message_Bytes counts exactly what the relay received from after DATA through the final ".".
    EXPECT_EQ(status.Message_Bytes(),
              Message_Received(relay.Received()).size());
    break;
  }
  EXPECT_TRUE(tried);

  test_support::Fake_Relay silent(Behaviour::kSilent_After_Data, 0);
  ASSERT_GT(silent.Port(), 0);
  web::smtp::Smtp_Server server =
      web::smtp::Initialize("127.0.0.1", silent.Port());
  // The relay never replies to the final ".". With no deadline, the 2 s reply timeout ends the
  // wait and the status shows the message ended but was not taken.
  server.timeout = std::chrono::seconds(2);
  List_Source files({{"a.jpg", std::string(1000, 'x')}});
  web::smtp::Status status;
  EXPECT_THROW(web::smtp::Send(server, web::smtp::E_Mail("S", "s@x"),
                               web::smtp::E_Mail("r", "r@x"), "s", "b", files,
                               status, web::smtp::kNo_Deadline),
               web::smtp::Smtp_Timeout);
  EXPECT_TRUE(status.Message_Ended());
  EXPECT_FALSE(status.Message_Taken());
  // The attachment of 1000 bytes grows once base64-encoded, so more than 1000 bytes were sent.
  EXPECT_GT(status.Message_Bytes(), 1000u);

  // Refused before DATA: nothing of a message went.
  test_support::Fake_Relay relay(Behaviour::kSlow, 0);
  ASSERT_GT(relay.Port(), 0);
  List_Source more(std::vector<web::smtp::File_Attachment>{{"a.jpg", "x"}});
  // The status reused from the silent relay must be reset. Refused before DATA, it reports no
  // ended message and zero bytes.
  web::smtp::Send(web::smtp::Initialize("127.0.0.1", relay.Port()),
                  web::smtp::E_Mail("S", "s@x"),
                  web::smtp::E_Mail("r", "refused@x"), "s", "b", more, status);
  EXPECT_FALSE(status.Is_Ok());
  EXPECT_FALSE(status.Message_Ended());
  EXPECT_EQ(status.Message_Bytes(), 0u);
}

// A name with line breaks goes as an RFC 2231 value, and the size measured
// for it is what is sent.
TEST(SmtpMessageSizeTest, ANameWithLineBreaksIsEncoded) {
  test_support::Fake_Relay relay(test_support::Fake_Relay::Behaviour::kSlow, 0);
  ASSERT_GT(relay.Port(), 0);
  const std::string name = "cr\rlf\nname.jpg";
  const web::smtp::E_Mail_Data from = web::smtp::E_Mail("S", "s@example.org");
  const web::smtp::E_Mail_Data to = web::smtp::E_Mail("r@x", "r@x");
  List_Source files(std::vector<web::smtp::File_Attachment>{{name, "bytes"}});
  web::smtp::Status status;
  web::smtp::Send(web::smtp::Initialize("127.0.0.1", relay.Port()), from, to,
                  "s", "b", files, status);
  EXPECT_TRUE(status.Is_Ok()) << status.Status_Message();
  const std::string message = Message_Received(relay.Received());
  // The CR and LF in the name are percent-encoded in the RFC 2231 filename.
  EXPECT_NE(message.find("filename*=UTF-8''cr%0Dlf%0Aname.jpg\r\n"),
            std::string::npos)
      << message;
  // The plain name parameter has "_" in place of each line break.
  EXPECT_NE(message.find("name =\"cr_lf_name.jpg\"\r\n"), std::string::npos);
  // The no-attachment size plus Part_Size for one 5-byte file must equal the bytes received.
  // Part_Size therefore measures exactly one attachment part, encoded name included.
  EXPECT_EQ(message.size(), web::smtp::Message_Size(from, to, "s", "b", {}) +
                                web::smtp::Part_Size({name, 5}));
}

}  // namespace
