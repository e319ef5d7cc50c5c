#include "platform/hypervisor/StorePath.h"

#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <atomic>
#include <cstdint>

namespace {

using Lock = void* (*)(void*, uint64_t, uint64_t);
using Unlock = void (*)(void*);

// Handed out instead of a set; never read or written.
struct EmptySet {
  unsigned char unused;
} gEmptySet;

// Only the build whose set we know is never looked into outside the two functions. Settled
// before main, so the store path reads a plain constant.
const bool gKnownBuild = uc_version(nullptr, nullptr) == 0x020001FFu;  // 2.0.1, release

// Set by the first call; a plain load and store, since this sits on every guest store.
std::atomic<bool> gCalled{false};

Lock realLock() {
  static const Lock f = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "page_collection_lock_aarch64"));
  return f;
}

Unlock realUnlock() {
  static const Unlock f =
      reinterpret_cast<Unlock>(dlsym(RTLD_NEXT, "page_collection_unlock_aarch64"));
  return f;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* page_collection_lock_aarch64(
    void* uc, uint64_t start, uint64_t end) {
  if (gKnownBuild) {
    if (!gCalled.load(std::memory_order_relaxed)) gCalled.store(true, std::memory_order_relaxed);
    return &gEmptySet;
  }
  return realLock() ? realLock()(uc, start, end) : nullptr;
}

extern "C" __attribute__((visibility("default"))) void page_collection_unlock_aarch64(void* set) {
  if (set == &gEmptySet || set == nullptr) return;
  if (realUnlock()) realUnlock()(set);
}

namespace hypervisor {

bool storePathActive() { return gKnownBuild && gCalled.load(std::memory_order_relaxed); }

}  // namespace hypervisor
