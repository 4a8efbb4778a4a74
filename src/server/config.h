#ifndef SERVER_CONFIG_H_
#define SERVER_CONFIG_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/exception.h"
#include "catalog/composite_catalog.h"
#include "catalog/thumbnail.h"
#include "server/users.h"

// Every setting of the system in one record, and the operations that make
// it and list it in the log.
namespace vek::config {

// The configuration record. A copy owns its own texts, users and scales but
// shares Catalogs: every copy refers to the same entry array and catalogues,
// which nobody ever releases, so the composite catalogue's in-place sort of
// the array shows in every copy. A constructed record has no catalogue
// array, RootPoint "", the five default scales and prefetching on; Port and
// Child_Processes are 0 until CreateDefaultParameters or Read sets them.
// Thread-compatible: built once at start-up, then only read.
struct Server_Config_Info {
  std::int32_t Port = 0;  // 0 .. 2147483647
  // Directory under which templates and other non-picture files are found.
  std::string RootPoint;
  // Connections of the service's web server (0 .. 2147483647).
  std::int32_t Child_Processes = 0;
  std::string Email_Smtp_Server;
  std::string Email_Sender_Name;
  std::string Email_Sender_Address;
  std::string Email_Message;
  compositecatalog::CatEntry_Array_Access Catalogs;
  // Every new web session must pass Digest authentication.
  bool Authenticate = false;
  // Holds passwords in plain text: never write a user's Password to a log.
  users::UC Users;
  bool Debug_Log_Output = false;
  bool Thumbnail_Prefetch_Cache_Use = true;
  // Pixel budgets whose thumbnails are cached, in configured order.
  thumbnail::Scale_Array Scales = {600000, 200000, 50000, 20000, 10000};
  std::string Thumbnail_Directory = "./";
};

// An account of pelmor.xml that would open the site, or that no sign-in
// could tell from another: a USER without a name or without a password,
// a second USER of one name, or an allow expression that does not
// compile. The message names the file, its line and the account, never a
// password.
BASE_DECLARE_EXCEPTION(Account_Refused, "VEK.CONFIG.ACCOUNT_REFUSED");

// The warnings of one start: settings the start goes on without that the
// operator most likely did not mean (a misspelt name, a root that does not
// exist). Each is written at once as the information line
// "[VEK.Config] warning: " text and counted; after Copy_To the same text
// also goes to that stream, on a line of its own after the given prefix.
// One thread only: start-up.
class Warnings {
 public:
  Warnings() = default;
  Warnings(const Warnings&) = delete;
  Warnings& operator=(const Warnings&) = delete;

  // stream: not owned, used until the last Add (the service host's
  // standard error, which the service manager's journal keeps).
  void Copy_To(std::FILE* stream, std::string prefix);
  void Add(const std::string& text);
  int Count() const { return count_; }

 private:
  std::FILE* copy_ = nullptr;
  std::string copy_prefix_;
  int count_ = 0;
};

// The configuration used when there is no file: port 1235, root point "./",
// 3 connections and one file catalogue over "./" mounted at "/" (made
// whether or not the directory exists). Writes the debug line
// "[VEK.Config]  creating default parameters".
Server_Config_Info CreateDefaultParameters();

// The configuration read from the XML file file_name (see
// server/config_sax_parser.h for the format). Raises sax::Open_File_Failed
// when the file cannot be read, sax::Parse_Error (naming file, line and
// column) for a document that is not well-formed, base::Constraint_Error for
// a bad number or truth value or a 101st catalogue, and the errors of
// thumbnail::Read for bad scales, and Account_Refused for an account that
// would open the site. A failed read returns nothing. Its warnings go to
// warnings (to a list of its own without it).
Server_Config_Info Read(const std::string& file_name);
Server_Config_Info Read(const std::string& file_name, Warnings& warnings);

// Adds to warnings what start-up finds that the operator most likely did
// not mean, changing nothing: no catalogue in catalogs (the site is empty),
// each file catalogue whose root is no directory that can be looked at
// (missing, say), and each non-empty expression of a user's allow list that
// neither starts with "^" nor is ".*", since an expression matches anywhere
// in the path. Thread-compatible.
void Warn_Doubtful_Settings(
    const compositecatalog::CatEntry_Array_Access& catalogs,
    const users::UC& users, Warnings& warnings);
void Warn_Doubtful_Settings(
    const compositecatalog::CatEntry_Array_Access& catalogs,
    const users::UC& users);

// Lists port, root point, connections, security switch and scales as info
// lines; texts other than RootPoint (and every password) are not written.
void Dump_Config(const Server_Config_Info& config);

}  // namespace vek::config

#endif  // SERVER_CONFIG_H_
