// The queue and pool spin locks at every level a caller may hold: raised to dispatch level from
// below, taken as is at dispatch level, and never taken above it, where an attached debugger stops.
#include <gtest/gtest.h>

#include "guest/harness/Kernel.h"
#include "guest/sorvan3d/sorvan/common/sorvan_common.h"
#include "vmm/testsupport/GuestRAM.h"

namespace {

// Opens the queue's lock to the test.
struct LockedQueue : CrsrQueue {
  using SorvanQueue::Lock;
  using SorvanQueue::Unlock;
  bool held() const { return __atomic_load_n(&m_Lock, __ATOMIC_SEQ_CST) != 0; }
};

struct QueueLock : ::testing::Test {
  void SetUp() override {
    kernel.debuggerAttached = true;
    saved = g_SorvanTrace;
    g_SorvanTrace.breakOnError = 1;
  }
  void TearDown() override {
    guestharness::setCurrentIrql(PASSIVE_LEVEL);
    g_SorvanTrace = saved;
  }
  davoz::testsupport::FakeGuestRAM ram{0x4000'0000, 4 << 20};
  guestharness::Kernel kernel{ram, 0x4000'0000, 4 << 20};
  SorvanTraceSettings saved{};
};

TEST_F(QueueLock, EachLevelTakesTheLockAsItMay) {
  struct Case {
    KIRQL level;
    KIRQL held;  // the level while the lock is held
    bool taken;
    int breaks;
  };
  const Case cases[] = {
      {PASSIVE_LEVEL, DISPATCH_LEVEL, true, 0},
      {APC_LEVEL, DISPATCH_LEVEL, true, 0},
      {DISPATCH_LEVEL, DISPATCH_LEVEL, true, 0},
      {DEVICE_LEVEL, DEVICE_LEVEL, false, 1},
      {HIGH_LEVEL, HIGH_LEVEL, false, 1},
  };
  LockedQueue q;
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.level));
    guestharness::setCurrentIrql(c.level);
    const int before = kernel.breakpoints;
    const KIRQL old = q.Lock();
    EXPECT_EQ(old, c.level);
    EXPECT_EQ(KeGetCurrentIrql(), c.held);
    EXPECT_EQ(q.held(), c.taken);
    EXPECT_EQ(kernel.breakpoints - before, c.breaks);
    q.Unlock(old);
    EXPECT_EQ(KeGetCurrentIrql(), c.level);
    EXPECT_FALSE(q.held());
  }
}

TEST_F(QueueLock, AboveDispatchLevelTheDebuggerStopsOnlyWhenAskedTo) {
  LockedQueue q;
  guestharness::setCurrentIrql(DEVICE_LEVEL);
  for (LONG breakOnError : {0, 1}) {
    SCOPED_TRACE(breakOnError);
    g_SorvanTrace.breakOnError = breakOnError;
    const int before = kernel.breakpoints;
    q.Unlock(q.Lock());
    EXPECT_EQ(kernel.breakpoints - before, breakOnError);
  }
  kernel.debuggerAttached = false;
  const int before = kernel.breakpoints;
  q.Unlock(q.Lock());
  EXPECT_EQ(kernel.breakpoints, before) << "no debugger attached";
}

// The pool follows the same rules: a buffer still comes and goes above dispatch level, with the
// lock left alone and the level unchanged.
TEST_F(QueueLock, ThePoolAboveDispatchLevelTakesNoLock) {
  SorvanBuf pool;
  ASSERT_TRUE(pool.Init(2));
  guestharness::setCurrentIrql(DEVICE_LEVEL);
  const int before = kernel.breakpoints;
  SorvanBufEntry* b = pool.GetBuf(56, 0, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(KeGetCurrentIrql(), DEVICE_LEVEL);
  EXPECT_EQ(pool.InUse(), 1u);
  pool.FreeBuf(b);
  EXPECT_EQ(KeGetCurrentIrql(), DEVICE_LEVEL);
  EXPECT_EQ(pool.InUse(), 0u);
  EXPECT_EQ(kernel.breakpoints - before, 2) << "one stop for each of the two lock attempts";
  guestharness::setCurrentIrql(PASSIVE_LEVEL);
  EXPECT_EQ(pool.Current(), 2u);
  pool.Close();
  EXPECT_TRUE(kernel.assertions().empty());
}

}  // namespace
