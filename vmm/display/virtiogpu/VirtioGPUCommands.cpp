// Queue processing and the control commands of VirtioGPU. Everything here runs with the
// device's lock held, on the vCPU thread that wrote the notification register.
#include <cstdio>

#include "vmm/display/virtiogpu/ControlChain.h"
#include "base/Log.h"
#include "vmm/gpu3d/GPUProtocol.h"
#include "vmm/gpu3d/PixelFormats.h"
#include "vmm/display/virtiogpu/VirtioGPU.h"

namespace davoz {

using namespace gpu;

// Queue 0 carries control requests and queue 1 the cursor. In the simple 2D mode a ready queue
// goes to processSimpleQueueLocked instead; otherwise each available chain is popped, executed,
// and either pushed back at once or held until its work completes.
void VirtioGPU::notifyQueue(int q) {
  VirtQueueState* queue = queueState(q);
  if (!queue) return;
  if (simple2D_) {
    if (queue->ready) processSimpleQueueLocked(static_cast<uint32_t>(q));
    return;
  }
  VirtQueueState& state = *queue;
  if (!state.ready || state.num == 0) return;
  if (q == 0 && gpu3d_) applyPendingWindowLocked();
  auto vq = openRequestQueue(state);
  if (!vq) return;
  while (auto chain = vq->pop()) {
    if (q == 1) {
      // Cursor requests are consumed unparsed.
      vq->push(std::move(*chain), 0);
      continue;
    }
    // An empty result means the chain must not be pushed yet. A result of 0 still returns it to
    // the driver, with no bytes written.
    if (auto written = processRequestLocked(*chain)) vq->push(std::move(*chain), *written);
  }
  // Finished 3D work is matched to its waiting chain by head index. The entry is erased after the
  // push because the driver may use the same head again; a completion with no waiting chain is
  // skipped.
  if (q == 0 && gpu3d_ && gpu3d_->hasPending()) {
    for (const auto& c : gpu3d_->takeCompleted()) {
      auto it = deferred_.find(c.head);
      if (it == deferred_.end()) continue;
      vq->push(std::move(it->second), c.written);
      deferred_.erase(it);
    }
  }
  // Publishing comes after both the loop and the deferred completions have pushed, so one signal
  // covers the whole batch.
  if (vq->publish()) interrupt()->signalQueue(q);
  // A held-back configuration interrupt goes out only once a scan-out has been active and the
  // driver is running. Clearing the flag makes it a single signal for each deferral.
  if (configIRQDeferred_ && scanoutEverActive_ && driverActive()) {
    configIRQDeferred_ = false;
    interrupt()->signalConfigChange();
  }
}

std::optional<VirtQueue> VirtioGPU::openRequestQueue(VirtQueueState& state) const {
  VirtQueue::Options options;
  options.cutLongChains = true;
  // The driver's queue size as written, power of two or not, with every ring access checked as
  // it is made; a head that cannot be read waits for the next notification.
  options.anySize = true;
  options.stopAtUnreadableEntry = true;
  return VirtQueue::open(*memory(), state, options);
}

// An unreadable request gives 0, so its chain goes back without a response. Otherwise the response
// is written at the start of the chain first, and completionLocked then settles whether the length
// is reported now or the chain has to wait.
std::optional<uint32_t> VirtioGPU::processRequestLocked(DescriptorChain& chain) {
  auto req = readRequest(chain, *memory());
  if (!req) return 0;
  // Reset before execution so that a value left by an earlier command cannot carry over into this
  // one's completion.
  requestFlushedBlobScanout_ = false;
  auto [type, body] = executeCommandLocked(*req);
  auto response = makeResponse(*req, type, body, gpu3d_ != nullptr);
  uint32_t written = static_cast<uint32_t>(chain.write(*memory(), 0, response));
  return completionLocked(*req, type, chain, written);
}

// The cast keeps feature bits 0 to 7: a negotiated word of 0x100000003 gives 0x03.
uint8_t VirtioGPU::acceptedLowFeaturesLocked() const {
  return static_cast<uint8_t>(boundTransport()->negotiatedFeatures());
}

// The argument is a mask, not a bit number.
bool VirtioGPU::acceptedLocked(uint64_t feature) const {
  return (boundTransport()->negotiatedFeatures() & feature) != 0;
}

// Handlers are tried in a fixed order: the 3D layer, the blob cases, execute2D, then the remaining
// commands. An empty answer passes the request on, and a type nobody takes ends as ERR_UNSPEC. The
// returned body excludes the control header.
std::pair<uint32_t, std::vector<uint8_t>> VirtioGPU::executeCommandLocked(
    std::span<const uint8_t> req) {
  if (req.size() < sizeof(CtrlHeader)) return {ERR_UNSPEC, {}};
  uint32_t type = field<uint32_t>(req, 0);
  if (commandLog_)
    base::logInfo(base::LogTag::none, base::format("gpu-pci cmd=0x%x len=%zu", type, req.size()));
  if (gpu3d_) {
    auto answer = gpu3d_->route(req, acceptedLowFeaturesLocked(),
                                [this](uint32_t id) { return isResource2D(id); });
    if (answer) return {answer->type, std::move(answer->body)};
  }
  auto shorter = [&](size_t n) { return req.size() < n; };
  // Blob resources share the 2D commands' ids; they are served here, the rest below.
  switch (type) {
    case RESOURCE_UNREF: {
      if (shorter(sizeof(ResourceUnref))) return {ERR_UNSPEC, {}};
      const uint32_t id = field<uint32_t>(req, 24);
      // An id that is not a blob leaves the switch and reaches execute2D, which handles the
      // ordinary 2D resources.
      if (blob2D_ && blobs2D_.count(id)) {
        blobs2D_.erase(id);
        blobPixels_.erase(id);
        // Without this the scan-out would go on naming a blob that has just been erased.
        if (scanout_.resource == id) applyScanoutLocked(Scanout{});
        return {OK_NODATA, {}};
      }
      break;
    }
    case RESOURCE_FLUSH: {
      if (shorter(sizeof(ResourceFlush))) return {ERR_UNSPEC, {}};
      const uint32_t id = field<uint32_t>(req, 40);
      if (blob2D_ && blobs2D_.count(id)) {
        flushBlobScanoutLocked(id, field<uint32_t>(req, 24), field<uint32_t>(req, 28),
                               field<uint32_t>(req, 32), field<uint32_t>(req, 36));
        return {OK_NODATA, {}};
      }
      break;
    }
    case TRANSFER_TO_HOST_2D:
      if (shorter(sizeof(TransferToHost2D))) return {ERR_UNSPEC, {}};
      // A transfer to a blob is acknowledged without copying anything, and it is left out of the
      // transfer statistics.
      if (blob2D_ && blobs2D_.count(field<uint32_t>(req, 48))) return {OK_NODATA, {}};
      // Taken just before execute2D runs, because transferred() measures its elapsed time from
      // this value.
      transferStart_ = clock_.nowNanos();
      break;
    default:
      break;
  }
  if (auto answer = execute2D(req, *this)) return {answer->type, std::move(answer->body)};
  switch (type) {
    case GET_EDID: {
      if (shorter(sizeof(GetEDID)) || !acceptedLocked(featureEDID)) return {ERR_UNSPEC, {}};
      if (field<uint32_t>(req, 24) != 0 || renderOnly_) return {ERR_INVALID_SCANOUT_ID, {}};
      // The body is always full size and zero-filled. The EDID length sits at offset 0, bytes 4 to
      // 7 stay zero, and the data starts at offset 8, so edid_ has to fit in what follows.
      std::vector<uint8_t> body(sizeof(RespEDID) - sizeof(CtrlHeader), 0);
      putField<uint32_t>(body, 0, static_cast<uint32_t>(edid_.size()));
      std::copy(edid_.begin(), edid_.end(), body.begin() + 8);
      return {OK_EDID, body};
    }
    case RESOURCE_CREATE_BLOB:
      if (shorter(sizeof(ResourceCreateBlob)) || !blob2D_ || !acceptedLocked(featureResourceBlob)) {
        return {ERR_UNSPEC, {}};
      }
      return {createBlobLocked(req), {}};
    case SET_SCANOUT_BLOB:
      if (shorter(sizeof(SetScanoutBlob)) || !blob2D_ || !acceptedLocked(featureResourceBlob)) {
        return {ERR_UNSPEC, {}};
      }
      return {setScanoutBlobLocked(req), {}};
    default:
      return {ERR_UNSPEC, {}};
  }
}

// Resource 0 turns the scan-out off. The empty last member marks a scan-out that is not backed by
// a blob, which flushed() relies on to tell the two kinds apart.
void VirtioGPU::setScanout(uint32_t resource, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  if (simple2D_) {
    scanout_ = resource == 0 ? Scanout{}
                             : Scanout{resource, static_cast<int>(x), static_cast<int>(y), static_cast<int>(w),
                                       static_cast<int>(h), std::nullopt};
    return;
  }
  if (resource == 0) {
    applyScanoutLocked(Scanout{});
    return;
  }
  applyScanoutLocked(Scanout{resource, static_cast<int>(x), static_cast<int>(y), static_cast<int>(w),
                             static_cast<int>(h), std::nullopt});
}

void VirtioGPU::flushed(uint32_t resource, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  if (simple2D_) {
    // Only the shown resource reaches the host, always as the whole scan-out.
    if (scanout_.resource == resource) deliverWholeScanoutLocked();
    return;
  }
  // Flushes of a resource that is not shown are dropped here, as are those for a blob scan-out,
  // which RESOURCE_FLUSH serves through flushBlobScanoutLocked.
  if (scanout_.resource != resource || scanout_.blob) return;
  const uint64_t start = clock_.nowNanos();
  presentResourceLocked(resource, x, y, w, h);
  ++stats_.frames2D;
  stats_.flushNs2D += clock_.nowNanos() - start;
  statsDueLocked();
}

void VirtioGPU::transferred(int64_t bytes) {
  if (simple2D_) return;  // no statistics in the simple 2D mode
  ++stats_.transfers2D;
  stats_.transferBytes2D += bytes;
  stats_.transferNs2D += clock_.nowNanos() - transferStart_;
}

uint32_t VirtioGPU::createBlobLocked(std::span<const uint8_t> req) {
  uint32_t id = field<uint32_t>(req, 24), blobMem = field<uint32_t>(req, 28);
  uint32_t flags = field<uint32_t>(req, 32), count = field<uint32_t>(req, 36);
  uint64_t blobID = field<uint64_t>(req, 40), size = field<uint64_t>(req, 48);
  // Blobs and 2D resources share one id space, and commands look in blobs2D_ first, so a duplicate
  // id would hide the 2D resource.
  if (id == 0 || resources_.contains(id) || blobs2D_.count(id)) return ERR_INVALID_RESOURCE_ID;
  if (blobs2D_.size() >= maxBlobs) return ERR_OUT_OF_MEMORY;
  // The entry count is bounded before it is used for the length check. Each entry takes 16 bytes,
  // so a count of 2 needs 32 bytes after the fixed part.
  if (blobMem != BLOB_MEM_GUEST || blobID != 0 || flags > 7 || size == 0 || size % 4096 != 0 ||
      count < 1 || count > Resources2D::maxEntriesPerList ||
      req.size() < sizeof(ResourceCreateBlob) + 16 * static_cast<size_t>(count)) {
    return ERR_INVALID_PARAMETER;
  }
  auto entries = Resources2D::readEntries(req, sizeof(ResourceCreateBlob), count, *memory());
  if (!entries) return ERR_INVALID_PARAMETER;
  uint64_t total = 0;
  for (auto& e : *entries) total += static_cast<uint64_t>(e.second);
  // The backing may be larger than the blob but not smaller: entries of 4096 and 2048 bytes total
  // 6144 and cannot back a size of 8192.
  if (total < size) return ERR_INVALID_PARAMETER;
  blobs2D_[id] = Blob2D{std::move(*entries), size};
  return OK_NODATA;
}

uint32_t VirtioGPU::setScanoutBlobLocked(std::span<const uint8_t> req) {
  auto blob = VirtioGPU3D::ScanoutBlob::parse(req);
  if (!blob) return ERR_UNSPEC;
  // The scan-out number is checked before the resource, so even a request to turn the display off
  // must name scan-out 0.
  if (blob->scanoutID != 0) return ERR_INVALID_SCANOUT_ID;
  if (blob->resourceID == 0) {
    applyScanoutLocked(Scanout{});
    return OK_NODATA;
  }
  auto it = blobs2D_.find(blob->resourceID);
  if (it == blobs2D_.end()) return ERR_INVALID_RESOURCE_ID;
  if (!blob->isValid(it->second.size) || renderOnly_) return ERR_INVALID_PARAMETER;
  // The view has to be obtainable before anything changes; on failure the current scan-out stays
  // as it was.
  if (!blobViewLocked(blob->resourceID)) return ERR_INVALID_PARAMETER;
  ++stats_.blobScanouts;
  applyScanoutLocked(Scanout{blob->resourceID, static_cast<int>(blob->x),
                             static_cast<int>(blob->y), static_cast<int>(blob->w),
                             static_cast<int>(blob->h), *blob});
  return OK_NODATA;
}

}  // namespace davoz
