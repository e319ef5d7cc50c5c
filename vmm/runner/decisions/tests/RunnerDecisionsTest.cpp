/*
 * Pins the runner's small decisions at their edges: what forces a redraw, where the memory
 * estimate saturates, how time-outs are clamped and duplicates refused, and when empty answers
 * lead to a recheck. Most tests call a function with fixed values. The poll tests feed one object
 * several phases in turn, because its count carries over between calls.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "vmm/runner/decisions/RunnerDecisions.h"

namespace davoz {
namespace {

using Phase = ToolsProbe::Phase;
using Step = ToolsStatePoll::Step;

TEST(DockIconRefresh, ComparesIdentityOfTheImageObject) {
  struct Image {
    int pixels = 1;
  };
  auto shown = std::make_shared<Image>(), twin = std::make_shared<Image>();
  EXPECT_TRUE(
      DockIconRefresh::needed(7, shown.get(), 7, twin.get()));  // same content, other object
  EXPECT_FALSE(DockIconRefresh::needed(7, shown.get(), 7, shown.get()));
  EXPECT_TRUE(DockIconRefresh::needed(6, shown.get(), 7, shown.get()));
  // Either half of the shown state being absent is enough for a redraw, whatever the other half
  // says.
  EXPECT_TRUE(DockIconRefresh::needed(std::nullopt, shown.get(), 7, shown.get()));
  EXPECT_TRUE(DockIconRefresh::needed(7, nullptr, 7, shown.get()));
}

TEST(HostMemoryEstimate, AvailableMB) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
  // 1024 pages of 16384 bytes are 16777216 bytes, exactly 16 MiB.
  EXPECT_EQ(HostMemoryEstimate::availableMB(1000, 24, 16384), 16);
  // One byte short of a MiB is dropped, not rounded up.
  EXPECT_EQ(HostMemoryEstimate::availableMB(1, 0, 1048575), 0);
  EXPECT_EQ(HostMemoryEstimate::availableMB(kMax, 1, 1), kLargest);  // the sum overflows
  EXPECT_EQ(HostMemoryEstimate::availableMB(1ull << 40, 0, 1ull << 30), kLargest);  // the product
  // Neither the sum nor the product overflows here, so the largest input is divided and not
  // replaced by the limit.
  EXPECT_EQ(HostMemoryEstimate::availableMB(kMax, 0, 1), int64_t(kMax / 1048576));
}

TEST(GuestExecAdmission, TimeoutAndDuplicates) {
  EXPECT_EQ(GuestExecAdmission::clampedTimeoutMs(std::nullopt), 60000);
  EXPECT_EQ(GuestExecAdmission::clampedTimeoutMs(-5), 0);
  EXPECT_EQ(GuestExecAdmission::clampedTimeoutMs(1000000000000), 604800000);
  // The limit itself passes unchanged.
  EXPECT_EQ(GuestExecAdmission::clampedTimeoutMs(604800000), 604800000);
  EXPECT_EQ(GuestExecAdmission::clampedTimeoutMs(1500), 1500);
  EXPECT_EQ(GuestExecAdmission::rejection(42, {41, 42}), "bad-request: duplicate id");
  EXPECT_EQ(GuestExecAdmission::rejection(42, {}), std::nullopt);
  EXPECT_EQ(GuestExecAdmission::rejection(43, {41, 42}), std::nullopt);
}

TEST(ToolsStatePoll, MissingAnswersLeadToARecheck) {
  ToolsStatePoll poll;
  for (int i = 1; i <= 23; ++i) ASSERT_EQ(poll.next(Phase::none()), Step::keep) << i;
  EXPECT_EQ(poll.missing(), 23);
  EXPECT_EQ(poll.next(Phase::none()), Step::recheck);
  EXPECT_EQ(poll.missing(), 0);

  // If these ten still counted after the installing phase, the loop below would get its recheck at
  // the 14th step.
  for (int i = 0; i < 10; ++i) poll.next(Phase::none());
  EXPECT_EQ(poll.next(Phase::installing()), Step::keep);
  EXPECT_EQ(poll.missing(), 0);
  for (int i = 1; i <= 23; ++i) ASSERT_EQ(poll.next(Phase::none()), Step::keep) << i;
}

TEST(ToolsStatePoll, EachPhaseResetsTheCount) {
  struct Case {
    Phase phase;
    Step step;
  };
  const Case cases[] = {{Phase::installing(), Step::keep},
                        {Phase::reboot(), Step::reboot},
                        {Phase::done(), Step::recheck},
                        {Phase::error("disk full"), Step::recheck},
                        {Phase::error(""), Step::recheck}};
  for (const auto& c : cases) {
    ToolsStatePoll poll;
    // Two empty answers bring the count to 2, so the zero checked below comes from a reset and not
    // from a fresh object.
    poll.next(Phase::none());
    poll.next(Phase::none());
    EXPECT_EQ(poll.next(c.phase), c.step);
    EXPECT_EQ(poll.missing(), 0);
  }
  // The poll treats errors alike whatever their text, but phases with different texts are still
  // unequal.
  EXPECT_NE(Phase::error("a"), Phase::error("b"));
  EXPECT_EQ(Phase::error("a"), Phase::error("a"));
}

}  // namespace
}  // namespace davoz
