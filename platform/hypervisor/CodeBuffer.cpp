#include "platform/hypervisor/CodeBuffer.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/hypervisor/LibrarySymbol.h"

namespace {

using BlockAlloc = void* (*)(void* tcg);

struct BlockLibrary {
  bool known = hypervisor::knownLibraryBuild();
  BlockAlloc alloc = hypervisor::librarySymbol<BlockAlloc>("tcg_tb_alloc_aarch64", RTLD_NEXT);
};
const BlockLibrary gBlockLib;

std::atomic<uint64_t> gLimit{hypervisor::kDefaultCodeBufferLimit};
std::atomic<uint64_t> gFlushes{0};

// A block further from the last one than this is in another buffer (a new engine at the
// address of a closed one's code context): one block's code is at most 64 KiB here.
constexpr uintptr_t kOtherBuffer = uintptr_t{16} << 20;

// Where an engine's blocks start since its buffer was last emptied, by the library's code
// context. Contexts are few and live as long as their engines; a closed engine's entry is taken
// over by whatever engine gets its context's address (see kOtherBuffer).
struct Extent {
  const void* tcg = nullptr;
  uintptr_t first = 0, last = 0;
};
std::mutex gExtentsMutex;
std::vector<std::unique_ptr<Extent>> gExtents;  // kept while the process runs: threads cache them

Extent* extentOf(const void* tcg) {
  thread_local Extent* cached = nullptr;
  if (cached && cached->tcg == tcg) return cached;
  std::lock_guard lock(gExtentsMutex);
  for (const auto& e : gExtents)
    if (e->tcg == tcg) return cached = e.get();
  gExtents.push_back(std::make_unique<Extent>(Extent{tcg, 0, 0}));
  return cached = gExtents.back().get();
}

thread_local bool tFull = false;

void noteBlock(const void* tcg, void* block) {
  Extent* e = extentOf(tcg);
  const auto at = reinterpret_cast<uintptr_t>(block);
  // Emptied (blocks start over) or another buffer.
  if (!e->first || at < e->first || at > e->last + kOtherBuffer) e->first = at;
  e->last = at;
  if (at - e->first > gLimit.load(std::memory_order_relaxed)) tFull = true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* tcg_tb_alloc_aarch64(void* tcg) {
  void* block = gBlockLib.alloc ? gBlockLib.alloc(tcg) : nullptr;
  if (block && gBlockLib.known) noteBlock(tcg, block);
  return block;
}

namespace hypervisor {

bool takeCodeBufferFull() {
  const bool full = tFull;
  tFull = false;
  return full;
}

uint64_t codeBufferLimit() { return gLimit.load(); }
void setCodeBufferLimit(uint64_t bytes) { gLimit.store(bytes); }
uint64_t codeBufferFlushes() { return gFlushes.load(); }
void noteCodeBufferFlush() { gFlushes.fetch_add(1, std::memory_order_relaxed); }

}  // namespace hypervisor
