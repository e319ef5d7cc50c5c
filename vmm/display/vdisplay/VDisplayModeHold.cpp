/*
 * Tests for content before the deadline, so a late frame with content is never marked timed out.
 */
#include "vmm/display/vdisplay/VDisplayModeHold.h"

namespace davoz {

VDisplayModeHold VDisplayModeHold::decide(bool blank, uint64_t now, uint64_t deadline) {
  if (!blank) return deliver(false);
  if (now < deadline) return hold();
  return deliver(true);
}

}  // namespace davoz
