/*
 * Builds the virtio GPU and handles its configuration space, reset, display size and the wiring to
 * the 3D layer. A size change rebuilds the EDID, sets an event bit and tells the transport; the
 * interrupt may be held back until a scan-out has been active. Functions whose names end in Locked
 * need lock_ held by the caller. Work reported by the 3D layer or the transport that needs the
 * lock later is posted to a queue, which takes it there.
 */
#include "vmm/display/virtiogpu/VirtioGPU.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <tuple>
#include <cstdio>
#include <cstdlib>

#include "base/Log.h"
#include "base/SerialQueue.h"
#include "vmm/gpu3d/GPUProtocol.h"

namespace davoz {

VirtioGPU::VirtioGPU(base::Clock& clock) : clock_(clock) {}

std::shared_ptr<VirtioGPU> VirtioGPU::make(int width, int height, double ppi, bool requireEDID, bool renderOnly,
                                           const VirtioGPUSettings& settings, std::shared_ptr<VirtioGPU3D> gpu3d,
                                           base::Clock& clock) {
  // The 3D callbacks need shared_from_this(), which works only once a shared_ptr owns the object,
  // so they are installed after this and not in the constructor.
  std::shared_ptr<VirtioGPU> d(new VirtioGPU(clock));
  d->ppi_ = ppi > 0 ? ppi : 96;
  d->width_ = std::clamp<int>(width, 1, static_cast<int>(maxDimension));
  d->height_ = std::clamp<int>(height, 1, static_cast<int>(maxDimension));
  d->renderOnly_ = renderOnly;
  d->gpu3d_ = std::move(gpu3d);
  std::optional<uint64_t> window;
  if (d->gpu3d_) window = d->gpu3d_->config().hostVisibleBytes;
  d->modeCapPixels_ = maxModePixels(window);
  d->edidNative_ = edidNative(settings.edidNative, d->modeCapPixels_);
  d->edid_ = makeEDID(d->width_, d->height_, d->ppi_, d->edidNative_, d->modeCapPixels_);
  d->initialQueueSizes_ = {maxQueue, settings.cursorQueueSize()};

  if (d->gpu3d_) {
    d->offered_ = 0x1'0000'001B;
  } else {
    d->blob2D_ = settings.blob;
    d->statsInterval_ = settings.statsInterval;
    // 0x1'0000'000A is deviceFeatures with featureResourceBlob added. With a 3D layer this branch
    // is not taken, blob2D_ stays false and the snapshot kind stays virtio-gpu.
    d->offered_ = d->blob2D_ ? 0x1'0000'000A : deviceFeatures;
  }
  d->deferConfigIRQ_ = !settings.earlyConfigIRQ;
  d->commandLog_ = settings.commandLog;
  d->requireEDID_ = requireEDID;
  if (d->gpu3d_) {
    d->installGPU3DCallbacks();
    const GPU3DConfig& c = d->gpu3d_->config();
    base::logInfo(base::LogTag::gpu3d,
                  base::format("on: renderer=%s capsets=%zu window=%lluMiB bar2%s",
                               c.renderer.c_str(), d->gpu3d_->capsetCount(),
                               static_cast<unsigned long long>(c.hostVisibleBytes >> 20),
                               c.hostVisibleBAR64 ? " 64-bit pref" : ""));
  }
  return d;
}

VirtioDeviceShape VirtioGPU::virtioShape() {
  VirtioDeviceShape shape{.lock = &lock_, .deviceType = 16, .numQueues = 2, .maxQueueSize = maxQueue,
                          .queueSizes = initialQueueSizes_, .configSize = 16};
  // A window of 0 bytes (HV_GPU3D_HOSTVIS_MB=0) is no window: no region at all.
  if (gpu3d_ && gpu3d_->config().hostVisibleBytes != 0) {
    shape.sharedMemory = {.size = gpu3d_->config().hostVisibleBytes,
                          .above4G = gpu3d_->config().hostVisibleBAR64,
                          .id = hostVisibleRegion};
  }
  std::lock_guard guard(lock_);
  // Hands the transport the count that raiseConfigChangeLocked kept while there was none, so those
  // early changes are not lost.
  shape.configChangesBefore = generationsBeforeBus_;
  return shape;
}

bool VirtioGPU::acceptFeatures(uint64_t features) const {
  // Without EDID a driver is accepted only while it drives the function through message interrupts.
  if (!requireEDID_ || (features & featureEDID)) return true;
  return boundTransport()->messageInterrupts();
}

std::vector<uint8_t> VirtioGPU::configBytes() {
  std::vector<uint8_t> c(16, 0);
  gpu::putField<uint32_t>(c, 0, eventsRead_);
  gpu::putField<uint32_t>(c, 8, renderOnly_ ? 0 : 1);
  gpu::putField<uint32_t>(c, 12, gpu3d_ ? static_cast<uint32_t>(gpu3d_->capsetCount()) : 0);
  return c;
}

void VirtioGPU::writeConfig(int offset, int size, uint64_t value) {
  if (simple2D_) return;  // read-only in the simple 2D mode
  if (offset < 0 || offset > 7 || size < 1 || size > 4) return;
  // events_clear (offsets 4-7) taken byte by byte.
  for (int i = 0; i < size; ++i) {
    int at = offset + i;
    // A write may start before events_clear: with 4 bytes at offset 2 the first two are skipped,
    // and bits 16 to 31 of the value clear event bits 0 to 15.
    if (at < 4 || at > 7) continue;
    uint32_t byte = static_cast<uint32_t>((value >> (8 * i)) & 0xFF);
    eventsRead_ &= ~(byte << (8 * (at - 4)));
  }
}

void VirtioGPU::resetDevice() {
  if (simple2D_) {
    resources_.clear();
    scanout_ = {};
    eventsRead_ = 0;
    return;
  }
  deferred_.clear();
  // Configuration interrupts wait for a scan-out again from here, and one still owed from before
  // the reset is dropped, as eventsRead_ is cleared too.
  scanoutEverActive_ = false;
  configIRQDeferred_ = false;
  if (onBringUp_) onBringUp_(true, "device reset");
  resources_.clear();
  blobs2D_.clear();
  blobPixels_.clear();
  flipHolds_.clear();
  framesInFlight_ = 0;
  // Frames handed out before the reset belong to the old generation, so a late release can be told
  // from those of the new count.
  ++frameGeneration_;
  if (gpu3d_) gpu3d_->reset();
  applyScanoutLocked(Scanout{});
  eventsRead_ = 0;
  frameBuf_.clear();
  frameBufValid_ = false;
}

void VirtioGPU::raiseConfigChangeLocked() {
  // Set first and kept even when no interrupt is sent, so the event can still be read from the
  // configuration.
  eventsRead_ |= eventDisplay;
  if (VirtioTransport* transport = boundTransport()) transport->configurationChanged();
  else ++generationsBeforeBus_;
  if (!driverActive()) return;
  if (!deferConfigIRQ_ || scanoutEverActive_) {
    interrupt()->signalConfigChange();
  } else {
    // A held-back interrupt is only a flag, so several changes before the first scan-out leave one
    // pending, not several.
    configIRQDeferred_ = true;
    boundTransport()->traceLine("irq config deferred (no scanout yet)");
  }
}

bool VirtioGPU::setPreferredSize(int width, int height) {
  std::lock_guard guard(lock_);
  int w = std::clamp<int>(width, 1, static_cast<int>(maxDimension));
  int h = std::clamp<int>(height, 1, static_cast<int>(maxDimension));
  if (gpu3d_ && int64_t{w} * h > modeCapPixels_) {
    if (modeCapPixels_ == EDID::edidMaxModePixels) {
      std::tie(w, h) = edidPreferredSize(w, h, modeCapPixels_);
    } else {
      // Scaling both sides by the square root of the ratio keeps the shape. With a cap of 1000000
      // and a request of 2000 x 1000, f is about 0.7071, and rounding down to multiples of 8 and 2
      // gives 1408 x 706, or 994048 pixels. The minimums keep a very narrow request from becoming
      // 0.
      double f = std::sqrt(static_cast<double>(modeCapPixels_) / (double(w) * h));
      int nw = std::max(8, static_cast<int>(f * w) / 8 * 8);
      int nh = std::max(2, static_cast<int>(f * h) / 2 * 2);
      w = nw;
      h = nh;
    }
  }
  // Compared after clamping and scaling, so a request that ends in the current size raises no
  // event.
  if (w == width_ && h == height_) return false;
  width_ = w;
  height_ = h;
  // Rebuilt before the event is raised, so a driver that reacts by reading the EDID gets the new
  // size.
  edid_ = makeEDID(width_, height_, ppi_, edidNative_, modeCapPixels_);
  raiseConfigChangeLocked();
  return true;
}

EDID::Size VirtioGPU::preferredSize() {
  std::lock_guard guard(lock_);
  return {width_, height_};
}

bool VirtioGPU::isScanoutActive() {
  std::lock_guard guard(lock_);
  return scanoutActive_;
}

VirtioGPU::ScanoutStats VirtioGPU::scanoutStats() {
  std::lock_guard guard(lock_);
  return stats_;
}

uint64_t VirtioGPU::negotiatedFeatures() {
  std::lock_guard guard(lock_);
  const VirtioTransport* transport = boundTransport();
  return transport ? transport->negotiatedFeatures() : 0;
}

std::string VirtioGPU::scanoutStatsText() { return stats_.summary(); }

void VirtioGPU::setOnFrameDirty(FrameDirtyCallback f) {
  std::lock_guard guard(lock_);
  onFrameDirty_ = std::move(f);
}

void VirtioGPU::setOnScanoutChange(std::function<void(bool)> f) {
  std::lock_guard guard(lock_);
  onScanoutChange_ = std::move(f);
}

void VirtioGPU::setOnBringUp(std::function<void(bool starting, const std::string& reason)> f) {
  std::lock_guard guard(lock_);
  onBringUp_ = std::move(f);
}

void VirtioGPU::setOnDisplayOwnershipChange(std::function<void(bool)> f) {
  std::lock_guard guard(lock_);
  onDisplayOwnershipChange_ = std::move(f);
}

void VirtioGPU::setOnScanoutBlobFrame(std::function<bool(const ScanoutBlobFrame&)> f) {
  std::lock_guard guard(lock_);
  onScanoutBlobFrame_ = std::move(f);
}

namespace {

// Stand-ins for the global dispatch queues of the two service classes.
base::SerialQueue& asyncQueue(base::QoS qos) {
  static base::SerialQueue interactive("virtio-gpu.drain", base::QoS::userInteractive);
  static base::SerialQueue initiated("virtio-gpu.window", base::QoS::userInitiated);
  return qos == base::QoS::userInteractive ? interactive : initiated;
}

}  // namespace

void VirtioGPU::installGPU3DCallbacks() {
  // The callbacks are stored in gpu3d_, which this device holds; strong pointers in them would
  // form a cycle, and neither object would be freed.
  std::weak_ptr<VirtioGPU> weak = shared_from_this();
  gpu3d_->onDeferredReady = [weak] {
    // drainCompletions takes lock_ itself, so running it right here would deadlock if the caller
    // already held that lock.
    asyncQueue(base::QoS::userInteractive).async([weak] {
      if (auto d = weak.lock()) d->drainCompletions();
    });
  };
  // The three below run inside route(), with the lock already held.
  gpu3d_->onScanoutBlob = [weak](std::optional<VirtioGPU3D::ScanoutBlob> blob) {
    auto d = weak.lock();
    if (!d) return;
    if (!blob) {
      d->applyScanoutLocked(Scanout{});
      return;
    }
    // A render-only function ignores a request to show a blob, but the disable above still goes
    // through.
    if (d->renderOnly_) return;
    d->blobViewLocked(blob->resourceID);
    ++d->stats_.blobScanouts;
    d->applyScanoutLocked(Scanout{blob->resourceID, static_cast<int>(blob->x),
                                  static_cast<int>(blob->y), static_cast<int>(blob->w),
                                  static_cast<int>(blob->h), *blob});
  };
  gpu3d_->onFlush3D = [weak](uint32_t resource, int x, int y, int w, int h) {
    if (auto d = weak.lock()) d->flushBlobScanoutLocked(resource, x, y, w, h);
  };
  gpu3d_->onResourceUnref = [weak](uint32_t resource) {
    auto d = weak.lock();
    if (!d) return;
    d->blobPixels_.erase(resource);
    if (d->scanout_.resource == resource) d->applyScanoutLocked(Scanout{});
  };
  gpu3d_->extraStats = [weak]() -> std::string {
    auto d = weak.lock();
    return d ? d->scanoutStatsText() : "";
  };
}

void VirtioGPU::sharedMemoryPlaced(std::optional<uint64_t> guestAddress) {
  if (!gpu3d_ || gpu3d_->config().hostVisibleBytes == 0) return;
  const uint64_t size = gpu3d_->config().hostVisibleBytes;
  const bool is64 = gpu3d_->config().hostVisibleBAR64;
  const uint64_t base = guestAddress.value_or(0);
  std::optional<uint64_t> window;
  bool valid = guestAddress && base != 0 && base % size == 0 && base + size > base &&
               base > 0x0FFF'FFFF;
  if (valid) {
    // A 64-bit window may lie high, from 0x8'0000'0000 and ending by 0x10'0000'0000; otherwise the
    // low limit applies. With a size of 0x1000'0000, base 0x2000'0000 ends at 0x3000'0000 and
    // passes, while base 0x3000'0000 ends at 0x4000'0000, past 0x3EFF'0000, and is refused.
    bool high = is64 && base >= 0x8'0000'0000;
    valid = high ? base + size <= 0x10'0000'0000 : base + size <= 0x3EFF'0000;
  }
  if (valid) window = base;
  {
    std::lock_guard guard(windowLock_);
    // The outer optional says that a change waits, the inner one whether there is a window, so a
    // refused or removed placement is passed on too. A newer placement overwrites one not yet
    // applied.
    pendingWindowBase_ = window;
  }
  std::weak_ptr<VirtioGPU> weak = shared_from_this();
  asyncQueue(base::QoS::userInitiated).async([weak] {
    auto d = weak.lock();
    if (!d) return;
    std::lock_guard guard(d->lock_);
    d->applyPendingWindowLocked();
  });
}

void VirtioGPU::applyPendingWindowLocked() {
  std::optional<std::optional<uint64_t>> change;
  {
    std::lock_guard guard(windowLock_);
    // Swapping takes the change and empties the slot in one step, so a second queued call finds
    // nothing to do. windowLock_ is released before the 3D layer is called.
    change.swap(pendingWindowBase_);
  }
  if (change && gpu3d_) gpu3d_->setHostVisibleBase(*change);
}

}  // namespace davoz
