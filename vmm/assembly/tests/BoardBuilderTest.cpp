// The board builder: a device registered with its slot decodes that slot, drives that slot's
// interrupt and is described there by both the device tree and the ACPI tables; a device that
// does not decode its slot is refused before the guest could be told otherwise.
#include <gtest/gtest.h>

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
#include "vmm/virtio/core/VirtioMMIOWindow.h"

namespace davoz {
namespace {

using K = DeviceRecord::Kind;

std::string nodeName(const char* prefix, uint64_t base) {
  char text[48];
  std::snprintf(text, sizeof text, "%s@%llx", prefix, static_cast<unsigned long long>(base));
  return text;
}

std::vector<uint32_t> reg(const DeviceRecord& r) {
  return {static_cast<uint32_t>(r.base >> 32), static_cast<uint32_t>(r.base), static_cast<uint32_t>(r.size >> 32),
          static_cast<uint32_t>(r.size)};
}

bool raised(uint32_t spi) {
  for (const auto& e : hvtest::gicLog()) {
    if (e.kind == hvtest::GicEvent::Kind::spi && e.intid == 32 + spi && e.level) return true;
  }
  return false;
}

TEST(BoardBuilder, ADeviceIsDescribedAndInterruptsWhereItsSlotPutsIt) {
  struct Case {
    const char* name;
    DeviceRecord console, keyboard, button;
  };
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
      BoardBuilder board(machine);
      auto console = board.add(c.console, [&](const DeviceRecord& at, IRQLine line) {
        lines.push_back(line);
        return std::make_shared<PL011>(at.base, nullptr, false, std::move(line));
      });
      auto keyboard = board.add(c.keyboard, [&](const DeviceRecord& at, IRQLine line) {
        lines.push_back(line);
        return VirtioMMIOWindow::make(at.base, *at.spi,
                                      std::make_shared<VirtioInput>(VirtioInput::Mode::keyboard, *machine, line));
      });
      board.add(c.button, [&](const DeviceRecord& at, IRQLine line) {
        lines.push_back(line);
        return std::make_shared<GEDPowerButton>(at.base, *at.spi, std::move(line));
      });
      const auto devices = machine->devices();
      ASSERT_EQ(devices.size(), 3u);
      EXPECT_EQ(devices[0], console) << "attached in registration order";
      EXPECT_EQ(devices[1], keyboard);
      EXPECT_EQ(board.records(), (DeviceRecords{c.console, c.keyboard, c.button}));

      const auto tree = fdttest::read(
          VirtDeviceTree::make(VirtMap::ram, 0x100'0000, "", std::nullopt, board.records(), true, std::nullopt, 1));
      ASSERT_TRUE(tree);
      const auto* uart = tree->root.child(nodeName("pl011", c.console.base));
      const auto* virtio = tree->root.child(nodeName("virtio_mmio", c.keyboard.base));
      ASSERT_TRUE(uart && virtio);
      EXPECT_EQ(uart->cells("reg"), reg(c.console));
      EXPECT_EQ(uart->cells("interrupts"), (std::vector<uint32_t>{0, *c.console.spi, 4}));
      EXPECT_EQ(virtio->cells("reg"), reg(c.keyboard));
      EXPECT_EQ(virtio->cells("interrupts"), (std::vector<uint32_t>{0, *c.keyboard.spi, 4}));
      EXPECT_EQ(tree->root.child("chosen")->strings("stdout-path"),
                (std::vector<std::string>{"/" + nodeName("pl011", c.console.base)}));

      const ACPIBuilder::Config acpi = board.acpiConfig(std::nullopt);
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
      hvtest::clearGicLog();
      lines[i].set(true);
      EXPECT_TRUE(raised(spis[i])) << "SPI " << spis[i];
      lines[i].set(false);
    }
    machine.reset();  // one VM per process
  }
}

TEST(BoardBuilder, ADeviceThatDoesNotDecodeItsSlotIsRefused) {
  auto machine = HVMachine::create(VirtMap::ram, 16, true, 1);
  BoardBuilder board(machine);
  const DeviceRecord moved{K::rtc, 0x0E00'0000, VirtMap::pageSize, std::nullopt};
  EXPECT_THROW(board.add(moved,
                         [](const DeviceRecord&, IRQLine) {
                           return std::make_shared<PL031>(VirtMap::rtc, [] { return std::chrono::system_clock::now(); });
                         }),
               std::logic_error);
  const DeviceRecord wider{K::fwCfg, VirtMap::rtc, 2 * VirtMap::pageSize, std::nullopt};
  EXPECT_THROW(board.add(wider,
                         [](const DeviceRecord& at, IRQLine) {
                           return std::make_shared<PL031>(at.base, [] { return std::chrono::system_clock::now(); });
                         }),
               std::logic_error);
  EXPECT_TRUE(machine->devices().empty());
  EXPECT_TRUE(board.records().empty());
}

TEST(BoardBuilder, APCIFunctionSitsAtItsSlotWithThatSlotsINTx) {
  auto machine = HVMachine::create(VirtMap::ram, 16, true, 1);
  BoardBuilder board(machine);
  EXPECT_EQ(board.attachPCI(), nullptr) << "no function, no host";
  EXPECT_EQ(board.addPCI(VirtMap::PCISlot::audio, [](PCIInterrupts) { return std::shared_ptr<XHCIController>(); }),
            nullptr);
  EXPECT_EQ(board.attachPCI(), nullptr) << "a device left out puts nothing on the host";
  EXPECT_TRUE(machine->devices().empty());

  IRQLine intx;
  auto usb = board.addPCI(VirtMap::PCISlot::usb, [&](PCIInterrupts irq) {
    intx = irq.intx;
    return std::make_shared<XHCIController>(*machine, false, false, irq.intx);
  });
  ASSERT_TRUE(usb);
  auto host = board.attachPCI();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->read(uint64_t(VirtMap::PCISlot::usb) << 15, 4), 0x000D'1B36u);
  EXPECT_EQ(board.functions(), (std::vector<std::shared_ptr<PCIFunction>>{usb}));
  EXPECT_EQ(board.records(),
            (DeviceRecords{{K::pciHost, VirtMap::pciECAM, VirtMap::pciECAMSize, VirtMap::SPI::pciINTxFirst}}));
  hvtest::clearGicLog();
  intx.set(true);
  EXPECT_TRUE(raised(PCIHost::irq(VirtMap::PCISlot::usb, 1))) << "INTA of the slot, swizzled";
  intx.set(false);
  host.reset();
  usb.reset();
}

}  // namespace
}  // namespace davoz
