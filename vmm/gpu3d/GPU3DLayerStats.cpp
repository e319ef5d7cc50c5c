// Counting commands, the periodic summary line and the capped rejection lines.
#include <cstdio>

#include "vmm/gpu3d/VirtioGPU3DLayer.h"

#include "base/Log.h"

namespace davoz {

using namespace VirtioGPU3DProto;

GPU3DStats VirtioGPU3DLayer::stats() const {
  GPU3DStats copy = statsStorage_;
  // Only the retired count needs this lock, since a renderer may report fences from its own thread
  // while the other counters are copied here.
  std::lock_guard guard(fences_->lock);
  copy.fencesRetired = fences_->retiredCount;
  return copy;
}

void VirtioGPU3DLayer::recordStats(std::span<const uint8_t> req, bool ok,
                                   std::optional<bool> fenced) {
  const uint32_t type = u32(req, 0);
  // A caller that already knows the answer passes it in, otherwise the header flag decides. A
  // failed command never counts as fenced.
  bool isFenced = ok && (fenced ? *fenced : (u32(req, 4) & flagFence) != 0);
  int64_t submitted = 0;
  if (ok && type == submit3D && req.size() >= 28) submitted = u32(req, 24);
  statsStorage_.record(type, ok, isFenced, submitted);
  if (statsLogInterval <= 0) return;
  const uint64_t now = clock->nowNanos();
  // Time is checked only when a command arrives, so an idle guest produces no lines. The first
  // command logs at once, because statsLogged_ is still false.
  if (statsLogged_ && static_cast<double>(now - lastStatsLogNanos_) / 1e9 < statsLogInterval) {
    return;
  }
  statsLogged_ = true;
  lastStatsLogNanos_ = now;
  std::string line = "stats: " + stats().summary();
  if (extraStats) line += " " + extraStats();
  log->info(base::LogTag::gpu3d, line);
}

void VirtioGPU3DLayer::logReject(std::span<const uint8_t> req, uint32_t code) {
  if (rejectLogs_ >= maxRejectLogs) return;
  ++rejectLogs_;
  const uint32_t type = u32(req, 0);
  // Offset of the resource id, by default the first word after the 24-byte header. A leading
  // rectangle takes 16 bytes, which gives 40 for a flush; a scanout id after it gives 44.
  size_t at = 24;
  switch (type) {
    case setScanout: at = 44; break;
    case resourceFlush: at = 40; break;
    case transferToHost2D: at = 48; break;
    case transferToHost3D: case transferFromHost3D: at = 56; break;
    default: break;
  }
  // A request too short to hold the id is logged as res=0.
  const uint32_t id = req.size() >= at + 4 ? u32(req, at) : 0;
  const Resource* r = resource(id);
  std::string extra;
  if (type == attachBacking && req.size() >= 32) extra = " entries=" + std::to_string(u32(req, 28));
  char err[16];
  std::snprintf(err, sizeof err, "%X", code);
  log->info(base::LogTag::gpu3d, "reject " + GPU3DStats::name(type) + " ctx=" + std::to_string(u32(req, 16)) +
                                     " res=" + std::to_string(id) + " kind=" + (r ? r->kindText() : "none") +
                                     extra + " err=0x" + err);
}

}  // namespace davoz
