// The board builder: a device registered with its slot decodes that slot, drives that slot's
// interrupt and is described there by both the device tree and the ACPI tables; a device that
// does not decode its slot is refused before the guest could be told otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/hypervisor/HypervisorTestControl.h"
#include "vmm/assembly/BoardBuilder.h"
#include "vmm/assembly/BoardSlots.h"
#include "vmm/machine/FDTBuilder.h"
#include "vmm/machine/GEDPowerButton.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/PL031.h"
#include "vmm/machine/VirtMap.h"
#include "vmm/machine/tests/FDTReader.h"
#include "vmm/pci/PCIHost.h"
#include "vmm/usb/XHCIController.h"
#include "vmm/virtio/VirtioInput.h"
#include "vmm/virtio/VirtioMMIOPlacements.h"
#include "vmm/virtio/VirtioNet.h"
#include "vmm/virtio/VirtioNetPlacement.h"
#include "vmm/virtio/core/VirtioMMIOWindow.h"
#include "vmm/virtio/core/VirtioPCIWindow.h"

namespace davoz {
namespace {

using K = DeviceRecord::Kind;

// Gives the device tree's name for a node: the prefix, then the address in lowercase hex with no
// 0x and no leading zeros. A console moved to 0x0C00'0000 is looked up as "pl011@c000000".
std::string nodeName(const char* prefix, uint64_t base) {
  char text[48];
  std::snprintf(text, sizeof text, "%s@%llx", prefix, static_cast<unsigned long long>(base));
  return text;
}

// Splits base and size into 32-bit cells, high half first, as the tree's "reg" property holds
// them. The moved keyboard slot gives {0, 0x0D00'0400, 0, 0x200}.
std::vector<uint32_t> reg(const DeviceRecord& r) {
  return {static_cast<uint32_t>(r.base >> 32), static_cast<uint32_t>(r.base), static_cast<uint32_t>(r.size >> 32),
          static_cast<uint32_t>(r.size)};
}

// Shared peripheral interrupts start at INTID 32 on the GIC, so SPI 9 is looked for as INTID 41.
// The whole log is searched, so a test must clear it before the action it checks, or an earlier
// raise would count.
bool raised(uint32_t spi) {
  for (const auto& e : hvtest::gicLog()) {
    if (e.kind == hvtest::GicEvent::Kind::spi && e.intid == 32 + spi && e.level) return true;
  }
  return false;
}

// Registers the same three devices at two sets of slots and compares the machine, the device tree,
// the ACPI config and the interrupt lines against the records passed in.
TEST(BoardBuilder, ADeviceIsDescribedAndInterruptsWhereItsSlotPutsIt) {
  struct Case {
    const char* name;
    DeviceRecord console, keyboard, button;
  };
  // The second case uses addresses and SPIs that differ from the map's, so a description that took
  // a map constant instead of the record would pass the first case and fail here.
  const Case cases[] = {
      {"the map's slots", BoardSlots::console(), BoardSlots::virtioMMIO(VirtMap::MMIOSlot::keyboard),
       BoardSlots::powerButton()},
      {"moved slots", {K::console, 0x0C00'0000, 0x1000, 9}, {K::virtioMMIO, 0x0D00'0400, 0x200, 12},
       {K::powerButton, 0x0E00'0000, 0x1000, 40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto machine = HVMachine::create(VirtMap::ram, 16, true, 1);
    std::vector<IRQLine> lines;
    {
      // The builder lives in this inner block while the machine and the saved lines outlive it, so
      // the interrupt checks below also show that a line works once its builder is gone.
      BoardBuilder board(machine);
      auto console = board.add(c.console, [&](const DeviceRecord& at, IRQLine line) {
        // The copy has to be taken before the line is moved into the device on the next line.
        lines.push_back(line);
        return std::make_shared<PL011>(at.base, nullptr, false, std::move(line));
      });
      auto keyboard = board.add(c.keyboard, [&](const DeviceRecord& at, IRQLine line) {
        lines.push_back(line);
        return VirtioMMIOWindow::make(*machine, at.base, *at.spi,
                                      std::make_shared<VirtioInput>(VirtioInput::Mode::keyboard), line,
                                      virtioInputOnMMIO);
      });
      board.add(c.button, [&](const DeviceRecord& at, IRQLine line) {
        lines.push_back(line);
        return std::make_shared<GEDPowerButton>(at.base, *at.spi, std::move(line));
      });
      const auto devices = machine->devices();
      ASSERT_EQ(devices.size(), 3u);
      EXPECT_EQ(devices[0], console) << "attached in registration order";
      EXPECT_EQ(devices[1], keyboard);
      // Two records come before the three registered here: the builder lists the machine's GIC
      // without being asked.
      EXPECT_EQ(board.records(), (DeviceRecords{BoardSlots::gicDistributor(), BoardSlots::gicRedistributor(),
                                                c.console, c.keyboard, c.button}))
          << "the machine's GIC, then each device as it was registered";

      const auto tree = fdttest::read(
          VirtDeviceTree::make(VirtMap::ram, 0x100'0000, "", std::nullopt, board.records(), true, 1));
      ASSERT_TRUE(tree);
      const auto* uart = tree->root.child(nodeName("pl011", c.console.base));
      const auto* virtio = tree->root.child(nodeName("virtio_mmio", c.keyboard.base));
      ASSERT_TRUE(uart && virtio);
      EXPECT_EQ(uart->cells("reg"), reg(c.console));
      // Three cells: 0 for a shared peripheral interrupt, the SPI number without the 32 offset,
      // and 4 for level-triggered, active high. The moved console reads {0, 9, 4}.
      EXPECT_EQ(uart->cells("interrupts"), (std::vector<uint32_t>{0, *c.console.spi, 4}));
      EXPECT_EQ(virtio->cells("reg"), reg(c.keyboard));
      EXPECT_EQ(virtio->cells("interrupts"), (std::vector<uint32_t>{0, *c.keyboard.spi, 4}));
      // The path must follow the console's record too, since a guest finds its boot console
      // through this node name.
      EXPECT_EQ(tree->root.child("chosen")->strings("stdout-path"),
                (std::vector<std::string>{"/" + nodeName("pl011", c.console.base)}));

      // The ACPI side carries the same addresses and SPIs as the tree above, so a guest is told
      // the same thing whichever description it reads.
      const ACPIBuilder::Config acpi = board.acpiConfig();
      EXPECT_EQ(acpi.uartBase, c.console.base);
      EXPECT_EQ(acpi.uartSPI, *c.console.spi);
      EXPECT_EQ(acpi.virtioDevices, (std::vector<MMIOTransport>{{c.keyboard.base, *c.keyboard.spi}}));
      EXPECT_EQ(acpi.virtioMMIOSize, c.keyboard.size);
      EXPECT_EQ(acpi.powerButton, (MMIOTransport{c.button.base, *c.button.spi}));
    }
    // Each factory was handed the line of its own slot's SPI.
    ASSERT_EQ(lines.size(), 3u);
    const uint32_t spis[] = {*c.console.spi, *c.keyboard.spi, *c.button.spi};
    for (size_t i = 0; i < lines.size(); ++i) {
      // Clearing per line ties the raise to the line under test; without it, a line wired to a
      // neighbour's SPI could pass on an entry left by an earlier round.
      hvtest::clearGicLog();
      lines[i].set(true);
      EXPECT_TRUE(raised(spis[i])) << "SPI " << spis[i];
      lines[i].set(false);
    }
    machine.reset();  // one VM per process
  }
}

// Covers both ways a device can miss its slot, a wrong base and a wrong size, and checks that a
// refusal leaves nothing behind.
TEST(BoardBuilder, ADeviceThatDoesNotDecodeItsSlotIsRefused) {
  auto machine = HVMachine::create(VirtMap::ram, 16, true, 1);
  BoardBuilder board(machine);
  // The record says 0x0E00'0000, but the factory ignores it and builds the clock at the map's own
  // address, so the bases disagree.
  const DeviceRecord moved{K::rtc, 0x0E00'0000, VirtMap::pageSize, std::nullopt};
  EXPECT_THROW(board.add(moved,
                         [](const DeviceRecord&, IRQLine) {
                           return std::make_shared<PL031>(VirtMap::rtc, [] { return std::chrono::system_clock::now(); });
                         }),
               std::logic_error);
  // Here the factory takes its base from the record, so the bases agree and the two-page size is
  // what differs. A check of the base alone would let this through.
  const DeviceRecord wider{K::fwCfg, VirtMap::rtc, 2 * VirtMap::pageSize, std::nullopt};
  EXPECT_THROW(board.add(wider,
                         [](const DeviceRecord& at, IRQLine) {
                           return std::make_shared<PL031>(at.base, [] { return std::chrono::system_clock::now(); });
                         }),
               std::logic_error);
  // Neither refused device may be attached or recorded: a leftover record would describe to the
  // guest an address that nothing answers.
  EXPECT_TRUE(machine->devices().empty());
  EXPECT_EQ(board.records(), (DeviceRecords{BoardSlots::gicDistributor(), BoardSlots::gicRedistributor()}))
      << "only the machine's GIC";
}

// Functions are collected by addPCI and reach the machine when attachPCI makes the host, so
// attachPCI comes after the functions are added. With none collected it returns null and attaches
// nothing.
TEST(BoardBuilder, APCIFunctionSitsAtItsSlotWithThatSlotsINTx) {
  auto machine = HVMachine::create(VirtMap::ram, 16, true, 1);
  BoardBuilder board(machine);
  EXPECT_EQ(board.attachPCI(), nullptr) << "no function, no host";
  // A factory may decline by returning null, and the slot then stays empty as if addPCI had not
  // been called.
  EXPECT_EQ(board.addPCI(VirtMap::PCISlot::audio, [](PCIInterrupts) { return std::shared_ptr<XHCIController>(); }),
            nullptr);
  EXPECT_EQ(board.attachPCI(), nullptr) << "a device left out puts nothing on the host";
  EXPECT_TRUE(machine->devices().empty());

  IRQLine intx;
  auto usb = board.addPCI(VirtMap::PCISlot::usb, [&](PCIInterrupts irq) {
    // Keeps a copy of the slot's INTx line so that the test can drive it without a guest
    // programming the controller.
    intx = irq.intx;
    return std::make_shared<XHCIController>(*machine, false, false, irq.intx);
  });
  ASSERT_TRUE(usb);
  auto host = board.attachPCI();
  ASSERT_TRUE(host);
  // In ECAM a device number starts at bit 15 on bus 0, so this reads register 0 of function 0 in
  // the slot. The low half of the value is the vendor ID 0x1B36, the high half the device ID
  // 0x000D.
  EXPECT_EQ(host->read(uint64_t(VirtMap::PCISlot::usb) << 15, 4), 0x000D'1B36u);
  EXPECT_EQ(board.functions(), (std::vector<std::shared_ptr<PCIFunction>>{usb}));
  // The 64-bit window depends on where RAM ends, so the expected value is computed from this
  // machine rather than written as a constant.
  const auto w64 = PCIHost::mmio64Window(machine->ramBase() + uint64_t(machine->ramSize()));
  ASSERT_TRUE(w64);
  // Skips the two GIC records. Attaching the host adds four more, in this order.
  EXPECT_EQ(DeviceRecords(board.records().begin() + 2, board.records().end()),
            (DeviceRecords{{K::pciHost, VirtMap::pciECAM, VirtMap::pciECAMSize, VirtMap::SPI::pciINTxFirst},
                           BoardSlots::pciIO(),
                           BoardSlots::pciMemory32(),
                           {K::pciMemory64, w64->base, w64->size, std::nullopt}}));
  const auto devices = machine->devices();
  // Four records but three devices: the I/O range is described without a device of its own in this
  // list.
  ASSERT_EQ(devices.size(), 3u) << "the host and its two memory windows";
  EXPECT_EQ(devices[0], host);
  EXPECT_EQ(devices[2]->base(), w64->base);
  hvtest::clearGicLog();
  intx.set(true);
  EXPECT_TRUE(raised(PCIHost::irq(VirtMap::PCISlot::usb, 1))) << "INTA of the slot, swizzled";
  intx.set(false);
  host.reset();
  usb.reset();
}

// What the device's own transport does when the device says its configuration changed.
void signalConfigChange(VirtioDevice& device, std::mutex& lock) {
  // The transport is signalled with the device's own lock held; callers pass the lock found in its
  // virtioShape().
  std::lock_guard guard(lock);
  // The transport is null until the device has joined a bus, so this must run after addVirtio.
  ASSERT_NE(device.boundTransport(), nullptr);
  device.boundTransport()->signalConfigChange();
}

// A virtio device joins a bus in one call: on virtio-mmio its window sits at the slot, is
// described there and interrupts on the slot's SPI; on PCI it is the slot's function and
// interrupts on the slot's INTx.
TEST(BoardBuilder, AVirtioDeviceJoinsEitherBusInOneCall) {
  // One machine serves both halves, each with a builder of its own.
  auto machine = HVMachine::create(VirtMap::ram, 16, true, 1);
  {
    BoardBuilder board(machine);
    const int slot = VirtMap::MMIOSlot::tablet;
    auto tablet = std::make_shared<VirtioInput>(VirtioInput::Mode::tablet);
    auto window = board.addVirtio(slot, tablet, virtioInputOnMMIO, "Tablet");
    ASSERT_TRUE(window);
    const DeviceRecord at = BoardSlots::virtioMMIO(slot);
    EXPECT_EQ(machine->devices(), (std::vector<std::shared_ptr<MMIODevice>>{window}));
    EXPECT_EQ(window->base(), at.base);
    EXPECT_EQ(window->spi(), *at.spi);
    EXPECT_EQ(window->typeName(), "Tablet");
    // Offset 0x08 is the DeviceID register of virtio-mmio, so the read shows that the window
    // reaches the device it was given.
    EXPECT_EQ(window->read(0x08, 4), VirtioInput::deviceID) << "the register file is the tablet's";
    EXPECT_EQ(board.records().back(), at);

    const auto tree = fdttest::read(
        VirtDeviceTree::make(VirtMap::ram, 0x100'0000, "", std::nullopt, board.records(), true, 1));
    ASSERT_TRUE(tree);
    const auto* node = tree->root.child(nodeName("virtio_mmio", at.base));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->cells("reg"), reg(at));
    EXPECT_EQ(node->cells("interrupts"), (std::vector<uint32_t>{0, *at.spi, 4}));
    EXPECT_EQ(board.acpiConfig().virtioDevices, (std::vector<MMIOTransport>{{at.base, *at.spi}}));

    hvtest::clearGicLog();
    signalConfigChange(*tablet, *tablet->virtioShape().lock);
    EXPECT_TRUE(raised(*at.spi)) << "the slot's SPI";
  }
  {
    // A fresh builder, so functions() starts empty and can be compared with the card alone.
    BoardBuilder board(machine);
    const int slot = VirtMap::PCISlot::network;
    auto card = VirtioNet::create({0x02, 0, 0, 0, 0, 1}, -1);
    auto function = board.addVirtio(slot, card, virtioNetOnPCI(false));
    ASSERT_TRUE(function);
    EXPECT_EQ(board.functions(), (std::vector<std::shared_ptr<PCIFunction>>{function}));
    auto host = board.attachPCI();
    ASSERT_TRUE(host);
    // Modern virtio PCI devices use vendor 0x1AF4 and device ID 0x1040 plus the virtio type, so a
    // type of 1 reads as 0x1041'1AF4.
    EXPECT_EQ(host->read(uint64_t(slot) << 15, 4), uint64_t(0x1040 + VirtioNet::deviceType) << 16 | 0x1AF4)
        << "the card is the slot's function";

    hvtest::clearGicLog();
    signalConfigChange(*card, *card->virtioShape().lock);
    EXPECT_TRUE(raised(PCIHost::irq(slot, 1))) << "INTA of the slot, swizzled";
  }
  machine.reset();
}

// Looks for the low bytes of the value, least significant first, anywhere in the table:
// 0x0600'0000 over 8 bytes is 00 00 00 06 00 00 00 00. A hit shows that the address is present,
// not which field holds it.
bool holdsLE(const std::vector<uint8_t>& table, uint64_t value, int bytes) {
  std::vector<uint8_t> le;
  for (int i = 0; i < bytes; ++i) le.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return std::search(table.begin(), table.end(), le.begin(), le.end()) != table.end();
}

// The GIC, the MSI frame and the PCI windows are read from the records like any device: a board
// that put them elsewhere is described with them there.
TEST(BoardBuilder, TheGICAndThePCIWindowsAreDescribedWhereTheRecordsPutThem) {
  // Written by hand and passed straight to the describers, with no machine or builder, so the
  // values found below can be traced to these records.
  const DeviceRecords records = {
      {K::gicDistributor, 0x0600'0000, 0x1'0000, std::nullopt},
      {K::gicRedistributor, 0x0640'0000, 0x10'0000, std::nullopt},
      {K::msiFrame, 0x0620'0000, 0x1'0000, 512, 32},
      {K::console, VirtMap::uart, VirtMap::pageSize, VirtMap::SPI::uart},
      {K::pciHost, 0x3000'0000, 0x0040'0000, 48},
      {K::pciIO, 0x2FFF'0000, 0x8000, std::nullopt},
      {K::pciMemory32, 0x2000'0000, 0x0800'0000, std::nullopt},
      {K::pciMemory64, 0x40'0000'0000, 0x20'0000'0000, std::nullopt},
  };
  const auto tree = fdttest::read(VirtDeviceTree::make(VirtMap::ram, 0x100'0000, "", std::nullopt, records, true, 2));
  ASSERT_TRUE(tree);
  const auto* gic = tree->root.child("intc@6000000");
  ASSERT_NE(gic, nullptr);
  // One "reg" holds both GIC ranges, distributor first. The redistributor keeps the record's full
  // 0x10'0000 here, unlike in the ACPI config below.
  EXPECT_EQ(gic->cells("reg"), (std::vector<uint32_t>{0, 0x0600'0000, 0, 0x1'0000, 0, 0x0640'0000, 0, 0x10'0000}));
  const auto* pcie = tree->root.child("pcie@30000000");
  ASSERT_NE(pcie, nullptr);
  // Per window: space, PCI address, CPU address, size; I/O from PCI address 0.
  EXPECT_EQ(pcie->cells("ranges"),
            (std::vector<uint32_t>{0x1000000, 0, 0, 0, 0x2FFF'0000, 0, 0x8000,                    //
                                   0x2000000, 0, 0x2000'0000, 0, 0x2000'0000, 0, 0x0800'0000,  //
                                   0x3000000, 0x40, 0, 0x40, 0, 0x20, 0}));
  // ECAM needs 1 MiB per bus, so the 0x0040'0000 bytes recorded for the host cover four buses, 0
  // to 3. The ACPI check below expects the same 4 as a count.
  EXPECT_EQ(pcie->cells("bus-range"), (std::vector<uint32_t>{0, 3}));

  // The last argument sets the redistributor size that ACPI reports, 0x4'0000, in place of the
  // record's 0x10'0000.
  const ACPIBuilder::Config acpi = BoardBuilder::describeACPI(records, 2, 0x4'0000);
  EXPECT_EQ(acpi.gicDistBase, 0x0600'0000u);
  EXPECT_EQ(acpi.gicRedistBase, 0x0640'0000u);
  EXPECT_EQ(acpi.gicRedistSize, 0x4'0000u);
  EXPECT_EQ(acpi.gicMSIFrame, (ACPIBuilder::GICMSIFrame{0x0620'0000, 512, 32}));
  ASSERT_TRUE(acpi.pci);
  EXPECT_EQ(*acpi.pci, ACPIBuilder::PCIInfo(0x3000'0000, 4, 0x2000'0000, 0x0800'0000, 48,
                                            MemoryWindow{0x40'0000'0000, 0x20'0000'0000}));
  const auto madt = ACPIBuilder::madt(acpi);
  EXPECT_TRUE(holdsLE(madt, 0x0600'0000, 8) && holdsLE(madt, 0x0640'0000, 8) && holdsLE(madt, 0x0620'0000, 8));
  EXPECT_TRUE(holdsLE(ACPIBuilder::mcfg(*acpi.pci), 0x3000'0000, 8));
}

}  // namespace
}  // namespace davoz
