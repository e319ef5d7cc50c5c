#pragma once
// The guest agent's port on the directly booted Linux machine: a virtio console on the
// virtio-mmio transport carrying the agent's one named port, in the slot after the input
// devices. The machine's device tree describes it like every other virtio-mmio device, so the
// guest's virtio_mmio and virtio_console drivers find it.
#include <memory>

#include "vmm/virtio/VirtioSerialPCI.h"

namespace davoz {
class BoardBuilder;
}

namespace davoz::LinuxAgentPort {

// Builds the console and registers it on `board` at its slot, before the device tree is made.
std::shared_ptr<VirtioSerialPCI> attach(BoardBuilder& board);

}  // namespace davoz::LinuxAgentPort
