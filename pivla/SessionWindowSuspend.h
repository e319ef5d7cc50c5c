#pragma once
// Suspend to disk as the VM window's menu reaches it: the menu's suspend goes to this VM's own
// suspend folder, as the control centre's does, through the session's suspend service.
//
// Main thread.
#include "pivla/window/WindowSuspend.h"

namespace pivla {

class GuestPause;
class SuspendService;

class SessionWindowSuspend final : public WindowSuspend {
 public:
  // Both belong to the session, which outlives the window.
  SessionWindowSuspend(SuspendService& suspend, const GuestPause& pause) : suspend_(suspend), pause_(pause) {}

  bool resumedFromImage() const override;
  std::optional<davoz::SuspendDisplayState> resumedDisplayState() const override;
  // A guest on its way down is not suspended: the image would hold a shutdown half done.
  bool available() const override;
  bool suspend(std::function<void(const std::string&)> reply) override;

 private:
  SuspendService& suspend_;
  const GuestPause& pause_;
};

}  // namespace pivla
