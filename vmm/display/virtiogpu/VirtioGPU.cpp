#include "vmm/display/virtiogpu/VirtioGPU.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "vmm/display/virtiogpu/ControlChain.h"
#include "vmm/display/virtiogpu/GPUProtocol.h"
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
      transport_(lock_, {deviceID, vendorID, maxQueue, {}}, *this, [this](bool level) {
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
    std::fprintf(stderr, "gpu W 0x%llx=0x%x\n", static_cast<unsigned long long>(offset),
                 static_cast<uint32_t>(value));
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
          std::fprintf(stderr, "gpu cmd=0x%x len=%zu\n",
                       req->size() >= 4 ? field<uint32_t>(*req, 0) : 0u, req->size());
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
  if (req.size() < sizeof(CtrlHeader)) return ERR_UNSPEC;
  auto shorter = [&](size_t n) { return req.size() < n; };
  switch (field<uint32_t>(req, 0)) {
    case GET_DISPLAY_INFO:
      body.assign(sizeof(DisplayOne) * maxScanouts, 0);
      putField<uint32_t>(body, 8, static_cast<uint32_t>(displayWidth_));
      putField<uint32_t>(body, 12, static_cast<uint32_t>(displayHeight_));
      putField<uint32_t>(body, 16, 1);
      return OK_DISPLAY_INFO;
    case RESOURCE_CREATE_2D:
      return resources_.create(req, false);
    case RESOURCE_UNREF: {
      if (shorter(sizeof(ResourceUnref))) return ERR_UNSPEC;
      uint32_t id = field<uint32_t>(req, 24);
      if (!resources_.remove(id)) return ERR_INVALID_RESOURCE_ID;
      if (scanout_.resource == id) scanout_ = {};
      return OK_NODATA;
    }
    case SET_SCANOUT: {
      if (shorter(sizeof(SetScanout))) return ERR_UNSPEC;
      uint32_t x = field<uint32_t>(req, 24), y = field<uint32_t>(req, 28);
      uint32_t w = field<uint32_t>(req, 32), h = field<uint32_t>(req, 36);
      uint32_t id = field<uint32_t>(req, 44);
      if (field<uint32_t>(req, 40) != 0) return ERR_INVALID_SCANOUT_ID;
      if (id == 0) {
        scanout_ = {};
        return OK_NODATA;
      }
      const Resource2D* r = resources_.find(id);
      if (!r) return ERR_INVALID_RESOURCE_ID;
      if (w == 0 || h == 0 || !r->contains(x, y, w, h)) return ERR_INVALID_PARAMETER;
      scanout_ = {id, x, y, w, h};
      return OK_NODATA;
    }
    case RESOURCE_FLUSH: {
      if (shorter(sizeof(ResourceFlush))) return ERR_UNSPEC;
      uint32_t id = field<uint32_t>(req, 40);
      const Resource2D* r = resources_.find(id);
      if (!r) return ERR_INVALID_RESOURCE_ID;
      if (!r->contains(field<uint32_t>(req, 24), field<uint32_t>(req, 28),
                       field<uint32_t>(req, 32), field<uint32_t>(req, 36))) {
        return ERR_INVALID_PARAMETER;
      }
      if (scanout_.resource == id) deliverFrameLocked();
      return OK_NODATA;
    }
    case TRANSFER_TO_HOST_2D:
      return resources_.transferToHost(req, mem_).response;
    case RESOURCE_ATTACH_BACKING:
      return resources_.attachBacking(req, mem_);
    case RESOURCE_DETACH_BACKING:
      return resources_.detachBacking(req);
    default:
      return ERR_UNSPEC;
  }
}

void VirtioGPU::deliverFrameLocked() {
  auto onFrame = DisplaySource::onFrame();
  const Resource2D* r = resources_.find(scanout_.resource);
  if (!onFrame || !r) return;
  if (scanout_.x == 0 && scanout_.y == 0 && scanout_.w == r->width && scanout_.h == r->height) {
    onFrame(r->pixels, r->width, r->height);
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
  onFrame(crop, static_cast<int>(w), static_cast<int>(h));
}

}  // namespace davoz
