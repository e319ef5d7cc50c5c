// Flip pacing of VirtioGPU: fenced flips complete at the host's vsync (and once the host has
// released a zero-copy frame, at most 100 ms late), and later fenced requests keep their order
// behind them. The used-ring writes of held and deferred completions live here too.
#include "vmm/gpu3d/GPUProtocol.h"
#include "vmm/display/virtiogpu/VirtioGPU.h"

namespace davoz {

using namespace gpu;

// Decides whether a finished control request gets its used-ring entry now or later. A returned
// byte count leaves the chain with the caller; nullopt means it was moved into deferred_, keyed by
// its head, until completeUsedLocked pushes it. releaseFlipsLocked takes entries from the front of
// flipHolds_, so they leave in the order they came, on a vsync, a frame release or by force. With
// a 3D layer, that layer decides what is deferred and hands back finished heads through
// takeCompleted. Methods ending in Locked expect lock_ to be held.
std::optional<uint32_t> VirtioGPU::completionLocked(std::span<const uint8_t> req,
                                                       uint32_t type, DescriptorChain& chain,
                                                       uint32_t written) {
  const bool fenced = req.size() >= sizeof(CtrlHeader) && (field<uint32_t>(req, 4) & FLAG_FENCE);
  // Error answers are not held, and a flush counts as a flip only if it reached a blob scan-out.
  const bool flip =
      pacing_ && fenced && type < ERR_UNSPEC &&
      ((field<uint32_t>(req, 0) == RESOURCE_FLUSH && requestFlushedBlobScanout_) ||
       (gpu3d_ && gpu3d_->lastRequestWasVsyncWait()));
  if (flip) ++stats_.flipsHeld;
  // Read before defer moves the chain away, since the head is its key in deferred_.
  const uint16_t head = chain.head();
  auto defer = [&](bool holdFlip) -> std::optional<uint32_t> {
    if (holdFlip) flipHolds_.push_back({vsyncEpoch_, true, head, written, clock_.nowNanos()});
    deferred_.insert_or_assign(head, std::move(chain));
    return std::nullopt;
  };
  if (gpu3d_) {
    if (!gpu3d_->deferCompletion(req, type, head, written, flip)) return written;
    return defer(flip);
  }
  if (flip) return defer(true);
  if (fenced && !flipHolds_.empty()) {
    // Never let a fenced completion overtake a held flip.
    flipHolds_.push_back({vsyncEpoch_, false, head, written, clock_.nowNanos()});
    return defer(false);
  }
  return written;
}

void VirtioGPU::releaseFlipsLocked(bool force) {
  if (flipHolds_.empty()) return;
  const uint64_t now = clock_.nowNanos();
  size_t stop = flipHolds_.size();
  for (size_t i = 0; i < flipHolds_.size(); ++i) {
    const FlipHold& hold = flipHolds_[i];
    // Plain fences pass with the flips ahead of them. With flip, fence, flip held and the second
    // flip not ready, stop is 2 and the first two go.
    if (!hold.flip) continue;
    const uint64_t age = now - hold.since;
    bool release = false, forced = false;
    if (force) {
      release = forced = true;
    } else if (age >= maxFlipHoldNs) {
      // Age waives only the wait for frames in flight: a flip held in epoch 7 still needs epoch 8.
      release = hold.epoch < vsyncEpoch_;
      forced = framesInFlight_ > 0;
    } else {
      release = hold.epoch < vsyncEpoch_ && framesInFlight_ == 0;
    }
    if (!release) {
      stop = i;
      break;
    }
    ++stats_.flipsReleased;
    stats_.flipHoldNs += age;
    if (forced) ++stats_.flipsForced;
  }
  if (stop == 0) return;
  std::vector<FlipHold> removed(flipHolds_.begin(), flipHolds_.begin() + static_cast<ptrdiff_t>(stop));
  flipHolds_.erase(flipHolds_.begin(), flipHolds_.begin() + static_cast<ptrdiff_t>(stop));
  if (gpu3d_) {
    gpu3d_->releaseHeld(removed.size());
    completeUsedLocked(gpu3d_->takeCompleted());
    return;
  }
  std::vector<VirtioGPU3D::Completion> list;
  for (const auto& h : removed) list.push_back({h.head, h.written});
  completeUsedLocked(list);
}

void VirtioGPU::completeUsedLocked(const std::vector<VirtioGPU3D::Completion>& list) {
  VirtQueueState* control = queueState(0);
  if (list.empty() || !control) return;
  VirtQueueState& state = *control;
  if (!state.ready || state.num == 0) return;
  auto vq = VirtQueue::open(*memory(), state);
  if (!vq) return;
  for (const auto& c : list) {
    auto it = deferred_.find(c.head);
    if (it == deferred_.end()) continue;
    vq->push(std::move(it->second), c.written);
    deferred_.erase(it);
  }
  if (vq->publish()) interrupt()->signalQueue(0);
}

void VirtioGPU::drainCompletions() {
  std::lock_guard guard(lock_);
  if (!gpu3d_ || !gpu3d_->hasPending()) return;
  const VirtQueueState* control = queueState(0);
  // Checked before takeCompleted, because completeUsedLocked drops its list when the queue is not
  // usable.
  if (!control || !control->ready || control->num == 0) return;
  completeUsedLocked(gpu3d_->takeCompleted());
}

bool VirtioGPU::flipPacing() {
  std::lock_guard guard(lock_);
  return pacing_;
}

void VirtioGPU::setFlipPacing(bool on) {
  std::lock_guard guard(lock_);
  pacing_ = on;
  if (!on) releaseFlipsLocked(true);
}

void VirtioGPU::vsyncTick() {
  std::lock_guard guard(lock_);
  // Raised first, so that flips held during the epoch now ending qualify in the call below.
  ++vsyncEpoch_;
  releaseFlipsLocked(false);
}

}  // namespace davoz
