#ifndef SERVER_SELECTION_MAIL_H_
#define SERVER_SELECTION_MAIL_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "server/mail_rate.h"
#include "server/selection.h"
#include "server/session.h"
#include "web/parameters.h"
#include "web/response.h"
#include "web/smtp.h"

// The e-mail of a selection: one message per recipient through the SMTP
// server of the configuration (Email_Smtp_Server, port 25), the selection's
// name as subject, the typed text as body, and one base64 JPEG attachment
// per picture the user may still reach, reduced to the chosen pixel budget
// through the thumbnail cache, or the picture file unchanged for the budget
// 0 ("full size") and for a picture the decoder cannot reduce.
//
// A picture is left out of a mailing, with a debug line naming its URL
// (context "Selection_To_Attachment"), when its URL has a ".." element
// (never looked up), when the session user's rights refuse its directory
// (CheckRight; never looked up) or when the catalogue no longer has it.
//
// No state of its own; thread-safe (several mailings may run at once).
namespace vek::server::selectionhandler {

// The port of the mail server.
inline constexpr int kSmtp_Port = 25;

// The most recipients of one mailing: enough to share pictures with family
// or friends, too few to make the server a bulk sender for anyone who can
// reach it.
inline constexpr std::size_t kMax_Recipients = 10;

// The answer (text/plain) to a mailing to more recipients.
inline constexpr char kToo_Many_Recipients[] =
    "Failed Reason - too many recipients: a mailing goes to at most 10 "
    "recipients";

// The longest mailbox, and the longest part of it before the "@" (RFC 5321
// section 4.5.3.1), so that no command or header line grows past its bound.
inline constexpr std::size_t kMax_Mailbox = 254;
inline constexpr std::size_t kMax_Local_Part = 64;

// The largest message, as sent (base64 attachments, headers and all): what
// most mail servers still take. Its pictures are at most 45 of every 62 bytes
// of it, about 18 MiB: what one mailing keeps in its temporary file.
inline constexpr std::uint64_t kMax_Message_Bytes = 25ull << 20;

// The answer (503, text/plain) to a mailing that finds the mail share of
// the workers taken (Mail_Slots), with Retry-After kMail_Busy_Retry.
inline constexpr char kMail_Busy[] =
    "Failed Reason - mail busy: as many mailings as this server sends at once "
    "are under way, try again in 10 seconds";
inline constexpr int kMail_Busy_Retry = 10;

// The answer (text/plain) to a recipient that is not a plain mailbox.
inline constexpr char kRecipient_Refused[] =
    "Failed Reason - recipient refused: each recipient is a plain mailbox, "
    "local@domain";

// The answer (text/plain) when no mail server is configured.
inline constexpr char kNo_Mail_Server[] =
    "Failed Reason - no mail server: the setting email_smtp_server of "
    "pelmor.xml names none";

// The answer (text/plain) when the configured sender is not a plain mailbox
// (Is_Plain_Mailbox): no message could carry a valid From.
inline constexpr char kNo_Sender_Address[] =
    "Failed Reason - no sender address: the setting email_sender_address of "
    "pelmor.xml is not a mailbox (local@domain)";

// The answers (429, text/plain, followed by ", try again in N seconds") to
// a mailing that would pass a bound of Mail_Rate_Limit.
inline constexpr char kToo_Many_Messages_Address[] =
    "Failed Reason - too many messages: at most 20 messages a minute are sent "
    "for one client address";
inline constexpr char kToo_Many_Messages_Server[] =
    "Failed Reason - too many messages: at most 200 messages a minute are "
    "sent by this server";
inline constexpr char kToo_Many_Bytes_Address[] =
    "Failed Reason - too much mail: at most 100 MiB of messages a minute are "
    "sent for one client address";
inline constexpr char kToo_Many_Bytes_Server[] =
    "Failed Reason - too much mail: at most 500 MiB of messages a minute are "
    "sent by this server";

// The mail bounds of the front end, shared by every request of the process.
// Thread-safe.
Mail_Rate_Limit& Mail_Limits();

// The mailings' share of the workers and their deadline, shared by every
// request of the process. Each host tells it its number of workers before
// it serves (Mail_Share::Set_Workers). Thread-safe.
Mail_Share& Mail_Slots();

// Names the client whose request the calling thread answers, for the mail
// bounds, for the life of the object (the dispatcher holds one around the
// handler chain); puts back the one it replaced. A mailing answered outside
// any is counted under the empty address. One thread only.
class Scoped_Mail_Client {
 public:
  explicit Scoped_Mail_Client(std::string address);
  ~Scoped_Mail_Client();
  Scoped_Mail_Client(const Scoped_Mail_Client&) = delete;
  Scoped_Mail_Client& operator=(const Scoped_Mail_Client&) = delete;

 private:
  const std::string address_;
  const std::string* previous_;
};

// Whether address is a plain mailbox: a local part of at most
// kMax_Local_Part characters, one "@" and a domain, neither empty, at most
// kMax_Mailbox characters in all, of printable ASCII characters other than
// blanks, "<", ">" and the double quote, so that it can add nothing to an
// SMTP command or a header line.
bool Is_Plain_Mailbox(std::string_view address);

// One entry per stored URL of pictures, in order: the picture the composite
// catalogue (server::C()) gives for it, or null when it has none, when the
// URL has a ".." element or when allowed_url refuses its directory (the URL
// up to and including its last "/"). The list and the pictures belong to
// the caller. Raises the composite catalogue's
// get_image::Image_Not_Found for a directory no mount covers (or that the
// covering mount lacks) and CheckRight's errors for a bad expression.
catalog::IC Selection_To_ImageCollection(
    const selection::ImageSelection& pictures, const std::string& allowed_url);

// The attachments of a message for pictures, read one at a time as the SMTP
// client asks for them (web::smtp::Attachment_Source): for each picture of
// Selection_To_ImageCollection that is not null, in stored order, one named
// after the picture (Get_Name) holding its thumbnail for pixel_budget
// (thumbnail::Get_Thumbnail with the URL's directory part, so the cache key
// is the picture's own) or, for pixel_budget 0, the picture file itself. Each
// stored URL is looked up only when its turn comes; the picture read last
// is the only one held. Keeps its own copies of pictures and allowed_url. The
// constructor writes the debug line "Build attachment" and raises
// base::Constraint_Error for a negative pixel_budget; Next raises what the
// catalogue, the thumbnail cache and the picture raise, and
// base::Constraint_Error for a picture file larger than kMax_Message_Bytes.
// One thread only.
class Selection_Attachments : public web::smtp::Attachment_Source {
 public:
  Selection_Attachments(const selection::ImageSelection& pictures,
                        int pixel_budget, const std::string& allowed_url);
  std::optional<web::smtp::File_Attachment> Next() override;

 private:
  const selection::ImageSelection pictures_;
  const int budget_;
  const std::string allowed_url_;
  std::size_t next_ = 1;  // the stored URL to look at next
};

// The attachments of a message for pictures all at once: what
// Selection_Attachments gives, each base64-encoded, in order. Holds every
// picture at once; the mailing itself streams. Raises as
// Selection_Attachments does.
std::vector<web::smtp::Attachment> Selection_To_Attachment(
    const selection::ImageSelection& pictures, int pixel_budget,
    const std::string& allowed_url);

// The budget of "size": its value read as a decimal integer of 0 or more
// (blanks around it and a leading "+" allowed); 0 for any other text,
// "full size" or a negative number among them. Send_Selection then holds it
// to Check_Budget (server/handlers.h).
int Read_Budget(const std::string& size);

// The "cmd" "send" command of the selection handler; answers into
// response, with status 200 unless told. The checks that read no picture
// come first, in this order:
//   no "to"                        "parameter to not found" (text/plain);
//   "name" naming no selection     "Selection Not Found" (text/plain),
//                                  without contacting the mail server;
//   no Email_Smtp_Server           kNo_Mail_Server, nothing sent;
//   an Email_Sender_Address that
//   is not a plain mailbox         kNo_Sender_Address, nothing sent;
//   a CR or LF in "name" or "to"   "Failed Reason - " and the reason
//                                  (text/plain), nothing sent;
//   more than kMax_Recipients      kToo_Many_Recipients, nothing sent;
//   a recipient that is not a
//   plain mailbox (an empty one
//   among them)                    kRecipient_Refused, nothing sent;
//   the user's rights              pictures whose URL has a ".." element or
//                                  whose directory the user may not see are
//                                  left out (a debug line each);
//   more messages than
//   Mail_Limits() admits for the
//   client (Scoped_Mail_Client),
//   or its bytes used up           429, kToo_Many_Messages_Address,
//                                  kToo_Many_Messages_Server,
//                                  kToo_Many_Bytes_Address or
//                                  kToo_Many_Bytes_Server with the wait,
//                                  and Retry-After; nothing sent; an info
//                                  line when it is the client's first
//                                  refusal of the minute;
//   the mail share taken by other
//   mailings (Mail_Slots)          503, kMail_Busy and Retry-After, at once;
//                                  nothing sent.
// Then the mailing takes its place in the mail share, and its deadline
// (Mail_Slots().Deadline()) runs from there to its answer. Each picture is
// built once for the mailing, whatever the number of recipients (a
// picture held twice once too), into an unnamed temporary file, and every
// message is measured from what was built; a picture the decoder cannot
// reduce goes at full size when the message still fits, else it is left
// out, and both the answer and the message's text say so. Before the mail
// server is contacted:
//   the pictures not ready within
//   half the deadline              422, "Failed Reason - too much to
//                                  prepare", suggesting a kept picture size
//                                  (the scales) or full size; an info line;
//   a message larger than
//   kMax_Message_Bytes             422, "Failed Reason - message too large"
//                                  with its size, the limit, the picture
//                                  that took it past and that a smaller
//                                  picture size may fit; an info line;
//   messages larger in all than
//   kMax_Bytes_Per_Address         422, "Failed Reason - message too large:
//                                  this mailing" with its size and the
//                                  bound: refused for good, not as a wait;
//   the bytes not admitted now     429 as above.
// Nothing was sent in any of these. Then one message a recipient (the
// fields of "to" without the blanks around them, each mailbox once in any
// case), under the same deadline; the reply to each final "." is waited
// for past it (web::smtp::Send). The bytes each message put on the
// connection are counted against Mail_Limits() as they go; what the mail
// server refused before DATA costs nothing. The answer:
//   every recipient's message
//   taken                          the redirect page "Send .. successful"
//                                  to the selection's page; text/plain
//                                  "Send .. successful, not as asked:" and
//                                  the notes when a picture went otherwise
//                                  than asked;
//   the mail server refused        502, "Failed Reason - " and its refused
//                                  replies, one a line;
//   a mail server that cannot be
//   reached                        502, "Failed Reason - the mail server
//                                  could not be reached" naming it and the
//                                  setting email_smtp_server;
//   a mail server that does not
//   answer in time, or past the
//   deadline                       504, "Failed Reason - timed out: the mail
//                                  server <host> did not answer in time";
//   a connection that fails
//   during an exchange             502, "Failed Reason - the exchange with
//                                  the mail server <host> failed";
//   a message sent whole whose
//   reply never came               504, "Not confirmed - ..., it may have
//                                  been delivered ...";
//                                  these four with one error line, and the
//                                  recipients after it get nothing.
// When the recipients fared differently, the answer goes on with one line
// for each: "sent to", "not sent to" or "may have been delivered to ...,
// not confirmed". "msg" is the body, the configured Email_Message when
// absent; "size" the budget (Read_Budget). Raises Budget_Too_Large for a
// "size" that Check_Budget refuses (before contacting the mail server), and
// what the catalogue, the thumbnail cache (but the decoder's errors of a
// picture), the temporary file and the redirect page raise.
void Send_Selection(const std::string& path,
                    const web::Parameter_List& parameters,
                    web::Response& response,
                    const session::Session_Type& session);

}  // namespace vek::server::selectionhandler

#endif  // SERVER_SELECTION_MAIL_H_
