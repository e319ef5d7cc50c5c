// The display-change worker: created and referenced at start, waited for at removal.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "guest/harness/tests/ThreadGate.h"
#include "guest/sorvanblob/tests/BlobMachine.h"

namespace {

using namespace blobtest;
using guestharness::ThreadGate;

constexpr uint64_t kSecond = 10'000'000;  // in 100 ns units
constexpr char kLate[] = "---> Failed to exit the worker thread\n";

int linesWith(Machine& m, const std::string& fragment) {
  int n = 0;
  for (auto& l : m.kernel.lines()) n += l.text.find(fragment) != std::string::npos ? 1 : 0;
  return n;
}

// The removal gives the worker one second; a worker still busy then is reported, and waited
// for all the same, since it works on the adapter and the segments the removal frees.
TEST(SorvanBlobWorker, RemovalGivesTheWorkerOneSecondThenReportsItAndWaitsOn) {
  for (bool late : {false, true}) {
    SCOPED_TRACE(late ? "late" : "in time");
    ThreadGate gate;
    Machine m;
    m.kernel.timers().useManualClock(1'000'000);
    gate.attachToChildStatus(*m.display);
    ASSERT_EQ(m.boot(), STATUS_SUCCESS);
    g_SorvanTrace.breakOnError = 1;
    m.kernel.debuggerAttached = true;
    if (late) {
      // The device reports a resize once a scan-out was active; the worker's report of the
      // monitor then holds it.
      ASSERT_EQ(m.display->setDisplayMode(1024, 768), STATUS_SUCCESS);
      gate.arm();
      ASSERT_TRUE(m.device->setPreferredSize(1600, 900));
      ASSERT_TRUE(gate.waitHeld());
    }
    const int breaks = m.kernel.breakpoints;
    std::atomic<bool> removed{false};
    std::thread removal([&] {
      EXPECT_EQ(m.display->removeDevice(), STATUS_SUCCESS);
      removed = true;
    });
    if (late) {
      ASSERT_TRUE(m.kernel.objects().waitForTimedWaiters(1));
      m.kernel.timers().advance(kSecond - 1);
      EXPECT_EQ(m.kernel.objects().timedWaiters(), 1) << "the wait lasts one second";
      m.kernel.timers().advance(1);
      for (int i = 0; i < 2000 && !m.kernel.sawLine(kLate); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_TRUE(m.kernel.sawLine(kLate));
      EXPECT_FALSE(removed) << "the removal waits on for the worker";
      EXPECT_EQ(m.kernel.objects().runningThreads(), 1);
      gate.release();
    }
    removal.join();
    EXPECT_EQ(linesWith(m, kLate), late ? 1 : 0);
    EXPECT_EQ(m.kernel.breakpoints - breaks, late ? 1 : 0);
    EXPECT_EQ(m.kernel.liveThreads(), 0);
    EXPECT_EQ(m.kernel.objects().openHandles(), 0);
    EXPECT_EQ(m.kernel.liveAllocations(), 0u);
    EXPECT_EQ(m.kernel.openKeys, 0);
    EXPECT_TRUE(m.kernel.bugChecks().empty());
    auto a = m.kernel.assertions();
    EXPECT_TRUE(a.empty()) << (a.empty() ? "" : a.front());
  }
}

// A worker that cannot be created, or created but not referenced, fails the start; the one
// that runs without a reference is stopped and waited for through its handle.
TEST(SorvanBlobWorker, AWorkerThatCannotBeCreatedOrReferencedFailsTheStart) {
  struct Case {
    bool reference;
    NTSTATUS status;
    const char* line;
  };
  for (Case c : {Case{false, STATUS_INSUFFICIENT_RESOURCES,
                      "SorvanAdapter::HWInit failed to create system thread, status c000009a\n"},
                 Case{true, STATUS_ACCESS_DENIED,
                      "SorvanAdapter::HWInit failed to create system thread, status c0000022\n"}}) {
    SCOPED_TRACE(c.reference ? "reference" : "creation");
    Machine m;
    if (c.reference)
      m.kernel.objects().failReferences(c.status);
    else
      m.kernel.objects().failThreadCreation(c.status);
    EXPECT_EQ(m.boot(), c.status);
    EXPECT_TRUE(m.kernel.sawLine(c.line));
    EXPECT_EQ(m.kernel.objects().runningThreads(), 0);
    EXPECT_EQ(m.kernel.objects().openHandles(), 0);
    m.removeAndCheckClean();
  }
}

}  // namespace
