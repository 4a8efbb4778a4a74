#include "hotplug/hotplug_pelmor_cb.h"

#include <memory>
#include <utility>

#include "base/exception.h"
#include "server/server.h"

namespace hotplug_pelmor_cb {
namespace {

// Written once before the connection threads exist; they only read it.
std::unique_ptr<const std::string>& Translation_Holder() {
  static std::unique_ptr<const std::string> holder;
  return holder;
}

// The numbers of the messages "hotplug_pelmor_cb:<n>", one per check, fixed so
// that a message names the same check whatever becomes of this file.
constexpr int kTranslationSet = 23;

}  // namespace

void Set_Translation(std::string prefix) {
  if (Translation_Holder()) {
    throw base::Constraint_Error("hotplug_pelmor_cb:" +
                                 std::to_string(kTranslationSet));
  }
  Translation_Holder() = std::make_unique<const std::string>(std::move(prefix));
}

const std::string& Translation() {
  static const std::string kNone;
  return Translation_Holder() ? *Translation_Holder() : kNone;
}

web::Response Hotplug(const web::Request& request) {
  return vek::server::ProcessRequest(request, Translation());
}

}  // namespace hotplug_pelmor_cb
