#include "base/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/Semaphore.h"
#include "base/Worker.h"
#include "base/testing/Threads.h"

namespace base {
namespace {

TEST(SerialQueue, RunsWorkInSubmissionOrderOnItsNamedThread) {
  SerialQueue q("kelto.test");
  std::vector<int> order;
  std::string name;
  for (int i = 0; i < 100; ++i) q.async([&, i] { order.push_back(i); });
  q.sync([&] { name = currentThreadName(); });
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(name, "kelto.test");
}

TEST(SerialQueue, SyncFromItsOwnThreadRunsInline) {
  SerialQueue q("inline");
  int value = 0;
  q.sync([&] { q.sync([&] { value = q.isCurrent() ? 7 : 1; }); });
  EXPECT_EQ(value, 7);
  EXPECT_FALSE(q.isCurrent());
  EXPECT_EQ(q.syncValue<int>([] { return 42; }), 42);
}

TEST(SerialQueue, DelayedWorkRunsInDueOrderAndCancelledWorkNever) {
  SerialQueue q("delayed");
  std::vector<int> order;
  Semaphore done;
  q.asyncAfter(0.03, [&] { order.push_back(3); done.signal(); });
  auto cancelled = q.asyncAfter(0.01, [&] { order.push_back(99); });
  q.asyncAfter(0.02, [&] { order.push_back(2); });
  q.async([&] { order.push_back(1); });
  cancelled->cancel();
  ASSERT_TRUE(done.waitFor(5));
  q.sync([] {});
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(SerialQueue, DestructionRunsQueuedWorkAndDropsFutureWork) {
  std::atomic<int> ran{0};
  {
    SerialQueue q("drain");
    for (int i = 0; i < 10; ++i) q.async([&] { ++ran; });
    q.asyncAfter(60, [&] { ran += 100; });
  }
  EXPECT_EQ(ran.load(), 10);
}

// An owner whose last reference goes away inside its own queue's work, either in the work's
// body or when the finished work is released: the queue is destroyed on its worker thread, which
// must finish cleanly (a freed lock shows up under ASan, a lock still held as a hang).
TEST(SerialQueue, QueueDestroyedByItsOwnWorkFinishesCleanly) {
  // Members go in reverse order: the marker signals once the queue's destructor has returned.
  struct Marker {
    Semaphore* destroyed;
    ~Marker() { destroyed->signal(); }
  };
  struct Owner {
    // The marker is built in place: a temporary copy would signal on its own destruction.
    explicit Owner(Semaphore* destroyed) : marker{destroyed} {}
    Marker marker;
    SerialQueue queue{"self-owned"};
  };
  for (bool resetInBody : {true, false}) {
    Semaphore destroyed;
    {
      auto owner = std::make_shared<Owner>(&destroyed);
      Owner* raw = owner.get();
      raw->queue.async([owner = std::move(owner), resetInBody]() mutable {
        if (resetInBody) owner.reset();
      });
    }
    EXPECT_TRUE(destroyed.waitFor(5)) << "reset in body: " << resetInBody;
    // The reaper joins the worker once it has returned; after that no such thread is left.
    Worker::reaper().sync([] {});
    EXPECT_TRUE(base::testing::threadsSettleAt("self-owned", 0)) << "reset in body: " << resetInBody;
  }
}

TEST(Semaphore, TimedWaitTimesOutAndCountsSignals) {
  Semaphore s(0);
  EXPECT_FALSE(s.waitFor(0.01));
  s.signal();
  s.signal();
  EXPECT_TRUE(s.waitFor(0));
  EXPECT_TRUE(s.waitFor(0));
  EXPECT_FALSE(s.waitFor(0));
}

TEST(Thread, QoSMapsToNiceLevelsInOrder) {
  EXPECT_LT(niceLevel(QoS::userInteractive), niceLevel(QoS::userInitiated));
  EXPECT_LT(niceLevel(QoS::userInitiated), niceLevel(QoS::defaultQoS));
  EXPECT_LT(niceLevel(QoS::defaultQoS), niceLevel(QoS::utility));
  EXPECT_LT(niceLevel(QoS::utility), niceLevel(QoS::background));
  std::string seen;
  auto t = startThread("named-worker-long-name", QoS::background, [&] { seen = currentThreadName(); });
  t.join();
  EXPECT_EQ(seen, "named-worker-lo");
}

}  // namespace
}  // namespace base
