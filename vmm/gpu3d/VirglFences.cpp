// Fences of the virglrenderer back end: ring fences the library reports, global fences kept in
// creation order, the library's callbacks, and the poll thread.
#include "vmm/gpu3d/VirglRendererBackend.h"

namespace davoz {

// Holds callLock across the whole loop so contexts_ cannot change while it is walked. A callback
// fired from inside runs with that lock held, so the sink must not call a method that takes
// callLock, which is not recursive.
void VirglRendererBackend::poll() {
  std::lock_guard guard(callLock_);
  if (sym_.poll) sym_.poll();
  if (sym_.contextPoll) {
    for (uint32_t ctx : contexts_) sym_.contextPoll(ctx);
  }
}

GPU3DRenderer::FenceSink VirglRendererBackend::fenceRetired() const {
  std::lock_guard guard(fenceLock_);
  return retiredSink_;
}

void VirglRendererBackend::setFenceRetired(FenceSink sink) {
  std::lock_guard guard(fenceLock_);
  retiredSink_ = std::move(sink);
}

size_t VirglRendererBackend::queuedGlobalFences() const {
  std::lock_guard guard(fenceLock_);
  return globalFences_.size();
}

// The caller holds fenceLock and the sink runs under it, so here too the sink must not call
// fenceRetired or setFenceRetired. Entries leave only from the front: with 5 pending and 6 done, 6
// waits until 5 is done.
void VirglRendererBackend::retireLeadingGlobalsLocked() {
  std::vector<GlobalFence> retired;
  while (!globalFences_.empty() && globalFences_.front().done) {
    retired.push_back(globalFences_.front());
    globalFences_.pop_front();
  }
  for (const GlobalFence& f : retired) {
    if (retiredSink_) retiredSink_(f.ctx, std::nullopt, f.id);
  }
}

void VirglRendererBackend::reportContextFence(uint32_t context, uint8_t ring, uint64_t fence) {
  FenceSink sink;
  {
    // The sink is copied here and called unlocked, so replacing it meanwhile does not disturb this
    // call.
    std::lock_guard guard(fenceLock_);
    sink = retiredSink_;
  }
  if (sink) sink(context, ring, fence);
}

void VirglRendererBackend::createFence(uint32_t context, std::optional<uint8_t> ring,
                                       uint64_t fenceID) {
  if (ring) {
    int32_t status;
    {
      std::lock_guard guard(callLock_);
      status = sym_.contextCreateFence(context, VirglABI::fenceFlagMergeable, *ring, fenceID);
    }
    if (status == 0) return;
    warnOnce("ccf", "context_create_fence(ctx=" + std::to_string(context) +
                        ", ring=" + std::to_string(*ring) + ") rc=" + std::to_string(status) +
                        "; retiring fences inline");
    reportContextFence(context, *ring, fenceID);
    return;
  }
  {
    std::lock_guard guard(fenceLock_);
    // Queued before the library is called, because writeFence may run inside that call and must
    // find the entry.
    globalFences_.push_back(GlobalFence{fenceID, context, false});
  }
  if (useCtx0Fences_ && sym_.createFence) {
    int32_t status;
    {
      std::lock_guard guard(callLock_);
      // The library takes 32 bits, so 0x100000005 goes out as 5 and writeFence compares low halves
      // only.
      status = sym_.createFence(static_cast<int32_t>(static_cast<uint32_t>(fenceID)), context);
    }
    if (status == 0) return;
  }
  // Reached when the library took no fence, so nothing will report this one. It is marked done
  // here, but older pending entries still hold it back.
  std::lock_guard guard(fenceLock_);
  for (auto it = globalFences_.rbegin(); it != globalFences_.rend(); ++it) {
    if (it->id == fenceID) {
      it->done = true;
      break;
    }
  }
  retireLeadingGlobalsLocked();
}

void VirglRendererBackend::writeFence(void* cookie, uint32_t fence) {
  // The cookie stays valid for every callback: the destructor stops the poll thread and cleans
  // the library up before the object goes.
  if (!cookie) return;
  auto* b = static_cast<VirglRendererBackend*>(cookie);
  std::lock_guard guard(b->fenceLock_);
  for (auto it = b->globalFences_.rbegin(); it != b->globalFences_.rend(); ++it) {
    if (static_cast<uint32_t>(it->id) != fence) continue;
    // A report covers the older entries as well: with 5, 6, 7 and 8 queued, fence 7 retires 5, 6
    // and 7 in that order.
    for (auto older = it; older != b->globalFences_.rend(); ++older) older->done = true;
    break;
  }
  b->retireLeadingGlobalsLocked();
}

void VirglRendererBackend::writeContextFence(void* cookie, uint32_t context, uint32_t ring,
                                             uint64_t fence) {
  // Checked before the cast to uint8_t, which would turn ring 256 into 0.
  if (!cookie || ring >= 64) return;
  static_cast<VirglRendererBackend*>(cookie)->reportContextFence(context,
                                                                 static_cast<uint8_t>(ring), fence);
}

}  // namespace davoz
