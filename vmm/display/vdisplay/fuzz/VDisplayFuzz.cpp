// The paravirtual display's guest-facing side: register accesses in BAR 0 (head staging and
// apply, doorbell, cursor, interrupt and reset registers), VRAM stores as a mapped guest makes
// them (present ring slots, cursor image, pixels), and BAR 2 accesses through the slow path.
// A synchronous presenter copies every accepted present into its surfaces, so a rectangle or
// mode that escapes the checks reads outside VRAM under the sanitizer.
//
// Input: byte 0 flags (bit 0 MSI-X, bit 1 cursor), then records: kind byte, then per kind
// (kind % 5):
//   0 register write: offset (2), size (1: low bits pick 1/2/4/8), value (4);
//   1 register read: offset (2), size (1);
//   2 ring slot: index (1) + 16 bytes;
//   3 VRAM store: offset (4, 16-byte aligned) + 16 bytes;
//   4 BAR 2 access: offset (4), size (1, bit 7 = read), value (4).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/Clock.h"
#include "vmm/display/vdisplay/VDisplayPresenter.h"
#include "vmm/testsupport/FuzzRAM.h"
#include "vmm/display/vdisplay/fuzz/VDisplayFuzzHarness.h"

namespace {

using davoz::VDisplayPCI;

using davoz::fuzz::Input;
using davoz::fuzz::le;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto& h = davoz::fuzz::vdisplayHarness(data[0] & 1, data[0] & 2);
  VDisplayPCI& d = *h.display;
  d.barWrite(0, VDisplayPCI::Reg::reset, 4, 1);
  std::memset(d.vram() + VDisplayPCI::ringOffset, 0, VDisplayPCI::ringEntries * VDisplayPCI::ringEntrySize);
  Input in{data, size, 1};
  uint8_t kind = 0;
  while (in.take(&kind, 1)) {
    switch (kind % 5) {
      case 0: {
        uint8_t b[7];
        if (!in.take(b, sizeof b)) break;
        d.barWrite(0, le(b, 2) % VDisplayPCI::bar0Size, 1 << (b[2] & 3), le(b + 3, 4));
        break;
      }
      case 1: {
        uint8_t b[3];
        if (!in.take(b, sizeof b)) break;
        d.barRead(0, le(b, 2) % VDisplayPCI::bar0Size, 1 << (b[2] & 3));
        break;
      }
      case 2: {
        uint8_t b[17];
        if (!in.take(b, sizeof b)) break;
        std::memcpy(d.vram() + VDisplayPCI::ringOffset + (b[0] % VDisplayPCI::ringEntries) * VDisplayPCI::ringEntrySize,
                    b + 1, 16);
        break;
      }
      case 3: {
        uint8_t b[20];
        if (!in.take(b, sizeof b)) break;
        std::memcpy(d.vram() + (le(b, 4) & (VDisplayPCI::vramSize - 16) & ~uint64_t{15}), b + 4, 16);
        break;
      }
      case 4: {
        uint8_t b[9];
        if (!in.take(b, sizeof b)) break;
        const uint64_t offset = le(b, 4);  // anywhere, also past the VRAM
        const int access = 1 << (b[4] & 3);
        if (b[4] & 0x80) {
          d.barRead(2, offset, access);
        } else {
          d.barWrite(2, offset, access, le(b + 5, 4));
        }
        break;
      }
    }
  }
  return 0;
}
