#include "pivla/seamless/start/CoherenceIntroController.h"

#include "pivla/seamless/start/tests/StartTestSupport.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Presentation.h"

namespace pivla::seamless {
namespace {

using davoz::CoherenceIntro::Close;
using starttest::StartTest;

struct SettleCase {
  std::optional<std::string> text;
  double expected;
};
// GoogleTest finds this by argument-dependent lookup. A missing text prints as none and an empty
// one as "", so the two cases stay distinct in the output.
void PrintTo(const SettleCase& c, std::ostream* out) { *out << (c.text ? "\"" + *c.text + "\"" : std::string("none")); }

class IntroSettleTest : public ::testing::TestWithParam<SettleCase> {};

TEST_P(IntroSettleTest, WholeValueDefaultOneAndAHalfNegativeIsZero) {
  EXPECT_EQ(WindowSettings::Seamless::introSettleSeconds(GetParam().text), GetParam().expected);
}

// The text counts only if all of it is a number: " 3" and "3s" fall back to 1.5 like a missing
// text, while "-2" does parse and is raised to 0.
INSTANTIATE_TEST_SUITE_P(Values, IntroSettleTest,
                         ::testing::Values(SettleCase{std::nullopt, 1.5}, SettleCase{"", 1.5}, SettleCase{"0", 0},
                                           SettleCase{"-2", 0}, SettleCase{"3.25", 3.25}, SettleCase{" 3", 1.5},
                                           SettleCase{"3s", 1.5}));

class IntroControllerTest : public StartTest {
 public:
  // The conditions include appActive, which has to hold in every case of the table test below.
  IntroControllerTest() {
    ui::NSApplication::shared().activate();
  }
  // An open panel is finished before the controller goes. The runner belongs to the base class and
  // is destroyed after this body, so the last settle() still has it.
  ~IntroControllerTest() override {
    if (intro && intro->panel()) intro->panel()->finish(false);
    intro.reset();
    settle();
  }
  // A map passed in replaces the default whole: a test that gives only HV_COHERENCE_INTRO leaves
  // the settle time unset.
  void make(std::map<std::string, std::string> env = {{"HV_COHERENCE_INTRO_SETTLE", "1"}}) {
    intro = CoherenceIntroController::make(runner.host(), starttest::settingsOf(env));
    settle();
  }
  // The flags change before the post, so an observer that reads the runner on the notification
  // finds the new state.
  void establish() {
    runner.active = true;
    runner.starting = false;
    notify::NotificationCenter::defaultCenter().post(kCoherenceChanged);
    settle();
  }
  void leave() {
    runner.active = false;
    runner.lastExit = ExitReason::user;
    notify::NotificationCenter::defaultCenter().post(kCoherenceChanged);
    settle();
  }
  std::shared_ptr<UserDefaults> suite() { return UserDefaults::suite(davoz::CoherenceIntro::suite); }
  // Loaded anew from the suite on each call, so expectations see what was really saved.
  davoz::CoherenceIntro::Stored stored() { return davoz::CoherenceIntro::Stored::load(*suite()); }
  std::shared_ptr<CoherenceIntroController> intro;
};

TEST_F(IntroControllerTest, OpensBetweenSettleAndHalfASecondLaterOnceEstablished) {
  make();
  EXPECT_FALSE(intro->timerRunning());  // seamless mode is off
  runner.active = true;
  runner.starting = true;
  notify::NotificationCenter::defaultCenter().post(kCoherenceChanged);
  settle();
  // Three seconds is well past settle plus half a second, so only the starting flag can be keeping
  // the panel away.
  advance(3);
  EXPECT_EQ(intro->panel(), nullptr);  // still starting
  testing::internal::CaptureStderr();
  establish();
  EXPECT_TRUE(intro->timerRunning());
  advance(0.9);
  EXPECT_EQ(intro->panel(), nullptr);
  // With a settle time of 1 s, 0.9 s is still too early, and 0.9 + 0.6 = 1.5 s is the latest
  // moment allowed.
  advance(0.6);
  ASSERT_NE(intro->panel(), nullptr);
  EXPECT_EQ(starttest::ownLines(testing::internal::GetCapturedStderr()), "[kesintisiz] tanıtım gösteriliyor (1. kez)\n");
  EXPECT_TRUE(intro->panelIsAuto());
  EXPECT_TRUE(intro->panel()->isVisible());
  EXPECT_TRUE(intro->panel()->showWindowMode());
  EXPECT_EQ(stored().shownCount, 1);
  EXPECT_FALSE(intro->timerRunning());  // shown in this run: no more checks
}

TEST_F(IntroControllerTest, ZeroSettleOpensAtTheFirstQuietEvaluation) {
  // A negative value becomes 0, so establish() alone must open the panel; no advance() follows.
  make({{"HV_COHERENCE_INTRO_SETTLE", "-1"}});
  testing::internal::CaptureStderr();
  establish();
  testing::internal::GetCapturedStderr();
  EXPECT_NE(intro->panel(), nullptr);
}

TEST_F(IntroControllerTest, SwitchedOffNeverOpensByItselfButTheMenuStillDoes) {
  make({{"HV_COHERENCE_INTRO", "0"}});
  EXPECT_FALSE(intro->autoEnabled());
  establish();
  advance(10);
  EXPECT_EQ(intro->panel(), nullptr);
  // The argument is the index of the page to open at.
  intro->showIntro(0);
  ASSERT_NE(intro->panel(), nullptr);
  EXPECT_FALSE(intro->panelIsAuto());
  EXPECT_EQ(stored().shownCount, 0);  // the menu does not count
}

TEST_F(IntroControllerTest, AtMostThreeAutomaticDisplaysInAll) {
  // Not dismissed and shown twice: the next automatic display is the third and last. It has to be
  // saved before make() creates the controller.
  davoz::CoherenceIntro::Stored(false, 2).save(*suite());
  make();
  testing::internal::CaptureStderr();
  establish();
  advance(2);
  EXPECT_EQ(starttest::ownLines(testing::internal::GetCapturedStderr()), "[kesintisiz] tanıtım gösteriliyor (3. kez)\n");
  ASSERT_NE(intro->panel(), nullptr);
  intro->panel()->finish(false);
  settle();
  EXPECT_EQ(stored().shownCount, 3);
  // The next run: nothing, and no timer at all.
  intro.reset();
  // No controller exists at this point; this only puts the runner back outside seamless mode, so
  // that the next one starts as in a new run.
  leave();
  make();
  establish();
  EXPECT_FALSE(intro->timerRunning());
  advance(5);
  EXPECT_EQ(intro->panel(), nullptr);
}

TEST_F(IntroControllerTest, MenuBeforeEstablishmentKeepsTheAutomaticDisplayAway) {
  make();
  // A display from the menu uses up this run's automatic one, which is why establish() and five
  // more seconds open nothing further down.
  intro->showIntro(2);
  ASSERT_NE(intro->panel(), nullptr);
  EXPECT_EQ(intro->panel()->pager.index(), 2);
  EXPECT_FALSE(intro->panel()->showWindowMode());  // seamless mode was off
  intro->showIntro(3);  // the open panel moves
  EXPECT_EQ(intro->panel()->pager.index(), 3);
  intro->panel()->finish(false);
  settle();
  establish();
  advance(5);
  EXPECT_EQ(intro->panel(), nullptr);
}

TEST_F(IntroControllerTest, LeavingSeamlessModeClosesTheAutomaticPanelAndSavesTheCheckBox) {
  make();
  testing::internal::CaptureStderr();
  establish();
  advance(2);
  testing::internal::GetCapturedStderr();
  // Kept in a local because intro->panel() is null after leave(), while didClose() still has to be
  // asked.
  auto panel = intro->panel();
  ASSERT_NE(panel, nullptr);
  panel->dontShowBox()->performClick();
  leave();
  EXPECT_EQ(intro->panel(), nullptr);
  EXPECT_TRUE(panel->didClose());
  EXPECT_TRUE(stored().dismissed);
  EXPECT_TRUE(runner.stops.empty());  // closed as "done"
}

TEST_F(IntroControllerTest, ASheetOrAFullScreenGuestPostponesAndTheQuietPeriodStartsAgain) {
  make();
  auto sheet = ui::NSWindow::make(CGRect(0, 0, 200, 100), ui::NSWindowStyle::titled);
  runner.vmWindow->makeKeyAndOrderFront();
  runner.vmWindow->beginSheet(sheet);
  establish();
  advance(3);
  EXPECT_EQ(intro->panel(), nullptr);
  runner.vmWindow->endSheet(sheet);
  settle();
  runner.savedPresentation = true;  // a guest application fills the screen
  advance(3);
  EXPECT_EQ(intro->panel(), nullptr);
  runner.savedPresentation = false;
  // The wait starts over at the first check that finds nothing in the way. After 0.6 s less than
  // the full second has passed; at 1.6 s settle plus the half second between checks is over. Had
  // the wait run on behind the sheet, the panel would already be open here.
  advance(0.6);
  EXPECT_EQ(intro->panel(), nullptr);  // quiet again only now: settle runs from here
  testing::internal::CaptureStderr();
  advance(1.0);
  testing::internal::GetCapturedStderr();
  EXPECT_NE(intro->panel(), nullptr);
}

// Answers every alert with its first button after running `whileUp`; the earlier answerer is
// back when it goes out of scope.
class AlertAnswerer {
 public:
  explicit AlertAnswerer(std::function<void()> whileUp) : before_(ui::modalAnswerer()) {
    auto answerer = std::make_shared<ui::ModalAnswerer>();
    // The callback is copied into the answerer and runs before the return code is given, so it
    // sees the alert still up. Whatever it captures by reference must outlive this object.
    answerer->alert = [whileUp](ui::NSAlert&, const std::shared_ptr<ui::NSWindow>&) {
      whileUp();
      return ui::NSAlertFirstButtonReturn;
    };
    ui::setModalAnswerer(answerer);
  }
  ~AlertAnswerer() { ui::setModalAnswerer(before_); }

 private:
  std::shared_ptr<ui::ModalAnswerer> before_;
};

void runAlert() {
  auto alert = ui::NSAlert::make();
  alert->messageText = "Uyarı";
  alert->addButtonWithTitle("Tamam");
  alert->runModal();
}

TEST_F(IntroControllerTest, EveryConditionThatKeepsItAwayIsRead) {
  using Conditions = davoz::CoherenceIntroScheduler::Conditions;
  make();
  establish();
  // observe() returns the conditions as they were while the obstacle was in place, not after it
  // was removed.
  struct Case {
    const char* what;
    std::function<Conditions(IntroControllerTest&)> observe;
    bool busy, fullscreen;
  };
  // All cases share one fixture and run in this order, so each must undo what it sets up. The open
  // introduction comes last because its panel stays.
  const std::vector<Case> cases = {
      {"nothing", [](IntroControllerTest& t) { return t.intro->conditions(); }, false, false},
      {"a modal alert",
       [](IntroControllerTest& t) {
         Conditions seen;
         AlertAnswerer answerer([&] { seen = t.intro->conditions(); });
         runAlert();
         return seen;
       },
       true, false},
      {"an alert sheet without a window",
       [](IntroControllerTest& t) {
         Conditions seen;
         AlertAnswerer answerer([&] { seen = t.intro->conditions(); });
         auto alert = ui::NSAlert::make();
         alert->addButtonWithTitle("Tamam");
         // seen is returned straight after this call, so the case relies on the answerer running
         // within it.
         alert->beginSheetModalForWindow(nullptr, nullptr);
         return seen;
       },
       true, false},
      {"a modal window session",
       [](IntroControllerTest& t) {
         Conditions seen;
         auto window = ui::NSWindow::make(CGRect(0, 0, 200, 100), ui::NSWindowStyle::titled);
         // Queued beforehand because runModalForWindow() blocks: the block runs inside the session
         // and also ends it. Without the stop the call would not return. The captured references
         // stay valid, as this frame is waiting.
         runloop::DispatchQueue::main()->async([&] {
           seen = t.intro->conditions();
           ui::NSApplication::shared().stopModalWithCode(ui::NSModalResponseOK);
         });
         ui::NSApplication::shared().runModalForWindow(window);
         return seen;
       },
       true, false},
      {"a sheet on a window",
       [](IntroControllerTest& t) {
         auto sheet = ui::NSWindow::make(CGRect(0, 0, 200, 100), ui::NSWindowStyle::titled);
         t.runner.vmWindow->makeKeyAndOrderFront();
         t.runner.vmWindow->beginSheet(sheet);
         Conditions seen = t.intro->conditions();
         t.runner.vmWindow->endSheet(sheet);
         return seen;
       },
       true, false},
      {"a guest application filling the screen",
       [](IntroControllerTest& t) {
         t.runner.savedPresentation = true;
         Conditions seen = t.intro->conditions();
         t.runner.savedPresentation = false;
         return seen;
       },
       false, true},
      {"the menu bar hidden",
       [](IntroControllerTest& t) {
         ui::setPresentationOptions(ui::NSApplicationPresentation::hideDock |
                                    ui::NSApplicationPresentation::hideMenuBar);
         Conditions seen = t.intro->conditions();
         ui::setPresentationOptions(ui::NSApplicationPresentation::defaultOptions);
         return seen;
       },
       false, true},
      {"the menu bar only hiding by itself",
       [](IntroControllerTest& t) {
         // A bar that merely hides by itself does not count as full screen; hideMenuBar in the
         // case above does.
         ui::setPresentationOptions(ui::NSApplicationPresentation::autoHideMenuBar);
         Conditions seen = t.intro->conditions();
         ui::setPresentationOptions(ui::NSApplicationPresentation::defaultOptions);
         return seen;
       },
       false, false},
      {"the introduction open",
       [](IntroControllerTest& t) {
         t.intro->showIntro(0);
         return t.intro->conditions();
       },
       true, false},
  };
  for (const auto& c : cases) {
    const Conditions seen = c.observe(*this);
    EXPECT_EQ(seen.busy, c.busy) << c.what;
    EXPECT_EQ(seen.fullscreen, c.fullscreen) << c.what;
    EXPECT_TRUE(seen.established && seen.appActive) << c.what;
    // Skipped for the last case, whose panel is still open and keeps busy true.
    if (!intro->panel()) {
      // Over with the case: nothing of it is left behind.
      const Conditions after = intro->conditions();
      EXPECT_FALSE(after.busy || after.fullscreen) << c.what;
    }
  }
}

TEST_F(IntroControllerTest, AModalAlertPostponesAndTheQuietPeriodStartsAgain) {
  make();
  establish();
  // Starts as true so that the test also fails if the callback never runs.
  bool openedUnderTheAlert = true;
  {
    AlertAnswerer answerer([&] {
      advance(3);
      openedUnderTheAlert = intro->panel() != nullptr;
    });
    runAlert();
  }
  EXPECT_FALSE(openedUnderTheAlert);
  advance(0.6);
  EXPECT_EQ(intro->panel(), nullptr);  // settle runs from the alert's end
  testing::internal::CaptureStderr();
  advance(1.0);
  testing::internal::GetCapturedStderr();
  EXPECT_NE(intro->panel(), nullptr);
}

TEST_F(IntroControllerTest, ErasedKeysMakeItEligibleAgainInTheSameRun) {
  // The count of 1 is below three, so the dismissed flag is what holds the panel back. Nothing has
  // been shown in this run, so the once-per-run limit does not stand in the way later.
  davoz::CoherenceIntro::Stored(true, 1).save(*suite());
  make();
  establish();
  advance(3);
  EXPECT_EQ(intro->panel(), nullptr);
  EXPECT_TRUE(davoz::CoherenceIntro::reset(*suite()));
  // The next activation change evaluates again.
  testing::internal::CaptureStderr();
  notify::NotificationCenter::defaultCenter().post(ui::NSApplicationDidBecomeActiveNotification);
  settle();
  advance(2);
  // The count was erased together with the flag, so this is display 1 and not 2.
  EXPECT_EQ(starttest::ownLines(testing::internal::GetCapturedStderr()), "[kesintisiz] tanıtım gösteriliyor (1. kez)\n");
  EXPECT_NE(intro->panel(), nullptr);
}

TEST_F(IntroControllerTest, WindowModeChoiceEndsSeamlessModeOnlyWhileItIsOn) {
  make({{"HV_COHERENCE_INTRO", "0"}});
  establish();
  intro->showIntro(2);
  ASSERT_TRUE(intro->panel()->windowModeButton());
  intro->panel()->windowModeButton()->performClick();
  settle();
  ASSERT_EQ(runner.stops.size(), 1u);
  EXPECT_EQ(runner.stops[0], std::make_pair(ExitReason::user, true));
  EXPECT_EQ(intro->panel(), nullptr);
  // Set without a notification. finish(true) below stands for the window mode choice, and with
  // seamless mode off it must not add a second stop.
  runner.active = false;
  testing::internal::CaptureStderr();
  intro->showDemoIntro(2);
  std::string said = starttest::ownLines(testing::internal::GetCapturedStderr());
  ASSERT_NE(intro->panel(), nullptr);
  EXPECT_EQ(said, "cohintro window=" + std::to_string(intro->panel()->windowNumber()) + "\n");
  intro->panel()->finish(true);
  settle();
  EXPECT_EQ(runner.stops.size(), 1u);
}

}  // namespace
}  // namespace pivla::seamless
