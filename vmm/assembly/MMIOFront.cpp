#include "vmm/assembly/MMIOFront.h"

#include "vmm/machine/HVMachine.h"
#include "vmm/machine/VirtMap.h"

namespace davoz {

MMIOFront MMIOFront::make(const std::shared_ptr<HVMachine>& machine, const std::shared_ptr<FrameSink>& frames,
                          bool attachGPU) {
  namespace M = VirtMap;
  auto& memory = static_cast<GuestMemory&>(*machine);
  MMIOFront out;
  const uint32_t gpuSPI = M::SPI::virtioMMIO(M::MMIOSlot::gpu);
  const bool trace = machine->settings().trace;
  out.gpu = VirtioGPU::makeMMIO(memory, 1280, 800, trace, machine->interrupts().spiLine(gpuSPI));
  auto gpuWindow = VirtioMMIOWindow::make(M::virtioMMIOBase(M::MMIOSlot::gpu), gpuSPI, out.gpu, "VirtioGPU");
  if (trace) gpuWindow->onRegisterWrite = VirtioGPU::logRegisterWrite;
  if (frames) out.gpu->setFrameSink(frames);
  const uint32_t keyboardSPI = M::SPI::virtioMMIO(M::MMIOSlot::keyboard);
  out.keyboard = std::make_shared<VirtioInput>(VirtioInput::Mode::keyboard, memory,
                                               machine->interrupts().spiLine(keyboardSPI));
  auto keyboardWindow = VirtioMMIOWindow::make(M::virtioMMIOBase(M::MMIOSlot::keyboard), keyboardSPI, out.keyboard);
  const uint32_t tabletSPI = M::SPI::virtioMMIO(M::MMIOSlot::tablet);
  out.tablet = std::make_shared<VirtioInput>(VirtioInput::Mode::tablet, memory,
                                             machine->interrupts().spiLine(tabletSPI));
  auto tabletWindow = VirtioMMIOWindow::make(M::virtioMMIOBase(M::MMIOSlot::tablet), tabletSPI, out.tablet);
  if (attachGPU) {
    machine->attach(gpuWindow);
    out.attached.push_back({gpuWindow->base(), gpuWindow->spi()});
  }
  for (const auto& window : {keyboardWindow, tabletWindow}) {
    machine->attach(window);
    out.attached.push_back({window->base(), window->spi()});
  }
  return out;
}

}  // namespace davoz
