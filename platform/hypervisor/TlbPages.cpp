#include "platform/hypervisor/TlbPages.h"

#include <atomic>
#include <cstdlib>

#include "platform/hypervisor/LibrarySymbol.h"

namespace {

// The library's transaction attributes: a 32-bit bit-field struct, passed in a register.
struct MemTxAttrs {
  uint32_t bits;
};
using SetPage = void (*)(void* cpu, uint64_t vaddr, uint64_t paddr, MemTxAttrs attrs, int prot,
                         int mmuIdx, uint64_t size);
using FlushPage = void (*)(void* cpu, uint64_t addr, uint16_t idxmap);
using TargetPageBits = int (*)(void* uc);
using FlushModes = void (*)(void* cpu, uint16_t idxmap);
using FlushOnePage = void (*)(void* cpu, uint64_t addr);

struct TlbLibrary {
  bool known = hypervisor::knownLibraryBuild();
  SetPage setPage = hypervisor::libraryDefinition<SetPage>("tlb_set_page_with_attrs_aarch64");
  FlushPage flush = hypervisor::libraryDefinition<FlushPage>("tlb_flush_page_by_mmuidx_aarch64");
  FlushPage flushAllCpus = hypervisor::libraryDefinition<FlushPage>("tlb_flush_page_by_mmuidx_all_cpus_aarch64");
  FlushPage flushSynced = hypervisor::libraryDefinition<FlushPage>("tlb_flush_page_by_mmuidx_all_cpus_synced_aarch64");
  TargetPageBits pageBits = hypervisor::libraryDefinition<TargetPageBits>("qemu_target_page_bits_aarch64");
  FlushModes flushModes = hypervisor::libraryDefinition<FlushModes>("tlb_flush_by_mmuidx_aarch64");
  FlushOnePage flushOnePage = hypervisor::libraryDefinition<FlushOnePage>("tlb_flush_page_aarch64");

  bool complete() const {
    return known && setPage && flush && flushAllCpus && flushSynced && pageBits && flushModes && flushOnePage;
  }
};
const TlbLibrary gTlbLib;

// The largest guest page kept out of the large-page range: the 64 KiB granule.
constexpr uint64_t kMaxGuestPage = 64 * 1024;
constexpr uint16_t kAllRegimes = 0xFFFF;

// The library's page (0: not attached, every call goes through unchanged) and the largest guest
// page filled as an ordinary one. A flush covers at least every page filled before it, in any
// engine: over-flushing is always safe.
std::atomic<uint64_t> gLibraryPage{0};
std::atomic<uint64_t> gGuestPage{0};
std::atomic<uint64_t> gFills{0};

void noteGuestPage(uint64_t size) {
  uint64_t seen = gGuestPage.load(std::memory_order_relaxed);
  while (size > seen && !gGuestPage.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}

void flushGuestPage(FlushPage real, void* cpu, uint64_t addr, uint16_t idxmap) {
  const uint64_t page = gLibraryPage.load(std::memory_order_relaxed);
  const uint64_t guest = gGuestPage.load(std::memory_order_relaxed);
  if (page == 0 || guest <= page) {
    real(cpu, addr, idxmap);
    return;
  }
  const uint64_t base = addr & ~(guest - 1);
  for (uint64_t at = base; at - base < guest; at += page) real(cpu, at, idxmap);
}

// A region the engine removes has each of its library pages flushed, one call a page; for a
// large region the calls are only noted here (the engine's own thread), and one empty of the
// whole TLB follows the removal.
constexpr uint64_t kRegionFlushedWhole = 16 << 20;
struct RegionRemoval {
  bool active = false;
  void* cpu = nullptr;  // the engine's CPU state, once the removal flushed a page
};
thread_local RegionRemoval tRemoval;

// The library's TLB as its translated code reads it: per access mode, the entry count as a mask
// ((entries - 1) << 5) and the table of 32-byte entries (an unused entry is all ones).
struct TlbEntry {
  uint64_t read, write, code, addend;
};
struct TlbFast {
  uintptr_t mask;
  TlbEntry* table;
};
constexpr int kModes = 12;
constexpr int kEntryBits = 5;
constexpr uintptr_t kMinEntries = 64, kMaxLibraryEntries = uintptr_t{1} << 22;

// The library resizes a mode's TLB only when it empties that mode, doubling it when more than 70%
// of it was in use. A guest reading more than the TLB holds with nothing emptying it (guest pages
// are dropped one by one here) therefore refills every entry on every pass. When a mode has
// replaced as many entries as it has since we last looked, and more than three quarters of them
// are in use, we empty that mode once through the library, which then grows it; up to 8,192
// entries (8 MiB of 1 KiB pages, 256 KiB of table: every empty of the mode clears it all).
constexpr uintptr_t kMaxGrownEntries = 8192;

// Where the table sits in the engine's CPU state: found once by its shape (twelve modes of a
// power-of-two mask and a table) and checked against the first fill; 0 when not found, and then
// nothing grows.
constexpr size_t kSearchLimit = 64 * 1024;
std::atomic<long> gFastOffset{-1};
std::atomic<uint64_t> gGrowths{0};

bool looksLikeFast(const TlbFast* f) {
  for (int i = 0; i < kModes; ++i) {
    const uintptr_t entries = (f[i].mask >> kEntryBits) + 1;
    if ((f[i].mask & ((uintptr_t{1} << kEntryBits) - 1)) || entries < kMinEntries ||
        entries > kMaxLibraryEntries || (entries & (entries - 1)))
      return false;
    if (!f[i].table || (reinterpret_cast<uintptr_t>(f[i].table) & 7)) return false;
  }
  return true;
}

long findFast(void* cpu) {
  auto* at = static_cast<uint8_t*>(cpu);
  for (size_t off = 0; off + kModes * sizeof(TlbFast) <= kSearchLimit; off += 16)
    if (looksLikeFast(reinterpret_cast<const TlbFast*>(at + off))) return static_cast<long>(off);
  return 0;
}

bool holdsPage(const TlbEntry& e, uint64_t page, uint64_t pageMask) {
  return (e.read & pageMask) == page || (e.write & pageMask) == page || (e.code & pageMask) == page;
}
bool unused(const TlbEntry& e) {
  return e.read == ~uint64_t{0} && e.write == ~uint64_t{0} && e.code == ~uint64_t{0};
}

// One engine's replacements per mode since we last looked (the engine's own thread only).
struct Growth {
  void* cpu = nullptr;
  uintptr_t mask[kModes] = {};
  uintptr_t replaced[kModes] = {};
};
thread_local Growth tGrowth;

TlbFast* fastOf(void* cpu) {
  long off = gFastOffset.load(std::memory_order_relaxed);
  if (off < 0) {
    off = findFast(cpu);
    gFastOffset.store(off, std::memory_order_relaxed);
  }
  return off > 0 ? reinterpret_cast<TlbFast*>(static_cast<uint8_t*>(cpu) + off) : nullptr;
}

// Before a fill of `vaddr` in `mode`: counts a replacement, and empties the mode when it has
// outgrown its TLB.
void beforeFill(void* cpu, uint64_t vaddr, int mode, uint64_t page) {
  if (mode < 0 || mode >= kModes) return;
  TlbFast* fast = fastOf(cpu);
  if (!fast) return;
  Growth& g = tGrowth;
  if (g.cpu != cpu) g = Growth{cpu};
  TlbFast& f = fast[mode];
  if (f.mask != g.mask[mode]) {
    g.mask[mode] = f.mask;
    g.replaced[mode] = 0;
  }
  const uintptr_t entries = (f.mask >> kEntryBits) + 1;
  const uint64_t pageMask = ~(page - 1);
  const TlbEntry& e = f.table[(vaddr / page) & (entries - 1)];
  if (unused(e) || holdsPage(e, vaddr & pageMask, pageMask)) return;
  if (++g.replaced[mode] < entries || entries >= kMaxGrownEntries) return;
  g.replaced[mode] = 0;
  uintptr_t used = 0;
  for (uintptr_t i = 0; i < entries; ++i) used += !unused(f.table[i]);
  if (used * 4 <= entries * 3) return;
  gTlbLib.flushModes(cpu, static_cast<uint16_t>(1u << mode));
  gGrowths.fetch_add(1, std::memory_order_relaxed);
}

// After the first fill: the entry must be where the table found says, or nothing grows.
void checkFill(void* cpu, uint64_t vaddr, int mode, uint64_t page) {
  if (gFastOffset.load(std::memory_order_relaxed) <= 0 || mode < 0 || mode >= kModes) return;
  static std::atomic<bool> checked{false};
  if (checked.load(std::memory_order_relaxed)) return;
  const TlbFast& f = fastOf(cpu)[mode];
  const uintptr_t entries = (f.mask >> kEntryBits) + 1;
  const uint64_t pageMask = ~(page - 1);
  if (!holdsPage(f.table[(vaddr / page) & (entries - 1)], vaddr & pageMask, pageMask))
    gFastOffset.store(0, std::memory_order_relaxed);
  checked.store(true, std::memory_order_relaxed);
}

}  // namespace

#define KELTO_LIBRARY_FUNCTION extern "C" __attribute__((visibility("default")))

KELTO_LIBRARY_FUNCTION void tlb_set_page_with_attrs_aarch64(void* cpu, uint64_t vaddr, uint64_t paddr,
                                                            MemTxAttrs attrs, int prot, int mmuIdx,
                                                            uint64_t size) {
  const uint64_t page = gLibraryPage.load(std::memory_order_relaxed);
  if (page != 0 && size <= kMaxGuestPage) {
    if (size > page) {
      // Recorded before the entry exists, so that no flush after it can miss the page's size.
      noteGuestPage(size);
      size = page;
    }
    gFills.fetch_add(1, std::memory_order_relaxed);
  }
  if (page != 0) beforeFill(cpu, vaddr, mmuIdx, page);
  gTlbLib.setPage(cpu, vaddr, paddr, attrs, prot, mmuIdx, size);
  if (page != 0) checkFill(cpu, vaddr, mmuIdx, page);
}

KELTO_LIBRARY_FUNCTION void tlb_flush_page_aarch64(void* cpu, uint64_t addr) {
  if (tRemoval.active) {
    tRemoval.cpu = cpu;
    return;
  }
  // The library calls this name only where it defines it, so its own is always found.
  if (!gTlbLib.flushOnePage) std::abort();
  gTlbLib.flushOnePage(cpu, addr);
}

KELTO_LIBRARY_FUNCTION void tlb_flush_page_by_mmuidx_aarch64(void* cpu, uint64_t addr, uint16_t idxmap) {
  flushGuestPage(gTlbLib.flush, cpu, addr, idxmap);
}

KELTO_LIBRARY_FUNCTION void tlb_flush_page_by_mmuidx_all_cpus_aarch64(void* cpu, uint64_t addr,
                                                                      uint16_t idxmap) {
  flushGuestPage(gTlbLib.flushAllCpus, cpu, addr, idxmap);
}

KELTO_LIBRARY_FUNCTION void tlb_flush_page_by_mmuidx_all_cpus_synced_aarch64(void* cpu, uint64_t addr,
                                                                             uint16_t idxmap) {
  flushGuestPage(gTlbLib.flushSynced, cpu, addr, idxmap);
}

namespace hypervisor {

bool tlbPagesAttach(uc_engine* uc) {
  if (!gTlbLib.complete()) return false;
  if (gLibraryPage.load(std::memory_order_relaxed) == 0) {
    const int bits = gTlbLib.pageBits(uc);
    if (bits <= 0 || bits >= 16) return false;
    gLibraryPage.store(uint64_t{1} << bits, std::memory_order_relaxed);
  }
  return true;
}

bool tlbPagesActive() { return gLibraryPage.load(std::memory_order_relaxed) != 0; }

void tlbFlushGuestPage(void* cpu, uint64_t va) {
  if (gTlbLib.flush) flushGuestPage(gTlbLib.flush, cpu, va, kAllRegimes);
}

uc_err tlbUnmapRegion(uc_engine* uc, uint64_t base, uint64_t size) {
  if (!gTlbLib.complete() || size < kRegionFlushedWhole) return uc_mem_unmap(uc, base, size);
  tRemoval = RegionRemoval{true, nullptr};
  const uc_err result = uc_mem_unmap(uc, base, size);
  void* const cpu = tRemoval.cpu;
  tRemoval = RegionRemoval{};
  // Every mode, which also empties the engine's cache of blocks by address.
  if (cpu) gTlbLib.flushModes(cpu, kAllRegimes);
  return result;
}

uint64_t tlbGuestPageFills() { return gFills.load(std::memory_order_relaxed); }

uint64_t tlbGrowths() { return gGrowths.load(std::memory_order_relaxed); }

}  // namespace hypervisor
