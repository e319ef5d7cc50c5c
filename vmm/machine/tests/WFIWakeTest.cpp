// A vCPU waiting in WFI wakes for its timer within a bound that does not grow with the host's
// load: two vCPUs (one sleeping round after round, one keeping the engine busy) while every host
// core is also busy with other work.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "vmm/machine/HVMachine.h"
#include "vmm/machine/tests/GuestProgram.h"

namespace davoz {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::guestProgram;
using testing::guestU64;
using testing::kRAM;
using testing::kResults;
using testing::setGuestU64;

TEST(WFIWakeTest, ASleepingVCPUWakesForItsTimerWhileTheHostIsBusy) {
  constexpr uint64_t kRounds = 200;
  // Far above a loaded machine's scheduling delays (tens of milliseconds), far below the stalls
  // of tens of seconds a lost wake-up gives.
  constexpr uint64_t kLatestTicks = 2'000'000'000;  // 2 s at 1 GHz
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < 2 * cores; ++i) {
    load.emplace_back([&] {
      volatile uint64_t x = 0;
      while (!stop.load(std::memory_order_relaxed)) x = x + 1;
    });
  }

  auto m = HVMachine::create(kRAM, 16, true, 2);
  m->load(guestProgram("timerwake"), kRAM);
  setGuestU64(*m, kResults + 0x18, kRounds);
  std::atomic<bool> finished{false};
  std::thread guard([&] {
    // Give up only once vCPU 1 stopped making progress for a long time (vCPU 0 powers off).
    uint64_t seen = 0;
    for (;;) {
      if (eventually([&] { return finished.load(); }, 60s)) return;
      const uint64_t done = guestU64(*m, kResults);
      if (done == seen) break;
      seen = done;
    }
    setGuestU64(*m, kResults + 0x28, 1);
  });
  const HVMachine::Stop stopped = m->run(kRAM, 0, INT64_MAX, true);
  finished = true;
  guard.join();
  stop = true;
  for (auto& t : load) t.join();

  EXPECT_EQ(stopped, HVMachine::Stop::of(HVMachine::Stop::Kind::poweroff));
  ASSERT_EQ(guestU64(*m, kResults), kRounds) << "vCPU 1 stopped waking";
  EXPECT_GT(guestU64(*m, kResults + 0x20), 0u) << "vCPU 0 ran meanwhile";
  const uint64_t latest = guestU64(*m, kResults + 0x08);
  EXPECT_LT(latest, kLatestTicks) << "a wake-up came " << latest / 1'000'000 << " ms late"
                                  << " (average " << guestU64(*m, kResults + 0x10) / kRounds / 1000
                                  << " us)";
}

}  // namespace
}  // namespace davoz
