// The board's memory map: its regions stay apart and on the boundaries their devices need, the
// interrupt lines do not collide, and a board built from it puts every device inside one region.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "vmm/assembly/UEFIAssembly.h"
#include "vmm/assembly/tests/Firmware.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/VirtMap.h"

namespace davoz {
namespace {

namespace M = VirtMap;

const M::Region& region(const std::string& name) {
  for (const auto& r : M::regions) {
    if (name == r.name) return r;
  }
  ADD_FAILURE() << "no region " << name;
  return M::regions[0];
}

TEST(VirtMapTest, NoTwoRegionsOverlap) {
  for (size_t i = 0; i < M::regions.size(); ++i) {
    const auto& a = M::regions[i];
    EXPECT_GT(a.size, 0u) << a.name;
    EXPECT_GE(a.base + a.size, a.base) << a.name << " wraps";
    for (size_t j = i + 1; j < M::regions.size(); ++j) {
      const auto& b = M::regions[j];
      EXPECT_TRUE(a.base + a.size <= b.base || b.base + b.size <= a.base) << a.name << " overlaps " << b.name;
    }
  }
}

TEST(VirtMapTest, EachRegionStartsOnTheBoundaryItsDeviceNeeds) {
  struct Case {
    const char* name;
    uint64_t alignment;
  };
  const Case cases[] = {
      {"codeFlash", M::flashSize},  {"varsFlash", M::flashSize},  {"gicDist", 0x1'0000},
      {"gicMSI", 0x1'0000},         {"gicRedist", 0x2'0000},      {"rtc", M::pageSize},
      {"fwCfg", M::pageSize},       {"uart", M::pageSize},        {"powerButton", M::pageSize},
      {"virtioMMIO", M::pageSize},  {"pciMMIO", 0x10'0000},       {"pciPIO", 0x1'0000},
      {"pciECAM", M::pciECAMSize},  {"ram", 0x4000'0000},         {"pciMMIO64", 0x1'0000'0000},
  };
  ASSERT_EQ(std::size(cases), M::regions.size()) << "every region has its case";
  for (const auto& c : cases) {
    EXPECT_EQ(region(c.name).base % c.alignment, 0u) << c.name;
  }
  EXPECT_EQ(M::pciECAMSize, 16u << 20) << "one MiB of configuration space for each of 16 buses";
  EXPECT_EQ(M::virtioStride % 0x200, 0u);
}

TEST(VirtMapTest, DerivedBasesFollowTheirNeighbours) {
  // The PCI windows run back to back up to RAM, and the doorbell is inside the MSI frame.
  EXPECT_EQ(M::pciMMIO + M::pciMMIOSize, M::pciPIO);
  EXPECT_EQ(M::pciPIO + M::pciPIOSize, M::pciECAM);
  EXPECT_EQ(M::pciECAM + M::pciECAMSize, M::ram);
  EXPECT_GE(M::gicMSIDoorbell, M::gicMSI);
  EXPECT_LT(M::gicMSIDoorbell + 4, M::gicMSI + M::gicMSISize);
  EXPECT_EQ(M::varsFlash, M::codeFlash + M::flashSize);
  // The largest machine's redistributor frames fit their span.
  EXPECT_LE(uint64_t{HVMachine::maxCPUs} * 0x2'0000, M::gicRedistSpan);
  EXPECT_EQ(M::virtioMMIOBase(M::MMIOSlot::agentPort), M::virtioMMIO + 5 * M::virtioStride);
}

TEST(VirtMapTest, InterruptLinesAndSlotsAreDistinct) {
  std::set<uint32_t> spis = {M::SPI::uart, M::SPI::powerButton};
  for (int slot : {M::MMIOSlot::disk, M::MMIOSlot::network, M::MMIOSlot::gpu, M::MMIOSlot::keyboard,
                   M::MMIOSlot::tablet, M::MMIOSlot::agentPort}) {
    EXPECT_TRUE(spis.insert(M::SPI::virtioMMIO(slot)).second) << "virtio-mmio slot " << slot;
    EXPECT_LT(slot, M::virtioSlots);
  }
  for (uint32_t i = 0; i < M::SPI::pciINTxCount; ++i) {
    EXPECT_TRUE(spis.insert(M::SPI::pciINTxFirst + i).second) << "INTx " << i;
  }
  // SPIs are interrupt IDs 32 and up; MSIs must start above all of them.
  EXPECT_LT(*spis.rbegin() + 32, M::msiIntidBase);

  std::set<int> pciSlots;
  for (int slot : {M::PCISlot::isoNVMe, M::PCISlot::isoAHCI, M::PCISlot::disk, M::PCISlot::iso2, M::PCISlot::gpu,
                   M::PCISlot::network, M::PCISlot::usb, M::PCISlot::serial, M::PCISlot::fileSystem,
                   M::PCISlot::audio, M::PCISlot::vdisplay, M::PCISlot::renderGPU}) {
    EXPECT_TRUE(pciSlots.insert(slot).second) << "PCI slot " << slot;
    EXPECT_GE(slot, 1);
    EXPECT_LE(slot, 31);
  }
}

TEST(VirtMapTest, ABuiltBoardPutsEveryDeviceInsideOneRegionAndNoTwoTogether) {
  auto machine = HVMachine::create(M::ram, 256, true, 2);
  // With a window, so that its virtio-mmio devices and the USB controller are on the board too.
  BoardSpec spec;
  spec.display.window = spec.display.windowGPUOnBoard = true;
  auto board = prepareUEFI(machine, spec, UEFIFirmware{assemblytest::kCode, std::nullopt, ""});
  machine.reset();
  auto devices = board->machine()->devices();
  ASSERT_GE(devices.size(), 5u);
  std::sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) { return a->base() < b->base(); });
  for (size_t i = 0; i < devices.size(); ++i) {
    const auto& d = *devices[i];
    const auto inside = std::count_if(M::regions.begin(), M::regions.end(), [&](const M::Region& r) {
      return d.base() >= r.base && d.base() + d.size() <= r.base + r.size;
    });
    EXPECT_EQ(inside, 1) << std::hex << "device at 0x" << d.base() << " size 0x" << d.size();
    if (i + 1 < devices.size()) {
      EXPECT_LE(d.base() + d.size(), devices[i + 1]->base()) << std::hex << "devices at 0x" << d.base()
                                                              << " and 0x" << devices[i + 1]->base();
    }
  }
}

}  // namespace
}  // namespace davoz
