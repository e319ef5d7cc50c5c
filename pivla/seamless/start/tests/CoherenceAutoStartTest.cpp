/*
 * Drives the automatic seamless start against a test runner and checks the decider's phase, the
 * indicator, the VM window, the banners and the log. A typical test makes the start from
 * environment values, sends the agent's hello, posts the logon, advances time past the 1.5 s entry
 * delay and then establishes or fails the mode. The fixture's helpers set the runner's state first
 * and post the matching notification after it. What is captured from standard error gathers in
 * log. The tests before the fixture cover the parsing of seconds and of memory figures and need no
 * runner.
 */
#include "pivla/seamless/start/CoherenceAutoStart.h"

#include <limits>

#include "pivla/seamless/start/StartViewPrefs.h"
#include "pivla/seamless/start/tests/StartTestSupport.h"
#include "vmm/seamless/CoherenceFailure.h"

namespace pivla::seamless {
namespace {

using starttest::settingsOf;
using starttest::StartTest;
using Environment = std::map<std::string, std::string>;
using Decider = davoz::CoherenceAutoStartDecider;
using Phase = Decider::Phase;

// Entries in extra replace defaults of the same key, because they are assigned and not inserted.
Environment wantedEnv(Environment extra = {}) {
  Environment env{{"HV_START_VIEW", "coherence"}, {"HV_GUEST_OS", "windows"}, {"HV_NAME", "Ofis"}};
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

struct SecondsCase {
  std::optional<std::string> text;
  double fallback;
  double expected;
};
// GoogleTest finds this by its name and prints a failing case as text and fallback instead of raw
// bytes.
void PrintTo(const SecondsCase& c, std::ostream* out) {
  *out << (c.text ? "\"" + *c.text + "\"" : std::string("none")) << " fallback " << c.fallback;
}

class AutoStartSecondsTest : public ::testing::TestWithParam<SecondsCase> {};

TEST_P(AutoStartSecondsTest, ParsesTheWholeValueWithAFloorOfFive) {
  EXPECT_EQ(WindowSettings::Seamless::autoStartSeconds(GetParam().text, GetParam().fallback), GetParam().expected);
}

// Numbers below the floor are raised, so "3" and "-10" both give 5. Text that is not wholly a
// number gives the fallback, and a blank on either side is enough for that: "30 " yields 60, not
// 30. "nan" also takes the fallback.
INSTANTIATE_TEST_SUITE_P(Values, AutoStartSecondsTest,
                         ::testing::Values(SecondsCase{"3", 120, 5}, SecondsCase{"240", 120, 240},
                                           SecondsCase{"7.5", 120, 7.5}, SecondsCase{"abc", 120, 120},
                                           SecondsCase{" 30", 120, 120}, SecondsCase{"30 ", 60, 60},
                                           SecondsCase{"", 60, 60}, SecondsCase{std::nullopt, 60, 60},
                                           SecondsCase{"-10", 60, 5}, SecondsCase{"nan", 60, 60}));

TEST(AvailableMemoryTest, FreePlusInactiveInMiBAndTheLargestValueOnOverflow) {
  // 1048576 + 524288 = 1572864 kB, and divided by 1024 that is 1536 MiB. MemTotal plays no part.
  EXPECT_EQ(availableMemoryMiBFromMeminfo("MemTotal: 8000000 kB\nMemFree:  1048576 kB\nInactive:  524288 kB\n", 4096),
            1536);
  // 16 KiB pages: the counts become pages of that size before the estimate multiplies back.
  EXPECT_EQ(availableMemoryMiBFromMeminfo("MemFree: 2048 kB\nInactive: 2048 kB\n", 16384), 4);
  // Both fields must be there and numeric: a missing Inactive or an unreadable MemFree gives no
  // value instead of a partial sum.
  EXPECT_EQ(availableMemoryMiBFromMeminfo("MemFree: 1024 kB\n", 4096), std::nullopt);
  EXPECT_EQ(availableMemoryMiBFromMeminfo("MemFree: lots\nInactive: 1 kB\n", 4096), std::nullopt);
  EXPECT_EQ(availableMemoryMiBFromMeminfo("MemFree: 18446744073709551615 kB\nInactive: 4 kB\n", 4096),
            std::numeric_limits<int64_t>::max());
  // Reads the machine the test runs on, so only a positive value can be expected.
  auto real = availableMemoryMiB();
  ASSERT_TRUE(real.has_value());
  EXPECT_GT(*real, 0);
}

class AutoStartTest : public StartTest {
 protected:
  std::shared_ptr<CoherenceAutoStart> make(const Environment& env) {
    // The capture begins before the start is made, since the opening log line is written while it
    // is made or started, and settle lets queued work finish before the capture ends.
    testing::internal::CaptureStderr();
    auto a = CoherenceAutoStart::make(runner.host(), settingsOf(env));
    a->start();
    settle();
    log += testing::internal::GetCapturedStderr();
    return a;
  }
  // Runs `f` and keeps what it wrote to standard error.
  template <typename F>
  void logged(F&& f) {
    // GoogleTest allows one capture of standard error at a time, so f must not call make, hello or
    // failStart, which capture on their own.
    testing::internal::CaptureStderr();
    f();
    log += testing::internal::GetCapturedStderr();
  }
  // Ready and version are in place before the post, so whoever handles the notification already
  // reads the new agent state.
  void hello(int64_t version) {
    runner.ready = true;
    runner.version = version;
    logged([&] { post(kAgentConnected); });
  }
  // Established means active and no longer starting; active alone is still the middle of an entry.
  void establish() {
    runner.active = true;
    runner.starting = false;
    post(kCoherenceChanged);
  }
  // The exit reason goes in before the post, as it is what tells a failed start from a user's exit
  // or an agent loss.
  void failStart() {
    runner.active = false;
    runner.lastExit = ExitReason::failed;
    logged([&] { post(kCoherenceChanged); });
  }
  bool indicatorShown(const CoherenceAutoStart& a) const { return a.indicator() && a.indicator()->isVisible(); }
  std::string log;
};

TEST_F(AutoStartTest, BootsIntoSeamlessModeAfterHelloAndLogon) {
  auto a = make(wantedEnv());
  EXPECT_NE(log.find("[kesintisiz] açılış: Kesintisiz istendi (HV_START_VIEW=coherence), görünüm=indicator\n"),
            std::string::npos);
  EXPECT_EQ(a->presentation(), davoz::CoherenceStartup::BootPresentation::indicator);
  ASSERT_TRUE(indicatorShown(*a));
  EXPECT_EQ(a->indicator()->status(), "Windows başlatılıyor…");
  EXPECT_EQ(a->indicator()->name(), "Ofis");
  EXPECT_TRUE(a->pending());
  EXPECT_FALSE(runner.vmWindow->isVisible());
  ASSERT_TRUE(runner.handedKeeper());
  EXPECT_TRUE(runner.keepsHidden());

  hello(4);
  // The hello alone does not enter seamless mode; the logon has to follow.
  EXPECT_EQ(a->decider().phase(), Phase::waitingLogon);
  EXPECT_EQ(a->indicator()->status(), "Oturum açılıyor…");
  post(kUserSessionStarted);
  EXPECT_EQ(a->decider().phase(), Phase::entering);
  EXPECT_EQ(a->indicator()->status(), "Kesintisiz Mod açılıyor…");

  // The entry waits 1.5 s.
  advance(1.4);
  // At 1.4 s nothing has started; the next 0.2 s reach 1.6 s and pass the delay.
  EXPECT_EQ(runner.starts, 0);
  logged([&] { advance(0.2); });
  EXPECT_EQ(runner.starts, 1);
  EXPECT_NE(log.find("[kesintisiz] açılış: oturum açıldı, Kesintisiz Mod'a giriliyor\n"), std::string::npos);

  // Still starting: the indicator stays with its text.
  runner.active = true;
  runner.starting = true;
  post(kCoherenceChanged);
  EXPECT_TRUE(indicatorShown(*a));
  // The remembered flag is not written while the mode is still starting, only once it is
  // established below.
  EXPECT_FALSE(GuestPrefs::rememberedCoherence(a->viewSettingsKey()));

  establish();
  EXPECT_EQ(a->decider().phase(), Phase::active);
  EXPECT_TRUE(GuestPrefs::rememberedCoherence(a->viewSettingsKey()));
  EXPECT_EQ(a->indicator(), nullptr);
  EXPECT_FALSE(runner.vmWindow->isVisible());
  EXPECT_EQ(runner.stops.size(), 0u);
}

TEST_F(AutoStartTest, IndicatorFadesOutAndIsOrderedOutWhenDismissed) {
  auto a = make(wantedEnv());
  // The test keeps its own pointer, because the auto-start lets go of the indicator on dismissal
  // and the fade could not be observed otherwise.
  auto indicator = a->indicator();
  ASSERT_TRUE(indicator);
  hello(4);
  post(kUserSessionStarted);
  advance(1.5);
  establish();
  EXPECT_EQ(a->indicator(), nullptr);
  // The alpha value reads 0 as soon as the fade begins, while the bar stops only in the
  // completion. The 0.25 s below outlast the 0.2 s fade.
  EXPECT_EQ(indicator->alphaValue(), 0.0);
  EXPECT_TRUE(indicator->progress()->isAnimating());
  advance(0.25);
  EXPECT_FALSE(indicator->isVisible());
  EXPECT_FALSE(indicator->progress()->isAnimating());
}

TEST_F(AutoStartTest, AgentTimeoutRevealsTheWindowAndAskForTheTools) {
  auto a = make(wantedEnv({{"HV_COHERENCE_AGENT_TIMEOUT", "10"}}));
  // Nine seconds stay under the timeout of 10; two more make 11 and pass it.
  logged([&] { advance(9); });
  EXPECT_FALSE(runner.vmWindow->isVisible());
  logged([&] { advance(2); });
  EXPECT_TRUE(runner.vmWindow->isVisible());
  EXPECT_NE(log.find("[kesintisiz] açılış: VM penceresi gösteriliyor (agentTimeout)\n"), std::string::npos);
  // The exact order of the reveal: focus the guest view, apply the view mode without resetting the
  // restore state, then ask for a resolution.
  EXPECT_EQ(runner.calls, (std::vector<std::string>{"focus", "applyViewMode false", "resolution"}));
  EXPECT_EQ(a->indicator(), nullptr);
  EXPECT_FALSE(a->pending());
  EXPECT_FALSE(runner.keepsHidden());

  auto* banner = runner.banner();
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(banner->text, "Kesintisiz Mod için Tavrin Araçları gerekli");
  EXPECT_EQ(banner->symbol, "macwindow.on.rectangle");
  EXPECT_TRUE(banner->warning);
  ASSERT_EQ(banner->buttons.size(), 2u);
  EXPECT_EQ(banner->buttons[0].title, "Araçları Kur");
  EXPECT_EQ(banner->buttons[0].style, BannerSpec::Style::push);
  EXPECT_EQ(banner->buttons[1].title, "Kapat");
  EXPECT_EQ(banner->buttons[1].style, BannerSpec::Style::close);
  // The banner view in the window: a warning with the texts and its two buttons.
  auto view = runner.bannerView();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->text(), "Kesintisiz Mod için Tavrin Araçları gerekli");
  EXPECT_TRUE(view->isWarning());
  EXPECT_EQ(view->toolTip(),
            "Windows'ta Tavrin Araçları çalışmıyor; VM pencerede açıldı. Araçlar kurulup çalışınca Kesintisiz Mod "
            "kendiliğinden açılır.");
  // The view is checked as well as the spec, which shows that makeBannerView carried the buttons
  // and their styles over.
  ASSERT_EQ(view->actions.size(), 2u);
  EXPECT_EQ(view->styleOf(*view->actions[1].first.lock()), VMBannerView::ButtonStyle::close);
  EXPECT_TRUE(runner.press("Araçları Kur"));
  EXPECT_EQ(runner.calls.back(), "tools");

  // A late hello of protocol 4 takes the banner away and the start goes on.
  hello(4);
  EXPECT_EQ(runner.banner(), nullptr);
  EXPECT_EQ(a->banner(), nullptr);
  post(kUserSessionStarted);
  logged([&] { advance(1.5); });
  EXPECT_EQ(runner.starts, 1);
}

TEST_F(AutoStartTest, OldToolsRevealTheWindowWithTheUpdateBannerAndNeverEnter) {
  auto a = make(wantedEnv());
  // Protocol 3 is an answer, so the window is revealed at once without waiting for the agent
  // timeout.
  hello(3);
  EXPECT_EQ(a->decider().phase(), Phase::off);
  EXPECT_TRUE(runner.vmWindow->isVisible());
  EXPECT_NE(log.find("(outdatedTools)"), std::string::npos);
  ASSERT_NE(runner.banner(), nullptr);
  EXPECT_EQ(runner.banner()->text, "Kesintisiz Mod için Tavrin Araçları güncel değil");
  EXPECT_EQ(runner.banner()->buttons[0].title, "Araçları Güncelle");
  post(kUserSessionStarted);
  // Far beyond the 1.5 s delay, so an entry set off by the logon would have shown up by now.
  advance(5);
  EXPECT_EQ(runner.starts, 0);
  // "Kapat" removes only the banner.
  EXPECT_TRUE(runner.press("Kapat"));
  EXPECT_EQ(runner.banner(), nullptr);
  EXPECT_EQ(a->banner(), nullptr);
}

TEST_F(AutoStartTest, ShowWindowWhileWaitingForTheLogonStillEntersAfterIt) {
  auto a = make(wantedEnv());
  hello(4);
  ASSERT_TRUE(a->indicator());
  // The indicator's own button, clicked as a person would.
  logged([&] {
    driver.click(*a->indicator()->button(), CGPoint{5.0, 5.0});
    settle();
  });
  EXPECT_TRUE(runner.vmWindow->isVisible());
  EXPECT_NE(log.find("(user)"), std::string::npos);
  EXPECT_EQ(a->indicator(), nullptr);
  // Revealing the window does not call the start off: the phase still waits for the logon, and the
  // entry below follows.
  EXPECT_EQ(a->decider().phase(), Phase::waitingLogon);

  post(kUserSessionStarted);
  logged([&] { advance(1.5); });
  EXPECT_EQ(runner.starts, 1);

  // Asked again once revealed: shown again, with the user's own reason.
  runner.vmWindow->orderOut();
  log.clear();
  runner.active = false;
  logged([&] { a->showWindowRequested(); });
  EXPECT_NE(log.find("(kullanıcı)"), std::string::npos);
  EXPECT_TRUE(runner.vmWindow->isVisible());
  // While seamless mode is active the same request ends it.
  runner.active = true;
  a->showWindowRequested();
  ASSERT_EQ(runner.stops.size(), 1u);
  // The user's own reason, and the guest is told of the stop.
  EXPECT_EQ(runner.stops[0], std::make_pair(ExitReason::user, true));
}

TEST_F(AutoStartTest, AgentLossDuringTheEntryDelayCancelsTheEntry) {
  auto a = make(wantedEnv());
  hello(4);
  post(kUserSessionStarted);
  // One second into the 1.5 s delay, so the entry is scheduled but has not run when the agent
  // goes.
  advance(1.0);
  runner.ready = false;
  post(kAgentDisconnected);
  advance(3);
  EXPECT_EQ(runner.starts, 0);
  // The start goes back to waiting for the agent and counts one failure; a single one neither
  // reveals the window nor ends the indicator.
  EXPECT_EQ(a->decider().phase(), Phase::waitingAgent);
  EXPECT_EQ(a->decider().failures(), 1);
  ASSERT_TRUE(a->indicator());
  EXPECT_FALSE(runner.vmWindow->isVisible());
}

TEST_F(AutoStartTest, AgentLossWhileActiveKeepsTheWindowHiddenAndSaysReconnecting) {
  auto a = make(wantedEnv());
  hello(4);
  post(kUserSessionStarted);
  logged([&] { advance(1.5); });
  establish();
  ASSERT_EQ(a->indicator(), nullptr);
  // By now the indicator is gone and the mode is on. The runner takes the mode's end and the lost
  // agent together, and the two notifications follow in that order.
  runner.active = false;
  runner.lastExit = ExitReason::agentLost;
  runner.ready = false;
  post(kCoherenceChanged);
  post(kAgentDisconnected);
  EXPECT_TRUE(runner.keepsHidden());
  EXPECT_FALSE(runner.vmWindow->isVisible());
  ASSERT_TRUE(a->indicator());
  EXPECT_EQ(a->indicator()->status(), "Windows yeniden bağlanıyor…");
  // An agent loss leaves the remembered flag alone.
  EXPECT_TRUE(GuestPrefs::rememberedCoherence(a->viewSettingsKey()));
}

TEST_F(AutoStartTest, ThirdFailureShowsTheLoopGuardAndRetryStartsAgain) {
  auto a = make(wantedEnv());
  hello(4);
  // Each round posts the logon, waits out the entry delay and fails, so starts equals the attempt
  // number. The third failure turns the automatic start off.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    post(kUserSessionStarted);
    logged([&] { advance(1.5); });
    EXPECT_EQ(runner.starts, attempt);
    failStart();
  }
  EXPECT_EQ(a->decider().phase(), Phase::off);
  EXPECT_TRUE(runner.vmWindow->isVisible());
  EXPECT_NE(log.find("(failed)"), std::string::npos);
  // The controller's own failure banner is taken away once, which leaves the loop guard's banner
  // to speak alone.
  EXPECT_EQ(runner.failureBannerRemovals, 1);
  ASSERT_NE(runner.banner(), nullptr);
  davoz::CoherenceFailure repeated(davoz::CoherenceFailure::repeatedFailures);
  EXPECT_EQ(runner.banner()->text, repeated.title());
  EXPECT_EQ(runner.banner()->tooltip, repeated.detail());
  EXPECT_EQ(runner.banner()->symbol, "exclamationmark.arrow.circlepath");
  EXPECT_EQ(runner.banner()->buttons[0].title, "Tekrar Dene");

  // No further automatic attempt.
  post(kUserSessionStarted);
  // Twice the entry delay, to show that the new logon scheduled nothing.
  advance(3);
  EXPECT_EQ(runner.starts, 3);

  logged([&] { EXPECT_TRUE(runner.press("Tekrar Dene")); });
  EXPECT_NE(log.find("[kesintisiz] döngü koruması: kullanıcı yeniden denedi\n"), std::string::npos);
  EXPECT_EQ(runner.banner(), nullptr);
  // The retry begins with a fresh count, and the fourth start comes after the usual delay without
  // another logon.
  EXPECT_EQ(a->decider().failures(), 0);
  logged([&] { advance(1.5); });
  EXPECT_EQ(runner.starts, 4);
}

TEST_F(AutoStartTest, EntryWithoutProtocolFourIsStillAttemptedAndSaysSo) {
  auto a = make(wantedEnv());
  hello(4);
  post(kUserSessionStarted);
  // Only the version changes and no notification is posted, so the difference can be noticed only
  // when the entry itself reads it.
  runner.version = 3;  // the guest went back to old tools meanwhile
  logged([&] { advance(1.5); });
  EXPECT_EQ(runner.starts, 1);
  EXPECT_NE(log.find("[kesintisiz] açılış: ajan v4 hazır değil, giriş başarısız sayılıyor\n"), std::string::npos);
}

TEST_F(AutoStartTest, ShutdownStopsTheDeadlinesAndSaysSo) {
  auto a = make(wantedEnv({{"HV_COHERENCE_AGENT_TIMEOUT", "6"}}));
  post(kGuestShuttingDown);
  EXPECT_TRUE(a->shuttingDown());
  ASSERT_TRUE(a->indicator());
  EXPECT_EQ(a->indicator()->status(), "Windows kapatılıyor…");
  // The hidden-window answer turns to no at shutdown, yet the window is not shown either: the two
  // are separate.
  EXPECT_FALSE(runner.keepsHidden());
  // Five times the 6 s agent timeout, which would otherwise have revealed the window and put up
  // the tools banner.
  advance(30);
  EXPECT_FALSE(runner.vmWindow->isVisible());
  EXPECT_EQ(runner.banner(), nullptr);
}

TEST_F(AutoStartTest, WindowsSetUpShowsTheWindowYetStillEntersAfterLogon) {
  // An ISO together with a disk that has no partition table counts as a Windows set-up, for which
  // the presentation is the window and no indicator is made.
  runner.diskPartitioned = false;
  runner.vmWindow->makeKeyAndOrderFront();  // the runner shows it at launch for `window`
  auto a = make(wantedEnv({{"HV_ISO", "/w.iso"}, {"HV_DISK", "/d.img"}, {"HV_COHERENCE_AGENT_TIMEOUT", "6"}}));
  EXPECT_EQ(a->presentation(), davoz::CoherenceStartup::BootPresentation::window);
  EXPECT_EQ(a->indicator(), nullptr);
  // Past the 6 s timeout the tools banner still comes, but the reveal is not logged a second time.
  logged([&] { advance(7); });
  EXPECT_EQ(log.find("VM penceresi gösteriliyor"), std::string::npos);  // revealed at launch already
  ASSERT_NE(runner.banner(), nullptr);
  EXPECT_EQ(runner.banner()->text, "Kesintisiz Mod için Tavrin Araçları gerekli");
  hello(4);
  post(kUserSessionStarted);
  logged([&] { advance(1.5); });
  EXPECT_EQ(runner.starts, 1);
}

TEST_F(AutoStartTest, UIDemoAndUnwantedStartsStayIdleAndNeverTouchTheRememberedFlag) {
  auto demo = make(wantedEnv({{"HV_UI_DEMO", "banner"}}));
  EXPECT_EQ(log, "");
  EXPECT_FALSE(demo->decider().armed());
  EXPECT_EQ(demo->indicator(), nullptr);

  // Cleared so that a keeper handed over by the first start cannot be mistaken for one from the
  // second.
  runner.keeper.reset();
  auto plain = make({{"HV_START_VIEW", "window"}, {"HV_GUEST_OS", "windows"}});
  EXPECT_FALSE(plain->decider().armed());
  EXPECT_FALSE(runner.handedKeeper());  // no observations, no hidden-window query
  establish();
  runner.active = false;
  runner.lastExit = ExitReason::user;
  post(kCoherenceChanged);
  // Looks for the stored object itself, because a flag written as false would read the same as one
  // that was never written.
  EXPECT_FALSE(UserDefaults::standard()->objectForKey("pivla.viewMode." + plain->viewSettingsKey() + ".coherence"));
}

TEST_F(AutoStartTest, WithoutAnOverlayCoordinatorNoBannerShows) {
  // With no overlay the old tools still reveal the window; only the banner is left out.
  runner.coordinator = false;
  auto a = make(wantedEnv());
  hello(3);
  EXPECT_TRUE(runner.vmWindow->isVisible());
  EXPECT_EQ(a->banner(), nullptr);
  EXPECT_TRUE(runner.shownBanners.empty());
}

TEST_F(AutoStartTest, BootResolutionFollowsTheScreenWhileTheStartIsPending) {
  ui::NSScreen::setScreensForTesting({starttest::screen(CGRect(0, 0, 1920, 1080), CGRect(0, 0, 1920, 1056), 2)});
  runner.quality = davoz::DisplayQuality::balanced;  // 2 × 0.75 = 1.5 guest pixels per point
  auto a = make(wantedEnv());
  // 1920 x 1.5 = 2880 and 1056 x 1.5 = 1584. Protocol 5 takes the screen's full 1080 points
  // instead, and 1080 x 1.5 = 1620.
  EXPECT_EQ(a->bootResolution(), std::make_pair(2880, 1584));  // the visible frame before protocol 5
  hello(5);
  EXPECT_EQ(a->bootResolution(), std::make_pair(2880, 1620));  // the full screen with it
  a->showWindowRequested();
  EXPECT_EQ(a->bootResolution(), std::nullopt);  // revealed
}

}  // namespace
}  // namespace pivla::seamless
