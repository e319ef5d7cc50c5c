#include "vmm/assembly/LinuxAgentPort.h"

#include <exception>

#include "base/SerialQueue.h"
#include "vmm/machine/HVMachine.h"

namespace davoz::LinuxAgentPort {

std::shared_ptr<VirtioSerialMMIO> attach(const std::shared_ptr<HVMachine>& machine) {
  auto serial = VirtioSerialMMIO::create(
      base, spi, *machine, {VirtioSerialPCI::PortConfig{1, VirtioSerialPCI::agentPortName, false}},
      std::make_shared<base::SerialQueue>("kelto.virtio-serial"),
      {machine->settings().traceVirtio, machine->settings().serialNoInterrupt});
  std::weak_ptr<HVMachine> weak = machine;
  serial->setOnIRQChange([weak](bool level) {
    // A line change after the machine is torn down has nowhere to go.
    if (auto m = weak.lock()) {
      try {
        m->interrupts().setSPI(spi, level);
      } catch (const std::exception&) {
      }
    }
  });
  machine->attach(serial);
  return serial;
}

}  // namespace davoz::LinuxAgentPort
