#pragma once
// The devices a window (or the Linux board's display) reaches the guest through: the virtio GPU,
// keyboard and tablet on their virtio-mmio slots of the board's map, each wired to its SPI.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "vmm/display/virtiogpu/VirtioGPU.h"
#include "vmm/machine/FirmwareTypes.h"
#include "vmm/machine/FrameSink.h"
#include "vmm/virtio/VirtioInput.h"
#include "vmm/virtio/core/VirtioMMIOWindow.h"

namespace davoz {

class HVMachine;

struct MMIOFront {
  std::shared_ptr<VirtioGPU> gpu;
  std::shared_ptr<VirtioInput> keyboard;
  std::shared_ptr<VirtioInput> tablet;
  // The transports attached to the machine, in attach order: what the firmware tables describe.
  std::vector<MMIOTransport> attached;

  // Makes the 1280x800 GPU (its frames to `frames`), the keyboard and the tablet, and attaches
  // the keyboard and the tablet, and the GPU first when `attachGPU`.
  static MMIOFront make(const std::shared_ptr<HVMachine>& machine, const std::shared_ptr<FrameSink>& frames,
                        bool attachGPU);
};

}  // namespace davoz
