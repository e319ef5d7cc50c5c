#pragma once
// The engine's path for guest stores to RAM.
//
// Unicorn 2.0.1 keeps no dirty-memory record (its tracking is compiled out), so it marks every
// RAM page "not dirty" in its TLB whenever it fills an entry, and every store to RAM leaves the
// translated code for the slow path: a region lookup, a page-lock set (a tree allocated and
// freed per store) and the self-modifying-code check. The engine is single-threaded, so the set
// protects nothing; and most pages hold no translated code, so the check finds nothing.
//
// We define some of the library's own functions in the program; the library reaches them
// through its procedure linkage table and its table of store helpers, so our definitions take
// their place:
// - the two set functions hand out an empty set;
// - the library's calls that mark a page as holding code (its first translated block) and as
//   holding none (its last block invalidated, or no block found at a store) keep a per-engine
//   record of code pages;
// - the store helpers, after a store went through the slow path to a page holding no code, clear
//   the "not dirty" mark of that address's TLB entries (the library's own call for it), so that
//   further stores to the page stay in translated code;
// - when a page gets its first translated block and its entries may have lost the mark, the
//   library's call that sets the mark again for a host range restores it on every entry that
//   reaches the page, so that a store into new code still invalidates it.
// That is the dirty-code tracking of the emulator the library is built from, with our record
// in place of its compiled-out bitmap.
//
// Another build of the library may lay out or use any of this differently: there every function
// forwards to the library's own, stores stay on the slow path, and `storePathActive()` says
// false. An engine takes part only once attached (its CPU state located by ExceptionEntry).
#include <unicorn/unicorn.h>

#include <cstdint>

namespace hypervisor {

class ExceptionEntry;

// Whether the library in this process has called our set functions and they skipped the tree:
// known once a guest has stored to RAM.
bool storePathActive();

// Lets stores of `uc` to pages without code stay in translated code (this library build only,
// and only with the located CPU state). Before the engine runs anything; detach before closing
// it. False when the engine stays on the slow path.
bool storePathAttach(uc_engine* uc, const ExceptionEntry& entry);
void storePathDetach(uc_engine* uc);

// Guest stores that took the library's slow "not dirty" path, in every engine of the process
// (a test control: the tests count the stores that left translated code).
uint64_t storePathSlowStores();

}  // namespace hypervisor
