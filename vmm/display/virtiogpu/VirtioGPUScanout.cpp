// The scan-out of VirtioGPU: setting and clearing it, turning the guest's pixels into host
// frames (in place, converted, or as zero-copy blob frames), blob views and statistics. All with
// the device's lock held, except the frame release.
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "vmm/gpu3d/PixelFormats.h"
#include "base/Log.h"
#include "vmm/display/virtiogpu/VirtioGPU.h"

namespace davoz {

namespace {

// Calls done's body only the first time.
class OneShot {
 public:
  explicit OneShot(std::function<void()> body) : body_(std::move(body)) {}
  void fire() {
    {
      std::lock_guard guard(lock_);
      if (fired_) return;
      fired_ = true;
    }
    // Runs after the inner lock is let go, so whatever locks the body takes are not nested under
    // this one.
    body_();
  }

 private:
  std::mutex lock_;
  bool fired_ = false;
  std::function<void()> body_;
};

// The flush rectangle clipped to the scan-out, relative to its origin; nothing when empty.
std::optional<gpu::DirtyRect> clip(const gpu::Scanout& s, int64_t x, int64_t y, int64_t w,
                                   int64_t h) {
  // Worked out in 64 bits, so adding an origin and a size of 32-bit range cannot wrap. For a
  // scan-out at x 100 that is 200 wide, a flush at x 50 of width 100 gives x0 100 and x1 150,
  // which returns x 0 and width 50.
  int64_t x0 = std::max<int64_t>(x, s.x), y0 = std::max<int64_t>(y, s.y);
  int64_t x1 = std::min<int64_t>(x + w, int64_t{s.x} + s.w);
  int64_t y1 = std::min<int64_t>(y + h, int64_t{s.y} + s.h);
  if (x0 >= x1 || y0 >= y1) return std::nullopt;
  return gpu::DirtyRect{static_cast<int>(x0 - s.x), static_cast<int>(y0 - s.y),
                        static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)};
}

}  // namespace

// Installs the scan-out and reports only real changes: the first picture ever, on or off, and
// display ownership. Resource 0 means off. The callbacks run with the device's lock held.
void VirtioGPU::applyScanoutLocked(const Scanout& s) {
  // Kept before scanout_ is overwritten, because the black frame below needs the size of the
  // picture that went away.
  uint32_t oldResource = scanout_.resource;
  int oldW = scanout_.w, oldH = scanout_.h;
  scanout_ = s;
  // Both buffers still hold the previous scan-out's pixels, so the next frame must be converted or
  // gathered in full, not just in its dirty rectangle.
  frameBufValid_ = false;
  blobNeedsFull_ = true;
  if (s.resource != 0 && !scanoutEverActive_) {
    scanoutEverActive_ = true;
    if (onBringUp_) onBringUp_(false, "first scanout");
  }
  bool enabled = s.resource != 0;
  if (enabled != scanoutActive_) {
    scanoutActive_ = enabled;
    if (onScanoutChange_) onScanoutChange_(enabled);
  }
  // Ownership is sticky: once a scan-out has been active, switching it off leaves the display with
  // this device.
  bool owned = enabled || scanoutEverActive_;
  if (owned != displayOwned_) {
    displayOwned_ = owned;
    if (onDisplayOwnershipChange_) onDisplayOwnershipChange_(owned);
  }
  if (!enabled && owned && oldResource != 0 && oldW > 0 && oldH > 0) {
    // The guest switched its picture off: show black rather than a stale frame.
    std::vector<uint8_t> black(static_cast<size_t>(oldW) * static_cast<size_t>(oldH) * 4, 0);
    deliverLocked(black, oldW, oldH, DirtyRect{0, 0, oldW, oldH});
  }
}

void VirtioGPU::deliverLocked(std::span<const uint8_t> pixels, int w, int h,
                                 const DirtyRect& dirty) {
  deliverFrame(pixels, w, h);
  if (onFrameDirty_) onFrameDirty_(pixels, w, h, dirty);
}

void VirtioGPU::convertIntoFrameBufLocked(const gpu::PixelFormat& f, const uint8_t* origin,
                                             size_t stride, const DirtyRect& dirty) {
  const size_t w = static_cast<size_t>(scanout_.w), h = static_cast<size_t>(scanout_.h);
  DirtyRect area = dirty;
  // A new or resized buffer holds nothing of the picture yet, so the area grows from the dirty
  // rectangle to the whole scan-out.
  if (!frameBufValid_ || frameBuf_.size() != w * h * 4) {
    frameBuf_.assign(w * h * 4, 0);
    area = DirtyRect{0, 0, scanout_.w, scanout_.h};
  }
  const size_t ax = static_cast<size_t>(area.x), ay = static_cast<size_t>(area.y);
  // The source steps by the guest's stride, the target by packed rows. In a scan-out 800 pixels
  // wide, a rectangle at 10,2 lands at byte (2 * 800 + 10) * 4 = 6440.
  gpu::convertPixels(f, origin + ay * stride + ax * 4, stride, frameBuf_.data() + (ay * w + ax) * 4,
                     w * 4, area.width, area.height);
  frameBufValid_ = true;
}

void VirtioGPU::presentResourceLocked(uint32_t id, int64_t x, int64_t y, int64_t w,
                                         int64_t h) {
  if (!frameSink() && !onFrameDirty_) return;
  const Resource* r = resources_.find(id);
  const gpu::PixelFormat* f = r ? gpu::pixelFormat(r->format) : nullptr;
  if (!f) return;
  auto dirty = clip(scanout_, x, y, w, h);
  if (!dirty) return;
  // Pixels go out without a copy only when the scan-out is the entire resource in host layout; a
  // partial one has rows that are not adjacent in memory.
  if (f->hostLayout() && scanout_.x == 0 && scanout_.y == 0 && scanout_.w == r->width &&
      scanout_.h == r->height) {
    deliverLocked(r->pixels, scanout_.w, scanout_.h, *dirty);
    return;
  }
  const size_t stride = static_cast<size_t>(r->width) * 4;
  // This arithmetic relies on the scan-out rectangle lying inside the resource; nothing here
  // checks it again.
  const uint8_t* origin = r->pixels.data() + static_cast<size_t>(scanout_.y) * stride +
                          static_cast<size_t>(scanout_.x) * 4;
  convertIntoFrameBufLocked(*f, origin, stride, *dirty);
  deliverLocked(frameBuf_, scanout_.w, scanout_.h, *dirty);
}

// Finds or builds the cached view of a blob's memory. A failure returns nullptr and is not cached,
// so the next flush tries again and counts another failure. The result points into blobPixels_, so
// don't keep it across changes to that cache.
VirtioGPU::BlobPixels* VirtioGPU::blobViewLocked(uint32_t resource) {
  auto found = blobPixels_.find(resource);
  if (found != blobPixels_.end()) return &found->second;
  BlobPixels view;
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  auto guestView = [&](const Entries& entries, uint64_t size) {
    GuestMemory* ram = memory();
    // A larger size would turn negative in the cast below.
    if (size > static_cast<uint64_t>(INT64_MAX) || !ram) return;
    view.guest = GuestBlobView::create(entries, static_cast<int64_t>(size), *ram, page, true, guestRAMFile(*ram));
  };
  if (auto blob = blobs2D_.find(resource); blob != blobs2D_.end()) {
    guestView(blob->second.entries, blob->second.size);
  } else if (gpu3d_) {
    // Host memory is used where the 3D layer has it; otherwise the blob is viewed through its
    // guest entries.
    if (auto source = gpu3d_->blobSource(resource)) {
      if (source->host) view.host = source->host;
      else guestView(source->entries, source->size);
    }
  }
  if (!view.guest && !view.host) {
    ++stats_.viewFailures;
    base::logInfo(base::LogTag::gpu,
                  base::format("blob scanout: resource %u has no presentable memory", resource));
    return nullptr;
  }
  ++stats_.views[view.name()];
  return &blobPixels_.emplace(resource, std::move(view)).first->second;
}

void VirtioGPU::flushBlobScanoutLocked(uint32_t resource, int64_t x, int64_t y, int64_t w,
                                          int64_t h) {
  if (scanout_.resource != resource || !scanout_.blob) return;
  BlobPixels* view = blobViewLocked(resource);
  if (!view) return;
  // completionLocked reads this to tell a flip from an ordinary flush. It is set even when the
  // frame below turns out to have nothing to show.
  requestFlushedBlobScanout_ = true;
  uint64_t start = clock_.nowNanos();
  presentBlobFrameLocked(*view, x, y, w, h);
  ++stats_.blobFrames;
  stats_.blobFlushNs += clock_.nowNanos() - start;
  statsDueLocked();
}

void VirtioGPU::presentBlobFrameLocked(const BlobPixels& view, int64_t x, int64_t y,
                                          int64_t w, int64_t h) {
  if (!frameSink() && !onFrameDirty_ && !onScanoutBlobFrame_) return;
  const VirtioGPU3D::ScanoutBlob& blob = *scanout_.blob;
  const gpu::PixelFormat* f = gpu::pixelFormat(blob.format);
  if (!f) return;
  auto dirty = clip(scanout_, x, y, w, h);
  if (!dirty) return;
  const int64_t stride = blob.stride;
  const int64_t origin = blob.firstPixelOffset();
  bool gathered = false;
  // A partial refresh covers full-width rows and ends with the last visible pixel, leaving out the
  // padding after it. With width 800, stride 3328 and a dirty rectangle at y 10 of height 5, it
  // starts 33280 bytes past the origin and spans 3328 * 4 + 3200 = 16512 bytes.
  if (view.guest && view.guest->needsRefresh()) {
    // The whole scan-out after a change of scan-out, else the rows of the dirty rectangle.
    int64_t n = blobNeedsFull_
                    ? view.guest->refresh(origin, blob.rectSpan())
                    : view.guest->refresh(origin + int64_t{dirty->y} * stride,
                                          stride * (dirty->height - 1) + int64_t{scanout_.w} * 4);
    stats_.gatherBytes += n;
    if (n > 0) {
      ++stats_.gatherFrames;
      gathered = true;
    }
  }
  blobNeedsFull_ = false;

  const int64_t span = origin + blob.rectSpan();
  // The host gets the memory itself only if it needs no conversion, is not a gathered copy, has
  // offset and stride in multiples of 4 and covers the span. Otherwise the delivery paths below
  // take over.
  if (onScanoutBlobFrame_ && f->hostLayout() &&
      !(view.guest && view.guest->mode() == GuestBlobView::Mode::gather) && origin % 4 == 0 &&
      stride % 4 == 0 && view.length() >= span) {
    ScanoutBlobFrame frame;
    frame.base = view.pointer();
    frame.length = view.length();
    frame.offset = origin;
    frame.stride = stride;
    frame.width = scanout_.w;
    frame.height = scanout_.h;
    frame.dirty = *dirty;
    // The frame carries the owner of its memory, because the host may go on reading after this
    // call has returned.
    if (view.guest) frame.owner = view.guest;
    else frame.owner = view.host;
    // The weak pointer keeps an outstanding frame from prolonging the device's life. OneShot
    // matters because a repeated done would lower framesInFlight_ twice and let a flip go early.
    std::weak_ptr<VirtioGPU> weak = weak_from_this();
    uint64_t generation = frameGeneration_;
    auto once = std::make_shared<OneShot>([weak, generation] {
      if (auto d = weak.lock()) d->frameReleased(generation);
    });
    frame.done = [once] { once->fire(); };
    // Only an accepted frame counts as in flight; on false the same pixels go through the ordinary
    // delivery below.
    if (onScanoutBlobFrame_(frame)) {
      ++framesInFlight_;
      ++stats_.gpuFrames;
      return;
    }
  }
  if (view.length() < span) return;  // the view cannot hold the scan-out: nothing to read
  const uint8_t* at = view.pointer() + origin;
  // Needs packed rows, such as stride 3200 for 800 pixels. Padded rows take the conversion path,
  // which packs them.
  if (f->hostLayout() && stride == int64_t{scanout_.w} * 4) {
    deliverLocked({at, static_cast<size_t>(stride) * static_cast<size_t>(scanout_.h)}, scanout_.w,
                  scanout_.h, *dirty);
    // A flush that had to gather pixels first has made a copy, so it does not count as zero-copy.
    if (!gathered) ++stats_.zeroCopyFrames;
    return;
  }
  convertIntoFrameBufLocked(*f, at, static_cast<size_t>(stride), *dirty);
  ++stats_.convertedFrames;
  deliverLocked(frameBuf_, scanout_.w, scanout_.h, *dirty);
}

void VirtioGPU::frameReleased(uint64_t generation) {
  std::lock_guard guard(lock_);
  // Releases from before a quiesce or restore carry an older generation. Counting them would take
  // away from frames sent since.
  if (generation != frameGeneration_ || framesInFlight_ <= 0) return;
  --framesInFlight_;
  ++stats_.gpuDone;
  // The vsync may already have passed while this frame was out, so its flip can complete now
  // instead of at the next tick.
  releaseFlipsLocked(false);
}

void VirtioGPU::statsDueLocked() {
  if (statsInterval_ <= 0) return;
  uint64_t now = clock_.nowNanos();
  // With no earlier line logged, the first call writes one at once; after that the interval must
  // have passed.
  if (lastStatsLog_ && static_cast<double>(now - *lastStatsLog_) < statsInterval_ * 1e9) return;
  lastStatsLog_ = now;
  base::logInfo(base::LogTag::gpu, base::format("stats: %s", stats_.summary().c_str()));
}

}  // namespace davoz
