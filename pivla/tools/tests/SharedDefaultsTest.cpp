// The runner's user-defaults suite, which the control centre and dravo write into and clear: the
// full-screen scale they store is the one the runner's display settings take, and the runner's
// "don't show again" flags are the ones the control centre counts and resets. Each side has its
// own store over one folder, as two processes do.
#include <gtest/gtest.h>

#include "base/testing/ScratchDir.h"
#include "core/creation/AppPreferences.h"
#include "core/library/CoherenceSettings.h"
#include "core/library/VMBundle.h"
#include "core/library/VMPowerDisplaySettings.h"
#include "pivla/settings/RunnerConfig.h"
#include "pivla/tools/ToolsBanner.h"
#include "pivla/window/DisplaySettings.h"
#include "pivla/window/VMOverlayCoordinator.h"
#include "platform/defaults/DefaultsStore.h"
#include "platform/defaults/UserDefaults.h"
#include "vmm/seamless/CoherenceIntro.h"

namespace pivla {
namespace {

class SharedDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    before = UserDefaults::sharedStore();
    UserDefaults::setSharedStore(std::make_shared<defaults::FileStore>(folder.path()));
  }
  void TearDown() override { UserDefaults::setSharedStore(before); }

  // The other process's view of the runner's suite.
  UserDefaults controlCentre() {
    return UserDefaults(std::make_shared<defaults::FileStore>(folder.path()), kelto::FullScreenScale::suite);
  }
  // The runner's settings for this VM, read from the environment the control centre gives it.
  static RunnerConfig runnerOf(const kelto::VMBundle& bundle) {
    auto r = readRunnerConfig(bundle.pivlaEnvironment({}), {4096, 2}, {});
    if (!r.config) throw std::runtime_error(r.refusal);
    return *r.config;
  }

  base::testing::ScratchDir folder{"shared-defaults"};
  std::shared_ptr<defaults::Store> before;
  kelto::VMBundle bundle{"/vms/Çalışma VM.vm", [] {
                           kelto::VMConfig c;
                           c.name = "Çalışma VM";
                           return c;
                         }()};
};

TEST_F(SharedDefaultsTest, TheStoredFullScreenScaleIsTheRunnersChoice) {
  const std::pair<kelto::VMFullScreenScale, davoz::FullScreenScale::Case> cases[] = {
      {kelto::VMFullScreenScale::one, davoz::FullScreenScale::one},
      {kelto::VMFullScreenScale::oneAndHalf, davoz::FullScreenScale::oneAndHalf},
      {kelto::VMFullScreenScale::two, davoz::FullScreenScale::two},
      {kelto::VMFullScreenScale::autoScale, davoz::FullScreenScale::automatic}};
  for (auto [stored, meant] : cases) {
    UserDefaults writer = controlCentre();
    kelto::FullScreenScale::save(stored, bundle.url, &writer);
    DisplaySettings runner(runnerOf(bundle).window.display);
    EXPECT_EQ(runner.fullScreenScale(), meant) << kelto::FullScreenScale::toString(stored);
    EXPECT_EQ(kelto::FullScreenScale::load(bundle.url, &writer), stored);
  }
}

TEST_F(SharedDefaultsTest, TheRunnersFlagsAreTheOnesTheControlCentreResets) {
  const std::string viewKey = runnerOf(bundle).window.display.viewKey;
  auto runner = UserDefaults::suite(kelto::WarningFlags::guestSuite);
  ASSERT_TRUE(runner);
  runner->set(true, ToolsBannerController::flagKey(viewKey));
  runner->set(true, VMOverlayCoordinator::autoPauseFlagKey(viewKey));
  davoz::CoherenceIntro::Stored(true, 2).save(*runner);
  runner->set(std::string("1.5"), kelto::FullScreenScale::defaultsKey(bundle.url));

  UserDefaults control = controlCentre();
  EXPECT_TRUE(kelto::CoherenceIntroReset::hasState(&control));
  EXPECT_TRUE(kelto::CoherenceIntroReset::reset(&control));
  EXPECT_EQ(davoz::CoherenceIntro::Stored::load(*runner), davoz::CoherenceIntro::Stored(false, 0));
  EXPECT_TRUE(davoz::CoherenceIntro::Stored::load(*runner).eligible());

  davoz::CoherenceIntro::Stored(true, 1).save(*runner);
  // The two banner flags and the intro's two keys; the scale is no warning.
  EXPECT_EQ(kelto::WarningFlags::reset(control), 4);
  EXPECT_FALSE(runner->boolForKey(ToolsBannerController::flagKey(viewKey)));
  EXPECT_FALSE(runner->boolForKey(VMOverlayCoordinator::autoPauseFlagKey(viewKey)));
  EXPECT_TRUE(davoz::CoherenceIntro::Stored::load(*runner).eligible());
  EXPECT_EQ(runner->stringForKey(kelto::FullScreenScale::defaultsKey(bundle.url)), "1.5");
}

}  // namespace
}  // namespace pivla
