/*
 * Checks the notice about the slow display path, which looks at the mode's state 4 s after an
 * activation. The fake source holds that state and the fake poster collects toasts, while
 * advance() moves the time and the log is read from stderr. A slow path is logged at each
 * activation, but the toast needs the device to be present and comes once.
 */
#include "pivla/seamless/start/DisplayPathNotice.h"

#include "pivla/seamless/start/tests/StartTestSupport.h"
#include "pivla/tools/tests/FakeToastPoster.h"

namespace pivla::seamless {
namespace {

using starttest::StartTest;

class DisplayPathNoticeTest : public StartTest {
 protected:
  // Seamless mode's state as the test sets it.
  struct FakeSource : DisplayPathNotice::Source {
    // Hands out the state as it is at the call, so a test can change it between scheduling and the
    // check.
    DisplayPathNotice::State displayPathState() const override { return state; }
    DisplayPathNotice::State state{false, false, false, 1280, 800};
  };
  std::shared_ptr<DisplayPathNotice> make(bool integration = true) {
    return DisplayPathNotice::make(source, integration ? &poster : nullptr);
  }
  // Seamless mode becomes active now; returns what the check wrote after its delay.
  std::string activate(DisplayPathNotice& notice, double wait = 4.0) {
    state.active = true;
    notice.scheduleAfterActivation();
    // Capturing starts after the scheduling, so the returned text is what was written during the
    // wait. The default of 4.0 just reaches the check.
    testing::internal::CaptureStderr();
    advance(wait);
    return testing::internal::GetCapturedStderr();
  }
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  FakeToastPoster poster;
  DisplayPathNotice::State& state = source->state;
  std::vector<davoz::GuestToast>& toasts = poster.toasts;
};

TEST_F(DisplayPathNoticeTest, WithoutTheDeviceLogsEveryActivationAndNeverNotifies) {
  auto notice = make();
  const std::string line =
      "[kesintisiz] konuk VDisplay'de değil (VDisplay aygıtı yok): ramfb/virtio-gpu yolu — kare eşitlemesi kapalı, "
      "çözünürlük 1280x800 sabit, sürükleme donmuş kareyle\n";
  EXPECT_EQ(activate(*notice), line);
  EXPECT_EQ(activate(*notice), line);
  EXPECT_TRUE(toasts.empty());
  EXPECT_FALSE(notice->displayHintShown());
}

TEST_F(DisplayPathNoticeTest, DeviceWithoutDriverNotifiesOncePerRun) {
  state.presenter = true;
  auto notice = make();
  state.active = true;
  notice->scheduleAfterActivation();
  advance(3.9);
  EXPECT_TRUE(toasts.empty());  // not before 4 s
  testing::internal::CaptureStderr();
  // 3.9 + 0.1 reaches the 4 s, so the line and the toast both fall into this last step.
  advance(0.1);
  std::string first = testing::internal::GetCapturedStderr();
  EXPECT_NE(first.find("(VDisplay aygıtı var, sürücü etkin değil)"), std::string::npos);
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0], DisplayPathNotice::toast());
  EXPECT_EQ(toasts[0].id, 7758952);
  EXPECT_EQ(toasts[0].app, "Tavrin");
  EXPECT_EQ(toasts[0].aumid, std::nullopt);
  EXPECT_EQ(toasts[0].icon, std::nullopt);
  EXPECT_EQ(toasts[0].title, "Kesintisiz Mod yavaş görüntü yolunda");
  // Left and entered again: logged again, not notified again.
  state.active = false;
  // The same notice is used again, since it is the one that remembers having shown the hint.
  EXPECT_NE(activate(*notice).find("sürücü etkin değil"), std::string::npos);
  EXPECT_EQ(toasts.size(), 1u);
}

TEST_F(DisplayPathNoticeTest, ActiveDriverOrALeftModeOrAGoneOwnerLogNothing) {
  auto notice = make();
  state.presenter = true;
  state.presenterHasSize = true;
  EXPECT_EQ(activate(*notice), "");
  state.presenterHasSize = false;
  // Left within the 4 s.
  state.active = true;
  notice->scheduleAfterActivation();
  advance(2);
  // Halfway through the delay. The check is still pending and has to look at the state when it
  // runs, not when it was scheduled.
  state.active = false;
  testing::internal::CaptureStderr();
  advance(2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The owner went before the check ran.
  state.active = true;
  notice->scheduleAfterActivation();
  // Drops the test's reference with a check still pending; the 5 s below go past its time, and it
  // must write nothing.
  notice.reset();
  testing::internal::CaptureStderr();
  advance(5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(toasts.empty());
}

TEST_F(DisplayPathNoticeTest, WithoutGuestIntegrationsTheHintStillCountsAsShown) {
  state.presenter = true;
  auto notice = make(false);
  activate(*notice);
  // The poster is null here, so the hint is marked as shown even though no toast could be sent.
  EXPECT_TRUE(notice->displayHintShown());
  EXPECT_TRUE(toasts.empty());
}

}  // namespace
}  // namespace pivla::seamless
