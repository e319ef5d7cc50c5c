#pragma once
// The devices a window (or the Linux board's display) reaches the guest through: the virtio GPU,
// keyboard and tablet, each registered on its virtio-mmio slot of the board's map.
#include <memory>

#include "vmm/display/virtiogpu/VirtioGPU.h"
#include "vmm/machine/FrameSink.h"
#include "vmm/virtio/VirtioInput.h"

namespace davoz {

class BoardBuilder;

struct MMIOFront {
  std::shared_ptr<VirtioGPU> gpu;
  std::shared_ptr<VirtioInput> keyboard;
  std::shared_ptr<VirtioInput> tablet;

  // Makes the 1280x800 GPU (its frames to `frames`), the keyboard and the tablet, and registers
  // the keyboard and the tablet on `board`, and the GPU first when `attachGPU`.
  static MMIOFront make(BoardBuilder& board, const std::shared_ptr<FrameSink>& frames, bool attachGPU);
};

}  // namespace davoz
