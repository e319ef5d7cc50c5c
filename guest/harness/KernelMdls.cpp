/*
 * Keeps one heap record for each MDL handed to a driver and answers the driver's MDL calls from
 * it. An MDL is allocated, locked, perhaps mapped, unlocked and freed; each step finds the record
 * under lock_ and checks its state before changing it. The C functions at the end forward to the
 * current Kernel's KernelMdls. The count methods read the same records, so they show what was not
 * given back.
 */
#include "guest/harness/KernelMdls.h"

#include <string>

#include "guest/harness/Kernel.h"

// The driver's MDL pointer: the harness keeps everything else in its own record.
struct _MDL {
  guestharness::KernelMdls* owner;
};

namespace guestharness {

struct KernelMdls::Record {
  // Its address is the MDL pointer a driver gets and the key in mdls_. It stays put because the
  // record is on the heap and only its unique_ptr moves.
  _MDL self{};
  uint8_t* va = nullptr;
  ULONG length = 0;
  std::vector<PFN_NUMBER> pfns;
  bool locked = false;
  void* mapped = nullptr;
};

namespace {

}  // namespace

// Pages are guest pages: the host view of guest RAM need not be page-aligned.
size_t KernelMdls::pageOffset(const void* va) const {
  // With 4096-byte pages, physical 0x12345 gives offset 0x345. An address without a physical one
  // falls back to its own low bits, so allocate can still size it; probeAndLock refuses it later.
  auto pa = kernel_.physical(va);
  return pa ? *pa % PAGE_SIZE : reinterpret_cast<uintptr_t>(va) % PAGE_SIZE;
}

KernelMdls::KernelMdls(Kernel& kernel) : kernel_(kernel) {}
KernelMdls::~KernelMdls() = default;

void KernelMdls::checkIrql(KIRQL highest, const char* call) {
  if (KeGetCurrentIrql() > highest) kernel_.assertion(std::string(call) + " above its IRQL");
}

// The pointer is only compared with the keys, never dereferenced, so a null or freed one can be
// looked up. The returned record may be used only while lock_ is held.
KernelMdls::Record* KernelMdls::find(MDL* mdl, const char* call) {
  auto it = mdls_.find(mdl);
  if (it != mdls_.end()) return it->second.get();
  kernel_.assertion(std::string(call) + " of an MDL that was not allocated");
  return nullptr;
}

MDL* KernelMdls::allocate(void* va, ULONG length) {
  checkIrql(DISPATCH_LEVEL, "IoAllocateMdl");
  std::lock_guard guard(lock_);
  if (failAllocations_ > 0) {
    --failAllocations_;
    return nullptr;
  }
  if (length == 0) return nullptr;
  auto r = std::make_unique<Record>();
  r->self.owner = this;
  r->va = static_cast<uint8_t*>(va);
  r->length = length;
  // Counts the pages touched: offset 4000 and length 200 give (4000 + 200 + 4095) / 4096 = 2. The
  // frames stay zero until the pages are locked.
  r->pfns.assign((pageOffset(va) + length + PAGE_SIZE - 1) / PAGE_SIZE, 0);
  MDL* mdl = &r->self;
  mdls_[mdl] = std::move(r);
  return mdl;
}

void KernelMdls::free(MDL* mdl) {
  checkIrql(DISPATCH_LEVEL, "IoFreeMdl");
  std::lock_guard guard(lock_);
  Record* r = find(mdl, "IoFreeMdl");
  if (!r) return;
  // The record is still erased below, so the MDL leaves all three counts.
  if (r->locked) kernel_.assertion("IoFreeMdl of an MDL whose pages are still locked");
  mdls_.erase(mdl);
}

void KernelMdls::probeAndLock(MDL* mdl, KPROCESSOR_MODE mode) {
  // Every page here is non-paged guest memory, which may be locked up to dispatch level.
  checkIrql(DISPATCH_LEVEL, "MmProbeAndLockPages");
  std::lock_guard guard(lock_);
  Record* r = find(mdl, "MmProbeAndLockPages");
  if (!r) return;
  if (mode != KernelMode) {
    kernel_.assertion("MmProbeAndLockPages of user memory, which the kernel's RAM has none of");
    return;
  }
  if (r->locked) {
    kernel_.assertion("MmProbeAndLockPages of an MDL that is already locked");
    return;
  }
  const uint8_t* base = r->va - pageOffset(r->va);
  // Filled aside and moved in after the last page resolves, so a failure midway leaves the record
  // unlocked and its frames zero.
  std::vector<PFN_NUMBER> pfns(r->pfns.size());
  for (size_t i = 0; i < pfns.size(); ++i) {
    auto pa = kernel_.physical(base + i * PAGE_SIZE);
    if (!pa) {
      // The real kernel raises an access violation here; nothing is locked.
      kernel_.assertion("MmProbeAndLockPages of an address that is not guest memory");
      return;
    }
    pfns[i] = static_cast<PFN_NUMBER>(*pa / PAGE_SIZE);
  }
  r->pfns = std::move(pfns);
  r->locked = true;
}

void KernelMdls::unlock(MDL* mdl) {
  checkIrql(DISPATCH_LEVEL, "MmUnlockPages");
  std::lock_guard guard(lock_);
  Record* r = find(mdl, "MmUnlockPages");
  if (!r) return;
  if (!r->locked) {
    kernel_.assertion("MmUnlockPages of an MDL that is not locked");
    return;
  }
  r->mapped = nullptr;  // unlocking releases the system mapping with the pages
  r->locked = false;
  // Zeroed but not shrunk: the next probeAndLock takes its page count from this size.
  r->pfns.assign(r->pfns.size(), 0);
}

void* KernelMdls::map(MDL* mdl, KPROCESSOR_MODE mode) {
  checkIrql(DISPATCH_LEVEL, "MmMapLockedPagesSpecifyCache");
  std::lock_guard guard(lock_);
  Record* r = find(mdl, "MmMapLockedPagesSpecifyCache");
  if (!r) return nullptr;
  if (mode != KernelMode) {
    kernel_.assertion("MmMapLockedPagesSpecifyCache into user mode, which the harness does not map");
    return nullptr;
  }
  if (!r->locked) {
    kernel_.assertion("MmMapLockedPagesSpecifyCache of an MDL that is not locked");
    return nullptr;
  }
  if (r->mapped) {
    kernel_.assertion("MmMapLockedPagesSpecifyCache of an MDL that is already mapped");
    return nullptr;
  }
  // Tested after the misuse checks, so a refused call does not use up an injected failure.
  if (failMappings_ > 0) {
    --failMappings_;
    return nullptr;
  }
  r->mapped = r->va;
  return r->mapped;
}

void KernelMdls::unmap(void* base, MDL* mdl) {
  checkIrql(DISPATCH_LEVEL, "MmUnmapLockedPages");
  std::lock_guard guard(lock_);
  Record* r = find(mdl, "MmUnmapLockedPages");
  if (!r) return;
  // The null test is needed as well: a null base would equal the null `mapped` of an unmapped MDL.
  if (!r->mapped || r->mapped != base) {
    kernel_.assertion("MmUnmapLockedPages of a range that is not mapped");
    return;
  }
  r->mapped = nullptr;
}

void* KernelMdls::systemAddress(MDL* mdl) {
  {
    // The scope ends before map is called, because map takes lock_ itself and a std::mutex cannot
    // be locked twice by one thread.
    std::lock_guard guard(lock_);
    Record* r = find(mdl, "MmGetSystemAddressForMdlSafe");
    if (!r) return nullptr;
    if (r->mapped) return r->mapped;
  }
  return map(mdl, KernelMode);
}

// Points into the record. A lock moves in a new array, so fetch the pointer after locking; free
// ends its life.
PFN_NUMBER* KernelMdls::pfnArray(MDL* mdl) {
  std::lock_guard guard(lock_);
  Record* r = find(mdl, "MmGetMdlPfnArray");
  return r ? r->pfns.data() : nullptr;
}

ULONG KernelMdls::byteCount(MDL* mdl) {
  std::lock_guard guard(lock_);
  Record* r = find(mdl, "MmGetMdlByteCount");
  return r ? r->length : 0;
}

int KernelMdls::liveMdls() const {
  std::lock_guard guard(lock_);
  return static_cast<int>(mdls_.size());
}

int KernelMdls::lockedMdls() const {
  std::lock_guard guard(lock_);
  int n = 0;
  for (auto& [mdl, r] : mdls_) n += r->locked;
  return n;
}

int KernelMdls::liveMappings() const {
  std::lock_guard guard(lock_);
  int n = 0;
  for (auto& [mdl, r] : mdls_) n += r->mapped != nullptr;
  return n;
}

// Replaces the count left from an earlier call; zero switches the failures off.
void KernelMdls::failAllocations(int n) {
  std::lock_guard guard(lock_);
  failAllocations_ = n;
}

void KernelMdls::failMappings(int n) {
  std::lock_guard guard(lock_);
  failMappings_ = n;
}

}  // namespace guestharness

using guestharness::Kernel;

extern "C" {

// Unnamed parameters are ignored in these entry points; here that means an IRP passed in is not
// linked to the MDL.
MDL* IoAllocateMdl(PVOID va, ULONG length, BOOLEAN, BOOLEAN, IRP*) {
  return Kernel::current().mdls().allocate(va, length);
}
void IoFreeMdl(MDL* mdl) { Kernel::current().mdls().free(mdl); }
void MmProbeAndLockPages(MDL* mdl, KPROCESSOR_MODE mode, LOCK_OPERATION) {
  Kernel::current().mdls().probeAndLock(mdl, mode);
}
void MmUnlockPages(MDL* mdl) { Kernel::current().mdls().unlock(mdl); }
PVOID MmMapLockedPagesSpecifyCache(MDL* mdl, KPROCESSOR_MODE mode, MEMORY_CACHING_TYPE, PVOID, ULONG, ULONG) {
  return Kernel::current().mdls().map(mdl, mode);
}
void MmUnmapLockedPages(PVOID base, MDL* mdl) { Kernel::current().mdls().unmap(base, mdl); }
PVOID MmGetSystemAddressForMdlSafe(MDL* mdl, ULONG) { return Kernel::current().mdls().systemAddress(mdl); }
PFN_NUMBER* MmGetMdlPfnArray(MDL* mdl) { return Kernel::current().mdls().pfnArray(mdl); }
ULONG MmGetMdlByteCount(MDL* mdl) { return Kernel::current().mdls().byteCount(mdl); }

}  // extern "C"
