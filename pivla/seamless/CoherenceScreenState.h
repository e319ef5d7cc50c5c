#pragma once
// The host screens' side of seamless mode: the guest display's layout over the host screens, the
// host-screen mode, the size the seamless configuration was last sent for, the old layout kept
// until a screen change can move the windows, and the full-screen guest application's tracker
// with the presentation options it saved. Owned by the seamless controller; its screen code
// (CoherenceController.cpp and CoherenceControllerScreens.cpp) reads and writes it.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "vmm/seamless/CoherenceDisplayLayout.h"
#include "vmm/seamless/CoherenceFullscreen.h"
#include "vmm/seamless/CoherenceGeometry.h"

namespace pivla {

struct CoherenceScreenState {
  // The old layout, geometry and list of a screen change, until the guest display has the new size.
  struct PendingRelocate {
    davoz::CoherenceDisplayLayout layout;
    davoz::CoherenceGeometry geometry;
    davoz::GuestWindowList list;
  };

  std::optional<davoz::CoherenceDisplayLayout> layout;
  // The host-screen mode: "off", "split" (the first screen as two halves), "split3" (the right
  // half at scale 1) or anything else for all screens. From HV_COHERENCE_SCREENS of the
  // runner's environment, lower-cased; the "screens" test command replaces it as typed.
  std::string screensMode;
  std::optional<std::pair<int64_t, int64_t>> configSentFor;
  std::optional<PendingRelocate> pendingRelocate;
  davoz::CoherenceFullscreenTracker fullscreen{0.4};
  // The presentation options from before a guest application hid the menu bar and Dock;
  // present exactly while they are hidden.
  std::optional<uint64_t> savedPresentation;
};

}  // namespace pivla
