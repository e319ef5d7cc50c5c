#include "vmm/display/virtiogpu/VirtioGPU.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/Log.h"
#include "vmm/display/virtiogpu/ControlChain.h"
#include "vmm/gpu3d/GPUProtocol.h"
#include "vmm/machine/MonitorSettings.h"

namespace davoz {

using namespace gpu;

namespace {

bool tracing() {
  const bool on = MonitorSettings::current().trace;
  return on;
}

}  // namespace

VirtioGPU::VirtioGPU(uint64_t base, uint32_t spi, GuestMemory& memory, int width, int height)
    : base_(base), spi_(spi), mem_(memory),
      displayWidth_(std::clamp<int>(width, 1, static_cast<int>(maxDimension))),
      displayHeight_(std::clamp<int>(height, 1, static_cast<int>(maxDimension))),
      transport_(lock_, {deviceID, vendorID, maxQueue}, *this, [this](bool level) {
        if (onIRQChange_) onIRQChange_(level);
      }) {}

void VirtioGPU::setOnIRQChange(std::function<void(bool)> f) {
  std::lock_guard guard(lock_);
  onIRQChange_ = std::move(f);
}

std::vector<uint8_t> VirtioGPU::configBytes() {
  std::vector<uint8_t> config(16, 0);
  putField<uint32_t>(config, 0, eventsRead_);
  putField<uint32_t>(config, 8, 1);  // one scan-out
  return config;
}

uint64_t VirtioGPU::read(uint64_t offset, int size) { return transport_.read(offset, size); }

void VirtioGPU::write(uint64_t offset, int size, uint64_t value) {
  if (tracing()) {
    base::logInfo(base::LogTag::none,
                  base::format("gpu W 0x%llx=0x%x", static_cast<unsigned long long>(offset),
                               static_cast<uint32_t>(value)));
  }
  transport_.write(offset, size, value);
}

void VirtioGPU::notifyQueue(int queue) {
  if (queue >= 0 && static_cast<size_t>(queue) < queues_.size() && queues_[queue].ready) {
    processQueueLocked(static_cast<uint32_t>(queue));
  }
}

void VirtioGPU::resetDevice() {
  resources_.clear();
  scanout_ = {};
  eventsRead_ = 0;
}

void VirtioGPU::processQueueLocked(uint32_t index) {
  VirtQueueState& state = queues_[index];
  if (state.num == 0) return;
  auto vq = VirtQueue::open(mem_, state);
  if (!vq) return;
  while (auto chain = vq->pop()) {
    uint32_t written = 0;
    if (index == 0) {
      if (auto req = readRequest(*chain, mem_)) {
        if (tracing()) {
          base::logInfo(
              base::LogTag::none,
              base::format("gpu cmd=0x%x len=%zu", req->size() >= 4 ? field<uint32_t>(*req, 0) : 0u,
                           req->size()));
        }
        std::vector<uint8_t> body;
        uint32_t type = executeLocked(*req, body);
        written = static_cast<uint32_t>(chain->write(mem_, 0, makeResponse(*req, type, body, false)));
      }
    }
    vq->push(std::move(*chain), written);
  }
  if (vq->publish()) transport_.signalQueue(static_cast<int>(index));
}

uint32_t VirtioGPU::executeLocked(std::span<const uint8_t> req, std::vector<uint8_t>& body) {
  auto answer = gpu::execute2D(req, *this);
  if (!answer) return ERR_UNSPEC;
  body = std::move(answer->body);
  return answer->type;
}

void VirtioGPU::setScanout(uint32_t resource, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  scanout_ = resource == 0 ? Scanout{} : Scanout{resource, x, y, w, h};
}

void VirtioGPU::flushed(uint32_t resource, uint32_t, uint32_t, uint32_t, uint32_t) {
  // Only the shown resource reaches the host, always as the whole scan-out.
  if (scanout_.resource == resource) deliverFrameLocked();
}

void VirtioGPU::deliverFrameLocked() {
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
    const uint8_t* from = r->pixels.data() + (static_cast<size_t>(scanout_.y) + row) * stride +
                          static_cast<size_t>(scanout_.x) * 4;
    std::copy(from, from + w * 4, crop.data() + row * w * 4);
  }
  sink->frame(crop, static_cast<int>(w), static_cast<int>(h));
}

}  // namespace davoz
