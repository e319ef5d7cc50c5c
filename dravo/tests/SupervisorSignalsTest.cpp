// The supervisor's signal thread hands on each signal it takes and is gone once its owner is.
#include "dravo/SupervisorSignals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/testing/Threads.h"

namespace dravo {
namespace {

// Runs in a child of its own (a death test's fork), where it is the only thread: a signal sent to
// the process can then reach no thread that would take it by its default action.
[[noreturn]] void takeSignalsThenEnd() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGUSR1}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::atomic<int> terms{0}, usr1{0};
  {
    SupervisorSignals signals(set, [&](int sig) { (sig == SIGTERM ? terms : usr1)++; });
    if (!base::testing::threadsSettleAt("dravo.signals", 1)) std::_Exit(10);
    for (int sig : {SIGUSR1, SIGTERM}) {
      ::kill(::getpid(), sig);
      std::atomic<int>& seen = sig == SIGTERM ? terms : usr1;
      for (int i = 0; i < 2000 && seen.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (usr1.load() != 1) std::_Exit(11);
    if (terms.load() != 1) std::_Exit(12);
  }
  if (!base::testing::threadsSettleAt("dravo.signals", 0)) std::_Exit(13);
  std::_Exit(0);
}

TEST(SupervisorSignalsDeathTest, HandsOnEachSignalAndIsJoinedWithItsOwner) {
  EXPECT_EXIT(takeSignalsThenEnd(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dravo
