#include "vmm/assembly/LinuxAgentPort.h"

#include <exception>

#include "base/SerialQueue.h"
#include "vmm/machine/HVMachine.h"

namespace davoz::LinuxAgentPort {

std::shared_ptr<VirtioSerialPCI> attach(const std::shared_ptr<HVMachine>& machine) {
  auto serial = VirtioSerialPCI::createMMIO(
      *machine, {VirtioSerialPCI::PortConfig{1, VirtioSerialPCI::agentPortName, false}},
      std::make_shared<base::SerialQueue>("kelto.virtio-serial"),
      {machine->settings().traceVirtio, machine->settings().serialNoInterrupt});
  auto window = VirtioMMIOWindow::make(base, spi, serial, "VirtioSerialMMIO");
  std::weak_ptr<HVMachine> weak = machine;
  window->onIRQChange = [weak](bool level) {
    // A line change after the machine is torn down has nowhere to go.
    if (auto m = weak.lock()) {
      try {
        m->interrupts().setSPI(spi, level);
      } catch (const std::exception&) {
      }
    }
  };
  machine->attach(window);
  return serial;
}

}  // namespace davoz::LinuxAgentPort
