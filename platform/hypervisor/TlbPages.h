#pragma once
// The engine's TLB and the guest's pages.
//
// The library takes every fill of a page larger than its own (1 KiB in this build, 4 KiB where
// `EnginePage` sets it; guests map 4, 16 or 64 KiB) for a "large page": per translation regime it
// keeps one address range that grows to cover every such page filled, and a guest's invalidation
// of a single page inside that range empties the regime's whole TLB. A kernel invalidates single pages tens of times a
// second (the page cache, a process's faults and exits), and each time every load refills its
// entry through the library's slow path.
//
// We define the library's fill and page-flush calls in the program (the library reaches them
// through its procedure linkage table, as for the store path): a fill of a page of at most
// 64 KiB is made as an ordinary one, and a flush of one page drops every library entry of the
// guest page around it, as large as the largest such page filled so far. The range is kept only
// for block mappings (2 MiB and up).
//
// The library resizes a mode's TLB only when it empties it, so with single pages dropped instead
// a mode could stay at its first 256 entries (256 KiB) for good, and a guest reading more than
// that refilled every entry on every pass. A mode that keeps replacing entries of a TLB more than
// three quarters full is emptied once through the library, which then doubles it (up to 8,192
// entries). Another build of the library: every call goes through unchanged and
// `tlbPagesActive()` says false.
#include <unicorn/unicorn.h>

#include <cstdint>

namespace hypervisor {

// Makes fills and page flushes of this library build keep guest pages out of the large-page
// range (once per process; the engine gives the library's page size). False for another build.
bool tlbPagesAttach(uc_engine* uc);
bool tlbPagesActive();

// Drops every entry of the guest page around `va`, in every regime, from the TLB of the engine
// whose CPU state is `cpu` (its own thread only).
void tlbFlushGuestPage(void* cpu, uint64_t va);

// Removes [base, base + size) from the engine (its own thread only). The engine flushes every
// page (1 or 4 KiB) of a region it removes, one call a page (a 128 MiB device window: 131,072 calls,
// about 25 ms); from 16 MiB on those calls are skipped and the whole TLB is emptied once
// instead. Another build of the library: the engine's own removal.
uc_err tlbUnmapRegion(uc_engine* uc, uint64_t base, uint64_t size);

// Fills of guest pages (64 KiB at most), each made as one ordinary page, in every engine of the
// process (a test control).
uint64_t tlbGuestPageFills();

// Access modes emptied so that the library would grow their TLB, in every engine (a test control).
uint64_t tlbGrowths();

}  // namespace hypervisor
