#include "platform/hypervisor/CodeDrop.h"

#include <cstdint>

#include "platform/hypervisor/LibrarySymbol.h"

namespace {

using RamAddrFromHost = uint64_t (*)(void* uc, const void* host);
using MapRam = void* (*)(void* uc, void* block, uint64_t ramAddr);
using InvalidateRange = void (*)(void* uc, uint64_t start, uint64_t end);
using FlushJumpCache = void (*)(void* cpu, uint64_t addr);

constexpr uint64_t kNoRamAddr = ~uint64_t{0};

struct DropLibrary {
  bool known = hypervisor::knownLibraryBuild();
  RamAddrFromHost ramAddr =
      hypervisor::librarySymbol<RamAddrFromHost>("qemu_ram_addr_from_host_aarch64");
  MapRam mapRam = hypervisor::librarySymbol<MapRam>("qemu_map_ram_ptr_aarch64");
  InvalidateRange invalidate =
      hypervisor::librarySymbol<InvalidateRange>("tb_invalidate_phys_range_aarch64");
  // Forgets the entries of the engine page holding addr and of the one before it.
  FlushJumpCache flushJumps =
      hypervisor::librarySymbol<FlushJumpCache>("tb_flush_jmp_cache_aarch64");

  bool complete() const { return known && ramAddr && mapRam && invalidate; }
};

const DropLibrary& dropLibrary() {
  static const DropLibrary lib;
  return lib;
}

}  // namespace

namespace hypervisor {

bool dropCodeAvailable() { return dropLibrary().complete(); }

bool dropCodeAt(uc_engine* uc, const void* host, size_t size) {
  const DropLibrary& lib = dropLibrary();
  if (!lib.complete() || size == 0) return false;
  const auto* bytes = static_cast<const uint8_t*>(host);
  const uint64_t start = lib.ramAddr(uc, bytes);
  if (start == kNoRamAddr) return false;
  // One piece of the engine's RAM: both ends map back to the host range, so the offsets in
  // between are its own.
  const uint64_t last = lib.ramAddr(uc, bytes + size - 1);
  if (last != start + size - 1 || lib.mapRam(uc, nullptr, start) != bytes ||
      lib.mapRam(uc, nullptr, last) != bytes + size - 1)
    return false;
  lib.invalidate(uc, start, start + size);
  return true;
}

bool forgetJumpCache(void* cpu, uint64_t enginePage, uint64_t va, uint64_t size) {
  const DropLibrary& lib = dropLibrary();
  if (!lib.known || !lib.flushJumps || !cpu || enginePage == 0) return false;
  // Each call covers the page at its address and the one before.
  for (uint64_t at = va + enginePage; at - va < size + enginePage; at += 2 * enginePage)
    lib.flushJumps(cpu, at);
  return true;
}

}  // namespace hypervisor
