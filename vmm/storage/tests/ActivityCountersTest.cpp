/*
 * Two threads bump one shared counter at once, and its growth must equal the bumps made, so a lost
 * update fails the test.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "vmm/storage/ActivityCounters.h"

namespace davoz {
namespace {

TEST(ActivityCounters, ConcurrentBumpsAreAllCounted) {
  for (ActivityCounter* counter : {&HVActivity::disk(), &HVActivity::net()}) {
    // The counter may not start at zero, so only growth is compared.
    uint64_t before = counter->value();
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([counter] {
        for (int i = 0; i < 1'000'000; ++i) counter->bump();
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter->value(), before + 2'000'000);
  }
}

}  // namespace
}  // namespace davoz
