// The paravirtual display's section of a suspend image, read back from a file that may have been
// altered: restore, then the resume notifications. A synchronous presenter copies the restored
// mode in full on resume, and the cursor is committed again when it was shown, so a mode, stride,
// offset or cursor size that escapes the checks reads outside VRAM under the sanitizer.
//
// Input: byte 0 flags (bit 0 MSI-X, bit 1 cursor), then the section's bytes.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/Clock.h"
#include "vmm/display/vdisplay/VDisplayPresenter.h"
#include "vmm/snapshot/StateReader.h"
#include "vmm/snapshot/SuspendError.h"
#include "vmm/display/vdisplay/fuzz/VDisplayFuzzHarness.h"

namespace {

using davoz::VDisplayPCI;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto& h = davoz::fuzz::vdisplayHarness(data[0] & 1, data[0] & 2);
  VDisplayPCI& d = *h.display;
  d.barWrite(0, VDisplayPCI::Reg::reset, 4, 1);
  davoz::StateReader reader(std::span<const uint8_t>(data + 1, size - 1), "vdisplay");
  try {
    d.snapshotRestore(reader, 1);
  } catch (const davoz::SuspendError&) {
    return 0;
  }
  d.snapshotResumed();
  // The restored registers as the guest reads them next.
  for (uint64_t offset = 0; offset < VDisplayPCI::bar0Size; offset += 4) d.barRead(0, offset, 4);
  return 0;
}
