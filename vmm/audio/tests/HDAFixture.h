#pragma once
// A controller over fake guest RAM with a test clock, its rings, and the test-side driver.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "vmm/machine/tests/LineLog.h"
#include "base/Clock.h"
#include "vmm/audio/HDAudioController.h"
#include "vmm/testsupport/GuestRAM.h"
#include "vmm/testsupport/HDADriver.h"

namespace davoz {

class HDAFixture {
 public:
  static constexpr uint64_t kRAMBase = 0x40000000;
  static constexpr size_t kRAMSize = 8 << 20;

  explicit HDAFixture(bool msi = false, bool rings = true, bool trace = false)
      : fake(kRAMBase, kRAMSize),
        ram(fake, kRAMBase, kRAMBase + kRAMSize, 7),
        out(rings ? std::make_shared<AudioRing>(192000, 2) : nullptr),
        in(rings ? std::make_shared<AudioRing>(24000, 2) : nullptr),
        hda(std::make_shared<HDAudioController>(fake, out, in, msi, false, clock, trace,
                                                PCIInterrupts{lines->line(), lines->msi()})),
        drv(*hda, ram) {
    lines->onLevel = [this](bool level) { irqChanges.push_back(level); };
    lines->onMSI = [this](uint64_t a, uint32_t d) { messages.push_back({a, d}); };
  }
  ~HDAFixture() { hda->shutdown(); }

  // Enables MSI on the capability as a guest would through configuration space.
  void enableMSI(uint64_t address = 0x08020040, uint16_t data = 0x101) {
    hda->msi()->configWrite32(4, static_cast<uint32_t>(address));
    hda->msi()->configWrite32(8, static_cast<uint32_t>(address >> 32));
    hda->msi()->configWrite32(12, data);
    hda->msi()->configWrite32(0, 1u << 16);
  }

  // One DMA pass `ms` milliseconds after the previous one.
  void pass(double ms) {
    clock.advance(static_cast<uint64_t>(ms * 1e6));
    hda->stepStreams(clock.nowNanos());
  }

  std::shared_ptr<machinetest::LineLog> lines = machinetest::LineLog::make();  // INTx and MSI
  base::TestClock clock;
  testsupport::FakeGuestRAM fake;
  testsupport::GuestRAM ram;
  std::shared_ptr<AudioRing> out;
  std::shared_ptr<AudioRing> in;
  std::shared_ptr<HDAudioController> hda;
  testsupport::HDADriver drv;
  std::vector<bool> irqChanges;
  std::vector<std::pair<uint64_t, uint32_t>> messages;
};

// Points the codec's DAC at stream tag 1 as 48 kHz 16-bit stereo and runs stream 4 over one
// second of `samples` (interleaved stereo) in four buffer descriptors, apart in guest RAM.
inline void playOneSecondThroughDAC(testsupport::HDADriver& drv, testsupport::GuestRAM& ram,
                                    const std::vector<float>& samples) {
  using testsupport::HDADriver;
  drv.reset();
  drv.startRings(0);
  drv.command(HDADriver::verb(2, 0x706, 0x10));   // DAC listens to stream tag 1
  drv.command(HDADriver::verb4(2, 0x2, 0x0011));  // DAC format: 48 kHz, 16 bits, stereo
  auto buffers = drv.allocBuffers(4, 48000);
  for (size_t b = 0; b < 4; ++b)
    for (uint32_t i = 0; i < 24000; ++i) {
      float s = samples[b * 24000 + i];
      ram.write(buffers[b].address + 2 * i, 2,
                static_cast<uint16_t>(static_cast<int16_t>(std::lround(s * 32768))));
    }
  drv.setUpStream(4, buffers, 0x0011, 1);
  drv.run(4, true);
}

}  // namespace davoz
