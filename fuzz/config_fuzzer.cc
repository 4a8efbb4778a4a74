// "pelmor.xml" files: read into the configuration record, which must then
// hold only what the reader promises, and listed as at start-up.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "base/exception.h"
#include "fuzz/fuzz_support.h"
#include "server/config.h"
#include "server/config_sax_parser.h"

namespace {

using fuzz::Check;

void Check_Record(const vek::config::Server_Config_Info& config) {
  Check(config.Port >= 0 && config.Child_Processes >= 0,
        "negative number in the record");
  for (int scale : config.Scales) Check(scale >= 1, "scale below 1");
  // No account anyone could sign in to, and none two sign-ins share.
  std::set<std::string> names;
  for (const auto& user : config.Users.Col()) {
    Check(!user.Name.empty() && !user.Password.empty(),
          "account without a name or a password");
    Check(names.insert(user.Name).second, "two accounts of one name");
  }
  if (config.Catalogs) {
    Check(config.Catalogs->size() <= vek::config::saxparser::kMax_Catalogs,
          "more catalogues than allowed");
    for (const auto& entry : *config.Catalogs) {
      Check(entry.C != nullptr, "catalogue entry without its catalogue");
      Check(!entry.MountedPoint.empty(), "catalogue without mount point");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static fuzz::Scratch_File file(".xml");
  const std::string& name = file.Write(data, size);
  try {
    const vek::config::Server_Config_Info config = vek::config::Read(name);
    Check_Record(config);
    vek::config::Dump_Config(config);
  } catch (const base::Exception&) {
    // Parse_Error, Constraint_Error and the scale errors: clear errors.
  }
  return 0;
}
