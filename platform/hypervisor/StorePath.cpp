#include "platform/hypervisor/StorePath.h"

#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <atomic>
#include <cstdint>
#include <mutex>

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

bool storePathActive() {
  static const bool active = [] {
    if (!gKnownBuild) return false;
    uc_engine* uc = nullptr;
    if (uc_open(UC_ARCH_ARM64, UC_MODE_ARM, &uc) != UC_ERR_OK) return false;
    // str x0, [x1]; then an undefined word stops the run.
    const uint32_t code[] = {0xF9000020, 0x00000000};
    bool ok = uc_mem_map(uc, 0x10000, 0x2000, UC_PROT_ALL) == UC_ERR_OK &&
              uc_mem_write(uc, 0x10000, code, sizeof code) == UC_ERR_OK;
    uint64_t target = 0x11000;
    ok = ok && uc_reg_write(uc, UC_ARM64_REG_X1, &target) == UC_ERR_OK;
    gCalled.store(false);
    if (ok) uc_emu_start(uc, 0x10000, 0x10004, 0, 1);
    uc_close(uc);
    return ok && gCalled.load();
  }();
  return active;
}

}  // namespace hypervisor
