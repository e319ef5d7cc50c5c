// The NVMe controller behind the PCI host bridge, found and programmed by the test firmware, with
// its interrupts delivered as INTx levels or MSI-X messages.
#include <gtest/gtest.h>

#include "vmm/pci/PCIHost.h"
#include "vmm/storage/tests/NVMeRig.h"
#include "vmm/testsupport/PCIDriver.h"

namespace davoz::testing {
namespace {

using testsupport::NVMeDriver;

// Puts the rig's controller in slot 3 of a PCI host on a fake MMIO bus and lets the test firmware
// set up its BARs. Board's own driver then reaches the registers through bus accesses at BAR0,
// where the rig's driver calls the controller directly. Interrupts go to Board's LineLog instead
// of the rig's records: levels collect in lines, and MSI-X messages reach the handler a test
// installs.
constexpr int kSlot = 3;

// Member order matters: host takes its lines from gic, firmware refers to bus, and the constructor
// hands both host and gic to rig. The callbacks capture this, so a Board must stay where it was
// built.
struct Board {
  std::shared_ptr<machinetest::LineLog> gic = machinetest::LineLog::make();  // the SPIs and the MSIs
  std::shared_ptr<PCIHost> host = std::make_shared<PCIHost>(PCIHost::Options{.intx = gic->fourLines(PCIHost::firstSPI)});
  testsupport::MMIOBus bus;
  testsupport::PCIDriver firmware{bus};
  NVMeRig rig;
  std::vector<bool> lines;
  testsupport::PCIDeviceInfo dev;
  std::unique_ptr<NVMeDriver> driver;

  explicit Board(bool msix)
      : rig((msix ? NVMeOptions().withMSIX() : NVMeOptions()).on({host->intxLine(kSlot), gic->msi()})) {
    gic->onLevel = [this](bool level) { lines.push_back(level); };
    bus.attach(host);
    bus.attach(std::make_shared<PCIMemoryWindow>(*host, PCIHost::mmioBase, PCIHost::mmioSize));
    host->add(rig.nvme, kSlot);
    // Needs the host and its memory window on the bus and the controller in its slot. The BAR
    // address is valid only after this call, and the driver's callbacks keep a copy of it.
    dev = firmware.setUp(kSlot);
    uint64_t bar0 = dev.bars[0].address;
    driver = std::make_unique<NVMeDriver>(
        [this, bar0](uint64_t o, int s) { return bus.read(bar0 + o, s); },
        [this, bar0](uint64_t o, int s, uint64_t v) { bus.write(bar0 + o, s, v); }, rig.ram);
  }
};

TEST(NVMeOnPCIBus, FirmwareFindsTheControllerAndItsBAR) {
  Board board(true);
  EXPECT_EQ(board.dev.vendorID, 0x1234);
  EXPECT_EQ(board.dev.deviceID, 0x0011);
  // Mass storage (01), non-volatile memory (08), NVMe interface (02).
  EXPECT_EQ(board.dev.classCode, 0x010802u);
  EXPECT_EQ(board.dev.interruptPin, 1);
  EXPECT_EQ(board.dev.bars[0].size, 0x4000u);
  for (int i = 1; i < 6; ++i) EXPECT_EQ(board.dev.bars[static_cast<size_t>(i)].size, 0u);
  // The subsystem IDs repeat the device's own: vendor 0x1234 in the low half, device 0x0011 in the
  // high half.
  EXPECT_EQ(board.firmware.cfgRead(kSlot, 0x2C), 0x00111234u);
  EXPECT_TRUE(board.firmware.findCapability(kSlot, 0x11));
  EXPECT_EQ(board.driver->reg(nvme::reg::VS), 0x00010400u);
}

TEST(NVMeOnPCIBus, INTxLineFollowsUnconsumedCompletions) {
  Board board(false);
  auto& d = *board.driver;
  ASSERT_TRUE(d.enable());
  ASSERT_EQ(d.createQueuePair(1, 8), 0);
  // Drops level changes left from enabling and queue creation, so the exact comparisons below see
  // only this command.
  board.lines.clear();
  d.submit(1, NVMeDriver::command(0x00, 1));
  EXPECT_EQ(board.lines, (std::vector<bool>{true}));
  // Consuming the completion is what lowers the line; submit alone leaves it up.
  ASSERT_TRUE(d.poll(1));
  EXPECT_EQ(board.lines, (std::vector<bool>{true, false}));
}

TEST(NVMeOnPCIBus, MSIXMessagesCarryTheProgrammedVector) {
  Board board(true);
  std::vector<std::pair<uint64_t, uint32_t>> messages;
  board.gic->onMSI = [&](uint64_t a, uint32_t v) { messages.emplace_back(a, v); };
  // Each vector gets its own data value, 100 + v, so the 107 expected below can only come from
  // vector 7.
  for (int v = 0; v < 16; ++v) board.firmware.msixProgram(board.dev, v, 0x0800'0040, 100u + static_cast<uint32_t>(v), false);
  board.firmware.msixControl(board.dev, true, false);
  auto& d = *board.driver;
  ASSERT_TRUE(d.enable());
  ASSERT_EQ(d.createQueuePair(1, 8, true, 7), 0);
  messages.clear();
  d.run(1, NVMeDriver::command(0x00, 1));
  EXPECT_EQ(messages, (std::vector<std::pair<uint64_t, uint32_t>>{{0x0800'0040, 107}}));
  // A masked vector is held pending and sent on unmask.
  board.firmware.msixMaskVector(board.dev, 7, true);
  d.run(1, NVMeDriver::command(0x00, 1));
  // run has already consumed the completion, yet the message stays owed until the unmask below.
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_TRUE(board.firmware.msixPending(board.dev, 7));
  board.firmware.msixMaskVector(board.dev, 7, false);
  EXPECT_EQ(messages.size(), 2u);
  // With MSI-X on, the INTx line must not be left high.
  EXPECT_TRUE(board.lines.empty() || !board.lines.back());
}

}  // namespace
}  // namespace davoz::testing
