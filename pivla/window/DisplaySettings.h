#pragma once
// The run's three display settings: the display quality, the reduce-effects switch and the
// full-screen scale. Each starts from the runner's settings (the full-screen scale also from the
// runner's user defaults) on first use and then lives in memory only; the control pipe changes
// them, and the window controller and the agent bridge read them. The runner's session owns the
// run's settings; a window given none keeps its own.
//
// Main thread only.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "pivla/settings/WindowSettings.h"
#include "pivla/window/GuestEffects.h"
#include "vmm/display/policies/DisplayQuality.h"

namespace pivla {

class GuestWindowController;

class DisplaySettings {
 public:
  // `guest`: who tells the guest of a change (none: no guest to tell, as a window's own settings).
  explicit DisplaySettings(WindowSettings::Display start = {}, std::shared_ptr<GuestEffects> guest = nullptr);

  // The runner's settings these start from. Main thread, before the window exists; after the
  // first configure or once a setting has been read this changes nothing.
  void configure(WindowSettings::Display start);

  davoz::DisplayQuality quality();
  bool reduceEffectsFlag();
  // What the guest is told: the switch, or the performance quality.
  bool effectiveReduceEffects();
  davoz::FullScreenScale fullScreenScale();

  // Absent arguments keep the value. Always logs, tells the guest (GuestEffects) and the
  // window (displaySettingsChanged), also when nothing changed.
  void applyDisplayQuality(std::optional<davoz::DisplayQuality> quality, std::optional<bool> reduceEffects);
  // Lasts until the runner exits; the window hears of it only when the value changed.
  void applyFullScreenScale(davoz::FullScreenScale scale);

  static std::string logName(davoz::FullScreenScale scale);
  // The delegate of the first application window whose delegate is a guest window controller.
  static std::shared_ptr<GuestWindowController> guestWindowController();

 private:
  void loadQuality();
  void loadFullScreenScale();

  WindowSettings::Display start_;
  const std::shared_ptr<GuestEffects> guest_;
  bool configured_ = false;
  std::optional<davoz::DisplayQuality> quality_;
  std::optional<bool> reduceEffects_;
  std::optional<davoz::FullScreenScale> fullScreenScale_;
};

}  // namespace pivla
