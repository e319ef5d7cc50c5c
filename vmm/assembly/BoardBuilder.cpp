#include "vmm/assembly/BoardBuilder.h"

#include <array>
#include <stdexcept>
#include <string>

#include "vmm/assembly/BoardSlots.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/pci/PCIHost.h"

namespace davoz {

BoardBuilder::BoardBuilder(std::shared_ptr<HVMachine> machine)
    : machine_(std::move(machine)), records_{BoardSlots::gicDistributor(), BoardSlots::gicRedistributor()} {}

GuestMemory& BoardBuilder::guestMemory() const { return *machine_; }

IRQLine BoardBuilder::lineOf(const DeviceRecord& slot) {
  // The MSI frame's number is an interrupt ID and the PCI host's the first of its shared SPIs:
  // neither is one device's line.
  using Kind = DeviceRecord::Kind;
  if (!slot.spi || slot.kind == Kind::msiFrame || slot.kind == Kind::pciHost) return {};
  return machine_->interrupts().spiLine(*slot.spi);
}

void BoardBuilder::attach(const DeviceRecord& slot, const std::shared_ptr<MMIODevice>& device) {
  if (!device) throw std::logic_error("board device not made");
  if (device->base() != slot.base || device->size() != slot.size) {
    throw std::logic_error("board device decodes 0x" + std::to_string(device->base()) + "+" +
                           std::to_string(device->size()) + ", not its slot");
  }
  machine_->attach(device);
  records_.push_back(slot);
}

std::shared_ptr<PL011> BoardBuilder::console(PL011::Sink sink) {
  const bool trace = machine_->settings().trace;
  return add(BoardSlots::console(), [&](const DeviceRecord& at, IRQLine line) {
    return std::make_shared<PL011>(at.base, std::move(sink), trace, std::move(line));
  });
}

PCIHost& BoardBuilder::pciHost() {
  if (!host_) {
    const MonitorSettings& settings = machine_->settings();
    std::array<IRQLine, 4> intx;
    for (uint32_t i = 0; i < intx.size(); ++i) intx[i] = machine_->interrupts().spiLine(PCIHost::firstSPI + i);
    host_ = std::make_shared<PCIHost>(PCIHost::Options{.trace = settings.trace,
                                                       .traceMisses = settings.tracePCIMiss,
                                                       .exitStats = settings.exitStats ? &machine_->exitStats() : nullptr,
                                                       .intx = intx});
  }
  return *host_;
}

PCIInterrupts BoardBuilder::pciInterrupts(int slot) {
  return {pciHost().intxLine(slot), machine_->interrupts().msiTarget()};
}

void BoardBuilder::addFunction(int slot, std::shared_ptr<PCIFunction> function) {
  pciHost().add(function, slot);
  functions_.push_back(std::move(function));
}

std::shared_ptr<PCIHost> BoardBuilder::attachPCI() {
  if (functions_.empty()) return nullptr;
  machine_->attach(host_);
  records_.push_back(recordOf(DeviceRecord::Kind::pciHost, *host_, PCIHost::firstSPI));
  // The I/O window has no device behind it: nothing on this board decodes port I/O.
  describe(BoardSlots::pciIO());
  add(BoardSlots::pciMemory32(),
      [&](const DeviceRecord& at, IRQLine) { return std::make_shared<PCIMemoryWindow>(*host_, at.base, at.size); });
  if (auto w64 = PCIHost::mmio64Window(machine_->ramBase() + static_cast<uint64_t>(machine_->ramSize()))) {
    add(DeviceRecord{DeviceRecord::Kind::pciMemory64, w64->base, w64->size, std::nullopt},
        [&](const DeviceRecord& at, IRQLine) { return std::make_shared<PCIMemoryWindow>(*host_, at.base, at.size); });
  }
  return host_;
}

ACPIBuilder::Config BoardBuilder::acpiConfig() const {
  const int cpus = machine_->cpuCount();
  return describeACPI(records_, cpus, static_cast<uint32_t>(HVMachine::redistributorStride() * cpus));
}

ACPIBuilder::Config BoardBuilder::describeACPI(std::span<const DeviceRecord> records, int cpus,
                                               uint32_t redistributorsSize) {
  using Kind = DeviceRecord::Kind;
  namespace R = DeviceRecordList;
  auto recorded = [&](Kind kind) { return R::first(records, kind).value_or(DeviceRecord{}); };
  const DeviceRecord console = recorded(Kind::console);
  ACPIBuilder::Config config(cpus, R::virtioTransports(records), recorded(Kind::gicDistributor).base,
                             recorded(Kind::gicRedistributor).base, redistributorsSize, console.base,
                             console.spi.value_or(0));
  if (const auto virtio = R::first(records, Kind::virtioMMIO)) config.virtioMMIOSize = static_cast<uint32_t>(virtio->size);
  if (const auto msi = R::first(records, Kind::msiFrame)) {
    config.gicMSIFrame = ACPIBuilder::GICMSIFrame{msi->base, static_cast<uint16_t>(msi->spi.value_or(0)),
                                                  static_cast<uint16_t>(msi->spiCount)};
  }
  if (const auto pci = R::first(records, Kind::pciHost)) {
    const DeviceRecord memory32 = recorded(Kind::pciMemory32);
    std::optional<MemoryWindow> memory64;
    if (const auto w = R::first(records, Kind::pciMemory64)) memory64 = MemoryWindow{w->base, w->size};
    // One MiB of configuration space per bus.
    config.pci = ACPIBuilder::PCIInfo(pci->base, static_cast<int>(pci->size >> 20), static_cast<uint32_t>(memory32.base),
                                      static_cast<uint32_t>(memory32.size), pci->spi.value_or(0), memory64);
  }
  if (const auto button = R::first(records, Kind::powerButton)) {
    config.powerButton = MMIOTransport{button->base, button->spi.value_or(0)};
  }
  return config;
}

}  // namespace davoz
