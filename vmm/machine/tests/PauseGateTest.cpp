/*
 * Checks both ways out of a closed gate: the gate opens, or the waiting thread's own callback
 * returns true. waitWhilePaused returns true when it found the gate closed, whichever way the wait
 * ended, and false when there was nothing to wait for.
 */
#include "vmm/machine/PauseGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace davoz {
namespace {

using namespace std::chrono_literals;

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return pred();
}

TEST(PauseGateTest, OpenGatePassesWithoutCallingBack) {
  PauseGate gate;
  int calls = 0;
  EXPECT_FALSE(gate.waitWhilePaused(0.05, [&] { return ++calls > 0; }));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(gate.isPaused());
}

TEST(PauseGateTest, AbortLeavesAClosedGateAfterOneCall) {
  PauseGate gate;
  gate.set(true);
  int calls = 0;
  EXPECT_TRUE(gate.waitWhilePaused(10.0, [&] { return ++calls == 1; }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(gate.parkedCount(), 0);
  EXPECT_TRUE(gate.isPaused());
}

TEST(PauseGateTest, OpeningReleasesParkedThreadsBeforeThePollInterval) {
  PauseGate gate;
  gate.set(true);
  std::atomic<int> calls[2] = {0, 0};
  std::atomic<int> returned{0};
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      // A poll interval far beyond the test's patience: only the broadcast can end the wait.
      if (gate.waitWhilePaused(60.0, [&] {
            ++calls[i];
            return false;
          })) {
        ++returned;
      }
    });
  }
  // Both threads must be parked before the gate opens. One that arrived later would find it open,
  // return false and leave returned below 2.
  ASSERT_TRUE(eventually([&] { return gate.parkedCount() == 2; }));
  auto opened = std::chrono::steady_clock::now();
  gate.set(false);
  for (auto& t : threads) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - opened, 10s);
  EXPECT_EQ(returned, 2);
  EXPECT_EQ(gate.parkedCount(), 0);
  EXPECT_GE(calls[0], 1);
  EXPECT_GE(calls[1], 1);
}

TEST(PauseGateTest, ParkedThreadPollsItsCallback) {
  PauseGate gate;
  gate.set(true);
  std::atomic<int> calls{0};
  // Nobody opens this gate, so three false answers keep the thread parked and the fourth call ends
  // the wait.
  std::thread t([&] { gate.waitWhilePaused(0.005, [&] { return ++calls >= 4; }); });
  t.join();
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(gate.parkedCount(), 0);
}

}  // namespace
}  // namespace davoz
