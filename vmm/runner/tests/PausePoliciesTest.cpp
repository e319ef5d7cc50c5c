/*
 * Checks the policies that pause a VM for a hidden window or a sleeping host, and the one that
 * times the tools banner. They take times as arguments and return an action for the caller to
 * carry out, remembering whether a pause was their own. That memory decides whether a later show
 * or wake resumes the VM.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "vmm/runner/PausePolicies.h"

namespace davoz {
namespace {

using Action = PauseAction;
using Text = std::optional<std::string>;

// One text goes through two readers: auto-pause takes minutes and the banner takes seconds. "5"
// gives 300 and 5. Unreadable text turns auto-pause off but gives the banner its default of 90,
// and a negative number means off for one and 0 for the other.
TEST(PausePolicies, SettingTextsReadAsWholeNumbers) {
  struct Case {
    Text text;
    std::optional<double> autoPauseDelay;  // absent: off
    double bannerGrace;
  };
  const Case cases[] = {
      {"5", 300, 5},
      {" 0.01 ", 1, 90},  // trimmed for auto-pause (0.6 s raised to 1), not for the banner
      {"0", std::nullopt, 0},
      {"-3", std::nullopt, 0},
      {"abc", std::nullopt, 90},
      {"5 min", std::nullopt, 90},
      {"", std::nullopt, 90},
      {std::nullopt, std::nullopt, 90},
      {"inf", std::nullopt, 90},
      {"nan", std::nullopt, 90},
      {"30", 1800, 30},
      {"-5", std::nullopt, 0},
      {" 30", 1800, 90},
      {"1e1", 600, 10},
      {"2.5\n", std::nullopt, 90},
      {std::string("1\0", 2), std::nullopt, 90},
      {"\t7", 420, 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<absent>"));
    auto policy = AutoPausePolicy::fromEnvironment(c.text);
    EXPECT_EQ(policy.has_value(), c.autoPauseDelay.has_value());
    // Guards the dereference, since a failed EXPECT does not stop the test.
    if (policy && c.autoPauseDelay) {
      EXPECT_DOUBLE_EQ(policy->delay, *c.autoPauseDelay);
    }
    EXPECT_DOUBLE_EQ(ToolsBannerPolicy::fromEnvironment(c.text).grace, c.bannerGrace);
  }
}

TEST(PausePolicies, AutoPauseFollowsTheHiddenWindow) {
  AutoPausePolicy p(300);
  EXPECT_EQ(p.visibilityChanged(false, 100), Action::none);
  // A repeated hide does not restart the wait. It stays due at 100 + 300 = 400, so 150 s remain at
  // 250.
  EXPECT_EQ(p.visibilityChanged(false, 200), Action::none);
  EXPECT_EQ(p.hiddenSince, 100);
  EXPECT_EQ(p.remaining(250), 150);
  EXPECT_EQ(p.tick(399, true), Action::none);
  EXPECT_EQ(p.tick(400, true), Action::pause);
  // The pause is asked for once, and after it there is no time left to report.
  EXPECT_EQ(p.tick(500, true), Action::none);
  EXPECT_EQ(p.remaining(500), std::nullopt);
  EXPECT_EQ(p.visibilityChanged(true, 600), Action::resume);
  EXPECT_EQ(p.visibilityChanged(true, 601), Action::none);
  EXPECT_EQ(p.remaining(601), std::nullopt);
}

TEST(PausePolicies, AutoPauseLeavesUserChangesAlone) {
  AutoPausePolicy p(300);
  p.visibilityChanged(false, 100);
  EXPECT_EQ(p.tick(1e9, false), Action::none);  // a stopped VM is never paused
  EXPECT_EQ(p.tick(400, true), Action::pause);
  // A change by the user makes the pause theirs, so showing the window no longer resumes the VM.
  p.manualChange();
  EXPECT_EQ(p.visibilityChanged(true, 500), Action::none);
  // Resumed by hand while hidden: the next due tick pauses again.
  AutoPausePolicy q(60);
  q.visibilityChanged(false, 0);
  EXPECT_EQ(q.tick(60, true), Action::pause);
  q.manualChange();
  // The window has been hidden since 0, so the 60 s are already over at 65.
  EXPECT_EQ(q.tick(65, true), Action::pause);
  EXPECT_EQ(AutoPausePolicy(0.2).delay, 1);
  EXPECT_EQ(q.remaining(1000), std::nullopt);
  AutoPausePolicy r(10);
  r.visibilityChanged(false, 0);
  // An overdue pause reports 0, not -15.
  EXPECT_EQ(r.remaining(25), 0);
}

TEST(PausePolicies, SleepPause) {
  // Just a single "0", with blanks trimmed, turns this off. "00" and "false" leave it on.
  const std::pair<Text, bool> enabled[] = {
      {"0", false}, {" 0 ", false}, {"\t0", false}, {"00", true},
      {"false", true}, {std::nullopt, true}, {"", true}, {"1", true}};
  for (auto& [text, want] : enabled) EXPECT_EQ(SleepPausePolicy::enabled(text), want) << text.value_or("<absent>");

  SleepPausePolicy idle;
  EXPECT_EQ(idle.willSleep(false), Action::none);
  EXPECT_EQ(idle.didWake(), Action::none);

  SleepPausePolicy twice;
  // The second sleep notice asks for nothing but keeps the claim, so one wake resumes and the next
  // does not.
  EXPECT_EQ(twice.willSleep(true), Action::pause);
  EXPECT_EQ(twice.willSleep(true), Action::none);
  EXPECT_EQ(twice.didWake(), Action::resume);
  EXPECT_EQ(twice.didWake(), Action::none);

  SleepPausePolicy taken;
  EXPECT_EQ(taken.willSleep(true), Action::pause);
  // A change from elsewhere drops the claim, and waking then leaves the VM as it is.
  taken.externalChange();
  EXPECT_EQ(taken.didWake(), Action::none);
}

TEST(PausePolicies, ToolsBanner) {
  ToolsBannerPolicy p(30);
  // The grace is inclusive, and each of the four flags hides the banner by itself.
  EXPECT_TRUE(p.shouldShow(30, false, false, false, false));
  EXPECT_FALSE(p.shouldShow(29.9, false, false, false, false));
  EXPECT_FALSE(p.shouldShow(100, true, false, false, false));
  EXPECT_FALSE(p.shouldShow(100, false, true, false, false));
  EXPECT_FALSE(p.shouldShow(100, false, false, true, false));
  EXPECT_FALSE(p.shouldShow(100, false, false, false, true));
  EXPECT_EQ(ToolsBannerPolicy(-1).grace, 0);
}

}  // namespace
}  // namespace davoz
