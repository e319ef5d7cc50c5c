// The configuration worker's start and stop: a worker slow to stop is waited for in rounds, a
// wait that fails and a thread that cannot be referenced stop the system.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <thread>

#include "guest/harness/tests/ThreadGate.h"
#include "guest/sorvan3d/tests/SorvanMachine.h"

namespace {

using namespace sorvantest;
using guestharness::BugCheck;
using guestharness::ThreadGate;

constexpr uint64_t kRound = 5 * 10'000'000ull;  // five seconds in 100 ns units
constexpr char kStillStopping[] = "SorvanAdapter::StopWorkThread worker still stopping after ";

int linesWith(Machine& m, const std::string& fragment) {
  int n = 0;
  for (auto& l : m.kernel.lines()) n += l.text.find(fragment) != std::string::npos ? 1 : 0;
  return n;
}

// A host resize sends the worker into its display-change work, where the gate holds it at its
// first report of the monitor. The device reports resizes once a scan-out was set: hiding the
// source puts the black frame buffer on it.
void holdWorker(Machine& m, ThreadGate& gate) {
  ASSERT_EQ(m.display->setDisplayMode(1024, 768), STATUS_SUCCESS);
  ASSERT_EQ(m.display->setSourceVisibility(0, false), STATUS_SUCCESS);
  gate.arm();
  ASSERT_TRUE(m.device->setPreferredSize(1280, 800));
  ASSERT_TRUE(gate.waitHeld());
}

std::string pointer(uint64_t p) {
  char b[32];
  std::snprintf(b, sizeof b, "%p", reinterpret_cast<void*>(p));
  return b;
}

TEST(SorvanWorker, TheStopWaitsInFiveSecondRoundsUntilTheWorkerEnds) {
  for (int heldRounds : {0, 1, 2}) {
    SCOPED_TRACE(heldRounds);
    ThreadGate gate;
    Machine m(kLoopback);
    gate.attachToChildStatus(*m.display);
    ASSERT_EQ(m.boot(), STATUS_SUCCESS);
    if (heldRounds) holdWorker(m, gate);
    NTSTATUS stopped = STATUS_PENDING;
    std::thread stop([&] { stopped = m.display->stopDevice(); });
    for (int round = 0; round < heldRounds; ++round) {
      ASSERT_TRUE(m.kernel.objects().waitForTimedWaiters(1));
      m.kernel.timers().advance(kRound - 1);
      EXPECT_EQ(m.kernel.objects().timedWaiters(), 1) << "a round lasts five seconds";
      m.kernel.timers().advance(1);
    }
    // The next round has begun, so every timeout so far has been reported.
    if (heldRounds) {
      ASSERT_TRUE(m.kernel.objects().waitForTimedWaiters(1));
    }
    gate.release();
    stop.join();
    EXPECT_EQ(stopped, STATUS_SUCCESS);
    EXPECT_EQ(linesWith(m, kStillStopping), heldRounds);
    for (int round = 1; round <= heldRounds; ++round)
      EXPECT_EQ(linesWith(m, kStillStopping + std::to_string(round) + " x 5000 ms thread=0x"), 1);
    m.removeAndCheckClean();
  }
}

TEST(SorvanWorker, AWaitThatFailsStopsTheSystemWithTheRoundItFailedIn) {
  ThreadGate gate;
  Machine m(kLoopback);
  gate.attachToChildStatus(*m.display);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  holdWorker(m, gate);
  std::optional<BugCheck> stop;
  std::thread stopping([&] {
    try {
      m.display->stopDevice();
    } catch (const BugCheck& b) {
      stop = b;
    }
  });
  // Three rounds pass; the wait of the fourth fails.
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(m.kernel.objects().waitForTimedWaiters(1));
    if (round == 3) m.kernel.objects().failThreadWaits(STATUS_UNSUCCESSFUL);
    m.kernel.timers().advance(kRound);
  }
  stopping.join();
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->code, uint32_t(MANUALLY_INITIATED_CRASH));
  EXPECT_EQ(stop->p[0], guestharness::tag4("kSRT"));
  EXPECT_EQ(stop->p[2], uint64_t(int64_t(STATUS_UNSUCCESSFUL)));
  EXPECT_EQ(stop->p[3], 4u);
  EXPECT_EQ(linesWith(m, kStillStopping), 3);
  EXPECT_EQ(linesWith(m, "SorvanAdapter::StopWorkThread permanent worker wait failure status=0xc0000001 thread=" +
                             pointer(stop->p[1]) + " -> bugcheck\n"),
            1);

  // The worker ends once let go; a second stop finds it ended and lets go of its object.
  gate.release();
  EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
  EXPECT_EQ(m.display->removeDevice(), STATUS_SUCCESS);
  EXPECT_EQ(m.kernel.liveThreads(), 0);
  EXPECT_EQ(m.kernel.objects().openHandles(), 0);
  EXPECT_EQ(m.kernel.liveAllocations(), 0u);
  EXPECT_EQ(m.kernel.bugChecks().size(), 1u);
  EXPECT_TRUE(m.kernel.assertions().empty());
}

TEST(SorvanWorker, AThreadThatCannotBeReferencedStopsTheSystem) {
  Machine m(kLoopback);
  ASSERT_EQ(DriverEntry(nullptr, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(m.display->addDevice(), STATUS_SUCCESS);
  m.kernel.objects().failReferences(STATUS_ACCESS_DENIED);
  std::optional<BugCheck> stop;
  try {
    m.display->startDevice();
  } catch (const BugCheck& b) {
    stop = b;
  }
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->code, uint32_t(MANUALLY_INITIATED_CRASH));
  EXPECT_EQ(stop->p[0], guestharness::tag4("kSRR"));
  EXPECT_EQ(stop->p[2], uint64_t(int64_t(STATUS_ACCESS_DENIED)));
  EXPECT_EQ(stop->p[3], 0u);
  EXPECT_TRUE(m.kernel.sawLine("SorvanAdapter::StartWorkThread failed to reference system thread, status 0xc0000022 "
                               "-> bugcheck\n"));
  // The parameter is the worker's own handle, still open.
  HANDLE worker = reinterpret_cast<HANDLE>(stop->p[1]);
  m.adapter().EndUnreferencedWorker();
  EXPECT_EQ(ZwWaitForSingleObject(worker, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(worker), STATUS_SUCCESS);
  EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
  EXPECT_EQ(m.display->removeDevice(), STATUS_SUCCESS);
  EXPECT_EQ(m.kernel.liveThreads(), 0);
  EXPECT_EQ(m.kernel.liveAllocations(), 0u);
  EXPECT_TRUE(m.kernel.assertions().empty());
}

TEST(SorvanWorker, AThreadThatCannotBeCreatedFailsTheStart) {
  Machine m(kLoopback);
  ASSERT_EQ(DriverEntry(nullptr, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(m.display->addDevice(), STATUS_SUCCESS);
  m.kernel.objects().failThreadCreation(STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(m.display->startDevice(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(m.kernel.sawLine("SorvanAdapter::StartWorkThread failed to create system thread, status 0xc000009a\n"));
  EXPECT_FALSE(m.adapter().IsHardwareReady());
  m.removeAndCheckClean();
}

// The stop takes the timer and the worker away before anything they use: while the stop waits
// for a worker busy with a display change, the vertical-sync timer is already cancelled but the
// frame buffer, the device and the page tables are all still there.
TEST(SorvanWorker, TheStopEndsTheTimerAndTheWorkerBeforeTheFrameBufferAndTheDevice) {
  ThreadGate gate;
  Machine m(kLoopback);
  gate.attachToChildStatus(*m.display);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  holdWorker(m, gate);
  ASSERT_GT(m.kernel.timers().armedTimers(), 0) << "the vertical sync runs";
  ASSERT_TRUE(m.adapter().VidPN().FrameBuffer());
  NTSTATUS stopped = STATUS_PENDING;
  std::thread stop([&] { stopped = m.display->stopDevice(); });
  ASSERT_TRUE(m.kernel.objects().waitForTimedWaiters(1));
  EXPECT_EQ(m.kernel.timers().armedTimers(), 0);
  EXPECT_TRUE(m.adapter().VidPN().FrameBuffer()) << "the frame buffer outlives the worker";
  EXPECT_TRUE(m.adapter().IsHardwareReady());
  EXPECT_NE(m.adapter().PageTableSegmentId(), 0u);
  gate.release();
  stop.join();
  EXPECT_EQ(stopped, STATUS_SUCCESS);
  EXPECT_EQ(m.kernel.liveThreads(), 0);
  EXPECT_FALSE(m.adapter().VidPN().FrameBuffer());
  EXPECT_FALSE(m.adapter().IsHardwareReady());
  EXPECT_EQ(m.adapter().PageTableSegmentId(), 0u) << "the page tables go at stop";
  m.removeAndCheckClean();
}

// Closing the adapter on its own (the power and failure paths) also ends the timer and the worker.
TEST(SorvanWorker, ClosingTheAdapterEndsTheTimerAndTheWorker) {
  Machine m(kLoopback);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  ASSERT_EQ(m.display->setDisplayMode(1024, 768), STATUS_SUCCESS);
  ASSERT_GT(m.kernel.timers().armedTimers(), 0);
  ASSERT_EQ(m.kernel.liveThreads(), 1);
  m.adapter().SorvanAdapterClose();
  EXPECT_EQ(m.kernel.timers().armedTimers(), 0);
  EXPECT_EQ(m.kernel.liveThreads(), 0);
  EXPECT_FALSE(m.adapter().IsHardwareReady());
  EXPECT_TRUE(m.kernel.sawLine("---> SorvanAdapter::SorvanAdapterClose\n"));
  EXPECT_TRUE(m.kernel.sawLine("<--- SorvanAdapter::SorvanAdapterClose\n"));
  m.removeAndCheckClean();
}

}  // namespace
