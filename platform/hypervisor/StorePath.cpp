#include "platform/hypervisor/StorePath.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/hypervisor/ExceptionEntry.h"
#include "platform/hypervisor/LibrarySymbol.h"

namespace {

// The largest RAM offset an engine's record covers (its RAM is numbered from 0 in mapping
// order, so this is far beyond any guest here).
constexpr uint64_t kMaxRam = uint64_t{64} << 30;

using Lock = void* (*)(void* uc, uint64_t start, uint64_t end);
using Unlock = void (*)(void* set);
using Protect = void (*)(void* uc, uint64_t ramAddr);
using SetDirty = void (*)(void* cpu, uint64_t vaddr);
using ResetDirty = void (*)(void* cpu, uintptr_t hostStart, uintptr_t length);
using MapRam = void* (*)(void* uc, void* block, uint64_t ramAddr);
using PageBits = int (*)(void* uc);
template <typename T>
using Store = void (*)(void* env, uint64_t vaddr, T value, uint32_t memOp, uintptr_t retAddr);


// The library's own definitions of what we define, and the calls we make into it. Settled
// before main, so the store path reads plain constants.
struct Library {
  bool known = hypervisor::knownLibraryBuild();
  Lock lock = hypervisor::libraryDefinition<Lock>("page_collection_lock_aarch64");
  Unlock unlock = hypervisor::libraryDefinition<Unlock>("page_collection_unlock_aarch64");
  Protect protect = hypervisor::libraryDefinition<Protect>("tlb_protect_code_aarch64");
  Protect unprotect = hypervisor::libraryDefinition<Protect>("tlb_unprotect_code_aarch64");
  SetDirty setDirty = hypervisor::libraryDefinition<SetDirty>("tlb_set_dirty_aarch64");
  ResetDirty resetDirty = hypervisor::libraryDefinition<ResetDirty>("tlb_reset_dirty_aarch64");
  MapRam mapRam = hypervisor::libraryDefinition<MapRam>("qemu_map_ram_ptr_aarch64");
  PageBits pageBits = hypervisor::libraryDefinition<PageBits>("qemu_target_page_bits_aarch64");
  Store<uint8_t> stb = hypervisor::libraryDefinition<Store<uint8_t>>("helper_ret_stb_mmu_aarch64");
  Store<uint16_t> lestw = hypervisor::libraryDefinition<Store<uint16_t>>("helper_le_stw_mmu_aarch64");
  Store<uint32_t> lestl = hypervisor::libraryDefinition<Store<uint32_t>>("helper_le_stl_mmu_aarch64");
  Store<uint64_t> lestq = hypervisor::libraryDefinition<Store<uint64_t>>("helper_le_stq_mmu_aarch64");
  Store<uint16_t> bestw = hypervisor::libraryDefinition<Store<uint16_t>>("helper_be_stw_mmu_aarch64");
  Store<uint32_t> bestl = hypervisor::libraryDefinition<Store<uint32_t>>("helper_be_stl_mmu_aarch64");
  Store<uint64_t> bestq = hypervisor::libraryDefinition<Store<uint64_t>>("helper_be_stq_mmu_aarch64");

  bool complete() const {
    return known && lock && unlock && protect && unprotect && setDirty && resetDirty &&
           mapRam && pageBits && stb && lestw && lestl && lestq && bestw && bestl && bestq;
  }
};
const Library gLib;

// Handed out instead of a set; never read or written.
struct EmptySet {
  unsigned char unused;
} gEmptySet;

// Set by the first call; a plain load and store, since this sits on every slow store.
std::atomic<bool> gCalled{false};
std::atomic<uint64_t> gSlowStores{0};

// What one attached engine's RAM pages hold, by page of the library's RAM offsets. Only the
// engine's own thread reads and writes it (the library calls us from that engine's run).
constexpr uint8_t kCode = 1;   // translated code: stores to it must stay on the slow path
constexpr uint8_t kClean = 2;  // a TLB entry of it may have lost the "not dirty" mark
struct Engine {
  std::atomic<void*> uc{nullptr};
  void* cpu = nullptr;
  int pageBits = 0;  // the engine's page (1 KiB in this build)
  uint64_t pageSize = 0;
  // A code page beyond the record: nothing is cleared any more in this engine.
  bool overflowed = false;
  std::vector<uint8_t> pages;

  uint8_t at(uint64_t page) const { return page < pages.size() ? pages[page] : 0; }
  bool set(uint64_t page, uint8_t flag) {
    if (page >= pages.size()) {
      if (page >= (kMaxRam >> pageBits)) return false;
      pages.resize(std::max<size_t>(page + 1, pages.size() * 2));
    }
    pages[page] |= flag;
    return true;
  }
  void clear(uint64_t page, uint8_t flag) {
    if (page < pages.size()) pages[page] &= static_cast<uint8_t>(~flag);
  }
};

// Engines are reused, never freed: threads keep pointers to them in their caches.
std::mutex gEnginesMutex;
std::vector<std::unique_ptr<Engine>> gEngines;
std::atomic<uint64_t> gGeneration{1};  // changes with every attach and detach

struct EngineCache {
  const void* key = nullptr;
  Engine* engine = nullptr;
  uint64_t generation = 0;
};
thread_local EngineCache tByUc;

Engine* engineOf(void* uc) {
  const uint64_t generation = gGeneration.load(std::memory_order_acquire);
  if (tByUc.key == uc && tByUc.generation == generation) return tByUc.engine;
  std::lock_guard lock(gEnginesMutex);
  Engine* found = nullptr;
  for (const auto& e : gEngines)
    if (e->uc.load(std::memory_order_relaxed) == uc) found = e.get();
  tByUc = {uc, found, generation};
  return found;
}

// The page the library marked during the store being made (set by the lock function, which the
// library calls on its "not dirty" path before checking the page for code).
struct Pending {
  void* uc = nullptr;
  uint64_t start = 0, end = 0;  // the store's RAM offsets
  unsigned count = 0;
};
thread_local Pending tPending;

// After a store on the slow path: when it was one store to one page that holds no code, the TLB
// entries of its address lose the "not dirty" mark, so the next stores stay in translated code.
// The library's call clears the mark on that address's entries of every access mode; the guest
// runs at EL1 and EL0 only, whose modes share one translation regime (and the engine empties
// its TLB when the guest changes ASID or regime), so they all reach the same page.
void afterSlowStore(uint64_t vaddr, unsigned size) {
  gSlowStores.fetch_add(1, std::memory_order_relaxed);
  const Pending p = tPending;
  if (p.count != 1 || p.end - p.start != size) return;
  Engine* e = engineOf(p.uc);
  if (!e || e->overflowed) return;
  const uint64_t offsetMask = e->pageSize - 1;
  if (((p.start ^ vaddr) & offsetMask) || (vaddr & offsetMask) + size > e->pageSize) return;
  const uint64_t page = p.start >> e->pageBits;
  if (e->at(page) & kCode) return;
  if (!e->set(page, kClean)) return;
  gLib.setDirty(e->cpu, vaddr);
}

template <typename T>
inline void store(Store<T> real, void* env, uint64_t vaddr, T value, uint32_t memOp,
                  uintptr_t retAddr) {
  tPending.count = 0;
  real(env, vaddr, value, memOp, retAddr);
  // A store that left by a jump (a fault, an abandoned instruction) does not come back here;
  // the next store starts over.
  if (tPending.count) afterSlowStore(vaddr, sizeof(T));
}

}  // namespace

#define KELTO_LIBRARY_FUNCTION extern "C" __attribute__((visibility("default")))

KELTO_LIBRARY_FUNCTION void* page_collection_lock_aarch64(void* uc, uint64_t start,
                                                          uint64_t end) {
  if (gLib.known) {
    if (!gCalled.load(std::memory_order_relaxed)) gCalled.store(true, std::memory_order_relaxed);
    tPending.uc = uc;
    tPending.start = start;
    tPending.end = end;
    ++tPending.count;
    return &gEmptySet;
  }
  return gLib.lock ? gLib.lock(uc, start, end) : nullptr;
}

KELTO_LIBRARY_FUNCTION void page_collection_unlock_aarch64(void* set) {
  if (set == &gEmptySet || set == nullptr) return;
  if (gLib.unlock) gLib.unlock(set);
}

// The first translated block on a page.
KELTO_LIBRARY_FUNCTION void tlb_protect_code_aarch64(void* uc, uint64_t ramAddr) {
  if (gLib.protect) gLib.protect(uc, ramAddr);
  if (!gLib.known) return;
  Engine* e = engineOf(uc);
  if (!e) return;
  const uint64_t page = ramAddr >> e->pageBits;
  if (!e->set(page, kCode)) {
    // Not recordable: every entry gets its mark back and none loses it again.
    e->overflowed = true;
    gLib.resetDirty(e->cpu, 0, UINTPTR_MAX);
    return;
  }
  if (e->at(page) & kClean) {
    e->clear(page, kClean);
    auto* host = static_cast<uint8_t*>(gLib.mapRam(uc, nullptr, page << e->pageBits));
    gLib.resetDirty(e->cpu, reinterpret_cast<uintptr_t>(host), e->pageSize);
  }
}

// The last translated block on a page is gone. Blocks dropped in other ways (the flush of
// everything, a recompiled block) leave the page marked here, but the library calls this again
// at the next store to the page, when it finds no block there.
KELTO_LIBRARY_FUNCTION void tlb_unprotect_code_aarch64(void* uc, uint64_t ramAddr) {
  if (gLib.unprotect) gLib.unprotect(uc, ramAddr);
  if (!gLib.known) return;
  if (Engine* e = engineOf(uc)) e->clear(ramAddr >> e->pageBits, kCode);
}

// The store helpers the translated code calls when a store leaves its fast path.
KELTO_LIBRARY_FUNCTION void helper_ret_stb_mmu_aarch64(void* env, uint64_t vaddr, uint8_t value,
                                                       uint32_t memOp, uintptr_t retAddr) {
  store(gLib.stb, env, vaddr, value, memOp, retAddr);
}
KELTO_LIBRARY_FUNCTION void helper_le_stw_mmu_aarch64(void* env, uint64_t vaddr, uint16_t value,
                                                      uint32_t memOp, uintptr_t retAddr) {
  store(gLib.lestw, env, vaddr, value, memOp, retAddr);
}
KELTO_LIBRARY_FUNCTION void helper_le_stl_mmu_aarch64(void* env, uint64_t vaddr, uint32_t value,
                                                      uint32_t memOp, uintptr_t retAddr) {
  store(gLib.lestl, env, vaddr, value, memOp, retAddr);
}
KELTO_LIBRARY_FUNCTION void helper_le_stq_mmu_aarch64(void* env, uint64_t vaddr, uint64_t value,
                                                      uint32_t memOp, uintptr_t retAddr) {
  store(gLib.lestq, env, vaddr, value, memOp, retAddr);
}
KELTO_LIBRARY_FUNCTION void helper_be_stw_mmu_aarch64(void* env, uint64_t vaddr, uint16_t value,
                                                      uint32_t memOp, uintptr_t retAddr) {
  store(gLib.bestw, env, vaddr, value, memOp, retAddr);
}
KELTO_LIBRARY_FUNCTION void helper_be_stl_mmu_aarch64(void* env, uint64_t vaddr, uint32_t value,
                                                      uint32_t memOp, uintptr_t retAddr) {
  store(gLib.bestl, env, vaddr, value, memOp, retAddr);
}
KELTO_LIBRARY_FUNCTION void helper_be_stq_mmu_aarch64(void* env, uint64_t vaddr, uint64_t value,
                                                      uint32_t memOp, uintptr_t retAddr) {
  store(gLib.bestq, env, vaddr, value, memOp, retAddr);
}

#undef KELTO_LIBRARY_FUNCTION

namespace hypervisor {

bool storePathActive() { return gLib.known && gCalled.load(std::memory_order_relaxed); }

bool storePathAttach(uc_engine* uc, const ExceptionEntry& entry) {
  if (!gLib.complete()) return false;
  void* cpu = nullptr;
  std::memcpy(&cpu, reinterpret_cast<const uint8_t*>(uc) + entry.cpuOffset, sizeof cpu);
  if (!cpu) return false;
  const int pageBits = gLib.pageBits(uc);
  if (pageBits < 10 || pageBits > 16) return false;
  std::lock_guard lock(gEnginesMutex);
  Engine* e = nullptr;
  for (const auto& candidate : gEngines)
    if (!candidate->uc.load(std::memory_order_relaxed)) e = candidate.get();
  if (!e) e = gEngines.emplace_back(std::make_unique<Engine>()).get();
  e->cpu = cpu;
  e->pageBits = pageBits;
  e->pageSize = uint64_t{1} << pageBits;
  e->overflowed = false;
  e->pages.clear();
  e->uc.store(uc, std::memory_order_relaxed);
  gGeneration.fetch_add(1, std::memory_order_release);
  return true;
}

void storePathDetach(uc_engine* uc) {
  std::lock_guard lock(gEnginesMutex);
  for (const auto& e : gEngines) {
    if (e->uc.load(std::memory_order_relaxed) != uc) continue;
    e->uc.store(nullptr, std::memory_order_relaxed);
    e->cpu = nullptr;
    std::vector<uint8_t>().swap(e->pages);
  }
  gGeneration.fetch_add(1, std::memory_order_release);
}

uint64_t storePathSlowStores() { return gSlowStores.load(std::memory_order_relaxed); }

}  // namespace hypervisor
