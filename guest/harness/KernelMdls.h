#pragma once
// Memory descriptor lists over the kernel's guest RAM. An MDL describes a virtual range of
// kernel memory; locking it fills its page-frame array with the guest page numbers of the
// pages (what a device is given), and a system mapping makes the pages addressable. The
// harness's memory is one flat view of guest RAM, so a system mapping is the described range
// itself, counted until it is unmapped. Misuse is recorded as a kernel assertion and the call
// does nothing: an MDL that was never allocated or already freed, locking twice, unlocking or
// unmapping what was not locked or mapped, freeing an MDL whose pages are still locked, a
// caller above the IRQL the call allows, pages that are not guest memory.
//
// Threading: every member is safe from any thread.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "guest/include/kwdm/KernelTypes.h"

namespace guestharness {

class Kernel;

class KernelMdls {
 public:
  explicit KernelMdls(Kernel& kernel);
  ~KernelMdls();
  KernelMdls(const KernelMdls&) = delete;
  KernelMdls& operator=(const KernelMdls&) = delete;

  MDL* allocate(void* va, ULONG length);
  void free(MDL* mdl);
  void probeAndLock(MDL* mdl, KPROCESSOR_MODE mode);
  void unlock(MDL* mdl);
  void* map(MDL* mdl, KPROCESSOR_MODE mode);
  void unmap(void* base, MDL* mdl);
  void* systemAddress(MDL* mdl);
  PFN_NUMBER* pfnArray(MDL* mdl);
  ULONG byteCount(MDL* mdl);

  // Test controls: the counts a test demands back at zero after removal, and the failure
  // switches. No driver reaches these.
  int liveMdls() const;
  int lockedMdls() const;
  int liveMappings() const;
  // The next `n` MDL allocations, or system mappings, fail (failure injection).
  void failAllocations(int n);
  void failMappings(int n);

 private:
  struct Record;
  Record* find(MDL* mdl, const char* call);  // under lock_; records misuse
  void checkIrql(KIRQL highest, const char* call);
  size_t pageOffset(const void* va) const;

  Kernel& kernel_;
  mutable std::mutex lock_;
  std::map<MDL*, std::unique_ptr<Record>> mdls_;
  int failAllocations_ = 0, failMappings_ = 0;
};

}  // namespace guestharness
