// The HD Audio controller over guest memory the input controls: a controller out of reset with
// its CORB, RIRB and position buffer at fixed places in a small guest RAM, then records from the
// input: raw RAM writes (hostile buffer descriptor lists, sample data), codec verbs queued on the
// CORB with a CORBWP move, register accesses anywhere in BAR 0, stream set-ups pointing a stream
// at a buffer descriptor list, and DMA passes on a test clock.
//
// Input: byte 0 flags (bit 0 MSI, bit 1 RINTCNT 1 instead of 255), then records: kind byte, then
// per kind (kind % 5):
//   0 RAM write: offset (2, scaled by 16) + 16 bytes;  1 verbs: count (1, up to 16) + 4 bytes each;
//   2 register access: offset (2), size (1: low bits pick 1/2/4/8, bit 7 = read), value (4);
//   3 stream set-up: stream (1), LVI (1), CBL (4), format (2), BDL slot (1);
//   4 DMA pass: milliseconds to advance (1).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/Clock.h"
#include "vmm/audio/HDARegisters.h"
#include "vmm/audio/HDAudioController.h"
#include "vmm/testsupport/FuzzRAM.h"

namespace {

using namespace davoz::hda;

constexpr uint64_t kBase = 0x4000'0000;
constexpr size_t kSize = 0x40000;
constexpr uint64_t kCORB = kBase, kRIRB = kBase + 0x1000, kPositions = kBase + 0x2000,
                   kBDLs = kBase + 0x3000;

using RAM = davoz::fuzz::FuzzRAM<kBase, kSize>;

using davoz::fuzz::Input;
using davoz::fuzz::le;

struct Harness {
  RAM ram;
  base::TestClock clock;
  std::shared_ptr<davoz::HDAudioController> hda;
  uint8_t corbWP = 0;

  Harness(bool msi, bool rintcntOne) {
    hda = std::make_shared<davoz::HDAudioController>(ram, std::make_shared<davoz::AudioRing>(4096, 2),
                                                     std::make_shared<davoz::AudioRing>(4096, 2), msi, false,
                                                     clock);
    reg(GCTL, GCTL_CRST);
    reg(CORBLBASE, static_cast<uint32_t>(kCORB));
    reg(CORBUBASE, static_cast<uint32_t>(kCORB >> 32));
    reg(RIRBLBASE, static_cast<uint32_t>(kRIRB));
    reg(RIRBUBASE, static_cast<uint32_t>(kRIRB >> 32));
    reg(RIRBWP, rintcntOne ? 1u << 16 : 0xFFu << 16);
    reg(CORBCTL, CORBCTL_RUN | CORBCTL_CMEIE);
    reg(RIRBCTL, RIRBCTL_DMAEN | RIRBCTL_RINTCTL | RIRBCTL_OIC);
    reg(INTCTL, INTCTL_GIE | INTCTL_CIE | 0xFF);
    reg(DPLBASE, static_cast<uint32_t>(kPositions) | 1);
  }
  ~Harness() { hda->shutdown(); }

  void reg(uint64_t offset, uint32_t value) { hda->barWrite(0, offset, 4, value); }

  void verbs(Input& in) {
    uint8_t count = 0;
    if (!in.take(&count, 1)) return;
    for (int i = 0; i < (count & 15); ++i) {
      uint8_t v[4];
      if (!in.take(v, 4)) return;
      corbWP = static_cast<uint8_t>(corbWP + 1);
      std::memcpy(*ram.hostPointer(kCORB + 4 * uint64_t(corbWP), 4), v, 4);
    }
    hda->barWrite(0, CORBWP, 2, corbWP);
  }

  void access(Input& in) {
    uint8_t b[7];
    if (!in.take(b, sizeof b)) return;
    const uint64_t offset = le(b, 2) % 0x4000;
    const int size = 1 << (b[2] & 3);
    if (b[2] & 0x80) {
      hda->barRead(0, offset, size);
    } else {
      hda->barWrite(0, offset, size, le(b + 3, 4));
    }
  }

  void stream(Input& in) {
    uint8_t b[9];
    if (!in.take(b, sizeof b)) return;
    const uint64_t sd = SD0 + SD_STRIDE * (b[0] % 8);
    const uint64_t bdl = kBDLs + 0x400 * uint64_t(b[8] % 16);
    reg(sd + SD_BDPL, static_cast<uint32_t>(bdl));
    reg(sd + SD_BDPU, static_cast<uint32_t>(bdl >> 32));
    reg(sd + SD_CBL, static_cast<uint32_t>(le(b + 2, 4)));
    hda->barWrite(0, sd + SD_LVI, 2, b[1]);
    hda->barWrite(0, sd + SD_FMT + 2, 2, le(b + 6, 2));
    reg(sd + SD_CTL, SDCTL_RUN | SDCTL_IOCE | SDCTL_DEIE | SDCTL_FEIE | (uint32_t(b[0] >> 4) << 20));
  }

  void step(Input& in) {
    uint8_t ms = 0;
    if (!in.take(&ms, 1)) return;
    clock.advance(uint64_t(ms) * 1'000'000);
    hda->stepStreams(clock.nowNanos());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Input in{data, size, 1};
  Harness h(data[0] & 1, data[0] & 2);
  uint8_t kind = 0;
  while (in.take(&kind, 1)) {
    switch (kind % 5) {
      case 0: {
        uint8_t b[18];
        if (!in.take(b, sizeof b)) break;
        const uint64_t at = kBase + (le(b, 2) * 16) % (kSize - 16);
        std::memcpy(*h.ram.hostPointer(at, 16), b + 2, 16);
        break;
      }
      case 1: h.verbs(in); break;
      case 2: h.access(in); break;
      case 3: h.stream(in); break;
      case 4: h.step(in); break;
    }
  }
  return 0;
}
