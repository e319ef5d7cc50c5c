/*
 * Forwards the menu's snapshot request to the shared guard and checks the library folder for clone
 * support.
 */
#include "pivla/SessionUpdateGuard.h"

#include "base/PathRules.h"
#include "core/library/CloneSupport.h"
#include "pivla/agent/UpdateGuard.h"

namespace pivla {

SessionUpdateGuard::SessionUpdateGuard(std::shared_ptr<UpdateGuard> guard, const std::optional<std::string>& bundlePath)
    : guard_(std::move(guard)) {
  if (bundlePath) {
    clones_ = kelto::CloneSupport::make();
    library_ = base::paths::parent(*bundlePath);
  }
}

void SessionUpdateGuard::requestSnapshot() { guard_->requestManual(); }

std::optional<std::string> SessionUpdateGuard::backupUnavailable() const {
  // clones_ is set only together with library_, so testing library_ first keeps a null clones_
  // from being used.
  if (!library_ || clones_->supported(*library_)) return std::nullopt;
  return std::string(kelto::CloneSupport::unsupportedText);
}

}  // namespace pivla
