#pragma once
// The device both paravirtual display harnesses drive: one per flag set (MSI-X, cursor) for the
// whole run, because its 128 MiB VRAM is too dear to make per input. Each harness puts it back
// to its start before every input.
#include <cstdint>
#include <memory>

#include "base/Clock.h"
#include "vmm/display/vdisplay/VDisplayPCI.h"
#include "vmm/display/vdisplay/VDisplayPresenter.h"

namespace davoz::fuzz {

struct VDisplayHarness {
  base::TestClock clock;
  std::shared_ptr<VDisplayPCI> display;
  std::shared_ptr<VDisplayPresenter> presenter;
  uint64_t cursorBytes = 0;

  VDisplayHarness(bool msix, bool cursor) {
    display = std::make_shared<VDisplayPCI>(1024, 768, msix, cursor, false, clock);
    presenter = std::make_shared<VDisplayPresenter>(false, clock);
    display->sink = presenter;
    display->onCursor = [this](const VDisplayPCI::Cursor& c) {
      if (c.pixels)
        for (uint8_t b : *c.pixels) cursorBytes += b;
    };
  }
};

inline VDisplayHarness& vdisplayHarness(bool msix, bool cursor) {
  static VDisplayHarness* all[4] = {};
  VDisplayHarness*& h = all[(msix ? 1 : 0) | (cursor ? 2 : 0)];
  if (!h) h = new VDisplayHarness(msix, cursor);
  return *h;
}

}  // namespace davoz::fuzz
