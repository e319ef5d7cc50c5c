#include "base/Worker.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/Semaphore.h"
#include "base/SerialQueue.h"
#include "base/testing/Threads.h"

namespace base {
namespace {

using base::testing::threadsNamed;
using base::testing::threadsSettleAt;

// A body's own wait that only the wake hook can end.
struct OwnWait {
  std::mutex lock;
  std::condition_variable cv;
  bool woken = false;
  void wait() {
    std::unique_lock<std::mutex> l(lock);
    cv.wait(l, [&] { return woken; });
  }
  void wake() {
    std::lock_guard<std::mutex> l(lock);
    woken = true;
    cv.notify_all();
  }
};

// Each way a body waits is ended by the destructor, which returns only after the body has (the
// flag set as the body's last act is already true), and no thread of that name is left.
TEST(Worker, DestructorWakesTheBodyAndJoinsIt) {
  struct Case {
    const char* name;
    std::function<void(const StopToken&, OwnWait&)> wait;
  };
  const Case cases[] = {
      {"w-sleep", [](const StopToken& t, OwnWait&) { EXPECT_FALSE(t.sleepFor(3600)); }},
      {"w-poll",
       [](const StopToken& t, OwnWait&) {
         pollfd p{t.fd(), POLLIN, 0};
         EXPECT_EQ(::poll(&p, 1, -1), 1);
         EXPECT_TRUE(t.requested());
       }},
      {"w-hook", [](const StopToken&, OwnWait& own) { own.wait(); }},
  };
  for (const Case& c : cases) {
    auto own = std::make_shared<OwnWait>();
    Semaphore waiting;
    std::atomic<bool> returned{false};
    {
      Worker::Options options;
      options.wake = [own] { own->wake(); };
      Worker worker(c.name, [&, own](const StopToken& t) {
        waiting.signal();
        c.wait(t, *own);
        returned = true;
      }, options);
      ASSERT_TRUE(waiting.waitFor(10)) << c.name;
      EXPECT_EQ(threadsNamed(c.name), 1) << c.name;
      EXPECT_FALSE(worker.finished()) << c.name;
    }
    EXPECT_TRUE(returned.load()) << c.name;
    EXPECT_TRUE(threadsSettleAt(c.name, 0)) << c.name;
  }
}

TEST(Worker, SleepRunsItsCourseWithoutAStopAndStopJoins) {
  std::atomic<int> rounds{0};
  Worker worker("w-rounds", [&](const StopToken& t) {
    while (t.sleepFor(0.001)) ++rounds;
  });
  while (rounds.load() < 3) std::this_thread::yield();
  worker.stop();
  EXPECT_TRUE(worker.finished());
  EXPECT_TRUE(threadsSettleAt("w-rounds", 0));
}

// The owner's last reference goes on the worker's own thread: the destructor cannot join, so the
// reaper does, and it is busy with that join until the thread returns.
TEST(Worker, DestroyedOnItsOwnThreadIsJoinedByTheReaper) {
  SerialQueue reaper("w-reaper");
  auto holder = std::make_shared<std::unique_ptr<Worker>>();
  Semaphore go, dropped, release;
  std::atomic<bool> returned{false};
  Worker::Options options;
  options.reaper = &reaper;
  *holder = std::make_unique<Worker>("w-self", [holder, &go, &dropped, &release, &returned](const StopToken& t) {
    go.wait();
    holder->reset();  // the destructor runs here, on the thread
    EXPECT_TRUE(t.requested());
    dropped.signal();
    release.wait();
    returned = true;
  }, options);
  go.signal();
  ASSERT_TRUE(dropped.waitFor(10));
  Semaphore reaped;
  std::atomic<bool> returnedWhenReaped{false};
  reaper.async([&] {
    returnedWhenReaped = returned.load();
    reaped.signal();
  });
  // While the thread still runs, the reaper waits in its join and runs nothing after it.
  EXPECT_FALSE(reaped.waitFor(0.2));
  release.signal();
  ASSERT_TRUE(reaped.waitFor(10));
  EXPECT_TRUE(returnedWhenReaped.load());
  EXPECT_TRUE(threadsSettleAt("w-self", 0));
}

TEST(Worker, JoinOrReapJoinsAnotherThreadAtOnce) {
  std::atomic<bool> returned{false};
  Semaphore release;
  std::thread t([&] {
    release.wait();
    returned = true;
  });
  release.signal();
  joinOrReap(t);
  EXPECT_FALSE(t.joinable());
  EXPECT_TRUE(returned.load());
}

}  // namespace
}  // namespace base
