#pragma once
// Stops presenting guest frames while the VM window cannot be seen (application hidden, window
// minimised, not ordered in or fully covered) and shows the newest frame when it can again; and
// holds off the system's napping of the process while the guest runs, unless the VM allows it
// (HV_APPNAP) or the guest is paused.
//
// The hold is an activity with its reason: this host has no App Nap, so the controller keeps the
// record of its hold (heldActivities) that a port hands to the platform.
//
// Main thread only.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vmm/display/vdisplay/PresentationGate.h"

namespace ui {
class NSWindow;
}

namespace pivla {

class GuestView;

class HiddenWindowController : public std::enable_shared_from_this<HiddenWindowController> {
 public:
  // `napAllowed`: whether the runner's settings let the process nap while the window is hidden.
  static std::shared_ptr<HiddenWindowController> make(bool napAllowed, const std::shared_ptr<ui::NSWindow>& win,
                                                      const std::shared_ptr<GuestView>& view);
  ~HiddenWindowController();

  void update();
  void updateActivity();
  void endActivity();

  davoz::HostWindowVisibility currentVisibility() const;
  bool napAllowed() const { return napAllowed_; }
  // Read by tests: whether this controller holds its activity.
  bool holdsActivity() const { return activity_.has_value(); }
  // The activities this controller holds now, by their reasons; tests read them.
  std::vector<std::string> heldActivities() const;

 private:
  HiddenWindowController() = default;
  void init(bool napAllowed);

  std::weak_ptr<ui::NSWindow> win_;
  std::weak_ptr<GuestView> view_;
  bool napAllowed_ = false;
  // The reason of the hold while it is held.
  std::optional<std::string> activity_;
  std::vector<uint64_t> observers_;
  std::optional<bool> lastLogged_;
};

}  // namespace pivla
