#ifndef SERVER_CONFIG_SAX_PARSER_H_
#define SERVER_CONFIG_SAX_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/composite_catalog.h"
#include "server/config.h"
#include "server/sax_reader.h"

// The reader of the configuration file. It looks only at start tags (local
// name and attributes, compared exactly and case-sensitively) and at the end
// tag of SECURITY; nesting is not checked.
//   SERVER        port, rootpoint, child_processes, email_smtp_server,
//                 email_sender_name, email_sender_address, email_message,
//                 debug ("true" exactly switches it on), scales,
//                 prefetch_thumbnails (true/false in any case),
//                 thumbnail_directory; each present attribute sets its
//                 field, later values win.
//   FILECATALOG   mountedpoint and root, both non-empty: one catalogue
//                 entry (at most 100); otherwise a warning says which is
//                 missing or empty, and the element is skipped.
//   SECURITY      switches authentication on; USER counts only between its
//                 start tag and the next SECURITY end tag.
//   USER          name, password, allow: one account, logged by name only.
//                 A USER without a name or with an empty or absent
//                 password, a second USER of a name, or an allow expression
//                 that does not compile ends the read with
//                 config::Account_Refused; an allow list with an empty
//                 field gets a warning (the rights check skips the field).
// Without a valid FILECATALOG the result mounts no catalogue at all.
// Every warning is one line "warning: FILE line N: ..." (config::Warnings):
// an unknown element (its attributes are not read, the elements inside it
// are) and an attribute that one of the four does not know (a misspelt
// "prot") are named there; they change nothing.
namespace vek::config::saxparser {

enum class Config_Parser_State { Reading_Server_Config, Reading_Security };

inline constexpr std::size_t kMax_Catalogs = 100;

// An integer text: optional spaces, an optional sign, decimal digits,
// optional spaces; 0 .. 2147483647 ("-0" is 0). Raises base::Constraint_Error
// for anything else.
std::int32_t Natural_Value(std::string_view text);

// "true" or "false" in any case with optional spaces around. Raises
// base::Constraint_Error for anything else.
bool Boolean_Value(std::string_view text);

// Collects one configuration from the parser's events, starting from
// CreateDefaultParameters. Lives for one read. One thread only.
class Reader : public sax::Reader {
 public:
  // file_name: how the warnings and refusals name the file read;
  // warnings: where they go, used until the last event.
  Reader(std::string file_name, Warnings& warnings);

  // Raises base::Constraint_Error for a bad number or truth value or a
  // 101st valid catalogue, the errors of thumbnail::Read, and
  // config::Account_Refused.
  void Start_Element(std::string_view namespace_uri,
                     std::string_view local_name,
                     std::string_view qualified_name,
                     const sax::Attributes& attributes) override;
  void End_Element(std::string_view namespace_uri, std::string_view local_name,
                   std::string_view qualified_name) override;

  // The configuration collected so far, with the valid catalogue entries
  // in document order as a new array (sharing their catalogues).
  Server_Config_Info Get_Config() const;

 private:
  void Read_Server(const sax::Attributes& attributes);
  void Read_File_Catalog(const sax::Attributes& attributes);
  // unknown: the attributes of the element that are not known, which a
  // refusal names.
  void Read_User(const sax::Attributes& attributes,
                 const std::vector<std::string>& unknown);
  // The line of the tag being read, as warnings and refusals begin.
  std::string Where() const;
  void Warn(const std::string& text);
  // Returns the names of the attributes not in known, after a warning for
  // each.
  std::vector<std::string> Warn_Unknown_Attributes(
      std::string_view element, const sax::Attributes& attributes,
      std::initializer_list<std::string_view> known);

  std::string file_name_;
  Warnings& warnings_;
  Server_Config_Info config_;
  // The line of each account read so far, by name.
  std::map<std::string, std::size_t> user_lines_;
  std::vector<compositecatalog::CatEntry> tmp_catalogs_;
  Config_Parser_State internal_state_ =
      Config_Parser_State::Reading_Server_Config;
};

}  // namespace vek::config::saxparser

#endif  // SERVER_CONFIG_SAX_PARSER_H_
