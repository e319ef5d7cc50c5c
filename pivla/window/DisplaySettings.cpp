/*
 * Keeps start values apart from live ones: the optionals stay empty until a getter or an apply
 * call first needs them, and after that only the apply calls change them. An apply call loads,
 * stores and logs before it tells others, so a listener that reads back gets the new value. The
 * window is looked up afresh for each change, so no window pointer is kept here.
 */
#include "pivla/window/DisplaySettings.h"
#include "base/Log.h"
#include "pivla/window/GuestWindow.h"

#include <cstdio>
#include <cstring>

#include "pivla/window/GuestWindowController.h"
#include "pivla/log/RunnerLog.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/ui/Application.h"
#include "vmm/display/policies/ViewSettingsKey.h"

namespace pivla {

void DisplaySettings::configure(WindowSettings::Display start) {
  // A loaded optional blocks this as well, since a value already handed out would otherwise
  // disagree with a start_ swapped in later.
  if (configured_ || quality_ || reduceEffects_ || fullScreenScale_) return;
  configured_ = true;
  start_ = std::move(start);
}

std::shared_ptr<GuestWindowController> DisplaySettings::guestWindowController() {
  for (auto& w : ui::NSApplication::shared().windows()) {
    if (auto c = std::dynamic_pointer_cast<GuestWindowController>(w->delegate())) return c;
  }
  return nullptr;
}

DisplaySettings::DisplaySettings(WindowSettings::Display start, std::shared_ptr<GuestEffects> guest)
    : start_(std::move(start)), guest_(std::move(guest)) {}

std::string DisplaySettings::logName(davoz::FullScreenScale scale) { return scale.rawValue(); }

void DisplaySettings::loadQuality() {
  if (!quality_) quality_ = start_.quality;
  if (!reduceEffects_) reduceEffects_ = start_.reduceEffects;
}

void DisplaySettings::loadFullScreenScale() {
  if (fullScreenScale_) return;
  const auto& fromEnv = start_.fullScreenScale;
  std::optional<std::string> stored;
  // The user defaults are opened only when the runner's own value does not parse; otherwise stored
  // stays empty.
  if (!davoz::FullScreenScale::parse(fromEnv)) {
    if (auto suite = UserDefaults::suite(davoz::FullScreenScale::suite)) {
      stored = suite->stringForKey(davoz::FullScreenScale::defaultsKey(start_.viewKey));
    }
  }
  const auto resolved = davoz::FullScreenScale::resolve(fromEnv, stored);
  fullScreenScale_ = resolved.scale;
  base::logInfo(base::LogTag::display, "tam-ekran-ölçeği=" + logName(*fullScreenScale_) + " kaynak=" + resolved.source);
}

davoz::DisplayQuality DisplaySettings::quality() {
  loadQuality();
  return *quality_;
}

bool DisplaySettings::reduceEffectsFlag() {
  loadQuality();
  return *reduceEffects_;
}

bool DisplaySettings::effectiveReduceEffects() { return quality().reducesEffects(reduceEffectsFlag()); }

davoz::FullScreenScale DisplaySettings::fullScreenScale() {
  loadFullScreenScale();
  return *fullScreenScale_;
}

void DisplaySettings::applyDisplayQuality(std::optional<davoz::DisplayQuality> quality,
                                          std::optional<bool> reduceEffects) {
  // Load first: an absent argument must keep a loaded value, and the log line below dereferences
  // quality_.
  loadQuality();
  if (quality) quality_ = *quality;
  if (reduceEffects) reduceEffects_ = *reduceEffects;
  base::logInfo(base::LogTag::display, "kalite=" + quality_->rawValue() + " efekt-azalt=" +
          (effectiveReduceEffects() ? "true" : "false"));
  if (guest_) guest_->sendGuestEffects();
  if (auto c = guestWindowController()) c->displaySettingsChanged();
}

void DisplaySettings::applyFullScreenScale(davoz::FullScreenScale scale) {
  // Reading through the getter forces the load, so old is the resolved start value even when
  // nothing has asked for the scale yet.
  const davoz::FullScreenScale old = fullScreenScale();
  fullScreenScale_ = scale;
  base::logInfo(base::LogTag::display, "tam-ekran-ölçeği=" + logName(scale) + " (önce " + logName(old) + ")");
  if (scale == old) return;
  if (auto c = guestWindowController()) c->fullScreenScaleChanged();
}

}  // namespace pivla
