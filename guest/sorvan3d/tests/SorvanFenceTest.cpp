// DMA buffers through render and submission: fences reported in order, preemption, malformed
// streams completed as fenced no-ops.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "guest/sorvan3d/tests/SorvanMachine.h"

namespace {

using namespace sorvantest;

struct Stream {
  std::vector<uint8_t> bytes;
  Stream& packet(uint32_t type, std::vector<uint8_t> payload) {
    uint32_t h[2] = {type, static_cast<uint32_t>(payload.size())};
    bytes.insert(bytes.end(), reinterpret_cast<uint8_t*>(h), reinterpret_cast<uint8_t*>(h) + 8);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return *this;
  }
};

struct Fences : ::testing::Test {
  void SetUp() override {
    ASSERT_EQ(m.boot(), STATUS_SUCCESS);
    ASSERT_EQ(m.display->createDevice(300, &device), STATUS_SUCCESS);
  }
  void TearDown() override {
    EXPECT_EQ(m.display->destroyDevice(device), STATUS_SUCCESS);
    EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
    m.removeAndCheckClean();
  }
  // Render then submit one DMA buffer, as the scheduler does.
  NTSTATUS run(const Stream& s, uint32_t fence, uint32_t node = 0, uint32_t flags = 0) {
    std::vector<uint8_t> dma(4096);
    void* priv[1] = {nullptr};
    DXGKARG_RENDER r{};
    r.pCommand = s.bytes.data();
    r.CommandLength = static_cast<UINT>(s.bytes.size());
    r.pDmaBuffer = dma.data();
    r.DmaSize = 4096;
    r.pDmaBufferPrivateData = priv;
    r.DmaBufferPrivateDataSize = 8;
    NTSTATUS st;
    {
      UserMemory commands(m.kernel, s.bytes.data(), s.bytes.size());
      st = m.display->ddi().DxgkDdiRender(device, &r);
    }
    if (!NT_SUCCESS(st)) return st;
    DXGKARG_SUBMITCOMMAND sub{};
    sub.hContext = device;
    sub.DmaBufferSubmissionEndOffset = static_cast<UINT>(s.bytes.size());
    sub.pDmaBufferPrivateData = priv;
    sub.DmaBufferPrivateDataSize = 8;
    sub.SubmissionFenceId = fence;
    sub.NodeOrdinal = node;
    sub.Flags = flags;
    return m.display->ddi().DxgkDdiSubmitCommand(m.display->context(), &sub);
  }
  // Submits a buffer whose stream did not come through the render DDI's checks (as a present
  // or a damaged buffer would): the submission validates it again.
  NTSTATUS runRaw(const Stream& s, uint32_t fence) {
    auto* cmd = new SorvanCommand(&m.adapter());
    cmd->m_DmaSize = static_cast<ULONG>(s.bytes.size());
    cmd->m_Dma = static_cast<UCHAR*>(SorvanAlloc(s.bytes.size()));
    std::memcpy(cmd->m_Dma, s.bytes.data(), s.bytes.size());
    void* priv[1] = {cmd};
    cmd->m_PrivSlot = reinterpret_cast<void* volatile*>(priv);
    DXGKARG_SUBMITCOMMAND sub{};
    sub.hContext = device;
    sub.DmaBufferSubmissionEndOffset = static_cast<UINT>(s.bytes.size());
    sub.pDmaBufferPrivateData = priv;
    sub.DmaBufferPrivateDataSize = 8;
    sub.SubmissionFenceId = fence;
    return m.display->ddi().DxgkDdiSubmitCommand(m.display->context(), &sub);
  }
  std::vector<uint32_t> completed() {
    std::vector<uint32_t> out;
    for (auto& n : m.display->interrupts())
      if (n.InterruptType == DXGK_INTERRUPT_DMA_COMPLETED) out.push_back(n.DmaCompleted.SubmissionFenceId);
    return out;
  }
  Machine m{kLoopback};
  HANDLE device = nullptr;
};

TEST_F(Fences, BuffersRetireInSubmissionOrder) {
  Stream two;
  two.packet(SORVAN_DMA_NOP, {}).packet(SORVAN_DMA_SUBMIT_3D, {});
  Stream one;
  one.packet(SORVAN_DMA_NOP, {1, 2, 3});
  ASSERT_EQ(run(two, 10), STATUS_SUCCESS);
  ASSERT_EQ(run(one, 11), STATUS_SUCCESS);
  ASSERT_EQ(run(two, 12), STATUS_SUCCESS);
  ASSERT_TRUE(m.display->waitForInterrupts(3));
  EXPECT_EQ(completed(), (std::vector<uint32_t>{10, 11, 12}));
  DXGKARG_QUERYCURRENTFENCE q{0, 0, 0};
  EXPECT_EQ(m.display->ddi().DxgkDdiQueryCurrentFence(m.display->context(), &q), STATUS_SUCCESS);
  EXPECT_EQ(q.CurrentFence, 12u);
}

// A command the device never completed is still tracked when the adapter stops: it goes, and the
// DMA buffer's private data, which the scheduler keeps, no longer names it.
TEST_F(Fences, ACommandStillTrackedAtStopLeavesNoSlotNamingIt) {
  auto* cmd = new SorvanCommand(&m.adapter());
  cmd->m_DmaSize = 16;
  cmd->m_Dma = static_cast<UCHAR*>(SorvanAlloc(16));
  void* priv[1] = {cmd};
  cmd->m_PrivSlot = reinterpret_cast<void* volatile*>(priv);
  ASSERT_TRUE(m.adapter().TrackCommand(cmd));
  EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
  EXPECT_EQ(priv[0], nullptr);
  EXPECT_TRUE(completed().empty()) << "its fence stays unsignalled";
}

TEST_F(Fences, MalformedStreamsCompleteAsFencedNoOps) {
  struct Case {
    const char* name;
    Stream stream;
  };
  std::vector<Case> cases;
  cases.push_back({"flip of 39 bytes", Stream{}.packet(SORVAN_DMA_PRESENT_FLIP, std::vector<uint8_t>(39))});
  cases.push_back({"unknown type", Stream{}.packet(9, {})});
  cases.push_back({"truncated header", Stream{{1, 0, 0, 0, 0}}});
  cases.push_back({"payload past the end", Stream{{1, 0, 0, 0, 200, 0, 0, 0, 1, 2}}});
  // Ring packets whose ring index or reserved word changed after Render checked them.
  cases.push_back({"ring 0", Stream{}.packet(SORVAN_DMA_SUBMIT_3D_RING, {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4})});
  cases.push_back({"ring 64", Stream{}.packet(SORVAN_DMA_SUBMIT_3D_RING, {64, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4})});
  cases.push_back({"reserved set", Stream{}.packet(SORVAN_DMA_SUBMIT_3D_RING, {1, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3, 4})});
  uint32_t fence = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.kernel.clearLines();
    size_t before = completed().size();
    size_t notices = m.display->interrupts().size();
    ASSERT_EQ(runRaw(c.stream, fence), STATUS_SUCCESS);
    ASSERT_TRUE(m.display->waitForInterrupts(notices + 1));
    EXPECT_EQ(completed().size(), before + 1);
    EXPECT_EQ(completed().back(), fence);
    EXPECT_TRUE(m.kernel.sawLine("invalid DMA command stream, completing with fenced NOP"));
    ++fence;
  }
}

TEST_F(Fences, PreemptionOfAnIdleEngineIsReportedAtOnce) {
  Stream one;
  one.packet(SORVAN_DMA_NOP, {});
  ASSERT_EQ(run(one, 7), STATUS_SUCCESS);
  ASSERT_TRUE(m.display->waitForInterrupts(1));
  // The fence report precedes the outstanding count's drop in the ISR: a request right after
  // the report is either idle or drained by that same interrupt; both report fence 99 once.
  DXGKARG_PREEMPTCOMMAND p{99, 0, 0, 0};
  EXPECT_EQ(m.display->ddi().DxgkDdiPreemptCommand(m.display->context(), &p), STATUS_SUCCESS);
  ASSERT_TRUE(m.display->waitForInterrupts(2));
  auto all = m.display->interrupts();
  ASSERT_EQ(all.size(), 2u);
  ASSERT_EQ(all[1].InterruptType, DXGK_INTERRUPT_DMA_PREEMPTED);
  EXPECT_EQ(all[1].DmaPreempted.PreemptionFenceId, 99u);
  EXPECT_EQ(all[1].DmaPreempted.LastCompletedFenceId, 7u);
  DXGKARG_PREEMPTCOMMAND bad{1, 8, 0, 0};
  EXPECT_EQ(m.display->ddi().DxgkDdiPreemptCommand(m.display->context(), &bad), STATUS_INVALID_PARAMETER);
}

// A buffer submitted while a preemption waits for its engine to drain is logged with the context
// and the owning process of the device that submitted it.
TEST_F(Fences, ASubmissionWhileAPreemptionWaitsNamesItsContextAndOwner) {
  SorvanAdapter& a = m.adapter();
  // Work the engine has not finished, counted as the submitter counts it.
  a.RecordDmaSubmittedForPreemption(1, 0, 0, 0, nullptr);
  DXGKARG_PREEMPTCOMMAND p{99, 0, 0, 0};
  ASSERT_EQ(m.display->ddi().DxgkDdiPreemptCommand(m.display->context(), &p), STATUS_SUCCESS);
  Stream one;
  one.packet(SORVAN_DMA_NOP, {});
  ASSERT_EQ(run(one, 2), STATUS_SUCCESS);
  char owner[32];
  std::snprintf(owner, sizeof owner, "%p", reinterpret_cast<void*>(uintptr_t{300}));
  const std::string line = "SorvanAdapter::RecordDmaSubmittedForPreemption submit_while_preempt_pending fence=2 "
                           "pending_preempt=99 outstanding=2 node=0 engine=0 ctx_id=" +
                           std::to_string(static_cast<SorvanDevice*>(device)->ContextId()) + " owner_pid=" + owner + "\n";
  EXPECT_TRUE(m.kernel.sawLine(line)) << line;
}

// An empty buffer that is no fence-only submission and carries no command of its own is
// warned about twice, naming the submitting context, and still completes its fence.
TEST_F(Fences, AnUnexpectedEmptyBufferIsWarnedAboutAndStillCompletes) {
  void* priv[1] = {nullptr};
  DXGKARG_SUBMITCOMMAND sub{};
  sub.hContext = device;
  sub.pDmaBufferPrivateData = priv;
  sub.DmaBufferPrivateDataSize = 8;
  sub.SubmissionFenceId = 31;
  const size_t notices = m.display->interrupts().size();
  ASSERT_EQ(m.display->ddi().DxgkDdiSubmitCommand(m.display->context(), &sub), STATUS_SUCCESS);
  ASSERT_TRUE(m.display->waitForInterrupts(notices + 1));
  EXPECT_EQ(completed().back(), 31u);
  char context[32];
  std::snprintf(context, sizeof context, "%p", device);
  EXPECT_TRUE(m.kernel.sawLine("SorvanCommander::SubmitCommand private slot already empty fence_id=31 node=0 engine=0 "
                               "flags=0x0 hContext=" + std::string(context)));
  const std::string warning = "WARNING unexpected empty dma buffer fence=31 node=0 engine=0 submit_flags=0x0 paging=0 "
                              "hContext=" + std::string(context) + " ctx_id=" +
                              std::to_string(static_cast<SorvanDevice*>(device)->ContextId()) + " owner_pid=";
  EXPECT_TRUE(m.kernel.sawLine(warning)) << warning;
}

TEST_F(Fences, AnUntrackableNodeRefusesTheSubmission) {
  Stream one;
  one.packet(SORVAN_DMA_NOP, {});
  EXPECT_EQ(run(one, 5, 8), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(m.kernel.sawLine("cannot track DMA retirement fence=5"));
}

// The pool is empty just when the command a buffer needs is made: render and submission refuse
// with the status, queue nothing and leave nothing behind (the removal checks the pool), and
// the engine goes on with the next buffer.
TEST_F(Fences, ACommandThatCannotBeAllocatedIsRefusedAndNothingIsUsed) {
  Stream one;
  one.packet(SORVAN_DMA_NOP, {});
  const size_t notices = m.display->interrupts().size();

  std::vector<uint8_t> dma(4096);
  void* priv[1] = {nullptr};
  DXGKARG_RENDER r{};
  r.pCommand = one.bytes.data();
  r.CommandLength = static_cast<UINT>(one.bytes.size());
  r.pDmaBuffer = dma.data();
  r.DmaSize = 4096;
  r.pDmaBufferPrivateData = priv;
  r.DmaBufferPrivateDataSize = 8;
  UserMemory commands(m.kernel, one.bytes.data(), one.bytes.size());
  m.kernel.failAllocations(1);
  EXPECT_EQ(m.display->ddi().DxgkDdiRender(device, &r), STATUS_INSUFFICIENT_RESOURCES);
  m.kernel.failAllocations(0);
  EXPECT_EQ(priv[0], nullptr) << "no command parked in the buffer";

  // A buffer without a command of its own (as a paging buffer comes) needs one made here.
  DXGKARG_SUBMITCOMMAND sub{};
  sub.hContext = device;
  sub.DmaBufferSubmissionEndOffset = 0;
  sub.pDmaBufferPrivateData = priv;
  sub.DmaBufferPrivateDataSize = 8;
  sub.SubmissionFenceId = 5;
  m.kernel.failAllocations(1);
  EXPECT_EQ(m.display->ddi().DxgkDdiSubmitCommand(m.display->context(), &sub), STATUS_INSUFFICIENT_RESOURCES);
  m.kernel.failAllocations(0);
  EXPECT_TRUE(m.kernel.sawLine("failed to allocate command object fence_id=5"));

  ASSERT_EQ(run(one, 6), STATUS_SUCCESS);
  ASSERT_TRUE(m.display->waitForInterrupts(notices + 1));
  EXPECT_EQ(completed(), std::vector<uint32_t>{6}) << "the refused fence was never tracked";
  DXGKARG_QUERYCURRENTFENCE q{0, 0, 0};
  EXPECT_EQ(m.display->ddi().DxgkDdiQueryCurrentFence(m.display->context(), &q), STATUS_SUCCESS);
  EXPECT_EQ(q.CurrentFence, 6u);
  EXPECT_TRUE(m.kernel.bugChecks().empty());
}

// A completion beyond the ones a command expects (here: none) reports no fence and is logged.
TEST_F(Fences, ACompletionBeyondTheExpectedOnesReportsNoFence) {
  auto* cmd = new SorvanCommand(&m.adapter());
  ULONG fence = 77, node = 77, engine = 77;
  EXPECT_FALSE(cmd->OnPacketCompletedFromIsr(&fence, &node, &engine));
  EXPECT_EQ(fence, 77u) << "nothing reported";
  EXPECT_TRUE(m.kernel.sawLine(" WARNING m_isrPendingPackets underflow fence_id=0\n"));
  cmd->Discard();
}

TEST(SorvanFenceFilter, StaleAndWrappedFences) {
  Machine m(kLoopback);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  SorvanAdapter& a = m.adapter();
  std::vector<bool> reported;
  for (ULONG f : {5u, 6u, 6u, 4u}) reported.push_back(a.ShouldNotifyDmaFence(f, 0, 0));
  EXPECT_EQ(reported, (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(a.StaleCompletions(), 2);
  a.SetLastNotifiedFence(1, 0, 0xFFFFFFF0u);
  EXPECT_TRUE(a.ShouldNotifyDmaFence(5, 1, 0)) << "newer across the wrap";
  EXPECT_FALSE(a.ShouldNotifyDmaFence(0xFFFFFFF8u, 1, 0)) << "older across the wrap";
  EXPECT_TRUE(a.ShouldNotifyDmaFence(3, 9, 0)) << "untracked engines are not filtered";
  m.removeAndCheckClean();
}


// The host commands of a flip come from the command buffer pool. With the pool empty and no
// memory for another buffer, the first command of the flip that cannot be queued stops the
// system with the flip's fence and packet type: a scan-out left unset would show a stale picture.
TEST(SorvanFlipQueueing, AFlipCommandThatCannotBeQueuedStopsTheSystem) {
  struct Case {
    const char* name;
    bool blob;
    ULONG spare;  // pool buffers left free: the commands queued before the one that fails
    const char* failing;
  };
  const Case cases[] = {
      {"blob scan-out", true, 0, "SET_SCANOUT_BLOB"},
      {"2D transfer", false, 0, "TRANSFER_TO_HOST_2D"},
      {"2D scan-out", false, 1, "SET_SCANOUT"},
      {"flush", false, 2, "RESOURCE_FLUSH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(kLoopback);
    ASSERT_EQ(m.boot(), STATUS_SUCCESS);
    HANDLE device = nullptr;
    ASSERT_EQ(m.display->createDevice(300, &device), STATUS_SUCCESS);
    SorvanAdapter& a = m.adapter();
    ASSERT_EQ(a.CapsetMask() & 6, 0u) << "a host without virgl: the 2D flip transfers first";
    for (int i = 0; i < 2000 && a.Pool().InUse() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(a.Pool().InUse(), 0u);
    // Completed buffers go back to the pool in the DPC: held, nothing returns meanwhile.
    m.display->holdDpcs(true);
    std::vector<SorvanBufEntry*> taken;
    while (a.Pool().Current() - a.Pool().InUse() > c.spare) taken.push_back(a.Pool().GetBuf(8, 0, nullptr));

    Stream flip;
    std::vector<uint8_t> d(40, 0);
    const uint32_t fields[10] = {0, 7, 64, 32, 0, 0, c.blob ? 1u : 0u, 1, 256, 0};
    std::memcpy(d.data(), fields, sizeof fields);
    flip.packet(SORVAN_DMA_PRESENT_FLIP, d);
    auto* cmd = new SorvanCommand(&a);
    cmd->m_DmaSize = static_cast<ULONG>(flip.bytes.size());
    cmd->m_Dma = static_cast<UCHAR*>(SorvanAlloc(flip.bytes.size()));
    std::memcpy(cmd->m_Dma, flip.bytes.data(), flip.bytes.size());
    void* priv[1] = {cmd};
    cmd->m_PrivSlot = reinterpret_cast<void* volatile*>(priv);
    DXGKARG_SUBMITCOMMAND sub{};
    sub.hContext = device;
    sub.DmaBufferSubmissionEndOffset = static_cast<UINT>(flip.bytes.size());
    sub.pDmaBufferPrivateData = priv;
    sub.DmaBufferPrivateDataSize = 8;
    sub.SubmissionFenceId = 41;

    m.kernel.failAllocations(1);
    std::optional<guestharness::BugCheck> stop;
    try {
      m.display->ddi().DxgkDdiSubmitCommand(m.display->context(), &sub);
    } catch (const guestharness::BugCheck& b) {
      stop = b;
    }
    m.kernel.failAllocations(0);
    m.display->holdDpcs(false);
    EXPECT_TRUE(stop) << c.failing << " failed unnoticed";
    if (stop) {
      EXPECT_EQ(stop->code, uint32_t(MANUALLY_INITIATED_CRASH));
      EXPECT_EQ(stop->p[0], guestharness::tag4("kSRQ"));
      EXPECT_EQ(stop->p[1], reinterpret_cast<uint64_t>(cmd));
      EXPECT_EQ(stop->p[2], 41u);
      EXPECT_EQ(stop->p[3], uint64_t{SORVAN_DMA_PRESENT_FLIP});
    }
    EXPECT_TRUE(m.kernel.sawLine(" permanent ctrlq submit failure fence=41 node=0 engine=0 packet_type=4 ret=0x"));
    EXPECT_EQ(m.kernel.bugChecks().size(), 1u) << "stopped once, at the command that failed";

    for (SorvanBufEntry* b : taken) a.Pool().FreeBuf(b);
    EXPECT_EQ(m.display->destroyDevice(device), STATUS_SUCCESS);
    EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
    EXPECT_EQ(m.display->removeDevice(), STATUS_SUCCESS);
  }
}


// The copy of a submitted command stream is made on the submission path, where nothing can be
// refused any more: without memory for it the system stops with the fence, the size and the
// command, and nothing reaches the host.
TEST(SorvanSubmitCopy, AStreamCopyThatCannotBeAllocatedStopsTheSystem) {
  Machine m(kLoopback);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  HANDLE device = nullptr;
  ASSERT_EQ(m.display->createDevice(300, &device), STATUS_SUCCESS);
  Stream submit;
  submit.packet(SORVAN_DMA_SUBMIT_3D, std::vector<uint8_t>(16, 0xA5));
  auto* cmd = new SorvanCommand(&m.adapter());
  cmd->m_DmaSize = static_cast<ULONG>(submit.bytes.size());
  cmd->m_Dma = static_cast<UCHAR*>(SorvanAlloc(submit.bytes.size()));
  std::memcpy(cmd->m_Dma, submit.bytes.data(), submit.bytes.size());
  void* priv[1] = {cmd};
  cmd->m_PrivSlot = reinterpret_cast<void* volatile*>(priv);
  DXGKARG_SUBMITCOMMAND sub{};
  sub.hContext = device;
  sub.DmaBufferSubmissionEndOffset = static_cast<UINT>(submit.bytes.size());
  sub.pDmaBufferPrivateData = priv;
  sub.DmaBufferPrivateDataSize = 8;
  sub.SubmissionFenceId = 52;
  const ULONG fenceBefore = m.adapter().Ctrl().LastFence();
  m.kernel.failAllocations(1);
  std::optional<guestharness::BugCheck> stop;
  try {
    m.display->ddi().DxgkDdiSubmitCommand(m.display->context(), &sub);
  } catch (const guestharness::BugCheck& b) {
    stop = b;
  }
  m.kernel.failAllocations(0);
  EXPECT_TRUE(stop);
  if (stop) {
    EXPECT_EQ(stop->code, uint32_t(MANUALLY_INITIATED_CRASH));
    EXPECT_EQ(stop->p[0], guestharness::tag4("kSRO"));
    EXPECT_EQ(stop->p[1], 52u);
    EXPECT_EQ(stop->p[2], 16u);
    EXPECT_EQ(stop->p[3], reinterpret_cast<uint64_t>(cmd));
  }
  EXPECT_TRUE(m.kernel.sawLine("SorvanCommand::Run fence_id=52 OOM allocating submit buffer (size=16) -> bugcheck\n"));
  EXPECT_EQ(m.adapter().Ctrl().LastFence(), fenceBefore) << "nothing was queued";
  EXPECT_EQ(m.display->destroyDevice(device), STATUS_SUCCESS);
  EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
  EXPECT_EQ(m.display->removeDevice(), STATUS_SUCCESS);
}

}  // namespace
