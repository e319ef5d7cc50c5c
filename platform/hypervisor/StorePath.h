#pragma once
// The engine's path for guest stores to RAM. Unicorn 2.0.1 keeps no dirty-memory record (its
// tracking is compiled out), so every store to RAM goes through the self-modifying-code check,
// and that check first builds a page-lock set: a tree allocated and freed per store, most of the
// store's cost. The engine is single-threaded, so the set protects nothing. We define the two
// set functions in the program; the library calls them through its procedure linkage table, so
// our definitions take their place. The check itself (has this page translated code?) still runs
// on every store, so self-modifying code stays correct.
//
// Another build of the library may lay out or use the set differently: there the functions
// forward to the library's own, and `storePathActive()` says false.
namespace hypervisor {

// Whether the library in this process has called our set functions and they skipped the tree:
// known once a guest has stored to RAM.
bool storePathActive();

}  // namespace hypervisor
