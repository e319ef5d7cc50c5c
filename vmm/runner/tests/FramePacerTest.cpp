/*
 * Checks that the wait before the next present is what is left of the interval since the last one.
 */
#include <gtest/gtest.h>

#include <optional>

#include "vmm/runner/FramePacer.h"

namespace davoz {
namespace {

TEST(FramePacer, DelayKeepsPresentsApart) {
  struct Case {
    double now;
    std::optional<double> last;
    double interval;
    double want;
  };
  // 0.01 s of a 0.0333 s interval has passed, leaving 0.0233 s. A last present in the future gives
  // no wait.
  const Case cases[] = {
      {10.0, 9.99, 1.0 / 30, 1.0 / 30 - 0.01},
      {10.0, 9.0, 1.0 / 30, 0},
      {10.0, 10.0, 0.5, 0.5},
      {10.0, 10.5, 1.0 / 30, 0},
      {10.0, std::nullopt, 1.0 / 30, 0},
      {10.0, 9.99, 0, 0},
      {10.0, 9.99, -1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(FramePacer::delay(c.now, c.last, c.interval), c.want, 1e-9);
  }
}

}  // namespace
}  // namespace davoz
