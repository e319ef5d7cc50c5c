/*
 * Creates a virtio console with one port and a serial queue of its own, and registers it through
 * the board builder. The caller must attach it before taking the builder's records, or the device
 * tree won't describe it.
 */
#include "vmm/assembly/LinuxAgentPort.h"

#include "base/SerialQueue.h"
#include "vmm/assembly/BoardBuilder.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/VirtMap.h"

namespace davoz::LinuxAgentPort {

std::shared_ptr<VirtioSerialPCI> attach(BoardBuilder& board) {
  HVMachine& machine = board.machine();
  auto serial = VirtioSerialPCI::create(
      {VirtioSerialPCI::PortConfig{1, VirtioSerialPCI::agentPortName, false}},
      std::make_shared<base::SerialQueue>("kelto.virtio-serial"),
      {machine.settings().traceVirtio, machine.settings().serialNoInterrupt});
  board.addVirtio(VirtMap::MMIOSlot::agentPort, serial, VirtioMMIOPlacement{.vendorID = 0x56484F4D},
                  "VirtioSerialMMIO");
  return serial;
}

}  // namespace davoz::LinuxAgentPort
