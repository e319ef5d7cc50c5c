/*
 * Creates the GPU, keyboard and tablet together and registers them through the board builder,
 * returning shared holds on all three.
 */
#include "vmm/assembly/MMIOFront.h"

#include "vmm/assembly/BoardBuilder.h"
#include "vmm/display/virtiogpu/VirtioGPUMMIO.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/VirtMap.h"
#include "vmm/virtio/VirtioMMIOPlacements.h"

namespace davoz {

MMIOFront MMIOFront::make(BoardBuilder& board, const std::shared_ptr<FrameSink>& frames, bool attachGPU) {
  namespace M = VirtMap;
  HVMachine& machine = board.machine();
  MMIOFront out;
  const bool trace = machine.settings().trace;
  out.gpu = VirtioGPU::makeSimple2D(1280, 800, trace);
  // Without a sink the GPU is still made, just with nowhere set to deliver frames.
  if (frames) out.gpu->setFrameSink(frames);
  out.keyboard = std::make_shared<VirtioInput>(VirtioInput::Mode::keyboard);
  out.tablet = std::make_shared<VirtioInput>(VirtioInput::Mode::tablet);
  // When attachGPU is false the guest gets no such device, yet out.gpu is still set, so a non-null
  // pointer doesn't prove registration.
  if (attachGPU) board.addVirtio(M::MMIOSlot::gpu, out.gpu, VirtioGPUMMIO::placement(trace), "VirtioGPU");
  board.addVirtio(M::MMIOSlot::keyboard, out.keyboard, virtioInputOnMMIO);
  board.addVirtio(M::MMIOSlot::tablet, out.tablet, virtioInputOnMMIO);
  return out;
}

}  // namespace davoz
