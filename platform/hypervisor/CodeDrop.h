#pragma once
// Dropping an engine's translated code by the guest-physical pages it came from.
//
// The library's interface (uc_ctl_remove_cache) takes a guest *virtual* range and translates it
// with the guest's MMU; a monitor that knows only guest-physical pages then has to turn the
// guest's MMU off around the call and empty the TLB before and after (a Linux boot to its
// shell did that about 30,000 times: the guest cleans and invalidates every page it makes
// executable, and every empty TLB costs the guest a page-table walk per page it touches again).
// Unicorn 2.0.1 exports the two routines that call wraps: the RAM offset of a host address and
// the invalidation of a RAM-offset range. Called directly with our own host pointers, they
// need neither the MMU nor the TLB.
//
// Relied on: version 2.0.1 (uc_version) and both routines exported; each RAM offset is checked
// against the library's own map back to the host address (`qemu_map_ram_ptr`) before use.
// Anything else answers false and the caller goes through the interface.
#include <unicorn/unicorn.h>

#include <cstddef>

namespace hypervisor {

// Drops every translation of guest code read from host memory [host, host + size), which the
// engine maps as one piece of RAM. False (nothing done) when the library's routines are not
// there or the memory is not the engine's RAM.
bool dropCodeAt(uc_engine* uc, const void* host, size_t size);

// Whether dropCodeAt can work in this process (the library's routines are there).
bool dropCodeAvailable();

// Forgets the engine's jump-cache entries (virtual PC -> translated block) for the guest
// virtual range [va, va + size). The engine's own TLB invalidation by address forgets them for
// one of its pages (`enginePage` bytes) and the one before; a guest page may be larger, and an
// entry left behind runs the block translated from the physical page the address mapped before.
// `cpu` is the engine's CPU state (ExceptionEntry::cpuOffset). False when the library's routine
// is missing.
bool forgetJumpCache(void* cpu, uint64_t enginePage, uint64_t va, uint64_t size);

}  // namespace hypervisor
