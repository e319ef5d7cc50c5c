// The DDI layer's own answers: the entries that do no device work, the page-table DDIs, contexts
// and the stubs, each reached through the table the driver registered.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "guest/sorvan3d/tests/SorvanMachine.h"

namespace {

using namespace sorvantest;

// Each forwarded entry announces itself with "<---> name" at its own level: printed when the trace
// level reaches it, not one level below.
struct EntryLineCase {
  const char* entry;
  // Runs twice, once at each trace level, and its result is dropped, so it has to be repeatable.
  std::function<void()> call;
  // The lowest trace level at which the line must appear.
  int level;
};

void expectEntryLines(Kernel& kernel, const std::vector<EntryLineCase>& cases) {
  // The trace level is a global shared with the driver, so it is put back after the loop;
  // otherwise later tests would run with whatever level the last row left behind.
  const LONG saved = g_SorvanTrace.driverLevel;
  for (const EntryLineCase& c : cases) {
    SCOPED_TRACE(c.entry);
    // Compared as a whole line, newline included, so a line that merely contains the entry's name
    // or carries extra text does not count.
    const std::string line = std::string("<---> ") + c.entry + "\n";
    // The line must be there at c.level and gone one below. For level 5 the call runs at 5 and
    // then at 4, which pins the threshold from both sides.
    for (int level : {c.level, c.level - 1}) {
      g_SorvanTrace.driverLevel = level;
      // Without this, the line printed in the first round would still be found in the second,
      // where it must be absent.
      kernel.clearLines();
      c.call();
      bool seen = false;
      for (const auto& l : kernel.lines()) seen = seen || l.text == line;
      EXPECT_EQ(seen, level == c.level) << "trace level " << level;
    }
  }
  g_SorvanTrace.driverLevel = saved;
  // Many calls pass empty or missing records just to get the line printed, so assertions they
  // raise are discarded here rather than judged.
  kernel.clearAssertions();
}

// Gives each test a booted machine and stops, removes and checks it afterwards. A test that
// creates a device destroys it itself before its body ends, since the teardown has no handle for
// it.
struct DdiTable : ::testing::Test {
  // A fatal failure here makes gtest skip the test body, so the bodies can rely on a started
  // adapter.
  void SetUp() override { ASSERT_EQ(m.boot(), STATUS_SUCCESS); }
  void TearDown() override {
    EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
    m.removeAndCheckClean();
  }
  const DRIVER_INITIALIZATION_DATA& ddi() { return m.display->ddi(); }
  HANDLE adapter() { return m.display->context(); }
  Machine m{kLoopback};
};

TEST_F(DdiTable, EntriesWithoutDeviceWorkAnswerAsRegistered) {
  struct Case {
    const char* name;
    // Takes the table and the adapter handle as arguments, so the rows capture nothing. Rows that
    // test for an empty slot return 1 in that case, a value that none of them expects, which turns
    // a missing registration into a plain mismatch.
    std::function<NTSTATUS(const DRIVER_INITIALIZATION_DATA&, HANDLE)> call;
    NTSTATUS status;
    const char* line;  // logged by the entry, or nullptr
  };
  const Case cases[] = {
      {"RenderGdi", [](auto& d, HANDLE a) { return d.DxgkDdiRenderGdi ? d.DxgkDdiRenderGdi(a, nullptr) : 1; },
       STATUS_NOT_IMPLEMENTED, "DxgkDdiRenderGdi unsupported operation owner=sorvan3d"},
      {"MapCpuHostAperture",
       [](auto& d, HANDLE a) { return d.DxgkDdiMapCpuHostAperture ? d.DxgkDdiMapCpuHostAperture(a, nullptr) : 1; },
       STATUS_NOT_IMPLEMENTED, "DxgkDdiMapCpuHostAperture unsupported operation owner=sorvan3d"},
      {"UnmapCpuHostAperture",
       [](auto& d, HANDLE a) { return d.DxgkDdiUnmapCpuHostAperture ? d.DxgkDdiUnmapCpuHostAperture(a, nullptr) : 1; },
       STATUS_NOT_IMPLEMENTED, "DxgkDdiUnmapCpuHostAperture unsupported operation owner=sorvan3d"},
      {"SetStablePowerState",
       [](auto& d, HANDLE a) { return d.DxgkDdiSetStablePowerState ? d.DxgkDdiSetStablePowerState(a, nullptr) : 1; },
       STATUS_NOT_SUPPORTED, "DxgkDdiSetStablePowerState unsupported operation owner=sorvan3d"},
      {"SubmitCommandVirtual",
       [](auto& d, HANDLE a) { return d.DxgkDdiSubmitCommandVirtual ? d.DxgkDdiSubmitCommandVirtual(a, nullptr) : 1; },
       STATUS_NOT_IMPLEMENTED, "<---> DxgkDdiSubmitCommandVirtual"},
      {"ResetFromTimeout", [](auto& d, HANDLE a) { return d.DxgkDdiResetFromTimeout(a); }, STATUS_NOT_SUPPORTED,
       "<---> DxgkDdiResetFromTimeout UNSUPPORTED PREEMPTION FUNCTION"},
      {"CancelCommand", [](auto& d, HANDLE a) { return d.DxgkDdiCancelCommand(a, nullptr); }, STATUS_NOT_SUPPORTED,
       "<---> DxgkDdiCancelCommand UNSUPPORTED PREEMPTION FUNCTION"},
      {"CreateProcess without a record",
       [](auto& d, HANDLE a) { return d.DxgkDdiCreateProcess ? d.DxgkDdiCreateProcess(a, nullptr) : 1; },
       STATUS_INVALID_PARAMETER, nullptr},
      {"DestroyProcess",
       [](auto& d, HANDLE a) { return d.DxgkDdiDestroyProcess ? d.DxgkDdiDestroyProcess(a, HANDLE(1)) : 1; },
       STATUS_SUCCESS, nullptr},
      {"GetScanLine without a record",
       [](auto& d, HANDLE a) { return d.DxgkDdiGetScanLine ? d.DxgkDdiGetScanLine(a, nullptr) : 1; },
       STATUS_INVALID_PARAMETER, nullptr},
      {"CalibrateGpuClock without a record",
       [](auto& d, HANDLE a) { return d.DxgkDdiCalibrateGpuClock ? d.DxgkDdiCalibrateGpuClock(a, 0, 0, nullptr) : 1; },
       STATUS_INVALID_PARAMETER, nullptr},
      {"DispatchIoRequest",
       [](auto& d, HANDLE a) { return d.DxgkDdiDispatchIoRequest ? d.DxgkDdiDispatchIoRequest(a, 0, nullptr) : 1; },
       STATUS_SUCCESS, nullptr},
      {"GetNodeMetadata on node 2",
       [](auto& d, HANDLE a) {
         // Contexts are accepted on nodes 0 and 1, so ordinal 2 is the first one out of range.
         DXGKARG_GETNODEMETADATA md{};
         return d.DxgkDdiGetNodeMetadata(a, 2, &md);
       },
       STATUS_INVALID_PARAMETER, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(ddi(), adapter()), c.status) << "1 means the entry is not registered";
    // A null line means that logging is not checked for that row, not that the entry must be
    // silent. The log is not cleared between rows; that works because each expected line names its
    // own entry.
    if (c.line) {
      EXPECT_TRUE(m.kernel.sawLine(c.line));
    }
  }
}

TEST_F(DdiTable, ProcessesScanLineAndClockCalibration) {
  ASSERT_NE(ddi().DxgkDdiCreateProcess, nullptr);
  DXGKARG_CREATEPROCESS p{};
  EXPECT_EQ(ddi().DxgkDdiCreateProcess(adapter(), &p), STATUS_SUCCESS);
  // Every process gets the same constant handle, 1, which is also the value handed to
  // DestroyProcess in the table test.
  EXPECT_EQ(p.hKmdProcess, HANDLE(1));
  EXPECT_TRUE(m.kernel.sawLine("<---> Sorvan3DDdiCreateProcess"));

  ASSERT_NE(ddi().DxgkDdiGetScanLine, nullptr);
  DXGKARG_GETSCANLINE s{};
  // Both fields start with values the entry must overwrite, so FALSE and 0 afterwards prove that
  // it wrote them rather than left the record alone.
  s.InVerticalBlank = TRUE;
  s.ScanLine = 77;
  EXPECT_EQ(ddi().DxgkDdiGetScanLine(adapter(), &s), STATUS_SUCCESS);
  EXPECT_FALSE(s.InVerticalBlank);
  EXPECT_EQ(s.ScanLine, 0u);

  ASSERT_NE(ddi().DxgkDdiCalibrateGpuClock, nullptr);
  DXGKARG_CALIBRATEGPUCLOCK first, second;
  // The pattern fills the whole record, so a field the entry forgets, such as Reserved, keeps 0xA5
  // bytes and fails its check.
  std::memset(&first, 0xA5, sizeof first);
  second = first;
  LONGLONG frequency = 0;
  // Read before the calls, so it is a lower bound for the counters they return, and it supplies
  // the frequency to compare with.
  const LONGLONG before = KeQueryPerformanceCounter(&frequency);
  EXPECT_EQ(ddi().DxgkDdiCalibrateGpuClock(adapter(), 0, 0, &first), STATUS_SUCCESS);
  EXPECT_EQ(ddi().DxgkDdiCalibrateGpuClock(adapter(), 1, 0, &second), STATUS_SUCCESS);
  EXPECT_EQ(first.GpuFrequency, ULONGLONG(frequency));
  EXPECT_EQ(first.GpuClockCounter, first.CpuClockCounter) << "the GPU clock is the CPU counter";
  EXPECT_GE(first.CpuClockCounter, ULONGLONG(before));
  // Equality is allowed because two reads close together can fall on the same counter tick.
  EXPECT_GE(second.CpuClockCounter, first.CpuClockCounter);
  EXPECT_EQ(first.Reserved, 0u);
  EXPECT_TRUE(m.kernel.assertions().empty());
}

TEST_F(DdiTable, RootPageTableSizeIsWholePagesOf256Entries) {
  struct Case {
    UINT asked, entries;
    // The entry answers with a byte count through its return value, not with a status, so this is
    // a size despite its type.
    NTSTATUS bytes;
  };
  // Requests are rounded up to whole pages of 256 entries at 16 bytes each. 257 entries need a
  // second page, giving 512 entries and 8192 bytes, and a request for 0 still gets one full page.
  for (Case c : {Case{0, 256, 4096}, Case{1, 256, 4096}, Case{256, 256, 4096}, Case{257, 512, 8192},
                 Case{1024, 1024, 16384}}) {
    DXGKARG_GETROOTPAGETABLESIZE a{};
    a.NumberOfPte = c.asked;
    EXPECT_EQ(ddi().DxgkDdiGetRootPageTableSize(adapter(), &a), c.bytes) << c.asked;
    // NumberOfPte goes in as the wish and comes back as the rounded count, so the caller sees how
    // many entries the size covers.
    EXPECT_EQ(a.NumberOfPte, c.entries) << c.asked;
  }
  // With no record there is nothing to round, and the answer is a size of 0 rather than an error
  // status.
  EXPECT_EQ(ddi().DxgkDdiGetRootPageTableSize(adapter(), nullptr), 0);
  ASSERT_NE(ddi().DxgkDdiSetRootPageTable, nullptr);
  DXGKARG_SETROOTPAGETABLE root{{1, 0x2000}, 256};
  // Nothing is read back from this call; the test only requires that it raises no assertion.
  ddi().DxgkDdiSetRootPageTable(adapter(), &root);
  EXPECT_TRUE(m.kernel.assertions().empty());
}

TEST_F(DdiTable, PageTableUpdatesAreCheckedBeforeTheyWrite) {
  // A page table holds 1024 entries. The two extra slots catch a write just past its end without
  // leaving the array.
  DXGK_PTE table[1026];
  // Differs from every source entry, whose flags run from 1 to 30, so an untouched slot can't be
  // confused with a written one.
  const DXGK_PTE guard{0xEEEE, 0xEEEE};
  DXGK_PTE entries[30];
  // Every entry is distinct, the first being {1, 0x1000}, so a copy that starts at the wrong
  // source index is noticed. Thirty are enough for the largest count in the table, 25.
  for (ULONG i = 0; i < 30; ++i) entries[i] = {i + 1, 0x1000ull * (i + 1)};
  struct Case {
    const char* name;
    ULONG mode, level, start, count;
    // The last two choose between a real pointer and null for the table and for the entries;
    // repeat asks for the first entry to fill the whole range.
    bool repeat, big, destination, source;
    NTSTATUS status;
    const char* line;
  };
  // Each refused row breaks a single condition, so the expected status and line point at one
  // check. The range limit is start + count <= 1024: 1000 + 25 is one too many, 1024 + 0 just
  // fits, and 1025 + 0 is refused although it would write nothing.
  const Case cases[] = {
      {"copy", 0, 0, 10, 3, false, false, true, true, STATUS_SUCCESS, nullptr},
      {"repeat", 0, 1, 20, 3, true, false, true, true, STATUS_SUCCESS, nullptr},
      {"empty at the end", 0, 0, 1024, 0, false, false, true, true, STATUS_SUCCESS, nullptr},
      {"past the end", 0, 0, 1000, 25, false, false, true, true, STATUS_INVALID_PARAMETER,
       "(update page table) invalid range level=0 start=1000 count=25"},
      {"start past the end", 0, 0, 1025, 0, false, false, true, true, STATUS_INVALID_PARAMETER, "start=1025"},
      {"level 2", 0, 2, 0, 1, false, false, true, true, STATUS_INVALID_PARAMETER, "invalid range level=2"},
      {"GPU mode", 1, 0, 0, 1, false, false, true, true, STATUS_NOT_SUPPORTED, "mode 1 was not asked for"},
      {"64 KB pages", 0, 0, 0, 1, false, true, true, true, STATUS_NOT_SUPPORTED, "64KB pages are not supported"},
      {"no destination", 0, 0, 0, 1, false, false, false, true, STATUS_INVALID_PARAMETER, "missing destination"},
      {"no entries", 0, 0, 0, 1, false, false, true, false, STATUS_INVALID_PARAMETER, "missing entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refilled for each row, because the rows that succeed leave entries behind that would upset
    // the next comparison.
    for (auto& e : table) e = guard;
    DXGKARG_BUILDPAGINGBUFFER b{};
    b.Operation = DXGK_OPERATION_UPDATE_PAGE_TABLE;
    b.UpdateMode = c.mode;
    b.PageTableCpuVirtualAddress = c.destination ? table : nullptr;
    b.UpdatePageTable.PageTableLevel = c.level;
    b.UpdatePageTable.StartIndex = c.start;
    b.UpdatePageTable.NumPageTableEntries = c.count;
    b.UpdatePageTable.Flags.Repeat = c.repeat;
    b.UpdatePageTable.Flags.Use64KBPages = c.big;
    b.UpdatePageTable.pPageTableEntries = c.source ? entries : nullptr;
    EXPECT_EQ(ddi().DxgkDdiBuildPagingBuffer(adapter(), &b), c.status);
    if (c.line) {
      EXPECT_TRUE(m.kernel.sawLine(c.line));
    }
    // A refused update must write nothing at all, so its range shrinks to zero and the entire
    // table has to still hold the guard. This catches an entry that starts copying before it has
    // finished checking.
    const ULONG written = c.status == STATUS_SUCCESS ? c.count : 0;
    for (ULONG i = 0; i < 1026; ++i) {
      const bool inside = i >= c.start && i < c.start + written;
      // For the copy row, slots 10 to 12 receive entries 0 to 2; for the repeat row, slots 20 to
      // 22 all receive entry 0.
      const DXGK_PTE want = inside ? entries[c.repeat ? 0 : i - c.start] : guard;
      EXPECT_EQ(table[i].Flags, want.Flags) << i;
      EXPECT_EQ(table[i].PageAddress, want.PageAddress) << i;
    }
  }
}

TEST_F(DdiTable, PagingOperationsWithoutWork) {
  struct Case {
    DXGK_BUILDPAGINGBUFFER_OPERATION op;
    NTSTATUS status;
    const char* line;
  };
  // The records carry nothing but the operation. Mapping without an allocation is logged yet still
  // succeeds, whereas a fill ends in the branch for unknown operations and is refused.
  for (Case c : {Case{DXGK_OPERATION_FLUSH_TLB, STATUS_SUCCESS, nullptr},
                 Case{DXGK_OPERATION_MAP_APERTURE_SEGMENT, STATUS_SUCCESS, "(map aperture segment) no allocation specified"},
                 Case{DXGK_OPERATION_UNMAP_APERTURE_SEGMENT, STATUS_SUCCESS, nullptr},
                 Case{DXGK_OPERATION_FILL, STATUS_NOT_SUPPORTED, "(unknown operation 1)"}}) {
    DXGKARG_BUILDPAGINGBUFFER b{};
    b.Operation = c.op;
    EXPECT_EQ(ddi().DxgkDdiBuildPagingBuffer(adapter(), &b), c.status) << int(c.op);
    if (c.line) {
      EXPECT_TRUE(m.kernel.sawLine(c.line)) << c.line;
    }
  }
}

TEST_F(DdiTable, ContextsAreTheDeviceOnTwoNodes) {
  HANDLE device = nullptr;
  ASSERT_EQ(m.display->createDevice(300, &device), STATUS_SUCCESS);
  struct Case {
    ULONG node;
    // Virtual addressing is accepted only together with the system flag; an ordinary context that
    // asks for it is turned down with a status of its own.
    bool system, virtualAddressing;
    NTSTATUS status;
  };
  for (Case c : {Case{0, false, false, STATUS_SUCCESS}, Case{1, false, false, STATUS_SUCCESS},
                 Case{2, false, false, STATUS_INVALID_PARAMETER}, Case{0, true, true, STATUS_SUCCESS},
                 Case{0, false, true, NTSTATUS(0xC01E0009)}}) {
    SCOPED_TRACE(c.node);
    DXGKARG_CREATECONTEXT a{};
    a.NodeOrdinal = c.node;
    a.Flags.SystemContext = c.system;
    a.Flags.VirtualAddressing = c.virtualAddressing;
    EXPECT_EQ(ddi().DxgkDdiCreateContext(device, &a), c.status);
    // A refused call has created nothing, so there are no sizes to compare and no context to
    // destroy.
    if (c.status != STATUS_SUCCESS) continue;
    // The context handle is the device handle itself. Destroying a context must therefore leave
    // the device alive: later rows create contexts on it again, and destroyDevice at the end still
    // has to succeed.
    EXPECT_EQ(a.hContext, device);
    EXPECT_EQ(a.ContextInfo.DmaBufferSize, 0x40000u);
    EXPECT_EQ(a.ContextInfo.DmaBufferPrivateDataSize, 40u);
    EXPECT_EQ(a.ContextInfo.AllocationListSize, 256u);
    EXPECT_EQ(a.ContextInfo.PatchLocationListSize, 256u);
    EXPECT_EQ(ddi().DxgkDdiDestroyContext(a.hContext), STATUS_SUCCESS);
  }
  // Comes from the last row: node 0 with only the virtual addressing bit set, which is 0x2 in the
  // flags.
  EXPECT_TRUE(m.kernel.sawLine("rejected virtual context owner=sorvan3d node=0 flags=0x2"));
  EXPECT_EQ(m.display->destroyDevice(device), STATUS_SUCCESS);
}

TEST_F(DdiTable, EntriesPrintTheirLineAtTheirLevel) {
  HANDLE device = nullptr;
  ASSERT_EQ(m.display->createDevice(300, &device), STATUS_SUCCESS);
  const DRIVER_INITIALIZATION_DATA& d = ddi();
  HANDLE a = adapter();
  DXGK_CHILD_STATUS status{};
  status.Type = StatusRotation;
  DXGK_CHILD_DESCRIPTOR children[2]{};
  DXGKARG_QUERYADAPTERINFO info{};
  info.Type = DXGKQAITYPE_UMDRIVERPRIVATE;
  DXGKARG_CLOSEALLOCATION close{};
  DXGKARG_CREATECONTEXT context{};
  DXGKARG_GETNODEMETADATA metadata{};
  DXGKARG_QUERYCURRENTFENCE fence{};
  // Only the printed line matters here, so some calls are refused on purpose, such as metadata for
  // node 2 and a calibration without a record. The lambdas refer to the local records above, so
  // they must run before this test returns.
  std::vector<EntryLineCase> cases = {
      {"Sorvan3DQueryChildStatus", [&] { d.DxgkDdiQueryChildStatus(a, &status, FALSE); }, 5},
      {"Sorvan3DQueryChildRelations", [&] { d.DxgkDdiQueryChildRelations(a, children, sizeof children); }, 5},
      {"Sorvan3DQueryAdapterInfo", [&] { d.DxgkDdiQueryAdapterInfo(a, &info); }, 5},
      {"Sorvan3DQueryCurrentFence", [&] { d.DxgkDdiQueryCurrentFence(a, &fence); }, 5},
      {"Sorvan3DResetDevice", [&] { d.DxgkDdiResetDevice(a); }, 5},
      {"Sorvan3DCloseAllocation", [&] { d.DxgkDdiCloseAllocation(device, &close); }, 5},
      {"Sorvan3DDdiCreateContext", [&] { d.DxgkDdiCreateContext(device, &context); }, 5},
      {"Sorvan3DDdiDestroyContext", [&] { d.DxgkDdiDestroyContext(device); }, 5},
      {"Sorvan3DDdiGetNodeMetadata", [&] { d.DxgkDdiGetNodeMetadata(a, 2, &metadata); }, 5},
      {"Sorvan3DDdiCalibrateGpuClock", [&] { d.DxgkDdiCalibrateGpuClock(a, 0, 0, nullptr); }, 5},
  };
  expectEntryLines(m.kernel, cases);
  // The cases passed this same handle to DestroyContext twice; the device must have survived that.
  EXPECT_EQ(m.display->destroyDevice(device), STATUS_SUCCESS);
}

// Switching the vertical-sync interrupt is silent at every level.
TEST_F(DdiTable, ControlInterruptPrintsNothing) {
  const LONG saved = g_SorvanTrace.driverLevel;
  // Level 5 is where the entries in the tables of this suite print their lines, so an announcement
  // from this entry would show up here.
  g_SorvanTrace.driverLevel = 5;
  m.kernel.clearLines();
  EXPECT_EQ(ddi().DxgkDdiControlInterrupt(adapter(), DXGK_INTERRUPT_CRTC_VSYNC, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(ddi().DxgkDdiControlInterrupt(adapter(), DXGK_INTERRUPT_CRTC_VSYNC, FALSE), STATUS_SUCCESS);
  // Restored before the check, so the global level is back in place whatever the outcome.
  g_SorvanTrace.driverLevel = saved;
  EXPECT_TRUE(m.kernel.lines().empty());
}

// A reset leaves the device running: fences still answer and the scan-out stays.
TEST_F(DdiTable, ResetLeavesTheDeviceAsItIs) {
  // Fatal on purpose: the next line calls through this slot, which must not be null.
  ASSERT_NE(ddi().DxgkDdiResetDevice, nullptr);
  ddi().DxgkDdiResetDevice(adapter());
  // Had the reset stopped the adapter, this would be false and the fence query below would have no
  // running device to ask.
  EXPECT_TRUE(m.adapter().IsHardwareReady());
  DXGKARG_QUERYCURRENTFENCE q{};
  EXPECT_EQ(ddi().DxgkDdiQueryCurrentFence(adapter(), &q), STATUS_SUCCESS);
  EXPECT_TRUE(m.kernel.assertions().empty());
}

// Pageable entries may not be entered at dispatch level and say so; the entries the display kernel
// calls at raised levels (fences, clock, the preemption stubs) take any level.
TEST_F(DdiTable, PageableEntriesAssertTheirLevel) {
  struct Case {
    const char* name;
    std::function<NTSTATUS(const DRIVER_INITIALIZATION_DATA&, HANDLE)> call;
    // True if the entry must report being called at dispatch level, false if it must accept that
    // level without any report.
    bool pageable;
    size_t reports = 1;  // the entry's, and the adapter's own where it asserts its level too
  };
  const Case cases[] = {
      {"QueryChildStatus",
       [](auto& d, HANDLE a) {
         DXGK_CHILD_STATUS st{};
         st.Type = StatusRotation;
         return d.DxgkDdiQueryChildStatus(a, &st, FALSE);
       },
       true, 2},
      {"GetNodeMetadata",
       [](auto& d, HANDLE a) {
         DXGKARG_GETNODEMETADATA md{};
         return d.DxgkDdiGetNodeMetadata(a, 2, &md);
       },
       true},
      {"GetRootPageTableSize", [](auto& d, HANDLE a) { return d.DxgkDdiGetRootPageTableSize(a, nullptr); }, true},
      {"ControlInterrupt",
       [](auto& d, HANDLE a) { return d.DxgkDdiControlInterrupt(a, DXGK_INTERRUPT_DMA_COMPLETED, TRUE); }, true},
      {"QueryVidPnHWCapability",
       [](auto& d, HANDLE a) {
         DXGKARG_QUERYVIDPNHWCAPABILITY hw{};
         return d.DxgkDdiQueryVidPnHWCapability(a, &hw);
       },
       true},
      {"QueryCurrentFence",
       [](auto& d, HANDLE a) {
         DXGKARG_QUERYCURRENTFENCE q{};
         return d.DxgkDdiQueryCurrentFence(a, &q);
       },
       false},
      {"CalibrateGpuClock", [](auto& d, HANDLE a) { return d.DxgkDdiCalibrateGpuClock(a, 0, 0, nullptr); }, false},
      {"ResetFromTimeout", [](auto& d, HANDLE a) { return d.DxgkDdiResetFromTimeout(a); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.kernel.clearAssertions();
    // The raised level covers the call alone; it drops back before the assertions are read and
    // compared. The call's status is ignored, since only the reports count.
    guestharness::setCurrentIrql(DISPATCH_LEVEL);
    c.call(ddi(), adapter());
    guestharness::setCurrentIrql(PASSIVE_LEVEL);
    auto reported = m.kernel.assertions();
    if (c.pageable) {
      EXPECT_EQ(reported.size(), c.reports);
      // The first report has to be the full level check. Any further one, as from QueryChildStatus
      // with its two, only needs to mention the level, because the adapter's own assertion may be
      // worded differently.
      EXPECT_TRUE(!reported.empty() && reported[0].find("KeGetCurrentIrql() < DISPATCH_LEVEL") != std::string::npos);
      for (const auto& r : reported) EXPECT_NE(r.find("KeGetCurrentIrql()"), std::string::npos) << r;
    } else {
      EXPECT_TRUE(reported.empty());
    }
  }
  m.kernel.clearAssertions();
}

// Before start the entries that reach the adapter's objects refuse, as each is registered: the
// VidPN and the command objects have no kernel interface yet, so nothing may get through.
TEST(DdiTableBeforeStart, EntriesThatNeedAStartedAdapterRefuse) {
  Machine m{kLoopback};
  ASSERT_EQ(DriverEntry(nullptr, nullptr), STATUS_SUCCESS);
  // The device is added but startDevice is deliberately left out, so the adapter context exists
  // while its objects are not yet usable.
  ASSERT_EQ(m.display->addDevice(), STATUS_SUCCESS);
  const DRIVER_INITIALIZATION_DATA& d = m.display->ddi();
  HANDLE a = m.display->context();
  struct Case {
    const char* name;
    std::function<NTSTATUS()> call;
    const char* line;  // logged by the entry, or nullptr
    bool asserts;      // a contract the display kernel never breaks
  };
  DXGKARG_ISSUPPORTEDVIDPN supported{};
  // A made-up handle that is not null: the refusal has to come from the adapter's state, as the
  // expected line says, before anything uses the handle.
  supported.hDesiredVidPn = reinterpret_cast<D3DKMDT_HVIDPN>(1);
  DXGKARG_PATCH patch{};
  DXGKARG_CREATEALLOCATION create{};
  DXGKARG_COMMITVIDPN commit{};
  DXGKARG_RECOMMENDFUNCTIONALVIDPN recommend{};
  DXGKARG_ENUMVIDPNCOFUNCMODALITY cofunc{};
  DXGKARG_SETVIDPNSOURCEVISIBILITY visibility{};
  DXGKARG_UPDATEACTIVEVIDPNPRESENTPATH update{};
  DXGKARG_RECOMMENDMONITORMODES monitor{};
  DXGKARG_QUERYVIDPNHWCAPABILITY hw{};
  // The first three rows may happen in normal use and are refused without an assertion. The others
  // are calls that must not come before start, so they are refused and also assert once each.
  const Case cases[] = {
      {"IsSupportedVidPn", [&] { return d.DxgkDdiIsSupportedVidPn(a, &supported); },
       "is being called when not active!", false},
      {"Patch", [&] { return d.DxgkDdiPatch(a, &patch); }, nullptr, false},
      {"CreateAllocation", [&] { return d.DxgkDdiCreateAllocation(a, &create); },
       "<---> Sorvan3DCreateAllocation Sorvan (", false},
      {"CommitVidPn", [&] { return d.DxgkDdiCommitVidPn(a, &commit); }, nullptr, true},
      {"RecommendFunctionalVidPn", [&] { return d.DxgkDdiRecommendFunctionalVidPn(a, &recommend); }, nullptr, true},
      {"EnumVidPnCofuncModality", [&] { return d.DxgkDdiEnumVidPnCofuncModality(a, &cofunc); }, nullptr, true},
      {"SetVidPnSourceVisibility", [&] { return d.DxgkDdiSetVidPnSourceVisibility(a, &visibility); }, nullptr, true},
      {"UpdateActiveVidPnPresentPath", [&] { return d.DxgkDdiUpdateActiveVidPnPresentPath(a, &update); }, nullptr,
       true},
      {"RecommendMonitorModes", [&] { return d.DxgkDdiRecommendMonitorModes(a, &monitor); }, nullptr, true},
      {"QueryVidPnHWCapability", [&] { return d.DxgkDdiQueryVidPnHWCapability(a, &hw); }, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lines and assertions are cleared for each row, so what is checked below can only come from
    // this one call.
    m.kernel.clearLines();
    m.kernel.clearAssertions();
    EXPECT_EQ(c.call(), STATUS_UNSUCCESSFUL);
    if (c.line) {
      EXPECT_TRUE(m.kernel.sawLine(c.line));
    }
    // Exact in both directions: an assertion from a quiet row fails, and so does a second one from
    // an asserting row.
    EXPECT_EQ(m.kernel.assertions().size(), c.asserts ? 1u : 0u);
  }
  m.kernel.clearAssertions();
  m.removeAndCheckClean();
}

// Before start the entries still announce themselves first, then refuse or assert as registered.
TEST(DdiTableBeforeStart, EntriesPrintTheirLineBeforeTheyRefuse) {
  Machine m{kLoopback};
  ASSERT_EQ(DriverEntry(nullptr, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(m.display->addDevice(), STATUS_SUCCESS);
  const DRIVER_INITIALIZATION_DATA& d = m.display->ddi();
  HANDLE a = m.display->context();
  DXGKARG_ISSUPPORTEDVIDPN supported{};
  // Not null, for the same reason as in the refusal test; the other records stay zeroed because
  // the line has to be printed before their contents matter.
  supported.hDesiredVidPn = reinterpret_cast<D3DKMDT_HVIDPN>(1);
  DXGKARG_PATCH patch{};
  DXGKARG_CREATEALLOCATION create{};
  DXGKARG_ESCAPE escape{};
  DXGKARG_CREATEDEVICE device{};
  DXGKARG_SUBMITCOMMAND submit{};
  DXGKARG_PREEMPTCOMMAND preempt{};
  DXGKARG_QUERYCURRENTFENCE fence{};
  DXGKARG_SETPOINTERSHAPE shape{};
  DXGKARG_SETPOINTERPOSITION position{};
  DXGKARG_GETSCANLINE scan{};
  DXGK_DEVICE_DESCRIPTOR descriptor{};
  DXGKARG_COMMITVIDPN commit{};
  DXGKARG_RECOMMENDFUNCTIONALVIDPN recommend{};
  DXGKARG_ENUMVIDPNCOFUNCMODALITY cofunc{};
  DXGKARG_SETVIDPNSOURCEVISIBILITY visibility{};
  DXGKARG_UPDATEACTIVEVIDPNPRESENTPATH update{};
  DXGKARG_RECOMMENDMONITORMODES monitor{};
  DXGKARG_QUERYVIDPNHWCAPABILITY hw{};
  // Covers interrupt, DPC, power and submission entries too, which have no running device behind
  // them here. Each call is made twice on the same zeroed record, and whatever it returns is
  // ignored.
  std::vector<EntryLineCase> cases = {
      {"Sorvan3DDispatchIoRequest", [&] { d.DxgkDdiDispatchIoRequest(a, 0, nullptr); }, 5},
      {"Sorvan3DInterruptRoutine", [&] { d.DxgkDdiInterruptRoutine(a, 0); }, 5},
      {"Sorvan3DDpcRoutine", [&] { d.DxgkDdiDpcRoutine(a); }, 5},
      {"Sorvan3DSetPowerState", [&] { d.DxgkDdiSetPowerState(a, 0, PowerDeviceD0, PowerActionNone); }, 5},
      {"Sorvan3DQueryDeviceDescriptor", [&] { d.DxgkDdiQueryDeviceDescriptor(a, 0, &descriptor); }, 5},
      {"Sorvan3DEscape", [&] { d.DxgkDdiEscape(a, &escape); }, 5},
      {"Sorvan3DCreateAllocation", [&] { d.DxgkDdiCreateAllocation(a, &create); }, 5},
      {"Sorvan3DCreateDevice", [&] { d.DxgkDdiCreateDevice(a, &device); }, 5},
      {"Sorvan3DPatch", [&] { d.DxgkDdiPatch(a, &patch); }, 5},
      {"Sorvan3DSubmitCommand", [&] { d.DxgkDdiSubmitCommand(a, &submit); }, 5},
      {"Sorvan3DPreemptCommand", [&] { d.DxgkDdiPreemptCommand(a, &preempt); }, 5},
      {"Sorvan3DQueryCurrentFence", [&] { d.DxgkDdiQueryCurrentFence(a, &fence); }, 5},
      {"Sorvan3DSetPointerShape", [&] { d.DxgkDdiSetPointerShape(a, &shape); }, 5},
      {"Sorvan3DSetPointerPosition", [&] { d.DxgkDdiSetPointerPosition(a, &position); }, 5},
      {"Sorvan3DGetScanLine", [&] { d.DxgkDdiGetScanLine(a, &scan); }, 5},
      {"Sorvan3DIsSupportedVidPn", [&] { d.DxgkDdiIsSupportedVidPn(a, &supported); }, 5},
      {"Sorvan3DCommitVidPn", [&] { d.DxgkDdiCommitVidPn(a, &commit); }, 5},
      {"Sorvan3DRecommendFunctionalVidPn", [&] { d.DxgkDdiRecommendFunctionalVidPn(a, &recommend); }, 5},
      {"Sorvan3DEnumVidPnCofuncModality", [&] { d.DxgkDdiEnumVidPnCofuncModality(a, &cofunc); }, 5},
      {"Sorvan3DSetVidPnSourceVisibility", [&] { d.DxgkDdiSetVidPnSourceVisibility(a, &visibility); }, 5},
      {"Sorvan3DUpdateActiveVidPnPresentPath", [&] { d.DxgkDdiUpdateActiveVidPnPresentPath(a, &update); }, 5},
      {"Sorvan3DRecommendMonitorModes", [&] { d.DxgkDdiRecommendMonitorModes(a, &monitor); }, 5},
      {"Sorvan3DQueryVidPnHWCapability", [&] { d.DxgkDdiQueryVidPnHWCapability(a, &hw); }, 5},
  };
  expectEntryLines(m.kernel, cases);
  // No stopDevice beforehand, because the device was never started.
  m.removeAndCheckClean();
}

// A NULL context is a broken contract: reported, and refused rather than followed.
TEST(DdiTableBeforeStart, ANullContextIsAssertedAndRefused) {
  Machine m{kLoopback};
  ASSERT_EQ(DriverEntry(nullptr, nullptr), STATUS_SUCCESS);
  // DriverEntry alone fills the table. No adapter is added in this test, so there is none to
  // remove at its end.
  const DRIVER_INITIALIZATION_DATA& d = m.display->ddi();
  DXGKARG_ESCAPE escape{};
  DXGKARG_QUERYCURRENTFENCE fence{};
  DXGK_CHILD_STATUS status{};
  DXGKARG_COMMITVIDPN commit{};
  struct Case {
    const char* name;
    std::function<NTSTATUS()> call;
  };
  // The last row swaps the roles: the context is the number 1, which points at no adapter, and the
  // record is null. The record therefore has to be checked before the context is followed.
  const Case cases[] = {
      {"StopDevice", [&] { return d.DxgkDdiStopDevice(nullptr); }},
      {"Escape", [&] { return d.DxgkDdiEscape(nullptr, &escape); }},
      {"QueryCurrentFence", [&] { return d.DxgkDdiQueryCurrentFence(nullptr, &fence); }},
      {"QueryChildStatus", [&] { return d.DxgkDdiQueryChildStatus(nullptr, &status, FALSE); }},
      {"CommitVidPn", [&] { return d.DxgkDdiCommitVidPn(nullptr, &commit); }},
      {"QueryAdapterInfo without a record", [&] { return d.DxgkDdiQueryAdapterInfo(HANDLE(1), nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.kernel.clearAssertions();
    // A missing context or record is told apart from an adapter that has not started, which
    // answers STATUS_UNSUCCESSFUL.
    EXPECT_EQ(c.call(), STATUS_INVALID_PARAMETER);
    // One report per broken call: the entry stops at its first failed check instead of going on
    // and asserting again further down.
    EXPECT_EQ(m.kernel.assertions().size(), 1u);
  }
  m.kernel.clearAssertions();
}

}  // namespace
