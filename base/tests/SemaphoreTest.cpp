#include "base/Semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace base {
namespace {

// A waiter that owns a semaphore on its stack destroys it the moment wait returns, while the
// signalling thread may still be inside signal(). Run many rounds so that a signal touching the
// semaphore after releasing its lock shows up under ThreadSanitizer or AddressSanitizer.
TEST(Semaphore, StackSemaphoreMayBeDestroyedAsSoonAsWaitReturns) {
  constexpr int kRounds = 2000;
  std::atomic<Semaphore*> slot{nullptr};
  std::atomic<bool> stop{false};
  std::thread signaller([&] {
    while (!stop.load()) {
      Semaphore* s = slot.exchange(nullptr);
      if (s) s->signal();
      else std::this_thread::yield();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    // Heap-allocated and freed right after wait so AddressSanitizer sees a late touch too.
    auto sem = std::make_unique<Semaphore>();
    slot.store(sem.get());
    sem->wait();
    EXPECT_FALSE(sem->waitFor(0));
  }
  stop.store(true);
  signaller.join();
}

TEST(Semaphore, CountsSignalsAndTimesOut) {
  Semaphore s(1);
  EXPECT_TRUE(s.waitFor(0));
  EXPECT_FALSE(s.waitFor(0));
  EXPECT_FALSE(s.waitFor(0.01));
  s.signal();
  s.signal();
  EXPECT_TRUE(s.waitFor(0));
  s.wait();
  EXPECT_FALSE(s.waitFor(0));
  EXPECT_FALSE(s.waitFor(-1));
}

TEST(Semaphore, WaitForReturnsWhenSignalledFromAnotherThread) {
  Semaphore s;
  std::thread t([&] { s.signal(); });
  EXPECT_TRUE(s.waitFor(60));
  t.join();
}

}  // namespace
}  // namespace base
