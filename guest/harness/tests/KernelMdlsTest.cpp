// Memory descriptor lists over the kernel's guest RAM.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "guest/harness/Kernel.h"
#include "vmm/testsupport/GuestRAM.h"

namespace {

using guestharness::Kernel;

// Checks how the fake kernel allocates, locks, maps and frees memory descriptor lists. The usual
// path is IoAllocateMdl, MmProbeAndLockPages, a mapping, MmUnlockPages, IoFreeMdl, and the
// counters in `kernel.mdls()` follow it. Steps taken out of order must leave a recorded assertion
// and otherwise change nothing. MdlWorld's destructor expects every count at zero, so a test has
// to undo whatever it did.
constexpr uint64_t kMdlRamBase = 0x4000'0000;
constexpr uint64_t kMdlKernelBase = kMdlRamBase + (1 << 20);

// Guest RAM, a kernel and three contiguous pages to describe. The members' order matters: the
// kernel is built over `ram`, and the constructor body allocates from the kernel.
struct MdlWorld {
  davoz::testsupport::FakeGuestRAM ram{kMdlRamBase, 8 << 20};
  Kernel kernel{ram, kMdlKernelBase, 4 << 20};
  void* pages = nullptr;
  MdlWorld() {
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = -1;
    pages = MmAllocateContiguousMemory(3 * PAGE_SIZE, highest);
  }
  // Gives back the pages first, so that any allocation still counted is a leak of the test. The
  // body runs before the members are destroyed, so the kernel can still be asked.
  ~MdlWorld() {
    MmFreeContiguousMemory(pages);
    EXPECT_EQ(kernel.mdls().liveMdls(), 0);
    EXPECT_EQ(kernel.mdls().lockedMdls(), 0);
    EXPECT_EQ(kernel.mdls().liveMappings(), 0);
    EXPECT_EQ(kernel.liveAllocations(), 0u);
  }
  uint8_t* at(size_t offset) { return static_cast<uint8_t*>(pages) + offset; }
  // Matches part of an assertion's text, so callers can name just the telling words.
  bool asserted(const std::string& fragment) const {
    for (auto& a : kernel.assertions())
      if (a.find(fragment) != std::string::npos) return true;
    return false;
  }
};

TEST(KernelMdls, LockingGivesTheGuestPageNumbersOfEveryPageTheRangeTouches) {
  MdlWorld w;
  ASSERT_TRUE(w.pages);
  // 5000 bytes from the middle of the first page reach into the second, not the third.
  MDL* mdl = IoAllocateMdl(w.at(0x800), 5000, FALSE, FALSE, nullptr);
  ASSERT_TRUE(mdl);
  EXPECT_EQ(MmGetMdlByteCount(mdl), 5000u);
  MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
  EXPECT_EQ(w.kernel.mdls().lockedMdls(), 1);
  // A page frame number is the physical address divided by the page size.
  uint64_t first = static_cast<uint64_t>(MmGetPhysicalAddress(w.pages).QuadPart) / PAGE_SIZE;
  PFN_NUMBER* pfn = MmGetMdlPfnArray(mdl);
  ASSERT_TRUE(pfn);
  EXPECT_EQ(pfn[0], first);
  // The range ends at 0x800 + 5000 = 7048, past 4096 but short of 8192, so it touches two pages.
  EXPECT_EQ(pfn[1], first + 1);

  // The system mapping addresses the same guest bytes the device sees.
  auto* va = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute));
  ASSERT_EQ(va, w.at(0x800));
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), va) << "a mapped MDL answers its mapping";
  // Asking twice made one mapping, not two.
  EXPECT_EQ(w.kernel.mdls().liveMappings(), 1);
  va[4999] = 0x77;
  // Byte 4999 lies 2048 + 4999 = 7047 bytes from the start of the first page, which is 2951 bytes
  // into the second. Page number and offset together must lead the device to the byte just
  // written.
  EXPECT_EQ(**w.ram.hostPointer(pfn[1] * PAGE_SIZE + 0x800 + 4999 - PAGE_SIZE, 1), 0x77);

  // Unlocking releases the mapping with the pages.
  MmUnlockPages(mdl);
  EXPECT_EQ(w.kernel.mdls().liveMappings(), 0);
  EXPECT_EQ(w.kernel.mdls().lockedMdls(), 0);
  IoFreeMdl(mdl);
  EXPECT_TRUE(w.kernel.assertions().empty());
}

// Pool blocks of a page or more start on a guest page, so an MDL of one spans just its pages.
TEST(KernelMdls, LargePoolBlocksSpanOnlyTheirOwnPages) {
  MdlWorld w;
  // A small block goes first, so that the large one doesn't start on a page merely because it
  // follows whole pages.
  void* small = ExAllocatePool2(POOL_FLAG_NON_PAGED, 24, 0);
  void* big = ExAllocatePool2(POOL_FLAG_NON_PAGED, 2 * PAGE_SIZE, 0);
  ASSERT_TRUE(small && big);
  EXPECT_EQ(MmGetPhysicalAddress(big).QuadPart % PAGE_SIZE, 0);
  MDL* mdl = IoAllocateMdl(big, 2 * PAGE_SIZE, FALSE, FALSE, nullptr);
  MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
  PFN_NUMBER* pfn = MmGetMdlPfnArray(mdl);
  // The second page number is compared with the physical address of the block's second page,
  // worked out without the MDL.
  EXPECT_EQ(pfn[1], uint64_t(MmGetPhysicalAddress(static_cast<uint8_t*>(big) + PAGE_SIZE).QuadPart) / PAGE_SIZE);
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
  ExFreePoolWithTag(big, 0);
  ExFreePoolWithTag(small, 0);
}

TEST(KernelMdls, AnExplicitMappingIsUnmappedByItsAddress) {
  MdlWorld w;
  MDL* mdl = IoAllocateMdl(w.pages, 3 * PAGE_SIZE, FALSE, FALSE, nullptr);
  ASSERT_TRUE(mdl);
  MmProbeAndLockPages(mdl, KernelMode, IoModifyAccess);
  void* va = MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority);
  ASSERT_EQ(va, w.pages);
  EXPECT_EQ(w.kernel.mdls().liveMappings(), 1);
  MmUnmapLockedPages(va, mdl);
  // Read before the unlock, which would have dropped the mapping too.
  EXPECT_EQ(w.kernel.mdls().liveMappings(), 0);
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
  EXPECT_TRUE(w.kernel.assertions().empty());
}

// Each misuse is recorded and changes nothing the test did not undo itself.
TEST(KernelMdls, MisuseIsRecordedNotFollowed) {
  // One misuse: a name for the trace, the steps, and part of the assertion expected. The steps get
  // a fresh world and an allocated, unlocked MDL of one page, and must leave it freed because the
  // destructor checks the counts.
  struct Case {
    const char* name;
    std::function<void(MdlWorld&, MDL*)> misuse;
    const char* assertion;
  };
  // Stack memory for the last case, which captures it by reference.
  int local = 0;
  const Case cases[] = {
      {"free twice", [](MdlWorld&, MDL* m) { IoFreeMdl(m); IoFreeMdl(m); }, "IoFreeMdl of an MDL that was not allocated"},
      {"lock after free", [](MdlWorld&, MDL* m) { IoFreeMdl(m); MmProbeAndLockPages(m, KernelMode, IoWriteAccess); },
       "MmProbeAndLockPages of an MDL that was not allocated"},
      {"unlock what is not locked", [](MdlWorld&, MDL* m) { MmUnlockPages(m); IoFreeMdl(m); },
       "MmUnlockPages of an MDL that is not locked"},
      {"lock twice",
       [](MdlWorld&, MDL* m) {
         MmProbeAndLockPages(m, KernelMode, IoWriteAccess);
         // The second lock is refused, not stacked: a single unlock below is enough.
         MmProbeAndLockPages(m, KernelMode, IoWriteAccess);
         MmUnlockPages(m);
         IoFreeMdl(m);
       },
       "already locked"},
      {"free while locked",
       [](MdlWorld&, MDL* m) {
         MmProbeAndLockPages(m, KernelMode, IoWriteAccess);
         // No unlock follows, yet the destructor expects no locked MDL, so the free is recorded
         // and still clears the lock.
         IoFreeMdl(m);
       },
       "IoFreeMdl of an MDL whose pages are still locked"},
      {"map what is not locked",
       [](MdlWorld& w, MDL* m) {
         // The Safe form maps through MmMapLockedPagesSpecifyCache, which is why the assertion
         // names that function.
         EXPECT_EQ(MmGetSystemAddressForMdlSafe(m, NormalPagePriority), nullptr);
         EXPECT_EQ(w.kernel.mdls().liveMappings(), 0);
         IoFreeMdl(m);
       },
       "MmMapLockedPagesSpecifyCache of an MDL that is not locked"},
      {"map twice",
       [](MdlWorld& w, MDL* m) {
         MmProbeAndLockPages(m, KernelMode, IoWriteAccess);
         void* va = MmMapLockedPagesSpecifyCache(m, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority);
         // Unlike the Safe form, which answers the existing mapping, an explicit second mapping
         // gets null.
         EXPECT_EQ(MmMapLockedPagesSpecifyCache(m, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority), nullptr);
         EXPECT_EQ(w.kernel.mdls().liveMappings(), 1);
         MmUnmapLockedPages(va, m);
         MmUnlockPages(m);
         IoFreeMdl(m);
       },
       "already mapped"},
      {"unmap what is not mapped",
       [](MdlWorld&, MDL* m) {
         MmProbeAndLockPages(m, KernelMode, IoWriteAccess);
         // The page number array is a valid address but no mapping.
         MmUnmapLockedPages(MmGetMdlPfnArray(m), m);
         MmUnlockPages(m);
         IoFreeMdl(m);
       },
       "MmUnmapLockedPages of a range that is not mapped"},
      {"unmap at another address",
       [](MdlWorld& w, MDL* m) {
         MmProbeAndLockPages(m, KernelMode, IoWriteAccess);
         void* va = MmGetSystemAddressForMdlSafe(m, NormalPagePriority);
         // The MDL covers one page from w.pages, so this address is the first byte beyond its
         // mapping.
         MmUnmapLockedPages(w.at(PAGE_SIZE), m);
         EXPECT_EQ(w.kernel.mdls().liveMappings(), 1) << "the real mapping stays";
         MmUnmapLockedPages(va, m);
         MmUnlockPages(m);
         IoFreeMdl(m);
       },
       "MmUnmapLockedPages of a range that is not mapped"},
      {"user-mode lock",
       [](MdlWorld& w, MDL* m) {
         // The lock is refused, so there is nothing to unlock before the free.
         MmProbeAndLockPages(m, UserMode, IoReadAccess);
         EXPECT_EQ(w.kernel.mdls().lockedMdls(), 0);
         IoFreeMdl(m);
       },
       "MmProbeAndLockPages of user memory"},
      {"lock above dispatch level",
       [](MdlWorld&, MDL* m) {
         guestharness::setCurrentIrql(DISPATCH_LEVEL + 1);
         // The violation is recorded but the pages are locked all the same; otherwise the unlock
         // below would add a second assertion.
         MmProbeAndLockPages(m, KernelMode, IoWriteAccess);
         guestharness::setCurrentIrql(PASSIVE_LEVEL);
         MmUnlockPages(m);
         IoFreeMdl(m);
       },
       "MmProbeAndLockPages above its IRQL"},
      {"lock of memory that is no guest memory",
       [&local](MdlWorld& w, MDL* m) {
         // This case needs an MDL of its own, so the one it was given is freed first.
         IoFreeMdl(m);
         MDL* stack = IoAllocateMdl(&local, sizeof local, FALSE, FALSE, nullptr);
         MmProbeAndLockPages(stack, KernelMode, IoWriteAccess);
         EXPECT_EQ(w.kernel.mdls().lockedMdls(), 0);
         IoFreeMdl(stack);
       },
       "MmProbeAndLockPages of an address that is not guest memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case keeps assertions and counts from carrying over.
    MdlWorld w;
    MDL* mdl = IoAllocateMdl(w.pages, PAGE_SIZE, FALSE, FALSE, nullptr);
    ASSERT_TRUE(mdl);
    c.misuse(w, mdl);
    EXPECT_TRUE(w.asserted(c.assertion));
    // Exactly one: the cleanup steps in a case must not add any of their own.
    EXPECT_EQ(w.kernel.assertions().size(), 1u);
  }
}

TEST(KernelMdls, AllocationsAndMappingsCanBeMadeToFail) {
  MdlWorld w;
  // Only the next allocation fails; the retry below gets its MDL.
  w.kernel.mdls().failAllocations(1);
  EXPECT_EQ(IoAllocateMdl(w.pages, PAGE_SIZE, FALSE, FALSE, nullptr), nullptr);
  EXPECT_EQ(w.kernel.mdls().liveMdls(), 0);
  MDL* mdl = IoAllocateMdl(w.pages, PAGE_SIZE, FALSE, FALSE, nullptr);
  ASSERT_TRUE(mdl);
  MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
  w.kernel.mdls().failMappings(1);
  // A failed mapping leaves the MDL locked and unmapped, so it can be tried again without locking
  // anew.
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), nullptr);
  EXPECT_EQ(w.kernel.mdls().liveMappings(), 0);
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), w.pages) << "only one mapping fails";
  // Drops the mapping as well, so no separate unmap is needed.
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
  EXPECT_TRUE(w.kernel.assertions().empty());
}

}  // namespace
