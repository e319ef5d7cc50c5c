/*
 * Builds a display device whose outputs are all recorded, so that a test can drive it through
 * registers and then compare what came out. Register writes go in through BAR 0; mode changes,
 * presents, cursors, interrupt levels and MSI messages end up in vectors in the order they arrive.
 * The device reads a test clock, so time moves when a test moves it. A mode is staged first and
 * takes effect with a separate apply write.
 */
#pragma once
// A paravirtual display with a recording sink, a test clock and helpers that speak the register
// map the way the guest driver does.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "vmm/machine/tests/LineLog.h"
#include "base/Clock.h"
#include "vmm/display/vdisplay/VDisplayPCI.h"

namespace davoz::vdtest {

using Mode = VDisplayPCI::Mode;
using Rect = VDisplayPCI::Rect;
using Reg = VDisplayPCI::Reg;
using HeadReg = VDisplayPCI::HeadReg;

struct RecordingSink : VDisplaySink {
  struct Present {
    Mode mode;
    // This is the pointer the device passed, not a copy of the pixels, so it shows later changes
    // to VRAM and must not be read once the device is gone.
    const uint8_t* vram;
    std::vector<Rect> rects;
  };
  std::vector<std::optional<Mode>> modes;
  std::vector<Present> presents;
  void vdisplayModeChanged(std::optional<Mode> mode) override { modes.push_back(mode); }
  void vdisplayPresent(const Mode& mode, const uint8_t* vram,
                       const std::vector<Rect>& rects) override {
    presents.push_back({mode, vram, rects});
  }
};

struct Rig {
  // The device's initialiser uses lines and clock, which works because both are declared before
  // it. The callbacks capture this, so a Rig must not be moved or copied after construction.
  explicit Rig(bool msix = true, bool cursor = true, int width = 1024, int height = 768)
      : device(std::make_shared<VDisplayPCI>(width, height, msix, cursor, false, clock, VDisplayStatsSettings{},
                                             PCIInterrupts{lines->line(), lines->msi()})),
        sink(std::make_shared<RecordingSink>()) {
    lines->onLevel = [this](bool level) { irqLevels.push_back(level); };
    lines->onMSI = [this](uint64_t address, uint32_t data) { messages.push_back({address, data}); };
    device->sink = sink;
    device->onModeChange = [this](std::optional<Mode> m) { modeChanges.push_back(m); };
    device->onCursor = [this](const VDisplayPCI::Cursor& c) { cursors.push_back(c); };
  }

  uint32_t read(int offset) { return static_cast<uint32_t>(device->barRead(0, offset, 4)); }
  void write(int offset, uint32_t value) { device->barWrite(0, offset, 4, value); }

  // Writes the head registers without the apply write, so a test can leave staged values that
  // differ from the active mode.
  void stage(uint32_t enable, uint32_t width, uint32_t height, uint32_t stride,
             uint32_t format = VDisplayPCI::formatXR24, uint32_t offset = 0) {
    write(Reg::headBase + HeadReg::enable, enable);
    write(Reg::headBase + HeadReg::width, width);
    write(Reg::headBase + HeadReg::height, height);
    write(Reg::headBase + HeadReg::stride, stride);
    write(Reg::headBase + HeadReg::format, format);
    write(Reg::headBase + HeadReg::fbOffset, offset);
  }
  void apply(uint32_t enable, uint32_t width, uint32_t height, uint32_t stride,
             uint32_t format = VDisplayPCI::formatXR24, uint32_t offset = 0) {
    stage(enable, width, height, stride, format, offset);
    write(Reg::headBase + HeadReg::apply, 1);
  }

  // Fills ring slot (index mod 256).
  void slot(uint32_t index, uint32_t flags, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    // Slots are 16 bytes and wrap, so index 257 lands in slot 1 at byte 16 of the ring. Flags take
    // bytes 0 to 3 and the four 16-bit coordinates bytes 4 to 11; the last four are left as they
    // were. The doorbell is not rung here.
    uint8_t* e = device->vram() + VDisplayPCI::ringOffset + (index % 256) * 16;
    uint16_t xywh[4] = {x, y, w, h};
    std::memcpy(e, &flags, 4);
    std::memcpy(e + 4, xywh, 8);
  }

  // Programs MSI-X with both vectors unmasked and enabled.
  void enableMSIX() {
    auto msix = device->msix();
    for (int v = 0; v < 2; ++v) {
      // An MSI-X table entry is 16 bytes: address, data, then vector control, where 0 unmasks.
      // Vector 1 is written at 0x1010 with address 0xFEE00001 and data 0x41, so the two vectors
      // can be told apart in messages.
      msix->barWrite(0, 0x1000 + v * 16, 8, 0xFEE00000 + v);
      msix->barWrite(0, 0x1000 + v * 16 + 8, 4, 0x40 + v);
      msix->barWrite(0, 0x1000 + v * 16 + 12, 4, 0);
    }
    // Bit 31 of the capability's first dword is the MSI-X enable bit. It is set last, when both
    // entries are complete.
    msix->configWrite32(0, 0x8000u << 16);
  }

  std::shared_ptr<machinetest::LineLog> lines = machinetest::LineLog::make();  // INTx and MSI-X
  base::TestClock clock;
  std::shared_ptr<VDisplayPCI> device;
  std::shared_ptr<RecordingSink> sink;
  std::vector<bool> irqLevels;
  std::vector<std::optional<Mode>> modeChanges;
  std::vector<VDisplayPCI::Cursor> cursors;
  std::vector<std::pair<uint64_t, uint32_t>> messages;
};

}  // namespace davoz::vdtest
