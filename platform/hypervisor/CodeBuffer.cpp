#include "platform/hypervisor/CodeBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/hypervisor/LibrarySymbol.h"

namespace {

using BlockAlloc = void* (*)(void* tcg);
using ExecInit = void (*)(void* uc, unsigned long bufferBytes);

struct BlockLibrary {
  bool known = hypervisor::knownLibraryBuild();
  BlockAlloc alloc = hypervisor::librarySymbol<BlockAlloc>("tcg_tb_alloc_aarch64", RTLD_NEXT);
  ExecInit init = hypervisor::librarySymbol<ExecInit>("tcg_exec_init_aarch64", RTLD_NEXT);
};
// Also reached while engines are opened from static initialisers of other files.
const BlockLibrary& blockLib() {
  static const BlockLibrary lib;
  return lib;
}

// Set once an engine got a buffer of kEngineCodeBuffer from here: the size every known
// engine's buffer has.
std::atomic<bool> gSized{false};

std::atomic<uint64_t> gLimit{hypervisor::kDefaultCodeBufferLimit};
std::atomic<uint64_t> gFlushes{0};
std::atomic<uint64_t> gReleased{0};

// A block further from the last one than this is in another buffer (a new engine at the
// address of a closed one's code context): one block's code is at most 64 KiB here.
constexpr uintptr_t kOtherBuffer = uintptr_t{16} << 20;

// Where an engine's blocks start since its buffer was last emptied, by the library's code
// context. Contexts are few and live as long as their engines; a closed engine's entry is taken
// over by whatever engine gets its context's address (see kOtherBuffer).
struct Extent {
  const void* tcg = nullptr;
  uintptr_t first = 0, last = 0;
  // The first block of this buffer ever: the start of its first page is the buffer's own, where
  // the library's prologue lies, and blocks start right after it whenever the buffer is empty.
  uintptr_t origin = 0;
};
std::mutex gExtentsMutex;
std::vector<std::unique_ptr<Extent>> gExtents;  // kept while the process runs: threads cache them

// The engine this thread translated for last.
thread_local Extent* tCached = nullptr;

Extent* extentOf(const void* tcg) {
  if (tCached && tCached->tcg == tcg) return tCached;
  std::lock_guard lock(gExtentsMutex);
  for (const auto& e : gExtents)
    if (e->tcg == tcg) return tCached = e.get();
  gExtents.push_back(std::make_unique<Extent>(Extent{tcg, 0, 0, 0}));
  return tCached = gExtents.back().get();
}

void noteBlock(const void* tcg, void* block) {
  Extent* e = extentOf(tcg);
  const auto at = reinterpret_cast<uintptr_t>(block);
  // Emptied (blocks start over) or another buffer.
  if (!e->first || at < e->first || at > e->last + kOtherBuffer) e->first = e->origin = at;
  e->last = at;
  if (at - e->first > gLimit.load(std::memory_order_relaxed)) hypervisor::tCodeBufferFull = true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* tcg_tb_alloc_aarch64(void* tcg) {
  const BlockLibrary& lib = blockLib();
  void* block = lib.alloc ? lib.alloc(tcg) : nullptr;
  if (block && lib.known) noteBlock(tcg, block);
  return block;
}

// The library asks for its default size (0) when it opens an engine.
extern "C" __attribute__((visibility("default"))) void tcg_exec_init_aarch64(void* uc,
                                                                            unsigned long bytes) {
  const BlockLibrary& lib = blockLib();
  if (!lib.init) return;  // not reached: the library calls this only where it defines it
  if (lib.known && bytes == 0) {
    bytes = hypervisor::kEngineCodeBuffer;
    gSized.store(true);
  }
  lib.init(uc, bytes);
}

namespace hypervisor {

constinit thread_local bool tCodeBufferFull [[gnu::tls_model("initial-exec")]] = false;

uint64_t codeBufferLimit() { return gLimit.load(); }
void setCodeBufferLimit(uint64_t bytes) { gLimit.store(bytes); }
uint64_t codeBufferFlushes() { return gFlushes.load(); }
uint64_t codeBufferReleased() { return gReleased.load(); }
void noteCodeBufferFlush() { gFlushes.fetch_add(1, std::memory_order_relaxed); }

uint64_t releaseEmptiedCodeBuffer() {
  // An engine opened with another size (the override not reached) is left alone.
  if (!gSized.load() || !blockLib().known) return 0;
  // The engine that just ran on this thread: its blocks set the flag that led to the empty.
  const Extent* e = tCached;
  if (!e || !e->origin) return 0;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // From the page after the prologue's to the guard page at the buffer's end: the empty wrote
  // zeroes over all of it, which is what untouched anonymous pages read as.
  const uintptr_t base = e->origin & ~(page - 1);
  const uintptr_t from = base + page;
  const uintptr_t to = base + kEngineCodeBuffer - page;
  if (madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED) != 0) return 0;
  gReleased.fetch_add(to - from, std::memory_order_relaxed);
  return to - from;
}

}  // namespace hypervisor
