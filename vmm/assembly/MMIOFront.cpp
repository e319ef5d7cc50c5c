#include "vmm/assembly/MMIOFront.h"

#include "vmm/machine/HVMachine.h"
#include "vmm/machine/VirtMap.h"
#include "vmm/virtio/VirtioMMIOPlacements.h"

namespace davoz {

void attachToMachine(HVMachine& machine, const std::shared_ptr<VirtioMMIOWindow>& window) { machine.attach(window); }

IRQLine virtioMMIOLine(HVMachine& machine, int slot) {
  return machine.interrupts().spiLine(VirtMap::SPI::virtioMMIO(slot));
}

MMIOFront MMIOFront::make(const std::shared_ptr<HVMachine>& machine, const std::shared_ptr<FrameSink>& frames,
                          bool attachGPU) {
  namespace M = VirtMap;
  auto& memory = static_cast<GuestMemory&>(*machine);
  MMIOFront out;
  const bool trace = machine->settings().trace;
  out.gpu = VirtioGPU::makeSimple2D(memory, 1280, 800, trace);
  if (frames) out.gpu->setFrameSink(frames);
  out.keyboard = std::make_shared<VirtioInput>(VirtioInput::Mode::keyboard, memory);
  out.tablet = std::make_shared<VirtioInput>(VirtioInput::Mode::tablet, memory);
  // The windows in attach order: what the firmware tables describe.
  std::vector<std::shared_ptr<VirtioMMIOWindow>> windows;
  if (attachGPU) {
    windows.push_back(
        attachVirtioMMIO(machine, M::MMIOSlot::gpu, out.gpu, VirtioGPUMMIO::placement(trace), "VirtioGPU"));
  }
  windows.push_back(attachVirtioMMIO(machine, M::MMIOSlot::keyboard, out.keyboard, virtioInputOnMMIO));
  windows.push_back(attachVirtioMMIO(machine, M::MMIOSlot::tablet, out.tablet, virtioInputOnMMIO));
  for (const auto& window : windows) {
    out.attached.push_back(recordOf(DeviceRecord::Kind::virtioMMIO, *window, window->spi()));
  }
  return out;
}

}  // namespace davoz
