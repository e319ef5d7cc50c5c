/*
 * Defines the shared failure values and turns the 3D settings into a configuration, choosing the
 * size of the host-visible window and whether its BAR is 64-bit.
 */
#include "vmm/gpu3d/GPU3DProtocol.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace davoz {

const GPU3DFailure GPU3DFailure::unspec{VirtioGPU3DProto::errUnspec};
const GPU3DFailure GPU3DFailure::outOfMemory{VirtioGPU3DProto::errOutOfMemory};
const GPU3DFailure GPU3DFailure::invalidResource{VirtioGPU3DProto::errInvalidResource};
const GPU3DFailure GPU3DFailure::invalidContext{VirtioGPU3DProto::errInvalidContext};
const GPU3DFailure GPU3DFailure::invalidParameter{VirtioGPU3DProto::errInvalidParameter};


std::optional<GPU3DConfig> GPU3DConfig::from(const GPU3DSettings& settings, bool pciWindow64) {
  if (!settings.enabled) return std::nullopt;

  uint64_t max = maxHostVisibleMiB, wanted = defaultHostVisibleMiB;
  const bool bar64Refused = !pciWindow64 || settings.bar64 == false;
  // This lowers the ceiling as well as the default, so a larger explicit size is also cut to 256.
  if (bar64Refused) max = wanted = maxHostVisibleMiB32;
  if (settings.hostVisibleMiB) wanted = std::min(max, *settings.hostVisibleMiB);

  uint64_t mib = wanted;
  if (wanted > 1) {
    // Rounds up to a power of two: 300 steps through 2, 4 and on to 512. Sizes 0 and 1 skip this
    // and stay as they are.
    mib = 2;
    while (mib < wanted && mib < max) mib *= 2;
    mib = std::min(mib, max);
  }

  GPU3DConfig c;
  c.hostVisibleBytes = mib * 1048576;
  // Above 256 MiB the BAR is 64-bit even when the setting is absent; at or below that it must be
  // asked for.
  if (mib == 0 || bar64Refused) c.hostVisibleBAR64 = false;
  else if (mib > 256) c.hostVisibleBAR64 = true;
  else c.hostVisibleBAR64 = settings.bar64 == true;
  c.renderer = settings.renderer;
  c.virglLibrary = settings.virglLibrary;
  c.virglFlags = settings.virglFlags;
  return c;
}

}  // namespace davoz
