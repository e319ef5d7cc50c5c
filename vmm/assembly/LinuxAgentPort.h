#pragma once
// The guest agent's port on the directly booted Linux machine: a virtio console on the
// virtio-mmio transport carrying the agent's one named port, in the slot after the input
// devices. The machine's device tree describes it like every other virtio-mmio device, so the
// guest's virtio_mmio and virtio_console drivers find it.
#include <cstdint>
#include <memory>

#include "vmm/machine/VirtMap.h"
#include "vmm/virtio/VirtioSerialPCI.h"
#include "vmm/virtio/core/VirtioMMIOWindow.h"

namespace davoz {
class HVMachine;
}

namespace davoz::LinuxAgentPort {

inline constexpr uint64_t base = VirtMap::virtioMMIOBase(VirtMap::MMIOSlot::agentPort);
inline constexpr uint32_t spi = VirtMap::SPI::virtioMMIO(VirtMap::MMIOSlot::agentPort);

// Builds the console, wires its line to the machine's SPI (held weakly) and attaches it before
// the device tree is made.
std::shared_ptr<VirtioSerialPCI> attach(const std::shared_ptr<HVMachine>& machine);

}  // namespace davoz::LinuxAgentPort
