#pragma once
// The devices a window (or the Linux board's display) reaches the guest through: the virtio GPU,
// keyboard and tablet on their virtio-mmio slots of the board's map, each wired to its SPI.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vmm/display/virtiogpu/VirtioGPU.h"
#include "vmm/display/virtiogpu/VirtioGPUMMIO.h"
#include "vmm/machine/DeviceRecord.h"
#include "vmm/machine/FrameSink.h"
#include "vmm/machine/IRQLine.h"
#include "vmm/machine/VirtMap.h"
#include "vmm/virtio/VirtioInput.h"
#include "vmm/virtio/core/VirtioMMIOWindow.h"

namespace davoz {

class HVMachine;

struct MMIOFront {
  std::shared_ptr<VirtioGPU> gpu;
  std::shared_ptr<VirtioInput> keyboard;
  std::shared_ptr<VirtioInput> tablet;
  // The records of the transports attached to the machine, in attach order.
  DeviceRecords attached;

  // Makes the 1280x800 GPU (its frames to `frames`), the keyboard and the tablet, and attaches
  // the keyboard and the tablet, and the GPU first when `attachGPU`.
  static MMIOFront make(const std::shared_ptr<HVMachine>& machine, const std::shared_ptr<FrameSink>& frames,
                        bool attachGPU);
};

void attachToMachine(HVMachine& machine, const std::shared_ptr<VirtioMMIOWindow>& window);

// The SPI line of virtio-mmio slot `slot` of the board's map, for the device made for that slot.
IRQLine virtioMMIOLine(HVMachine& machine, int slot);

// Puts `device` on virtio-mmio slot `slot` of the board's map (its window's base and SPI from
// VirtMap; the device drives that SPI through virtioMMIOLine) and attaches the window. The device
// tree and the ACPI tables describe every window the machine has, so this is all a virtio-mmio
// device needs.
template <class Device>
std::shared_ptr<VirtioMMIOWindow> attachVirtioMMIO(const std::shared_ptr<HVMachine>& machine, int slot,
                                                   std::shared_ptr<Device> device, std::string typeName = {}) {
  auto window = VirtioMMIOWindow::make(VirtMap::virtioMMIOBase(slot), VirtMap::SPI::virtioMMIO(slot),
                                       std::move(device), std::move(typeName));
  attachToMachine(*machine, window);
  return window;
}

// The same for a device that does not know its bus: its window owns the register file (what the
// device is on virtio-mmio given by `placement`) and drives the slot's SPI.
template <class Device>
std::shared_ptr<VirtioMMIOWindow> attachVirtioMMIO(const std::shared_ptr<HVMachine>& machine, int slot,
                                                   std::shared_ptr<Device> device,
                                                   const VirtioMMIOPlacement& placement, std::string typeName = {}) {
  auto window = VirtioMMIOWindow::make(VirtMap::virtioMMIOBase(slot), VirtMap::SPI::virtioMMIO(slot),
                                       std::move(device), virtioMMIOLine(*machine, slot), placement,
                                       std::move(typeName));
  attachToMachine(*machine, window);
  return window;
}
}  // namespace davoz
