#pragma once
// The guest resolution that follows the window, and the window's full-screen transitions: each
// user resize, full-screen change or display-setting change asks the guest (through its agent
// and the display devices' preferred size) for the mode that fills the view; the window frame is
// remembered across full screen, and a window restored from a suspend image keeps the guest's
// resolution until the user acts.
//
// One per window controller; main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/SerialQueue.h"
#include "pivla/window/GuestPrefs.h"
#include "platform/notify/UserInfo.h"
#include "vmm/display/SuspendDisplayState.h"
#include "vmm/display/policies/FullScreenPolicies.h"
#include "vmm/display/policies/GuestResolutionPolicy.h"

namespace pivla {

class GuestWindowController;

class WindowResolution {
 public:
  using Trigger = davoz::ResumeDisplayHold::Trigger;
  using Size = davoz::GuestResolutionPolicy::Size;

  // `autoResolution`: the window's settings ask for it (HV_AUTORES absent or anything but "0").
  WindowResolution(GuestWindowController& controller, bool autoResolution, bool resuming,
                   std::optional<davoz::SuspendDisplayState> restored);
  ~WindowResolution();

  static std::string toString(Trigger trigger);
  static davoz::SuspendDisplayState::Mode stateMode(GuestPrefs::ViewMode mode);

  void scheduleAutoResolution(Trigger trigger, std::optional<Size> override = std::nullopt);
  void performAutoResolution();
  std::optional<davoz::GuestResolutionPolicy::Choice> targetMode() const;
  // The guest scale of the window's mode, for a size given from outside.
  double modeScale() const;
  void displaySettingsChanged();
  void fullScreenScaleChanged();

  // Window events.
  void willEnterFullScreen();
  void didEnterFullScreen();
  void didFailToEnterFullScreen();
  void willExitFullScreen();
  void didFailToExitFullScreen();
  void didExitFullScreen();
  void backingChanged(const notify::UserInfo& info);
  void liveResizeEnded();

  // The two checks that applying the view mode runs first; whether they applied.
  bool restoreAfterFullScreen();
  bool restoreSuspendedWindow();
  // Applying the view mode with reset forgets both restores.
  void forgetRestores();
  // Entering full screen from applyViewMode: restoring a suspended full-screen window.
  void noteFullScreenRequest(bool resetRestore);

  // The providers' answers.
  std::optional<Size> desiredMode() const;
  std::optional<int64_t> desiredDpi() const;
  bool resumeHoldActive() const { return resumeHold.active; }
  std::optional<davoz::SuspendDisplayState> suspendDisplayState() const;

  davoz::ResumeDisplayHold resumeHold{false};
  std::optional<davoz::SuspendDisplayState> restored;
  bool restoringFullScreen = false;
  std::optional<davoz::FullScreenRestore> fsRestore;
  std::optional<davoz::FullScreenRestore::Pending> fsExitHold;
  bool fsTransition = false;
  std::optional<Size> autoResOverride;
  bool pending() const { return work_ && !work_->isCancelled(); }

 private:
  bool coherenceActive() const;
  void endResumeHold();
  void cancelWork();
  double backing() const;
  std::optional<davoz::GuestResolutionPolicy::ModeLimits> limits() const;
  double bannerReserve() const;
  void noteWindowSized();

  GuestWindowController& c_;
  bool autoResolution_;
  std::shared_ptr<base::WorkItem> work_;
};

}  // namespace pivla
