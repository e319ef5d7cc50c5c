// The GPU's simple 2D mode: its queues, the 2D subset and the whole scan-out frames.
#include <algorithm>

#include "base/Log.h"
#include "vmm/display/virtiogpu/ControlChain.h"
#include "vmm/display/virtiogpu/VirtioGPU.h"
#include "vmm/gpu3d/GPUProtocol.h"

namespace davoz {

using namespace gpu;

// Builds and runs the device in its plain mode, where a request is answered in the same pass that
// pops it. processSimpleQueueLocked hands control requests to gpu::execute2D with the device
// itself as the target, then writes the response and returns the chain. deliverWholeScanoutLocked
// sends the full picture with no dirty rectangle. Sizes are clamped, so a width of 0 becomes 1.
std::shared_ptr<VirtioGPU> VirtioGPU::makeSimple2D(int width, int height, bool trace) {
  std::shared_ptr<VirtioGPU> d(new VirtioGPU(base::HostClock::shared()));
  d->simple2D_ = true;
  d->simpleTrace_ = trace;
  d->width_ = std::clamp<int>(width, 1, static_cast<int>(maxDimension));
  d->height_ = std::clamp<int>(height, 1, static_cast<int>(maxDimension));
  return d;
}

void VirtioGPU::processSimpleQueueLocked(uint32_t index) {
  VirtQueueState& state = *queueState(static_cast<int>(index));
  if (state.num == 0) return;
  auto vq = openRequestQueue(state);
  if (!vq) return;
  while (auto chain = vq->pop()) {
    uint32_t written = 0;
    // Only queue 0 is executed. Chains of another queue, and requests that cannot be read, still
    // go back with 0 bytes written, so the guest regains its buffers.
    if (index == 0) {
      if (auto req = readRequest(*chain, *memory())) {
        if (simpleTrace_) {
          base::logInfo(
              base::LogTag::none,
              base::format("gpu cmd=0x%x len=%zu", req->size() >= 4 ? field<uint32_t>(*req, 0) : 0u,
                           req->size()));
        }
        std::vector<uint8_t> body;
        // Stands when execute2D gives no answer, so the guest still receives an error response.
        uint32_t type = ERR_UNSPEC;
        if (auto answer = gpu::execute2D(*req, *this)) {
          body = std::move(answer->body);
          type = answer->type;
        }
        written = static_cast<uint32_t>(chain->write(*memory(), 0, makeResponse(*req, type, body, false)));
      }
    }
    vq->push(std::move(*chain), written);
  }
  if (vq->publish()) interrupt()->signalQueue(static_cast<int>(index));
}

void VirtioGPU::deliverWholeScanoutLocked() {
  auto sink = frameSink();
  const Resource2D* r = resources_.find(scanout_.resource);
  if (!sink || !r) return;
  if (scanout_.x == 0 && scanout_.y == 0 && scanout_.w == r->width && scanout_.h == r->height) {
    sink->frame(r->pixels, r->width, r->height);
    return;
  }
  const size_t w = static_cast<size_t>(scanout_.w), h = static_cast<size_t>(scanout_.h);
  const size_t stride = static_cast<size_t>(r->width) * 4;
  std::vector<uint8_t> crop(w * h * 4);
  for (size_t row = 0; row < h; ++row) {
    // For a resource 1024 pixels wide and a scan-out at 100,50, row 0 starts at byte 50 * 4096 +
    // 400 = 205200.
    const uint8_t* from = r->pixels.data() + (static_cast<size_t>(scanout_.y) + row) * stride +
                          static_cast<size_t>(scanout_.x) * 4;
    std::copy(from, from + w * 4, crop.data() + row * w * 4);
  }
  sink->frame(crop, static_cast<int>(w), static_cast<int>(h));
}

}  // namespace davoz
