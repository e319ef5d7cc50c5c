#include "vmm/assembly/LinuxAgentPort.h"

#include "base/SerialQueue.h"
#include "vmm/assembly/MMIOFront.h"
#include "vmm/machine/HVMachine.h"

namespace davoz::LinuxAgentPort {

std::shared_ptr<VirtioSerialPCI> attach(const std::shared_ptr<HVMachine>& machine) {
  auto serial = VirtioSerialPCI::create(
      *machine, {VirtioSerialPCI::PortConfig{1, VirtioSerialPCI::agentPortName, false}},
      std::make_shared<base::SerialQueue>("kelto.virtio-serial"),
      {machine->settings().traceVirtio, machine->settings().serialNoInterrupt});
  attachVirtioMMIO(machine, VirtMap::MMIOSlot::agentPort, serial, VirtioMMIOPlacement{.vendorID = 0x56484F4D},
                   "VirtioSerialMMIO");
  return serial;
}

}  // namespace davoz::LinuxAgentPort
