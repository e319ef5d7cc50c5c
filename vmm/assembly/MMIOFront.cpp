#include "vmm/assembly/MMIOFront.h"

#include "vmm/machine/HVMachine.h"
#include "vmm/machine/VirtMap.h"

namespace davoz {

std::function<void(bool)> spiLine(const std::shared_ptr<HVMachine>& machine, uint32_t spi) {
  std::weak_ptr<HVMachine> weak = machine;
  return [weak, spi](bool level) {
    if (auto m = weak.lock()) {
      try {
        m->interrupts().setSPI(spi, level);
      } catch (...) {
        // A refused interrupt line only loses this edge.
      }
    }
  };
}

MMIOFront MMIOFront::make(const std::shared_ptr<HVMachine>& machine, const std::shared_ptr<FrameSink>& frames,
                          bool attachGPU) {
  namespace M = VirtMap;
  auto& memory = static_cast<GuestMemory&>(*machine);
  MMIOFront out;
  const uint32_t gpuSPI = M::SPI::virtioMMIO(M::MMIOSlot::gpu);
  out.gpu = std::make_shared<VirtioGPU>(M::virtioMMIOBase(M::MMIOSlot::gpu), gpuSPI, memory, 1280, 800,
                                        machine->settings().trace);
  out.gpu->setOnIRQChange(spiLine(machine, gpuSPI));
  if (frames) out.gpu->setFrameSink(frames);
  const uint32_t keyboardSPI = M::SPI::virtioMMIO(M::MMIOSlot::keyboard);
  out.keyboard = std::make_shared<VirtioInput>(M::virtioMMIOBase(M::MMIOSlot::keyboard), keyboardSPI,
                                               VirtioInput::Mode::keyboard, memory);
  out.keyboard->onIRQChange = spiLine(machine, keyboardSPI);
  const uint32_t tabletSPI = M::SPI::virtioMMIO(M::MMIOSlot::tablet);
  out.tablet = std::make_shared<VirtioInput>(M::virtioMMIOBase(M::MMIOSlot::tablet), tabletSPI,
                                             VirtioInput::Mode::tablet, memory);
  out.tablet->onIRQChange = spiLine(machine, tabletSPI);
  if (attachGPU) {
    machine->attach(out.gpu);
    out.attached.push_back({out.gpu->base(), out.gpu->spi()});
  }
  for (const auto& input : {out.keyboard, out.tablet}) {
    machine->attach(input);
    out.attached.push_back({input->base(), input->spi()});
  }
  return out;
}

}  // namespace davoz
