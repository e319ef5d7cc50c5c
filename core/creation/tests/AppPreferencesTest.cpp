// Application preferences and the runner's warning flags over the file-backed defaults store,
// as two processes' objects would see them.
#include <gtest/gtest.h>

#include "base/testing/ScratchDir.h"
#include "core/creation/AppPreferences.h"

namespace kelto {
namespace {

// Each call to app() or runner() builds a new UserDefaults over the one shared store, so two calls
// stand for two processes. dir has to stay declared before store, because members are initialized
// in order and store takes its path from dir.
struct Stores {
  base::testing::ScratchDir dir{"kelto-prefs"};
  std::shared_ptr<defaults::Store> store = std::make_shared<defaults::FileStore>(dir.path());
  std::shared_ptr<UserDefaults> app() { return std::make_shared<UserDefaults>(store, "com.kelto.Tavrin"); }
  std::shared_ptr<UserDefaults> runner() { return std::make_shared<UserDefaults>(store, WarningFlags::guestSuite); }
};

TEST(AppPreferences, FreshStoreReadsTheRegisteredDefaultsWithoutWritingThem) {
  Stores s;
  AppPreferences prefs(s.app());
  EXPECT_TRUE(prefs.showControlCenterAtLaunch());
  EXPECT_TRUE(prefs.showMenuBarIcon());
  EXPECT_TRUE(prefs.keepPreviewOnShutdown());
  EXPECT_TRUE(prefs.bounceDockOnAlert());
  EXPECT_TRUE(prefs.showWelcomeScreen());
  EXPECT_FALSE(prefs.openWindowsFilesWithKelto());
  EXPECT_FALSE(prefs.showExeProgramIcons());
  // The seven getters above cover the whole default set, so adding a default breaks this count
  // until its own expectation joins them.
  EXPECT_EQ(AppPreferences::defaultValues().size(), 7u);
  // Reading must not persist the registered defaults. A domain that doesn't exist and one that is
  // empty both count as nothing written.
  auto domain = s.app()->persistentDomainForName("com.kelto.Tavrin");
  EXPECT_TRUE(!domain || domain->empty());
}

TEST(AppPreferences, WritesReachTheStoreAtOnce) {
  Stores s;
  AppPreferences prefs(s.app());
  prefs.setShowExeProgramIcons(true);
  prefs.setKeepPreviewOnShutdown(false);
  // Another object over the same domain (another process) sees both at its next read.
  AppPreferences other(s.app());
  EXPECT_TRUE(other.showExeProgramIcons());
  EXPECT_FALSE(other.keepPreviewOnShutdown());
  EXPECT_TRUE(other.bounceDockOnAlert());
}

TEST(AppPreferences, LaunchQuestions) {
  Stores s;
  AppPreferences prefs(s.app());
  struct Case {
    bool atLaunch, menuBar, expected;
  };
  // The expected value is atLaunch || !menuBar: without a menu bar icon the control center opens
  // even when its switch is off. Only {false, true} gives false.
  for (const Case c : {Case{true, true, true}, Case{false, true, false}, Case{false, false, true}, Case{true, false, true}}) {
    prefs.setShowControlCenterAtLaunch(c.atLaunch);
    prefs.setShowMenuBarIcon(c.menuBar);
    EXPECT_EQ(prefs.shouldShowControlCenterAtLaunch(), c.expected) << c.atLaunch << c.menuBar;
  }
  EXPECT_TRUE(prefs.shouldShowWelcome(0));
  EXPECT_FALSE(prefs.shouldShowWelcome(1));
  // Turning the preference off wins even for the argument 0, which gave true two lines above.
  prefs.setShowWelcomeScreen(false);
  EXPECT_FALSE(prefs.shouldShowWelcome(0));
  EXPECT_TRUE(AppPreferences::shouldTerminateAfterLastWindowClosed(false, false));
  EXPECT_FALSE(AppPreferences::shouldTerminateAfterLastWindowClosed(true, false));
  EXPECT_FALSE(AppPreferences::shouldTerminateAfterLastWindowClosed(false, true));
}

TEST(WarningFlags, ResetRemovesOnlyPrefixedKeys) {
  Stores s;
  auto runner = s.runner();
  runner->set(true, "dontShowAgain.coherenceIntro");
  runner->set(3, "dontShowAgain.coherenceIntro.shownCount");
  runner->set(true, "DontShowAgain.coherenceIntro");
  runner->set(true, "fullScreenScale.x");
  // Matching is case-sensitive on the prefix: of the four keys, the two starting with a small
  // "dontShowAgain." go. The second reset, through a new object, finds none left and returns 0.
  EXPECT_EQ(WarningFlags::reset(*s.runner()), 2);
  EXPECT_EQ(WarningFlags::reset(*s.runner()), 0);
  EXPECT_FALSE(runner->objectForKey("dontShowAgain.coherenceIntro"));
  EXPECT_TRUE(runner->objectForKey("DontShowAgain.coherenceIntro"));
  EXPECT_TRUE(runner->objectForKey("fullScreenScale.x"));
}

TEST(WarningFlags, ResetAllCountsBothStores) {
  Stores s;
  AppPreferences prefs(s.app());
  prefs.defaults()->set(true, "dontShowAgain.quit");
  s.runner()->set(true, "dontShowAgain.coherenceIntro");
  // A null runner store is allowed and skipped, so only the app's key counts. That reset removed
  // the key, so it is set again before the second call, which then counts one key from each store.
  EXPECT_EQ(prefs.resetAllWarnings(nullptr), 1);
  prefs.defaults()->set(true, "dontShowAgain.quit");
  EXPECT_EQ(prefs.resetAllWarnings(s.runner()), 2);
  EXPECT_TRUE(prefs.showMenuBarIcon());
}

}  // namespace
}  // namespace kelto
