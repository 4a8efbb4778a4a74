/*
 * Makes, reads and checks the configuration record: default parameters, a read of pelmor.xml
 * through the SAX reader, warnings about settings the operator most likely did not mean, and an
 * info dump of the main values. Warnings counts each warning, logs it, and can also write it as
 * one escaped line to a stream set with Copy_To. Read and Warn_Doubtful_Settings each have an
 * overload that makes a Warnings of its own, so those warnings reach only the log.
 */
#include "server/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/escape.h"
#include "base/log.h"
#include "catalog/file_catalog.h"
#include "server/config_sax_parser.h"
#include "web/fields.h"

namespace vek::config {

namespace {

// Decimal image with a leading blank for values that are not negative.
std::string Image(std::int64_t value) {
  // Appended, not prefixed: g++ 12 sees a false overlap in "x" + string.
  std::string image = value < 0 ? "" : " ";
  // Example: 42 gives " 42" and -7 gives "-7", so the columns of a dump line up.
  image += std::to_string(value);
  return image;
}

}  // namespace

// Only stores the stream and prefix, which each later Add uses; a null stream turns the copy off
// again.
void Warnings::Copy_To(std::FILE* stream, std::string prefix) {
  copy_ = stream;
  copy_prefix_ = std::move(prefix);
}

void Warnings::Add(const std::string& text) {
  // Counted before the early return, so Count includes warnings that were only logged.
  ++count_;
  log::info::Log("VEK.Config", "warning: " + text);
  if (copy_ == nullptr) return;
  // One line, as in the log: a path in the text cannot start another.
  std::string line = copy_prefix_;
  line += "warning: ";
  base::Append_Field(line, text, base::Escaping::kLog_Line);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), copy_);
  // Flushed at once, so each warning shows in the stream even if start-up fails right after.
  std::fflush(copy_);
}

Server_Config_Info CreateDefaultParameters() {
  Server_Config_Info config;
  log::debug::Log("VEK.Config", " creating default parameters");
  config.Port = 1235;
  config.RootPoint = "./";
  config.Child_Processes = 3;
  // Every copy of the record shares this array, so this single entry is the catalogue the server
  // mounts.
  config.Catalogs = std::make_shared<compositecatalog::CatEntry_Array>(
      compositecatalog::CatEntry_Array{
          {filecatalog::Init(nullptr, "./"), "/"}});
  return config;
}

Server_Config_Info Read(const std::string& file_name) {
  Warnings warnings;
  // The local Warnings lives only for this call: its warnings are logged, but their count is lost.
  return Read(file_name, warnings);
}

Server_Config_Info Read(const std::string& file_name, Warnings& warnings) {
  // The reader starts from CreateDefaultParameters, so settings the file leaves out keep those
  // values; if Parse raises, nothing is returned.
  saxparser::Reader reader(file_name, warnings);
  reader.Parse(file_name);
  return reader.Get_Config();
}

void Warn_Doubtful_Settings(
    const compositecatalog::CatEntry_Array_Access& catalogs,
    const users::UC& users) {
  // As in Read, the warnings of this overload are logged and their count is dropped.
  Warnings warnings;
  Warn_Doubtful_Settings(catalogs, users, warnings);
}

void Warn_Doubtful_Settings(
    const compositecatalog::CatEntry_Array_Access& catalogs,
    const users::UC& users, Warnings& warnings) {
  // A null array and an empty one give the same single warning; the loop then runs over nothing.
  if (!catalogs || catalogs->empty()) {
    warnings.Add(
        "no catalogue is mounted, the site is empty; add a FILECATALOG "
        "element to pelmor.xml");
  }
  // Lets the loop below run over nothing when catalogs is null, without a branch of its own.
  const compositecatalog::CatEntry_Array no_catalogs;
  for (const compositecatalog::CatEntry& entry :
       catalogs ? *catalogs : no_catalogs) {
    const auto* file_catalog =
        dynamic_cast<const filecatalog::Catalog*>(entry.C.get());
    // Only file catalogues have a physical root to check; entries of any other catalogue type are
    // skipped.
    if (file_catalog == nullptr) continue;
    // A root that cannot be read serves an empty tree, which looks like a
    // site without pictures rather than like a mistake.
    const std::string& root = file_catalog->PhysicalRootPoint();
    struct stat status {};
    std::string trouble;
    // stat follows symbolic links, so a link to a directory passes; errno is read right after the
    // failing call.
    if (::stat(root.c_str(), &status) != 0) {
      trouble = std::strerror(errno);
    } else if (!S_ISDIR(status.st_mode)) {
      trouble = "not a directory";
    }
    if (!trouble.empty()) {
      warnings.Add("the root \"" + root + "\" of the catalogue mounted at " +
                   entry.MountedPoint + " cannot be used (" + trouble +
                   "): it shows nothing");
    }
  }
  // Of the allow list "^/a,b,.*", only "b" draws a warning: anchored fields and ".*" are taken as
  // meant, and empty fields are skipped.
  for (const users::User& user : users.Col()) {
    for (const std::string& expression :
         web::Cut_Fields(user.Allowed_URL, ",")) {
      if (expression.empty() || expression.front() == '^' ||
          expression == ".*") {
        continue;
      }
      warnings.Add("user " + user.Name + ": the allow expression \"" +
                   expression +
                   "\" matches anywhere in the path; start it with ^ to "
                   "anchor it");
    }
  }
}

void Dump_Config(const Server_Config_Info& config) {
  log::Log_Info("Dumping Config Info");
  // With Image's leading blank, port 1235 gives the line "  Port :  1235".
  log::Log_Info("  Port : " + Image(config.Port));
  log::Log_Info("  RootPoint : " + config.RootPoint);
  log::Log_Info("  Nb of worker processes : " + Image(config.Child_Processes));
  log::Log_Info(std::string("  Secure Mode : ") +
                (config.Authenticate ? "TRUE" : "FALSE"));
  log::Log_Info("  Scales : ");
  // One info line per scale, in the configured order.
  for (const auto scale : config.Scales) log::Log_Info("     " + Image(scale));
}

}  // namespace vek::config
