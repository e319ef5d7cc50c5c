/*
 * Stands in for a real 3D renderer by recording the calls it gets instead of drawing. Contexts,
 * resources, blobs and backings are kept by id until replaced or, for resources, unref'd;
 * transfers and submissions go into bounded queues that drop the oldest. Host blobs get real
 * zero-filled anonymous memory. Fences wait in a list until retireAll reports them to the sink, at
 * once when retireImmediately is set.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <limits>

#include "vmm/gpu3d/GPU3DRenderer.h"

namespace davoz {

void LoopbackGPU3DRenderer::createContext(uint32_t id, uint32_t capsetID,
                                          const std::string& name) {
  contexts[id] = Context{capsetID, name};
}

void LoopbackGPU3DRenderer::createResource3D(uint32_t id, const GPU3DResource3DArgs& args) {
  resources3D[id] = args;
}

std::shared_ptr<GPU3DHostBlob> LoopbackGPU3DRenderer::createBlob(const GPU3DBlobArgs& args,
                                                                 const GuestRanges&) {
  // Recorded before the checks below, so a request that ends in outOfMemory still shows in blobs
  // until unref.
  blobs[args.resourceID] = args;
  if (args.blobMem == VirtioGPU3DProto::blobMemGuest) return nullptr;
  const uint64_t page = pageSize_ > 0 ? static_cast<uint64_t>(pageSize_) : 4096;
  // A size that cannot be rounded to whole pages in a signed 64-bit count is memory we cannot
  // give: the same answer as a failed mapping.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (args.size > limit - (page - 1)) throw GPU3DFailure::outOfMemory;
  // With 4096-byte pages, 5000 bytes become 8192; a size of 0 stays 0 and is refused next.
  const uint64_t rounded = (args.size + page - 1) / page * page;
  if (rounded == 0) throw GPU3DFailure::outOfMemory;
  // Aligned to the renderer's page size even where the system's pages are smaller, as the
  // window needs whole host pages.
  const uint64_t systemPage = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // mmap aligns only to the system's page, so a larger page needs one extra page of room in which
  // to find an aligned start.
  const uint64_t slack = page > systemPage ? page : 0;
  if (rounded > limit - slack) throw GPU3DFailure::outOfMemory;
  void* raw = ::mmap(nullptr, rounded + slack, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw GPU3DFailure::outOfMemory;
  auto* start = static_cast<uint8_t*>(raw);
  // With page 16384, rounded 16384 and a mapping of 32768 bytes at 0x1000, p is 0x4000: 12288
  // bytes are given back before it and 4096 after 0x8000.
  auto* p = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(start) + page - 1) / page * page);
  if (slack != 0) {
    if (p > start) ::munmap(start, static_cast<size_t>(p - start));
    uint8_t* end = start + rounded + slack;
    if (p + rounded < end) ::munmap(p + rounded, static_cast<size_t>(end - (p + rounded)));
  }
  // The release callback holds the address and length by value, so it does not depend on the
  // renderer or its tables.
  return std::make_shared<GPU3DHostBlob>(static_cast<uint8_t*>(p), static_cast<int64_t>(rounded),
                                         VirtioGPU3DProto::mapCacheCached,
                                         [p, rounded] { ::munmap(p, rounded); });
}

// Forgets the records only; a host blob's memory belongs to the pointer createBlob returned.
// Unknown ids are ignored.
void LoopbackGPU3DRenderer::unref(uint32_t resource) {
  resources3D.erase(resource);
  blobs.erase(resource);
  backings.erase(resource);
}

void LoopbackGPU3DRenderer::attachBacking(uint32_t resource, const GuestRanges& ranges) {
  backings[resource] = ranges;
}

void LoopbackGPU3DRenderer::transfer(bool toHost, uint32_t resource, uint32_t,
                                     const GPU3DTransfer& t) {
  ++transferCount;
  while (transfers.size() >= keptRecords) transfers.pop_front();
  transfers.push_back(Transfer{toHost, resource, t});
}

void LoopbackGPU3DRenderer::submit(uint32_t context, std::span<const uint8_t> commands) {
  ++submitCount;
  // Counted afresh each time (at most keptRecords entries), as the records are open to callers.
  size_t kept = 0;
  for (const Submission& s : submissions) kept += s.bytes.size();
  // Drops the oldest until both limits hold. If the byte limit were 100, with 60 and 30 kept, a
  // new 50 would push out the 60. A submission above the limit by itself empties the queue and is
  // still stored.
  while (!submissions.empty() &&
         (submissions.size() >= keptRecords || kept + commands.size() > keptSubmissionBytes)) {
    kept -= submissions.front().bytes.size();
    submissions.pop_front();
  }
  submissions.push_back(Submission{context, {commands.begin(), commands.end()}});
}

void LoopbackGPU3DRenderer::createFence(uint32_t context, std::optional<uint8_t> ring,
                                        uint64_t fenceID) {
  fences.push_back(Fence{context, ring, fenceID});
  if (retireImmediately) retireAll();
}

void LoopbackGPU3DRenderer::retireAll() {
  std::vector<Fence> taken;
  // The list is emptied before the sink runs, so a sink that creates a fence adds to the new list
  // and does not disturb this loop. Without a sink the fences are just dropped.
  taken.swap(fences);
  for (const Fence& f : taken) {
    if (sink_) sink_(f.context, f.ring, f.id);
  }
}

}  // namespace davoz
