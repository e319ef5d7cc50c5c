#pragma once
// Puts a board together one device at a time: each device is registered once, with its slot. On
// the board's map (BoardSlots) the builder hands the factory the slot and the slot's interrupt
// line, attaches what it makes and keeps the slot as the device's record; on PCI it hands the
// factory the slot's INTx line and the machine's MSI target and puts the function on the host.
// The device tree and the ACPI tables are then written from records() alone, so a device cannot
// be described somewhere other than where it decodes.
//
// A virtio device, which does not know its bus, joins in one call on either bus:
// addVirtio(slot, device, placement), the placement saying which bus and what the device is there.
//
// Used on the runner's boot thread while a board is built; the board keeps the typed devices the
// calls return.
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vmm/assembly/BoardSlots.h"

#include "vmm/machine/ACPIBuilder.h"
#include "vmm/machine/DeviceRecord.h"
#include "vmm/machine/IRQLine.h"
#include "vmm/machine/PL011.h"
#include "vmm/pci/PCIFunction.h"
#include "vmm/pci/PCIInterrupts.h"
#include "vmm/virtio/core/VirtioMMIOWindow.h"
#include "vmm/virtio/core/VirtioPCIWindow.h"

namespace davoz {

class HVMachine;
class PCIHost;

class BoardBuilder {
 public:
  // Starts with the records of the machine's GIC.
  explicit BoardBuilder(std::shared_ptr<HVMachine> machine);
  BoardBuilder(const BoardBuilder&) = delete;
  BoardBuilder& operator=(const BoardBuilder&) = delete;

  HVMachine& machine() const { return *machine_; }

  // Makes the device of `slot` with `make(slot, line)`, where `line` drives the slot's SPI (an
  // unconnected line when the slot has none), attaches it and records the slot. Throws
  // std::logic_error when the device does not decode the slot's window.
  template <class Make>
  auto add(const DeviceRecord& slot, Make&& make) {
    auto device = std::forward<Make>(make)(slot, lineOf(slot));
    attach(slot, device);
    return device;
  }

  // The console PL011 at its slot, what the guest writes going to `sink`; register accesses are
  // logged with the machine's HV_TRACE.
  std::shared_ptr<PL011> console(PL011::Sink sink);

  // Makes the function of PCI slot `slot` with `make(interrupts)` and puts it on the host; a
  // factory that makes nothing (a device left out) adds nothing.
  template <class Make>
  auto addPCI(int slot, Make&& make) {
    auto function = std::forward<Make>(make)(pciInterrupts(slot));
    if (function) addFunction(slot, function);
    return function;
  }
  // Puts `device` on virtio-mmio slot `slot` of the board's map, its window owning the register
  // file `placement` describes and driving the slot's SPI. The window goes by `typeName` in
  // diagnostics and exit statistics (by the device's class name without one).
  template <class Device>
  std::shared_ptr<VirtioMMIOWindow> addVirtio(int slot, std::shared_ptr<Device> device,
                                              const VirtioMMIOPlacement& placement, std::string typeName = {}) {
    return add(BoardSlots::virtioMMIO(slot), [&](const DeviceRecord& at, IRQLine line) {
      return VirtioMMIOWindow::make(guestMemory(), at.base, *at.spi, std::move(device), std::move(line), placement,
                                    std::move(typeName));
    });
  }
  // Puts `device` on PCI slot `slot` as the function `placement` describes, with the slot's
  // interrupts.
  template <class Device>
  std::shared_ptr<VirtioPCIWindow> addVirtio(int slot, std::shared_ptr<Device> device,
                                             const VirtioPCIPlacement& placement) {
    return addPCI(slot, [&](PCIInterrupts irq) {
      return VirtioPCIWindow::make(guestMemory(), std::move(device), std::move(irq), placement);
    });
  }

  // The host the functions sit on, made on first use with the machine's four INTx SPIs.
  PCIHost& pciHost();
  // The functions in the order they were added.
  const std::vector<std::shared_ptr<PCIFunction>>& functions() const { return functions_; }
  // Attaches the host and its memory windows (the 64-bit one when the map has room above RAM),
  // recording them and the I/O window, once a function sits on it; the host, or none when no
  // function does.
  std::shared_ptr<PCIHost> attachPCI();

  // What the device tree and the ACPI tables describe, in attach order.
  const DeviceRecords& records() const { return records_; }
  // The ACPI description of the recorded devices, for the machine's vCPUs.
  ACPIBuilder::Config acpiConfig() const;
  // The ACPI description of the devices `records` lists, for `cpus` vCPUs whose redistributor
  // frames take `redistributorsSize` bytes from the redistributor region's base.
  static ACPIBuilder::Config describeACPI(std::span<const DeviceRecord> records, int cpus,
                                          uint32_t redistributorsSize);

 private:
  // The INTx line of `slot` on the host and the machine's MSI target.
  PCIInterrupts pciInterrupts(int slot);
  // Puts a function made with pciInterrupts(slot) at `slot`.
  void addFunction(int slot, std::shared_ptr<PCIFunction> function);
  // Keeps the record of a window no device decodes.
  void describe(const DeviceRecord& record) { records_.push_back(record); }
  IRQLine lineOf(const DeviceRecord& slot);
  // The machine's RAM, which virtio transports hand their devices at activation.
  GuestMemory& guestMemory() const;
  void attach(const DeviceRecord& slot, const std::shared_ptr<MMIODevice>& device);

  const std::shared_ptr<HVMachine> machine_;
  std::shared_ptr<PCIHost> host_;
  std::vector<std::shared_ptr<PCIFunction>> functions_;
  DeviceRecords records_;
};

}  // namespace davoz
