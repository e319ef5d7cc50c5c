// The suspend section of VirtioGPU, after the transport's record its window keeps in front.
// Restore reads and checks everything before it changes any device state; pixels travel as
// sparse blocks.
#include <algorithm>
#include <climits>
#include <cstdio>

#include "vmm/display/virtiogpu/ResourceSnapshot.h"
#include "vmm/display/virtiogpu/VirtioGPU.h"

namespace davoz {

// Carries the device through a suspend. A GPU with a 3D layer or a render-only one reports a
// blocker instead. snapshotQuiesce has to come before snapshotSave, because held completions are
// not part of the record. snapshotRestore parses into locals, then replaces the state under lock_,
// and snapshotResumed tells the host what changed and redraws. In simple 2D mode, saving,
// restoring and resuming go to that mode's own methods.
std::optional<std::string> VirtioGPU::snapshotBlocker() const {
  if (gpu3d_ || renderOnly_) return std::string(blockerText);
  return std::nullopt;
}

void VirtioGPU::snapshotQuiesce() {
  if (simple2D_) return;
  std::lock_guard guard(lock_);
  // Forced, because neither flipHolds_ nor deferred_ is saved: a guest resumed from the record
  // would wait forever for a completion still held here.
  releaseFlipsLocked(true);
  framesInFlight_ = 0;
  // With the count at zero, a late done from an earlier frame must not be counted; the new
  // generation makes frameReleased ignore it.
  ++frameGeneration_;
}

void VirtioGPU::snapshotSave(StateWriter& w) {
  if (simple2D_) {
    // Off its mmio record shape: the queues the device was handed, if any.
    const std::vector<VirtQueueState> none(2);
    // Without handed queues two empty ones are written, which matches the two that snapshotRestore
    // reads into when it has none either.
    const auto handed = queueStates();
    saveSimple2D(w, handed.empty() ? std::span<const VirtQueueState>(none) : handed, {});
    return;
  }
  std::lock_guard guard(lock_);
  w.integer(width_);
  w.integer(height_);
  w.bytes(edid_);
  w.u32(eventsRead_);
  w.boolean(scanoutEverActive_);
  w.boolean(configIRQDeferred_);
  gpu::ResourceSnapshot::save(w, resources_);
  w.u32(static_cast<uint32_t>(blobs2D_.size()));
  for (const auto& [id, b] : blobs2D_) {
    w.u32(id);
    w.integer(static_cast<int64_t>(b.size));
    gpu::ResourceSnapshot::saveEntries(w, b.entries);
  }
  w.u32(scanout_.resource);
  w.integer(scanout_.x);
  w.integer(scanout_.y);
  w.integer(scanout_.w);
  w.integer(scanout_.h);
  w.boolean(scanout_.blob.has_value());
  if (const auto& b = scanout_.blob) {
    // snapshotRestore reads these fields back in this same order, so the two lists must change
    // together.
    for (uint32_t v : {b->scanoutID, b->resourceID, b->width, b->height, b->format, b->x, b->y,
                       b->w, b->h, b->stride, b->offset}) {
      w.u32(v);
    }
  }
}

void VirtioGPU::snapshotRestore(StateReader& r, uint32_t) {
  if (simple2D_) {
    std::vector<VirtQueueState> none(2);
    const auto handed = queueStates();
    restoreSimple2D(r, handed.empty() ? std::span<VirtQueueState>(none) : handed, memory(), {});
    return;
  }
  // Unlike the simple mode, this one adopts the recorded size, so it is checked for range and not
  // for equality.
  int64_t width = r.integer(), height = r.integer();
  if (width < 1 || width > maxDimension || height < 1 || height > maxDimension) {
    throw SuspendError::corrupt("virtio-gpu boyutu " + std::to_string(width) + "x" +
                                std::to_string(height));
  }
  auto edid = r.bytes();
  if (edid.size() > 1024) {
    throw SuspendError::corrupt("virtio-gpu EDID " + std::to_string(edid.size()) + " bayt");
  }
  uint32_t eventsRead = r.u32();
  bool everActive = r.boolean(), irqDeferred = r.boolean();

  auto resources = gpu::ResourceSnapshot::load(r, memory(), "virtio-gpu");

  std::map<uint32_t, Blob2D> blobs;
  uint32_t blobCount = r.u32();
  // A well-formed record that this device cannot take is a mismatch, not corruption.
  if (blobCount > 0 && !blob2D_) {
    throw SuspendError::mismatch("virtio-gpu blob kaynakları (HV_GPU_BLOB kapalı)");
  }
  // Checked before the loop, so a damaged count cannot drive it.
  if (blobCount > maxBlobs) {
    throw SuspendError::corrupt("virtio-gpu blob sayısı " + std::to_string(blobCount));
  }
  for (uint32_t i = 0; i < blobCount; ++i) {
    uint32_t id = r.u32();
    int64_t size = r.integer();
    auto entries = gpu::ResourceSnapshot::loadEntries(r, memory(), "virtio-gpu blob " + std::to_string(id));
    uint64_t total = 0;
    for (auto& e : entries) total += static_cast<uint64_t>(e.second);
    // Resources and blobs share one id space, and 0 stands for no scan-out. The entries must cover
    // the blob: two of 4096 bytes back a size of 8000 but not 9000.
    if (id == 0 || resources.count(id) || blobs.count(id) || size <= 0 ||
        total < static_cast<uint64_t>(size)) {
      throw SuspendError::corrupt("virtio-gpu blob " + std::to_string(id));
    }
    blobs.emplace(id, Blob2D{std::move(entries), static_cast<uint64_t>(size)});
  }

  Scanout s;
  s.resource = r.u32();
  int64_t sx = r.integer(), sy = r.integer(), sw = r.integer(), sh = r.integer();
  if (r.boolean()) {
    VirtioGPU3D::ScanoutBlob b;
    for (uint32_t* v : {&b.scanoutID, &b.resourceID, &b.width, &b.height, &b.format, &b.x, &b.y,
                        &b.w, &b.h, &b.stride, &b.offset}) {
      *v = r.u32();
    }
    s.blob = b;
  }
  if (s.resource != 0 && s.blob) {
    auto blob = blobs.find(s.resource);
    // The frame path reads the scan-out rectangle out of the blob: it must be the blob's own.
    if (blob == blobs.end() || s.blob->resourceID != s.resource ||
        !s.blob->isValid(blob->second.size) || sx != s.blob->x || sy != s.blob->y ||
        sw != s.blob->w || sh != s.blob->h) {
      throw SuspendError::corrupt("virtio-gpu blob scanout " + std::to_string(s.resource));
    }
  } else if (s.resource != 0) {
    // The differences are taken only after sx and sy are known to be within the resource, so they
    // cannot be negative.
    auto res = resources.find(s.resource);
    if (res == resources.end() || sw <= 0 || sh <= 0 || sx < 0 || sy < 0 ||
        sx > res->second.width || sw > res->second.width - sx || sy > res->second.height ||
        sh > res->second.height - sy) {
      throw SuspendError::corrupt("virtio-gpu scanout " + std::to_string(s.resource));
    }
  }
  // Rectangles above were checked against resources of at most 16384 pixels a side.
  s.x = static_cast<int>(std::clamp<int64_t>(sx, INT32_MIN, INT32_MAX));
  // With resource 0 the rectangle was not checked at all, so clamping keeps the cast in range; a
  // value of 2^40 becomes INT32_MAX.
  s.y = static_cast<int>(std::clamp<int64_t>(sy, INT32_MIN, INT32_MAX));
  s.w = static_cast<int>(std::clamp<int64_t>(sw, INT32_MIN, INT32_MAX));
  s.h = static_cast<int>(std::clamp<int64_t>(sh, INT32_MIN, INT32_MAX));

  // Nothing has been changed up to here, so a record rejected above leaves the device as it was.
  std::lock_guard guard(lock_);
  width_ = static_cast<int>(width);
  height_ = static_cast<int>(height);
  edid_ = std::move(edid);
  eventsRead_ = eventsRead;
  scanoutEverActive_ = everActive;
  configIRQDeferred_ = irqDeferred;
  resources_.install(std::move(resources));
  blobs2D_ = std::move(blobs);
  scanout_ = s;
  // Cached views belong to the blobs just replaced, possibly under the same ids; the next flush
  // builds new ones.
  blobPixels_.clear();
  // Holds and chains of the state before the restore must not be completed into the restored
  // queue.
  flipHolds_.clear();
  deferred_.clear();
  framesInFlight_ = 0;
  ++frameGeneration_;
  frameBuf_.clear();
  frameBufValid_ = false;
  blobNeedsFull_ = true;
}

void VirtioGPU::snapshotResumed() {
  if (simple2D_) {
    resumedSimple2D();
    return;
  }
  std::lock_guard guard(lock_);
  bool enabled = scanout_.resource != 0;
  // scanoutActive_ and displayOwned_ are not in the record, so they still tell what the host was
  // last told, and the callbacks run only on a difference.
  if (enabled != scanoutActive_) {
    scanoutActive_ = enabled;
    if (onScanoutChange_) onScanoutChange_(enabled);
  }
  bool owned = enabled || scanoutEverActive_;
  if (owned != displayOwned_) {
    displayOwned_ = owned;
    if (onDisplayOwnershipChange_) onDisplayOwnershipChange_(owned);
  }
  if (!enabled) return;
  // Makes the redraw cover the whole scan-out, since no earlier frame can be built upon.
  frameBufValid_ = false;
  blobNeedsFull_ = true;
  if (scanout_.blob) {
    flushBlobScanoutLocked(scanout_.resource, scanout_.x, scanout_.y, scanout_.w, scanout_.h);
    // No guest request stands behind this flush. Left set, the flag could make a later fenced
    // flush look like a flip to completionLocked.
    requestFlushedBlobScanout_ = false;
  } else {
    presentResourceLocked(scanout_.resource, scanout_.x, scanout_.y, scanout_.w, scanout_.h);
  }
}

}  // namespace davoz
