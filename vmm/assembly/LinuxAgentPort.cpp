#include "vmm/assembly/LinuxAgentPort.h"

#include "base/SerialQueue.h"
#include "vmm/assembly/MMIOFront.h"
#include "vmm/machine/HVMachine.h"

namespace davoz::LinuxAgentPort {

std::shared_ptr<VirtioSerialPCI> attach(const std::shared_ptr<HVMachine>& machine) {
  auto serial = VirtioSerialPCI::createMMIO(
      *machine, {VirtioSerialPCI::PortConfig{1, VirtioSerialPCI::agentPortName, false}},
      std::make_shared<base::SerialQueue>("kelto.virtio-serial"),
      {machine->settings().traceVirtio, machine->settings().serialNoInterrupt},
      virtioMMIOLine(*machine, VirtMap::MMIOSlot::agentPort));
  attachVirtioMMIO(machine, VirtMap::MMIOSlot::agentPort, serial, "VirtioSerialMMIO");
  return serial;
}

}  // namespace davoz::LinuxAgentPort
