/*
 * Runs installSeamlessStart against the FakeRunner doubles and checks the result once the loop is
 * idle: the VM window hidden behind an indicator, shown as the key window, or shown behind another
 * window. The doubles are shared with the host, so a test can still change them after the install.
 */
#include "pivla/seamless/start/SeamlessStart.h"

#include "pivla/seamless/start/tests/StartTestSupport.h"

namespace pivla::seamless {
namespace {

using starttest::StartTest;

class SeamlessStartTest : public StartTest {};

TEST_F(SeamlessStartTest, AWantedStartKeepsTheWindowHiddenBehindTheIndicator) {
  // The captured text is dropped unchecked, so this test claims nothing about what the start logs.
  testing::internal::CaptureStderr();
  auto s = installSeamlessStart(runner.host(), starttest::settingsOf({{"HV_START_VIEW", "coherence"}, {"HV_GUEST_OS", "windows"}}));
  settle();
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(runner.vmWindow->isVisible());
  ASSERT_TRUE(s.autoStart->indicator());
  EXPECT_TRUE(s.autoStart->indicator()->isVisible());
  ASSERT_TRUE(s.intro);
  // The runner's reduce-motion setting reaches the introduction panel.
  s.intro->showIntro(0);
  auto panel = s.intro->panel();
  ASSERT_TRUE(panel);
  ASSERT_TRUE(panel->desktop());
  EXPECT_FALSE(panel->desktop()->reduceMotion());
  // Set after the panel exists: the panel has to ask the system again, not keep the first answer.
  runner.reduceMotion = true;
  EXPECT_TRUE(panel->desktop()->reduceMotion());
  panel->finish(false);
  settle();
}

TEST_F(SeamlessStartTest, WithoutAWishTheWindowShowsAtLaunchAndTheIntroductionIsKept) {
  auto first = installSeamlessStart(runner.host(), starttest::settingsOf({{"HV_START_VIEW", "window"}}));
  settle();
  EXPECT_TRUE(runner.vmWindow->isVisible());
  EXPECT_TRUE(runner.vmWindow->isKeyWindow());
  EXPECT_EQ(first.autoStart->indicator(), nullptr);
  ASSERT_TRUE(first.intro);
  // The run keeps its introduction across starts; a start without one makes its own.
  auto second = installSeamlessStart(runner.host(), starttest::settingsOf({{"HV_START_VIEW", "window"}}), first.intro);
  EXPECT_EQ(second.intro, first.intro);
  auto third = installSeamlessStart(runner.host(), starttest::settingsOf({{"HV_START_VIEW", "window"}}));
  ASSERT_TRUE(third.intro);
  EXPECT_NE(third.intro, first.intro);
}

TEST_F(SeamlessStartTest, NoActivateOrdersTheWindowToTheBack) {
  // Gives the order something to compare with; alone, the VM window would be both front and back.
  auto other = ui::NSWindow::make(CGRect(0, 0, 300, 200), ui::NSWindowStyle::titled);
  other->makeKeyAndOrderFront();
  // Has to come before host(), which copies this flag into the host by value.
  runner.noActivateSwitch = true;
  installSeamlessStart(runner.host(), starttest::settingsOf({{"HV_START_VIEW", "window"}}));
  settle();
  EXPECT_TRUE(runner.vmWindow->isVisible());
  auto order = ui::NSWindow::orderedWindows();
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order.front(), other);
  other->close();
}

}  // namespace
}  // namespace pivla::seamless
