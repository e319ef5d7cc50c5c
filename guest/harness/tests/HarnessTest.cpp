// The kernel services and display-kernel callbacks the guest drivers run on.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "guest/harness/DisplayKernel.h"
#include "guest/harness/Kernel.h"
#include "vmm/display/virtiogpu/VirtioGPU.h"
#include "vmm/display/virtiogpu/VirtioGPUPCI.h"
#include "vmm/testsupport/GuestRAM.h"

namespace {

using guestharness::BugCheck;
using guestharness::DisplayKernel;
using guestharness::Kernel;

// Drives the fake kernel and display kernel the way a driver would, calling their C functions and
// then reading the counters and recorded assertions to see what came of it. The C calls take no
// kernel argument, so a World or a Display has to be alive before the first one. Display tests
// register a callback table with DxgkInitialize, then add the device, use it and remove it. Misuse
// and injected failures are checked by their status and by the assertion they leave, and live
// counts must fall back to zero once everything is given back.
constexpr uint64_t kBase = 0x4000'0000;
constexpr ULONG kTag = 0x74736574;  // "test"

struct World {
  davoz::testsupport::FakeGuestRAM ram{kBase, 8 << 20};
  // The kernel is built over `ram`, so `ram` has to be declared first; it is then also destroyed
  // last. The kernel's own memory starts 1 MiB into the RAM and is 4 MiB long: 0x40100000 up to
  // 0x40500000.
  Kernel kernel{ram, kBase + (1 << 20), 4 << 20};
};

TEST(HarnessMemory, PoolAndContiguousMemoryAreRealGuestPhysicalMemory) {
  World w;
  auto* p = static_cast<uint8_t*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 100, kTag));
  ASSERT_TRUE(p);
  uint64_t gpa = static_cast<uint64_t>(MmGetPhysicalAddress(p).QuadPart);
  // The block must lie inside the 4 MiB handed to the kernel, not merely somewhere in the RAM.
  EXPECT_GE(gpa, kBase + (1 << 20));
  EXPECT_LT(gpa + 100, kBase + (5 << 20));
  std::memset(p, 0x5A, 100);
  // Offset 99 is the last of the 100 bytes, so the whole block has to be reachable at its physical
  // address.
  EXPECT_EQ(**w.ram.hostPointer(gpa + 99, 1), 0x5A) << "the device sees what the driver wrote";

  PHYSICAL_ADDRESS highest;
  // All bits set: no upper limit on where the pages may lie.
  highest.QuadPart = -1;
  // One byte more than three pages, so the size is no multiple of a page and the alignment has to
  // come from the allocator.
  void* pages = MmAllocateContiguousMemory(3 * 4096 + 1, highest);
  ASSERT_TRUE(pages);
  EXPECT_EQ(MmGetPhysicalAddress(pages).QuadPart % 4096, 0);
  EXPECT_TRUE(MmIsAddressValid(pages));
  int local = 0;
  EXPECT_FALSE(MmIsAddressValid(&local)) << "stack memory is not guest memory";
  EXPECT_EQ(w.kernel.liveAllocations(), 2u);

  // Freed blocks coalesce: a block as large as everything freed fits again.
  ExFreePoolWithTag(p, kTag);
  MmFreeContiguousMemory(pages);
  EXPECT_EQ(w.kernel.liveAllocations(), 0u);
  // This asks for the kernel's entire 4 MiB. It fits only if both blocks are back, have merged
  // into one and leave no bookkeeping inside the range.
  void* all = ExAllocatePool2(POOL_FLAG_NON_PAGED, 4 << 20, kTag);
  EXPECT_TRUE(all);
  ExFreePoolWithTag(all, kTag);

  // The count is used up by the next allocation: the first call below gets null, the second
  // succeeds.
  w.kernel.failAllocations(1);
  EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, kTag), nullptr);
  void* next = ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, kTag);
  EXPECT_TRUE(next);
  ExFreePoolWithTag(next, kTag);

  int bogus = 0;
  // A stack address never came from the pool.
  ExFreePoolWithTag(&bogus, kTag);
  ASSERT_EQ(w.kernel.assertions().size(), 1u) << "a foreign free is caught, not followed";
}

TEST(HarnessKernel, BugCheckCarriesItsFourParameters) {
  World w;
  // In the harness a bug check is thrown as a BugCheck, which is how the test outlives a call that
  // never returns on Windows.
  try {
    KeBugCheckEx(0xE2, guestharness::tag4("kSRQ"), 2, 3, 4);
    FAIL() << "a bug check does not return";
  } catch (const BugCheck& b) {
    EXPECT_EQ(b.code, 0xE2u);
    // The tag's first character sits in the lowest byte: 'k' 0x6B, 'S' 0x53, 'R' 0x52, 'Q' 0x51
    // make 0x5152536B.
    EXPECT_EQ(b.p[0], 0x5152536Bu);
    EXPECT_EQ(b.p[3], 4u);
  }
  // The kernel keeps its own record, so a bug check is still visible to a test that doesn't catch
  // the exception itself.
  ASSERT_EQ(w.kernel.bugChecks().size(), 1u);
}

// vDbgPrintEx takes a va_list, so this wrapper collects the variable arguments for it. It prints
// with component 101, which the test finds again in the captured line.
void print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vDbgPrintEx(101, 3, format, args);
  va_end(args);
}

TEST(HarnessKernel, DebugPrintsAreCapturedWithKernelFormats) {
  World w;
  print("a=%I64x b=%I64u c=%Id d=%s\n", 0x1234567890ull, 42ull, size_t{7}, "x");
  auto lines = w.kernel.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "a=1234567890 b=42 c=7 d=x\n");
  EXPECT_EQ(lines[0].component, 101u);
}

TEST(HarnessKernel, LocksRaiseTheIrqlAndEventsWake) {
  World w;
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  // The call returns the IRQL from before the raise; the release needs that value to restore it.
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  KEVENT e;
  KeInitializeEvent(&e, SynchronizationEvent, FALSE);
  // A negative timeout is relative and counts units of 100 ns: 10,000 of them are 1 ms.
  LONGLONG shortWait = -10'000;  // 1 ms
  EXPECT_EQ(KeWaitForSingleObject(&e, 0, 0, FALSE, &shortWait), STATUS_TIMEOUT);
  HANDLE t = nullptr;
  // The lambda captures nothing, so it converts to the plain function pointer a thread routine
  // must be; the event reaches it as the context.
  ASSERT_EQ(PsCreateSystemThread(&t, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                 [](PVOID ev) { KeSetEvent(static_cast<KEVENT*>(ev), 0, FALSE); }, &e),
            STATUS_SUCCESS);
  PVOID thread = nullptr;
  // The reference is taken before the handle is closed, as the object is waited on further down
  // without a handle.
  ASSERT_EQ(ObReferenceObjectByHandle(t, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(t), STATUS_SUCCESS);
  EXPECT_EQ(w.kernel.liveThreads(), 1);
  // A null timeout waits without limit, so this returns only through the thread's KeSetEvent.
  EXPECT_EQ(KeWaitForSingleObject(&e, 0, 0, FALSE, nullptr), STATUS_SUCCESS);
  // The wait before this one consumed the signal, as a SynchronizationEvent lets one waiter
  // through and resets itself.
  EXPECT_EQ(KeWaitForSingleObject(&e, 0, 0, FALSE, &shortWait), STATUS_TIMEOUT) << "auto-reset";
  // Waiting for the thread itself makes sure it is done with `e`, which lives on this stack.
  EXPECT_EQ(KeWaitForSingleObject(thread, 0, 0, FALSE, nullptr), STATUS_SUCCESS);
  ObDereferenceObject(thread);
  EXPECT_EQ(w.kernel.liveThreads(), 0);
}

TEST(HarnessKernel, RegisterWindowsRouteToTheDeviceAndUserCopiesAreChecked) {
  World w;
  std::vector<std::tuple<uint64_t, int, uint64_t>> writes;
  // The read handler encodes offset and width in its answer: a 4-byte read at offset 8 gives 8 *
  // 16 + 4 = 132. The write handler records what arrives.
  void* regs = w.kernel.mapRegisters(0x100, {[](uint64_t off, int size) { return off * 16 + size; },
                                             [&](uint64_t off, int size, uint64_t v) { writes.emplace_back(off, size, v); }});
  ASSERT_TRUE(regs);
  auto* base = static_cast<volatile uint8_t*>(regs);
  EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base + 8)), 8u * 16 + 4);
  WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(base + 0x20), 0xBEEF);
  // A 16-bit write has to arrive once, with size 2, neither split nor widened.
  EXPECT_EQ(writes, (std::vector<std::tuple<uint64_t, int, uint64_t>>{{0x20, 2, 0xBEEF}}));
  w.kernel.unmapRegisters(regs);
  EXPECT_EQ(w.kernel.liveRegisterMappings(), 0u);

  std::vector<uint8_t> user(32, 0);
  // Registers the 32 bytes as memory of process 50; the copies below are judged by the current
  // process and by this range.
  w.kernel.addUserRange(50, user.data(), user.size());
  const char data[8] = "payload";
  Kernel::setCurrentProcess(50);
  // Bytes 24 to 31, ending exactly at the end of the range. Starting at 25 the copy would need
  // byte 32, which is outside.
  EXPECT_EQ(SorvanHarnessCopyToUser(user.data() + 24, data, 8), STATUS_SUCCESS);
  EXPECT_EQ(SorvanHarnessCopyToUser(user.data() + 25, data, 8), STATUS_ACCESS_VIOLATION) << "one byte past";
  char back[8] = {};
  EXPECT_EQ(SorvanHarnessCopyFromUser(back, user.data() + 24, 8), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(back, data, 8), 0);
  // Filled with a known pattern, so that a refused copy which still moved some bytes would show.
  char untouched[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(SorvanHarnessCopyFromUser(untouched, user.data() + 25, 8), STATUS_ACCESS_VIOLATION) << "one byte past";
  EXPECT_EQ(SorvanHarnessCopyFromUser(untouched, data, 8), STATUS_ACCESS_VIOLATION) << "kernel memory";
  EXPECT_EQ(std::memcmp(untouched, "xxxxxxxx", 8), 0);
  Kernel::setCurrentProcess(51);
  EXPECT_EQ(SorvanHarnessCopyToUser(user.data(), data, 8), STATUS_ACCESS_VIOLATION) << "another process's memory";
  EXPECT_EQ(SorvanHarnessCopyFromUser(back, user.data() + 24, 8), STATUS_ACCESS_VIOLATION) << "another process's memory";
  // Attached to process 50, this thread reads and writes that process's memory; detached, it
  // is back in its own.
  KAPC_STATE apc;
  // The harness names a process object by 0x1000 plus the process id, so this value is process 50.
  KeStackAttachProcess(reinterpret_cast<PVOID>(uintptr_t{0x1000 + 50}), &apc);
  EXPECT_EQ(PsGetCurrentProcessId(), reinterpret_cast<HANDLE>(uintptr_t{50}));
  EXPECT_EQ(SorvanHarnessCopyFromUser(back, user.data() + 24, 8), STATUS_SUCCESS);
  // `apc` holds what the attach saved; the detach uses it to return to process 51.
  KeUnstackDetachProcess(&apc);
  EXPECT_EQ(PsGetCurrentProcessId(), reinterpret_cast<HANDLE>(uintptr_t{51}));
  EXPECT_TRUE(w.kernel.assertions().empty());
  // The thread is no longer attached here. This call and the attach to null each record one
  // assertion and the test goes on.
  KeUnstackDetachProcess(&apc);
  KeStackAttachProcess(nullptr, &apc);
  EXPECT_EQ(w.kernel.assertions().size(), 2u) << "a detach without an attach, an attach to no process";
  w.kernel.clearAssertions();
  // Process objects are referenced and given back per process; anything else is a fault.
  ObReferenceObject(PsGetCurrentProcess());
  // The current process is 51, so the two references are on different processes.
  ObReferenceObject(reinterpret_cast<PVOID>(uintptr_t{0x1000 + 50}));
  EXPECT_EQ(w.kernel.processReferences(), 2);
  ObDereferenceObject(reinterpret_cast<PVOID>(uintptr_t{0x1000 + 50}));
  // Process 50 has nothing left to give back. The count is kept per process, so the reference on
  // 51 survives and the total stays at 1.
  ObDereferenceObject(reinterpret_cast<PVOID>(uintptr_t{0x1000 + 50}));
  EXPECT_EQ(w.kernel.processReferences(), 1);
  // `back` is a local array, so its address names no process.
  ObReferenceObject(back);
  EXPECT_EQ(w.kernel.assertions().size(), 2u) << "a process given back twice, a reference on no process";
  ObDereferenceObject(PsGetCurrentProcess());
  EXPECT_EQ(w.kernel.processReferences(), 0);
  w.kernel.clearAssertions();
  // The current process is set through a static call, not on `w`, so it is put back to 4, the
  // System process on Windows.
  Kernel::setCurrentProcess(4);
  // The payload is intact: had the refused copy to offset 25 written anything, byte 25 would hold
  // 'p' instead of 'a'.
  EXPECT_EQ(std::memcmp(user.data() + 24, data, 8), 0);
}

TEST(HarnessRegistry, ValuesAreTypedAndOpenKeysCounted) {
  World w;
  HANDLE key;
  ASSERT_EQ(IoOpenDeviceRegistryKey(nullptr, PLUGPLAY_REGKEY_DRIVER, KEY_SET_VALUE, &key), STATUS_SUCCESS);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"Value");
  ULONG v = 77;
  ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &v, 4), STATUS_SUCCESS);
  // The structure has three 4-byte fields before its data, so a REG_DWORD takes 12 + 4 = 16 bytes
  // and 20 are enough.
  uint8_t buffer[20];
  ULONG length = 0;
  ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &length), STATUS_SUCCESS);
  auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
  EXPECT_EQ(info->Type, ULONG{REG_DWORD});
  EXPECT_EQ(info->DataLength, 4u);
  RtlInitUnicodeString(&name, u"Missing");
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &length),
            STATUS_OBJECT_NAME_NOT_FOUND);
  // Neither the query that succeeded nor the one that failed changed the count; only the open and
  // the close do.
  EXPECT_EQ(w.kernel.openKeys, 1);
  ZwClose(key);
  EXPECT_EQ(w.kernel.openKeys, 0);
  w.kernel.failRegistryOpen = true;
  EXPECT_EQ(IoOpenDeviceRegistryKey(nullptr, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_OBJECT_NAME_NOT_FOUND);
}

// A display kernel over a virtio GPU in a PCI window, with the options a test wants to inject. The
// constructor body relies on `ram` and `kernel` being built already. `display` is declared last
// and so destroyed first, while the kernel it refers to still exists.
struct Display {
  explicit Display(DisplayKernel::Options o) {
    const davoz::VirtioGPUSettings settings{.layout = davoz::VirtioPCILayout::compact};
    device = davoz::VirtioGPU::make(640, 480, 96, false, false, settings, nullptr);
    display = std::make_unique<DisplayKernel>(
        kernel,
        davoz::VirtioPCIWindow::make(ram, device, {}, davoz::VirtioGPUPCI::placement(*device, settings, false, 0x030000)),
        o);
  }
  davoz::testsupport::FakeGuestRAM ram{kBase, 8 << 20};
  Kernel kernel{ram, kBase + (1 << 20), 4 << 20};
  std::shared_ptr<davoz::VirtioGPU> device;
  std::unique_ptr<DisplayKernel> display;
};

// Hands out a non-null adapter context. The callbacks below ignore the context they are given, so
// it is never dereferenced.
NTSTATUS add(DEVICE_OBJECT*, PVOID* c) {
  *c = reinterpret_cast<PVOID>(1);
  return STATUS_SUCCESS;
}
NTSTATUS start(PVOID, DXGK_START_INFO*, DXGKRNL_INTERFACE*, ULONG*, ULONG*) { return STATUS_SUCCESS; }
NTSTATUS stop(PVOID) { return STATUS_SUCCESS; }
// FALSE tells the caller that the interrupt was not this device's.
BOOLEAN isr(PVOID, ULONG) { return FALSE; }
void dpc(PVOID) {}

// A table that registration accepts. Fields not set here stay null through `d{}`, and `stop`
// serves for both stopping and removing because the two callbacks share a signature. Tests start
// from a fresh copy and change just what they need.
DRIVER_INITIALIZATION_DATA table() {
  DRIVER_INITIALIZATION_DATA d{};
  d.Version = DXGKDDI_INTERFACE_VERSION_WDDM2_0;
  d.DxgkDdiAddDevice = add;
  d.DxgkDdiStartDevice = start;
  d.DxgkDdiStopDevice = stop;
  d.DxgkDdiRemoveDevice = stop;
  d.DxgkDdiInterruptRoutine = isr;
  d.DxgkDdiDpcRoutine = dpc;
  return d;
}

TEST(HarnessDisplay, RegistrationChecksTheTableAndInjectsFailures) {
  {
    // The inner scope ends this Display before the second one, with its own options, is made.
    Display d({});
    auto t = table();
    t.DxgkDdiDpcRoutine = nullptr;
    EXPECT_EQ(DxgkInitialize(nullptr, nullptr, &t), STATUS_INVALID_PARAMETER);
    // Starts again from a good table, so that the version is the only thing wrong with it.
    t = table();
    t.Version = 0x1000;
    EXPECT_EQ(DxgkInitialize(nullptr, nullptr, &t), STATUS_INVALID_PARAMETER);
    t = table();
    EXPECT_EQ(DxgkInitialize(nullptr, nullptr, &t), STATUS_SUCCESS);
    EXPECT_TRUE(d.display->registered());
  }
  DisplayKernel::Options o;
  o.failInitialize = STATUS_NO_MEMORY;
  Display d(o);
  auto t = table();
  // The table itself is valid, so the error can only come from the option, and it has to leave
  // nothing registered.
  EXPECT_EQ(DxgkInitialize(nullptr, nullptr, &t), STATUS_NO_MEMORY);
  EXPECT_FALSE(d.display->registered());
}

// A DPC routine that parks on its first run until the test lets it go; it is the adapter
// context the add-device callback hands out.
struct ParkedDpc {
  std::mutex lock;
  std::condition_variable changed;
  // All four flags are read and written under `lock`. `parked` says the first run has begun,
  // `released` lets it go on, `holding` says the test is about to hold DPCs, and `inside` is true
  // from entry until just before the return.
  bool parked = false, released = false, holding = false, inside = false;
  int runs = 0;
};
// A global because the add-device callback has no parameter through which a test could pass its
// own object.
ParkedDpc* g_parkedDpcContext = nullptr;

NTSTATUS addParkedDpc(DEVICE_OBJECT*, PVOID* c) {
  *c = g_parkedDpcContext;
  return STATUS_SUCCESS;
}
// Waiting on `changed` gives up `lock`, so the test and the releaser can take it while the DPC is
// parked; `inside` stays true all that time. Later runs skip the wait and go straight through.
void parkedDpc(PVOID c) {
  auto* p = static_cast<ParkedDpc*>(c);
  std::unique_lock guard(p->lock);
  p->inside = true;
  if (++p->runs == 1) {
    p->parked = true;
    p->changed.notify_all();
    // The predicate lets the wait end at once if `released` is already set, and guards against
    // spurious wakeups.
    p->changed.wait(guard, [&] { return p->released; });
  }
  p->inside = false;
}

// A DPC that is running when the hold is set could go on taking back completions: the hold
// returns only after it has, and a DPC asked for meanwhile runs once the hold is let go.
TEST(HarnessDisplay, HoldingDpcsWaitsForTheRunningOneAndDefersNewOnes) {
  ParkedDpc p;
  // Has to be set before addDevice, which fetches the context through the callback.
  g_parkedDpcContext = &p;
  Display d({});
  auto t = table();
  t.DxgkDdiAddDevice = addParkedDpc;
  t.DxgkDdiDpcRoutine = parkedDpc;
  ASSERT_EQ(DxgkInitialize(nullptr, nullptr, &t), STATUS_SUCCESS);
  ASSERT_EQ(d.display->addDevice(), STATUS_SUCCESS);
  d.display->queueDpc();
  {
    std::unique_lock guard(p.lock);
    // Holding before the DPC has begun would test nothing, so the test first waits until it is
    // parked.
    p.changed.wait(guard, [&] { return p.parked; });
  }
  // The parked DPC is let go once the hold is on its way, so it returns while the hold waits.
  std::thread releaser([&] {
    std::unique_lock guard(p.lock);
    p.changed.wait(guard, [&] { return p.holding; });
    p.released = true;
    p.changed.notify_all();
  });
  {
    // The scope drops the lock before holdDpcs: the DPC needs it to wake up and return, so keeping
    // it would block both threads for good.
    std::lock_guard guard(p.lock);
    // Set before the call, because holdDpcs may block this thread until the DPC returns, and the
    // releaser waits for this flag to let the DPC go.
    p.holding = true;
    p.changed.notify_all();
  }
  d.display->holdDpcs(true);
  bool insideAfterHold;
  {
    std::lock_guard guard(p.lock);
    insideAfterHold = p.inside;
  }
  EXPECT_FALSE(insideAfterHold) << "the hold began with a DPC still running";
  releaser.join();

  d.display->queueDpc();
  // Only the parked run counts so far.
  EXPECT_EQ(d.display->dpcsRun(), 1) << "a DPC ran while held";
  d.display->holdDpcs(false);
  // Waits for the deferred DPC, so that the count read next is final.
  d.kernel.flushDpcs();
  EXPECT_EQ(d.display->dpcsRun(), 2);
  {
    std::lock_guard guard(p.lock);
    EXPECT_EQ(p.runs, 2);
  }
  EXPECT_EQ(d.display->removeDevice(), STATUS_SUCCESS);
  // `p` is about to go out of scope, and the global must not keep pointing at it.
  g_parkedDpcContext = nullptr;
}

TEST(HarnessDisplay, ResourcesComeFromTheFunctionsAssignedBarsAndConfigSpace) {
  Display d({});
  auto t = table();
  ASSERT_EQ(DxgkInitialize(nullptr, nullptr, &t), STATUS_SUCCESS);
  ASSERT_EQ(d.display->addDevice(), STATUS_SUCCESS);
  DXGK_DEVICE_INFO info;
  ASSERT_EQ(d.display->deviceInformation(&info), STATUS_SUCCESS);
  const auto& parts = info.TranslatedResourceList->List[0].PartialResourceList;
  // The interrupt comes first, then at least one memory range; the loop therefore starts at 1.
  ASSERT_GE(parts.Count, 2u);
  EXPECT_EQ(parts.PartialDescriptors[0].Type, CmResourceTypeInterrupt);
  for (ULONG i = 1; i < parts.Count; ++i) {
    const auto& m = parts.PartialDescriptors[i];
    EXPECT_EQ(m.Type, CmResourceTypeMemory);
    bool matched = false;
    // A BAR of size zero is not in use and is skipped, as its address means nothing.
    for (auto& bar : d.display->info().bars)
      matched |= bar.size && bar.address == static_cast<uint64_t>(m.u.Memory.Start.QuadPart);
    EXPECT_TRUE(matched) << "descriptor " << i;
  }
  uint8_t header[4];
  ULONG read = 0;
  ASSERT_EQ(d.display->readConfig(header, 0, 4, &read), STATUS_SUCCESS);
  EXPECT_EQ(read, 4u);
  // Config space is little-endian: bytes F4 1A make 0x1AF4, the virtio vendor id. The device id is
  // 0x1040 plus the virtio device type, 16 for a GPU, which gives 0x1050.
  EXPECT_EQ(header[0] | header[1] << 8, 0x1AF4);
  EXPECT_EQ(header[2] | header[3] << 8, 0x1050);
  // A BAR gets a register window; an address outside every BAR is refused.
  PVOID va = nullptr;
  // Descriptor 1 is the first memory range, since 0 is the interrupt.
  const auto& bar = parts.PartialDescriptors[1].u.Memory;
  ASSERT_EQ(d.display->mapMemory(bar.Start, bar.Length, &va), STATUS_SUCCESS);
  EXPECT_EQ(d.kernel.liveRegisterMappings(), 1u);
  EXPECT_EQ(d.display->unmapMemory(va), STATUS_SUCCESS);
  PHYSICAL_ADDRESS nowhere;
  nowhere.QuadPart = 0x10;
  EXPECT_EQ(d.display->mapMemory(nowhere, 16, &va), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(d.display->removeDevice(), STATUS_SUCCESS);
}

}  // namespace
