// Fence timelines and the completions kept until their fences retire.
#include <set>

#include "vmm/gpu3d/VirtioGPU3DLayer.h"

namespace davoz {

using namespace VirtioGPU3DProto;

namespace {

// Packs context and ring into one number: context 2 with ring 3 gives 515, and without a ring 767.
// deferCompletion builds its ring keys with the same formula, so the two must change together.
int64_t timelineKey(uint32_t context, std::optional<uint8_t> ring) {
  return int64_t{context} * 256 + (ring ? *ring : 255);
}

}  // namespace

void VirtioGPU3DLayer::noteFenceRetired(uint32_t context, std::optional<uint8_t> ring,
                                        uint64_t fenceID) {
  std::function<void()> wake;
  {
    std::lock_guard guard(fences_->lock);
    uint64_t& last = fences_->retired[timelineKey(context, ring)];
    // Taking the maximum keeps each timeline from moving backwards when retirements are reported
    // out of order.
    last = std::max(last, fenceID);
    if (!ring) fences_->retiredGlobal = std::max(fences_->retiredGlobal, fenceID);
    ++fences_->retiredCount;
    // Copied under the lock: the device sets it once, before any fence can exist.
    if (fences_->pendingMirror > 0) wake = onDeferredReady;
  }
  // Called after the lock is released, since a callback that reached takeCompleted would otherwise
  // lock the same mutex again.
  if (wake) wake();
}

// Returns false when the reply can go out at once, and true when it has been queued for
// takeCompleted. Requests without the fence flag and replies with an error code are never held
// back.
bool VirtioGPU3DLayer::deferCompletion(std::span<const uint8_t> req, uint32_t code, uint16_t head,
                                       uint32_t written, bool hold) {
  if (req.size() < headerSize || !(u32(req, 4) & flagFence) || code >= errUnspec) return false;
  const bool via = lastRequestCreatedFence_;
  // -1 stands for the global timeline, compared with retiredGlobal. Fences the renderer didn't
  // create stay on it even if the request names a ring.
  int64_t timeline = -1;
  if (via && (u32(req, 4) & flagInfoRingIdx)) timeline = int64_t{u32(req, 16)} * 256 + u8(req, 20);
  PendingCompletion entry{timeline, u64(req, 8), via, head, written, hold};
  bool sameTimeline = false;
  // If something is already waiting on this timeline, the new entry must queue behind it, even if
  // its own fence has retired. Otherwise replies would overtake each other.
  for (const auto& p : pending_) sameTimeline = sameTimeline || p.timeline == timeline;
  if (!hold && !sameTimeline) {
    if (!via) return false;
    // The retired check, the append and the count in one critical section: a fence that
    // retires right after always sees the new count and wakes the drain.
    std::lock_guard guard(fences_->lock);
    uint64_t retired = fences_->retiredGlobal;
    if (timeline != -1) {
      auto it = fences_->retired.find(timeline);
      retired = it == fences_->retired.end() ? 0 : it->second;
    }
    // Fence ids count upwards, so with 7 retired, fence 7 is answered now and fence 8 waits.
    if (retired >= entry.fenceID) return false;
    pending_.push_back(entry);
    fences_->pendingMirror = static_cast<int64_t>(pending_.size());
    return true;
  }
  pending_.push_back(entry);
  std::lock_guard guard(fences_->lock);
  fences_->pendingMirror = static_cast<int64_t>(pending_.size());
  return true;
}

std::vector<VirtioGPU3D::Completion> VirtioGPU3DLayer::takeCompleted() {
  if (pending_.empty()) return {};
  std::map<int64_t, uint64_t> retired;
  uint64_t global;
  {
    // A snapshot is enough: a fence that retires during the walk sees a nonzero pendingMirror and
    // wakes the drain again.
    std::lock_guard guard(fences_->lock);
    retired = fences_->retired;
    global = fences_->retiredGlobal;
  }
  std::set<int64_t> blocked;
  std::vector<Completion> out;
  std::vector<PendingCompletion> kept;
  for (const auto& p : pending_) {
    uint64_t done = global;
    if (p.timeline != -1) {
      auto it = retired.find(p.timeline);
      done = it == retired.end() ? 0 : it->second;
    }
    // The first entry that isn't ready blocks the later ones on its timeline, while other
    // timelines go on. If fence 5 is held and fence 6 has retired, both stay queued. An entry
    // without a renderer fence waits for nothing but a hold or a blocked timeline.
    if (blocked.count(p.timeline) || p.held || (p.viaRenderer && done < p.fenceID)) {
      blocked.insert(p.timeline);
      kept.push_back(p);
      continue;
    }
    out.push_back(Completion{p.head, p.written});
  }
  pending_ = std::move(kept);
  std::lock_guard guard(fences_->lock);
  fences_->pendingMirror = static_cast<int64_t>(pending_.size());
  return out;
}

// Releases the oldest holds first, and all of them if count is larger. It just clears the flag:
// the entries leave the queue at the next takeCompleted, if their fences allow it.
void VirtioGPU3DLayer::releaseHeld(size_t count) {
  for (auto& p : pending_) {
    if (count == 0) break;
    if (p.held) {
      p.held = false;
      --count;
    }
  }
}

int64_t VirtioGPU3DLayer::heldCompletionCount() const {
  int64_t n = 0;
  for (const auto& p : pending_) n += p.held ? 1 : 0;
  return n;
}

// nullopt means nothing has retired on that timeline yet, which differs from a retired fence with
// id 0.
std::optional<uint64_t> VirtioGPU3DLayer::lastRetiredFence(uint32_t context,
                                                           std::optional<uint8_t> ring) const {
  std::lock_guard guard(fences_->lock);
  auto it = fences_->retired.find(timelineKey(context, ring));
  if (it == fences_->retired.end()) return std::nullopt;
  return it->second;
}

std::map<int64_t, uint64_t> VirtioGPU3DLayer::retiredFences() const {
  std::lock_guard guard(fences_->lock);
  return fences_->retired;
}

}  // namespace davoz
