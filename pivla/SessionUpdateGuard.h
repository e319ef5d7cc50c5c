#pragma once
// The update guard as the VM window's menu reaches it: the manual pre-update snapshot through
// the session's guard, and whether the VM's library can hold the snapshot's clone at all.
//
// Main thread.
#include <memory>
#include <optional>
#include <string>

#include "pivla/window/UpdateGuardLink.h"

namespace kelto {
class CloneSupport;
}

namespace pivla {

class UpdateGuard;

class SessionUpdateGuard final : public UpdateGuardLink {
 public:
  // `bundlePath`: the VM's bundle, whose folder is its library; none: nothing to ask.
  SessionUpdateGuard(std::shared_ptr<UpdateGuard> guard, const std::optional<std::string>& bundlePath);

  void requestSnapshot() override;
  std::optional<std::string> backupUnavailable() const override;

 private:
  std::shared_ptr<UpdateGuard> guard_;
  std::shared_ptr<kelto::CloneSupport> clones_;
  std::optional<std::string> library_;
};

}  // namespace pivla
