#include "platform/hypervisor/TlbPages.h"

#include <atomic>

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

struct TlbLibrary {
  bool known = hypervisor::knownLibraryBuild();
  SetPage setPage = hypervisor::libraryDefinition<SetPage>("tlb_set_page_with_attrs_aarch64");
  FlushPage flush = hypervisor::libraryDefinition<FlushPage>("tlb_flush_page_by_mmuidx_aarch64");
  FlushPage flushAllCpus = hypervisor::libraryDefinition<FlushPage>("tlb_flush_page_by_mmuidx_all_cpus_aarch64");
  FlushPage flushSynced = hypervisor::libraryDefinition<FlushPage>("tlb_flush_page_by_mmuidx_all_cpus_synced_aarch64");
  TargetPageBits pageBits = hypervisor::libraryDefinition<TargetPageBits>("qemu_target_page_bits_aarch64");

  bool complete() const { return known && setPage && flush && flushAllCpus && flushSynced && pageBits; }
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

}  // namespace

#define KELTO_LIBRARY_FUNCTION extern "C" __attribute__((visibility("default")))

KELTO_LIBRARY_FUNCTION void tlb_set_page_with_attrs_aarch64(void* cpu, uint64_t vaddr, uint64_t paddr,
                                                            MemTxAttrs attrs, int prot, int mmuIdx,
                                                            uint64_t size) {
  const uint64_t page = gLibraryPage.load(std::memory_order_relaxed);
  if (page != 0 && size > page && size <= kMaxGuestPage) {
    // Recorded before the entry exists, so that no flush after it can miss the page's size.
    noteGuestPage(size);
    gFills.fetch_add(1, std::memory_order_relaxed);
    size = page;
  }
  gTlbLib.setPage(cpu, vaddr, paddr, attrs, prot, mmuIdx, size);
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

uint64_t tlbGuestPageFills() { return gFills.load(std::memory_order_relaxed); }

}  // namespace hypervisor
