// The board an assembly returns owns its machine and what it made: dropping it ends the machine
// (and with it the one VM of the process), so the next board builds in the same process.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/FileBytes.h"
#include "vmm/assembly/CodeFlashWrites.h"
#include "vmm/assembly/UEFIAssembly.h"
#include "vmm/assembly/tests/Firmware.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/pci/PCIHost.h"

namespace davoz {
namespace {

using assemblytest::kCode;

TEST(UEFIBoardTest, DroppingTheBoardEndsItsMachineSoTheNextBoardBuildsInTheSameProcess) {
  const auto image = base::readFileBytes(kCode);
  ASSERT_TRUE(image && image->size() >= 4);
  const uint64_t firstWord = uint64_t{(*image)[0]} | uint64_t{(*image)[1]} << 8 | uint64_t{(*image)[2]} << 16 |
                             uint64_t{(*image)[3]} << 24;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto machine = HVMachine::create(0x4000'0000, 256, true, 1);
    std::weak_ptr<HVMachine> weakMachine = machine;
    BoardSpec spec;
    spec.input.usb = false;
    auto board = prepareUEFI(machine, spec, UEFIFirmware{kCode, std::nullopt, ""});
    machine.reset();
    ASSERT_FALSE(weakMachine.expired()) << "the board holds its machine";
    EXPECT_EQ(board->machine(), weakMachine.lock());
    EXPECT_EQ(board->entry(), (UEFIEntry{VirtMap::codeFlash, 0x4000'0000}));

    {
      // What the runner reaches is what the guest sees on the machine.
      const auto devices = board->machine()->devices();
      ASSERT_TRUE(board->varsFlash());
      EXPECT_NE(std::find(devices.begin(), devices.end(), board->varsFlash()), devices.end());
      EXPECT_TRUE(board->agentPort()) << "the agent port is there unless HV_AGENT is 0";
      std::shared_ptr<CodeFlashWrites> code;
      for (const auto& d : devices) {
        if (auto c = std::dynamic_pointer_cast<CodeFlashWrites>(d)) code = c;
      }
      ASSERT_TRUE(code);
      EXPECT_EQ(code->read(0, 4), firstWord) << "the code flash shows the firmware image";
    }

    std::weak_ptr<CFIPflash> weakFlash = board->varsFlash();
    board.reset();
    EXPECT_TRUE(weakMachine.expired());
    EXPECT_TRUE(weakFlash.expired());
  }
}

// The devices follow the switches the machine was made with, not a value of the process.
TEST(UEFIBoardTest, DevicesGetTheMachinesSwitches) {
  struct Case {
    MonitorSettings settings;
    bool changeDetection, trace, traceMisses, exitStats;
  };
  const Case cases[] = {
      {{}, true, false, false, false},
      {[] {
         MonitorSettings s;
         s.framebufferAlways = s.tracePCIMiss = s.exitStats = s.trace = true;
         return s;
       }(),
       false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.trace ? "all on" : "defaults");
    auto machine = HVMachine::create(0x4000'0000, 256, true, 1, c.settings);
    ::testing::internal::CaptureStderr();
    BoardSpec spec;
    spec.display.window = true;
    auto board = prepareUEFI(machine, spec,
                             UEFIFirmware{kCode, std::nullopt, ""});
    ::testing::internal::GetCapturedStderr();
    machine.reset();
    ASSERT_TRUE(board->ramfb());
    EXPECT_EQ(board->ramfb()->changeDetection(), c.changeDetection);
    std::shared_ptr<PCIHost> host;
    for (const auto& d : board->machine()->devices()) {
      if (auto h = std::dynamic_pointer_cast<PCIHost>(d)) host = h;
    }
    ASSERT_TRUE(host);
    EXPECT_EQ(host->options().trace, c.trace);
    EXPECT_EQ(host->options().traceMisses, c.traceMisses);
    // Counted with the machine's own exit statistics, or not at all.
    EXPECT_EQ(host->options().exitStats, c.exitStats ? &board->machine()->exitStats() : nullptr);
  }
}

}  // namespace
}  // namespace davoz
