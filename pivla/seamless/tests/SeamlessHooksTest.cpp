// The runner's wiring: the window's seamless hooks and the control FIFO's "coh" sub-commands
// reach one controller; the switches follow their reading rules and the FIFO's changes.
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <sstream>

#include <unistd.h>

#include "pivla/window/SeamlessControl.h"
#include "pivla/seamless/SeamlessHooks.h"
#include "pivla/seamless/start/SeamlessStart.h"
#include "pivla/seamless/start/tests/FakeBannerOverlay.h"
#include "pivla/seamless/start/tests/FakeStartAgent.h"
#include "pivla/seamless/start/tests/FakeStartSystem.h"
#include "pivla/seamless/start/tests/FakeStartWindow.h"
#include "pivla/seamless/tests/SeamlessTestSupport.h"

namespace pivla::seamlesstest {
namespace {

// The two windows do not overlap: 201 covers x 100 to 500 and y 100 to 400, and 202 covers x 800
// to 1300 and y 200 to 600. A click or drag on either therefore cannot land on the other.
const std::vector<GuestWin> kHooksWindows = {
    {201, 100, 100, 400, 300, 0xff0000},
    {202, 800, 200, 500, 400, 0x00ff00},
};

// Drives the hooks the way the runner does. install() fills windowHooks and keeps the returned
// object, run() feeds it pipe sub-commands, and seamlessController() exposes the controller behind
// both routes. The gesture tests further down inherit all of this.
class SeamlessHooksTest : public SeamlessTest {
 protected:
  void install() {
    open({}, true);
    // With the guest scale equal to the backing scale, the tests can write guest pixels and host
    // points with the same numbers, whatever quality preset a test picks.
    fakeDisplay.scaleIsBacking = true;
    // The window controller goes in as a callable, so the hooks ask for it instead of holding one
    // handed over here. The Dock menu test uses this to install hooks whose callable answers null.
    hooks = installSeamlessHooks([this] { return parts.controller; }, windowHooks, coherenceParts(std::nullopt));
    // A second owner of the same object, seen through the interface the pipe uses. A test that
    // wants the hooks destroyed has to reset both pointers.
    control = hooks;
  }
  std::shared_ptr<CoherenceController> seamlessController() const { return hooks ? hooks->controller() : nullptr; }
  // Sends one sub-command, given as the words after "coh", and returns the "[coh-test]" lines it
  // printed while the loop drained. Lines printed by later timed steps are not in the result; a
  // test that needs them captures stderr around loop.advance() itself. GoogleTest allows one
  // stderr capture at a time, so run() must not be called while a test holds one.
  std::vector<std::string> run(const std::vector<std::string>& sub) {
    testing::internal::CaptureStderr();
    control->command(sub);
    loop.runUntilIdle();
    std::vector<std::string> lines;
    std::stringstream in(testing::internal::GetCapturedStderr());
    // Only lines that begin with the tag are kept, so other logging on stderr cannot change the
    // line counts the tests compare.
    for (std::string l; std::getline(in, l);)
      if (l.rfind("[coh-test]", 0) == 0) lines.push_back(l);
    return lines;
  }
  GuestWindowHooks windowHooks;
  std::shared_ptr<SeamlessHooks> hooks;
  std::shared_ptr<SeamlessControl> control;
};

TEST_F(SeamlessHooksTest, TheFIFOAndTheWindowDriveOneController) {
  install();
  EXPECT_FALSE(windowHooks.coherenceActive());
  run({"on"});
  auto c = seamlessController();
  ASSERT_TRUE(c);
  EXPECT_TRUE(windowHooks.coherenceActive());
  frameWith(kHooksWindows);
  post(listOf(kHooksWindows, 202));
  loop.advance(0.5);
  EXPECT_EQ(c->windows.size(), 2u);

  auto dump = run({"dump"});
  ASSERT_GE(dump.size(), 5u);
  // rfind with position 0 compares the beginning of the line only, so fields printed after fgack
  // can change without touching this test.
  EXPECT_EQ(dump[0].rfind("[coh-test] active=true appActive=true fg=202 key=202 fggate=true fgack=false", 0), 0u)
      << dump[0];
  EXPECT_EQ(dump[2], "[coh-test] guestZ=[202, 201] macZ=[202, 201] match=true");
  EXPECT_NE(dump[4].find("win id=202 kind=app"), std::string::npos) << dump[4];

  EXPECT_EQ(run({"focus", "201"}), std::vector<std::string>{"[coh-test] focus id=201"});
  auto cmds = commands();
  ASSERT_FALSE(cmds.empty());
  // The list of sent commands was not cleared after the start, so only the last entry is certain
  // to belong to this focus request.
  EXPECT_EQ(cmds.back().id, 201);
  // The guest knows windows the Mac shows no panel for: the request goes to it all the same.
  EXPECT_EQ(run({"focus", "999"}), std::vector<std::string>{"[coh-test] focus id=999"});
  cmds = commands();
  ASSERT_FALSE(cmds.empty());
  EXPECT_EQ(cmds.back().id, 999);
  EXPECT_EQ(cmds.back().action, davoz::GuestWindowAction::focus);
  // Unlike focus, max needs a panel: for an id without one it answers "no such window" with the
  // id.
  EXPECT_EQ(run({"max", "999"}), std::vector<std::string>{"[coh-test] pencere yok: 999"});

  // A click from the FIFO reaches the guest at the panel's centre, pressed then released.
  log->clear();
  auto click = run({"click", "202"});
  ASSERT_EQ(click.size(), 1u);
  loop.advance(0.1);
  // Without offsets the click goes to the middle of 202: 800 + 500/2 = 1050 and 200 + 400/2 = 400
  // in guest pixels. The tablet log holds absolute coordinates, so the expected text goes through
  // the controller's own geometry and rounds the same way. The last number is the button state, 1
  // for the press and 0 for the release.
  const auto [ax, ay] = c->geometry->absolute(800 + 250, 200 + 200);
  EXPECT_EQ(log->of("tab"), (std::vector<std::string>{"pointer " + std::to_string(ax) + " " + std::to_string(ay) + " 1",
                                                      "pointer " + std::to_string(ax) + " " + std::to_string(ay) + " 0"}));
  EXPECT_FALSE(parts.view->testPointerScreen);
  // Half an offset is no offset: the same centre.
  log->clear();
  ASSERT_EQ(run({"click", "202", "x", "3"}), click);
  loop.advance(0.1);
  EXPECT_EQ(log->of("tab"), (std::vector<std::string>{"pointer " + std::to_string(ax) + " " + std::to_string(ay) + " 1",
                                                      "pointer " + std::to_string(ax) + " " + std::to_string(ay) + " 0"}));

  run({"off"});
  EXPECT_FALSE(windowHooks.coherenceActive());
  EXPECT_FALSE(c->active);
}

TEST_F(SeamlessHooksTest, WhileActiveTheWindowAsksSeamlessModeForTheGuestsSizeAndDpi) {
  quality = davoz::DisplayQuality::balanced;
  install();
  // While seamless mode is off the answer is an empty optional, not a zero size or DPI, so the
  // window can tell "nothing to say" from a value.
  EXPECT_FALSE(windowHooks.seamless->targetSize());
  EXPECT_FALSE(windowHooks.seamless->targetDpi());
  run({"on"});
  auto c = seamlessController();
  ASSERT_TRUE(c && c->active);
  // The test screen: 1920 x 1080 points at scale 1, the whole frame for a protocol 5 agent.
  EXPECT_EQ(windowHooks.seamless->targetSize(), (std::optional<std::pair<int, int>>({1920, 1080})));
  EXPECT_EQ(windowHooks.seamless->targetDpi(), std::optional<int64_t>(100));
  // The preset changes here with no notification. targetDpi() has to read the current preset at
  // each call, which is why its answer goes from 100 to empty at once.
  quality = davoz::DisplayQuality::quality;
  EXPECT_FALSE(windowHooks.seamless->targetDpi()) << "under the quality preset the guest keeps its DPI";
  // A display-quality change while on is handled as a screen change: the size is asked again.
  const size_t asked = displayRequests.size();
  windowHooks.seamless->displaySettingsChanged();
  EXPECT_EQ(displayRequests.size(), asked + 1);
  run({"off"});
  EXPECT_FALSE(windowHooks.seamless->targetSize());
  windowHooks.seamless->displaySettingsChanged();
  EXPECT_EQ(displayRequests.size(), asked + 1) << "nothing while off";
}

TEST_F(SeamlessHooksTest, TheDockMenuIsListedAndAnItemWithAnActionCanBeChosen) {
  install();
  run({"on"});
  auto& app = ui::NSApplication::shared();
  // The application object is shared by the whole process, so its delegate is remembered here and
  // put back at the end; otherwise later tests would meet this test's Dock menu.
  const auto before = app.delegate();
  EXPECT_EQ(run({"dockmenu"}), std::vector<std::string>{"[coh-test] Dock menüsü yok"});

  struct Delegate : ui::NSApplicationDelegate {
    std::shared_ptr<ui::NSMenu> menu = ui::NSMenu::make();
    std::shared_ptr<ui::NSMenu> applicationDockMenu() override { return menu; }
  };
  auto delegate = std::make_shared<Delegate>();
  auto target = std::make_shared<ui::NSObject>();
  std::vector<std::string> chosen;
  // The handler's key must equal the action string of the menu item, or choosing the item would
  // not reach it. The cast relies on the sender being the chosen menu item.
  target->setActionHandler("openApp:", [&](ui::NSObject* sender) {
    chosen.push_back(static_cast<ui::NSMenuItem*>(sender)->title);
  });
  delegate->menu->addItem(ui::NSMenuItem::make("Uygulamalar"));
  auto notepad = ui::NSMenuItem::make("Not Defteri", "openApp:");
  notepad->target = target;
  notepad->indentationLevel = 1;
  // Two by two pixels at four bytes each make the 16 bytes. The picture's content does not matter,
  // only that the item has one, which the listing shows as "[simge]".
  notepad->image = std::make_shared<ui::NSImage>(2, 2, std::vector<uint8_t>(16, 255));
  delegate->menu->addItem(notepad);
  delegate->menu->addItem(ui::NSMenuItem::separatorItem());
  app.setDelegate(delegate);

  // The listing encodes the items set up above: "*" marks the one with an action, one indentation
  // level adds two spaces, "[simge]" marks an image and "---" is a separator. The numbers in
  // brackets count separators too.
  const std::vector<std::string> listing{"[coh-test] dock[0] Uygulamalar", "[coh-test] dock[1]   Not Defteri * [simge]",
                                         "[coh-test] dock[2] ---"};
  // Every form prints the full listing, and a choice adds one more line. The index is read as a
  // number and cut toward zero: "1.9" picks item 1, while "0.5" becomes item 0, which has no
  // action. Text with trailing letters, negative values and values past the end, even one as large
  // as 1e300, choose nothing.
  struct Case {
    std::vector<std::string> sub;
    bool chooses;
  } cases[] = {
      {{"dockmenu"}, false},      {{"dockmenu", "1"}, true},  {{"dockmenu", "0"}, false},  // no action
      {{"dockmenu", "2"}, false},  // a separator
      {{"dockmenu", "3"}, false},  {{"dockmenu", "-1"}, false}, {{"dockmenu", "x"}, false},
      {{"dockmenu", "1x"}, false}, {{"dockmenu", "1.9"}, true},   {{"dockmenu", "0.5"}, false},
      {{"dockmenu", "1e300"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sub.size() > 1 ? c.sub[1] : "-");
    chosen.clear();
    auto expected = listing;
    if (c.chooses) expected.push_back("[coh-test] dock seç: Not Defteri");
    EXPECT_EQ(run(c.sub), expected);
    EXPECT_EQ(chosen, c.chooses ? std::vector<std::string>{"Not Defteri"} : std::vector<std::string>{});
  }
  // The Dock menu is the application's, so it is answered without any seamless controller too.
  hooks = installSeamlessHooks([] { return std::shared_ptr<GuestWindowController>(); }, windowHooks,
                               coherenceParts(std::nullopt));
  // run() goes through control, so it has to follow the new hooks; otherwise the command would
  // still reach the old object, which has a controller.
  control = hooks;
  ASSERT_EQ(seamlessController(), nullptr);
  chosen.clear();
  auto expected = listing;
  expected.push_back("[coh-test] dock seç: Not Defteri");
  EXPECT_EQ(run({"dockmenu", "1"}), expected);
  EXPECT_EQ(chosen, std::vector<std::string>{"Not Defteri"});
  app.setDelegate(before);
}

TEST_F(SeamlessHooksTest, ADragFromTheFIFOMovesThePointerInStepsAndReleases) {
  install();
  run({"on"});
  frameWith(kHooksWindows);
  post(listOf(kHooksWindows, 202));
  loop.advance(0.5);
  auto c = seamlessController();
  log->clear();
  // The words are id, start offset from the window's top left, distance, number of steps and
  // milliseconds per step. The press is at 800 + 100 = 900 and 200 + 10 = 210, and each of the
  // four steps adds 10 to x and takes 5 from y: 910,205, then 920,200, then 930,195, then 940,190.
  // The release repeats the last point.
  auto lines = run({"drag", "202", "100", "10", "40", "-20", "4", "10"});
  ASSERT_EQ(lines.size(), 1u);
  loop.advance(0.2);
  auto tab = log->of("tab");
  ASSERT_EQ(tab.size(), 6u);  // down, four steps, up
  // Builds the log line expected for a guest point and button state, using the controller's
  // geometry so that the rounding to absolute coordinates matches.
  auto at = [&](int64_t gx, int64_t gy, int b) {
    auto [ax, ay] = c->geometry->absolute(gx, gy);
    return "pointer " + std::to_string(ax) + " " + std::to_string(ay) + " " + std::to_string(b);
  };
  EXPECT_EQ(tab.front(), at(900, 210, 1));
  // dy is in host points, y up: the pointer goes up the guest's screen.
  EXPECT_EQ(tab[2], at(920, 200, 1));
  EXPECT_EQ(tab[4], at(940, 190, 1));
  EXPECT_EQ(tab.back(), at(940, 190, 0));
}

// The runner's window system takes the user's locale, whose decimal mark may be a comma; the
// pipe's numbers are read the same way whatever it is.
TEST_F(SeamlessHooksTest, GestureNumbersReadTheSameInAnyLocale) {
  // The process id in the folder name keeps test runs that share a machine from deleting each
  // other's locale.
  const auto dir = std::filesystem::temp_directory_path() / ("coh-locale-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string made = "localedef -i tr_TR -f UTF-8 " + (dir / "tr_TR.UTF-8").string() + " >/dev/null 2>&1";
  const char* oldPath = std::getenv("LOCPATH");
  // The text is copied because the pointer from getenv may stop being valid once setenv changes
  // the same variable.
  const std::string keptPath = oldPath ? oldPath : "";
  // The order matters: the locale is compiled first, LOCPATH then points the C library at it, and
  // setlocale proves that it really loads. A failure at any step ends in a skip, not a failed
  // test.
  const bool haveLocale = std::system(made.c_str()) == 0 && ::setenv("LOCPATH", dir.c_str(), 1) == 0 &&
                          std::setlocale(LC_NUMERIC, "tr_TR.UTF-8") != nullptr;
  std::setlocale(LC_NUMERIC, "C");
  if (!haveLocale) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "no comma-decimal locale can be made here";
  }
  install();
  run({"on"});
  frameWith(kHooksWindows);
  post(listOf(kHooksWindows, 202));
  loop.advance(0.5);
  const std::vector<std::string> click = {"click", "202", "20.5", "30.5"};
  // The reference answer, taken under the C locale. A reader that followed the locale would not
  // take the "." in "20.5" as the decimal mark under the Turkish one, and the second answer would
  // differ.
  const auto inC = run(click);
  loop.advance(0.1);
  ASSERT_EQ(inC.size(), 1u);
  std::setlocale(LC_NUMERIC, "tr_TR.UTF-8");
  const auto inTurkish = run(click);
  loop.advance(0.1);
  // The numeric locale belongs to the whole process, so it goes back to C, and LOCPATH to its old
  // state, before the folder is removed and the results are compared.
  std::setlocale(LC_NUMERIC, "C");
  if (oldPath) ::setenv("LOCPATH", keptPath.c_str(), 1);
  else ::unsetenv("LOCPATH");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(inTurkish, inC);
}

TEST(CoherenceSwitchesTest, ReadingRules) {
  using S = CoherenceSwitch;
  struct Case {
    S which;
    const char* variable;
    const char* value;  // null: unset
    double expected;
  };
  // A switch that is on by default stays on for "false" and for an empty value, and goes off for
  // "0". One that is off by default ignores "true" and goes on for "1". A number must fill the
  // whole text: a leading space or a trailing "s" gives the default 1.5, while an exponent is
  // accepted, so "2e3" is 2000.
  const std::vector<Case> cases = {
      {S::frameSync, "HV_COHERENCE_FRAMESYNC", nullptr, 1},
      {S::frameSync, "HV_COHERENCE_FRAMESYNC", "false", 1},
      {S::frameSync, "HV_COHERENCE_FRAMESYNC", "", 1},
      {S::frameSync, "HV_COHERENCE_FRAMESYNC", "0", 0},
      {S::trace, "HV_COHERENCE_TRACE", "true", 0},
      {S::trace, "HV_COHERENCE_TRACE", "1", 1},
      {S::frameSyncTimeout, "HV_COHERENCE_FRAMESYNC_TIMEOUT", " 2", 1.5},
      {S::frameSyncTimeout, "HV_COHERENCE_FRAMESYNC_TIMEOUT", "2s", 1.5},
      {S::frameSyncTimeout, "HV_COHERENCE_FRAMESYNC_TIMEOUT", "2.5", 2.5},
      {S::frameSyncTimeout, "HV_COHERENCE_FRAMESYNC_TIMEOUT", "2e3", 2000},
      {S::downHoldMs, "HV_COHERENCE_DOWN_HOLD_MS", nullptr, 0},
      {S::fgGateCapMs, "HV_COHERENCE_FG_GATE_CAP_MS", nullptr, 300},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + (c.value ? c.value : "(unset)"));
    std::map<std::string, std::string> env;
    // An unset variable is left out of the map and not stored as empty text, because the empty
    // value is a case of its own in the table.
    if (c.value) env[c.variable] = c.value;
    CoherenceSwitches s(WindowSettings::fromEnvironment(env, "/home/test").seamless.switches);
    EXPECT_EQ(s.number(c.which), c.expected);
  }
}

// Each switch's variable, set to a value away from its default, reaches that switch and no other.
// The names are the runner's interface, so they are spelt out here rather than taken from the table.
TEST(CoherenceSwitchesTest, EverySwitchIsReadFromItsOwnVariable) {
  using S = CoherenceSwitch;
  const std::pair<S, const char*> names[] = {
      {S::frameSync, "HV_COHERENCE_FRAMESYNC"},          {S::frameSyncEdge, "HV_COHERENCE_FRAMESYNC_EDGE"},
      {S::frameSyncTimeout, "HV_COHERENCE_FRAMESYNC_TIMEOUT"}, {S::vdGate, "HV_COHERENCE_VD_GATE"},
      {S::revealCommit, "HV_COHERENCE_REVEAL_COMMIT"},   {S::restackCommit, "HV_COHERENCE_RESTACK_COMMIT"},
      {S::drawnOccluders, "HV_COHERENCE_DRAWN_OCCLUDERS"}, {S::dragMask, "HV_COHERENCE_DRAG_MASK"},
      {S::taskbarGuess, "HV_COHERENCE_TASKBAR_GUESS"},   {S::popupCards, "HV_COHERENCE_POPUP_CARDS"},
      {S::appearance, "HV_COHERENCE_APPEARANCE"},        {S::trace, "HV_COHERENCE_TRACE"},
      {S::dragPredict, "HV_COHERENCE_DRAG_PREDICT"},     {S::dragSpeculate, "HV_COHERENCE_DRAG_SPECULATE"},
      {S::bgSpeculate, "HV_COHERENCE_BG_SPECULATE"},     {S::hiddenGuard, "HV_COHERENCE_HIDDEN_GUARD"},
      {S::dwmCaption, "HV_COHERENCE_DWM_CAPTION"},       {S::dragPaced, "HV_COHERENCE_DRAG_PACED"},
      {S::dragUnderlay, "HV_COHERENCE_DRAG_UNDERLAY"},   {S::upperUnderlay, "HV_COHERENCE_UPPER_UNDERLAY"},
      {S::underlayEarly, "HV_COHERENCE_UNDERLAY_EARLY"}, {S::underlayRefresh, "HV_COHERENCE_UNDERLAY_REFRESH"},
      {S::taintFast, "HV_COHERENCE_TAINT_FAST"},         {S::taintClip, "HV_COHERENCE_TAINT_CLIP"},
      {S::snapFast, "HV_COHERENCE_SNAP_FAST"},           {S::fgGate, "HV_COHERENCE_FG_GATE"},
      {S::fgGateCapMs, "HV_COHERENCE_FG_GATE_CAP_MS"},   {S::downHoldMs, "HV_COHERENCE_DOWN_HOLD_MS"},
      {S::fgPoint, "HV_COHERENCE_FG_POINT"},
  };
  // Adding a switch without adding its variable to this table stops the build, so a new switch
  // cannot go untested here.
  static_assert(std::size(names) == coherenceSwitchCount, "every switch is named here");
  const CoherenceSwitchValues defaults = WindowSettings::Seamless::switchesFromEnvironment({});
  for (const auto& [which, variable] : names) {
    SCOPED_TRACE(variable);
    const CoherenceSwitchRule& rule = coherenceSwitchRule(which);
    EXPECT_EQ(rule.which, which);
    EXPECT_STREQ(rule.variable, variable);
    // Picks a value that must differ from the default: "0" for a switch that starts on, "1" for
    // one that starts off, and 7.25 for a number. 7.25 is exact in binary, so comparing doubles
    // for equality holds.
    const char* text = rule.kind == CoherenceSwitchRule::onByDefault ? "0"
                       : rule.kind == CoherenceSwitchRule::offByDefault ? "1"
                                                                      : "7.25";
    const CoherenceSwitchValues read = WindowSettings::Seamless::switchesFromEnvironment({{variable, text}});
    const size_t i = size_t(which);
    EXPECT_NE(read[i], defaults[i]);
    // For the two kinds of toggle the comparison itself gives the expected value: off by default
    // yields true, stored as 1, and on by default yields false, stored as 0.
    EXPECT_EQ(read[i], rule.kind == CoherenceSwitchRule::number ? 7.25 : rule.kind == CoherenceSwitchRule::offByDefault);
    // Checking all the other switches catches a variable wired to a second switch, which the check
    // of its own value would miss.
    for (size_t k = 0; k < coherenceSwitchCount; ++k) {
      if (k != i) {
        EXPECT_EQ(read[k], defaults[k]) << coherenceSwitchRule(CoherenceSwitch(k)).variable;
      }
    }
  }
}

TEST(CoherenceSwitchesTest, FIFOChangesAreConfirmedAndKept) {
  // Tracing is switched on through the environment here so that the "trace 0" step at the end has
  // something to fall back to.
  CoherenceSwitches s(WindowSettings::fromEnvironment({{"HV_COHERENCE_TRACE", "1"}}, "/home/test").seamless.switches);
  // One command sets two switches: level 2 turns frame sync on and its edge variant off, and level
  // 0 does the reverse.
  EXPECT_EQ(s.command({"framesync", "2"}), "[coh-test] framesync=true edge=false");
  EXPECT_EQ(s.command({"framesync", "0"}), "[coh-test] framesync=false edge=true");
  EXPECT_EQ(s.command({"downhold", "120"}), "[coh-test] downhold=120ms");
  EXPECT_EQ(s.number(CoherenceSwitch::downHoldMs), 120);
  // Whole milliseconds, toward zero.
  EXPECT_EQ(s.command({"downhold", "250.9"}), "[coh-test] downhold=250ms");
  // Only the reply is cut to whole milliseconds; the stored value keeps its fraction.
  EXPECT_EQ(s.number(CoherenceSwitch::downHoldMs), 250.9);
  EXPECT_EQ(s.command({"fggate", "0"}), "[coh-test] fggate=false");
  EXPECT_FALSE(s.on(CoherenceSwitch::fgGate));
  // Level 1 is the per-list report, not tracing; level 0 falls back to the environment.
  s.command({"trace", "1"});
  EXPECT_TRUE(s.listReport);
  EXPECT_TRUE(s.trace());
  s.command({"trace", "0"});
  EXPECT_FALSE(s.listReport);
  EXPECT_TRUE(s.trace());
  // An unknown name gives an empty optional, not an empty reply, so a caller can tell that the
  // command was not handled here.
  EXPECT_EQ(s.command({"nosuch", "1"}), std::nullopt);
}

// The FIFO's toggle names, each turning its own switch off and on again.
TEST(CoherenceSwitchesTest, FIFOTogglesSetTheirSwitch) {
  using S = CoherenceSwitch;
  const std::pair<const char*, S> toggles[] = {
      {"vdgate", S::vdGate},           {"drawnocc", S::drawnOccluders},   {"dragmask", S::dragMask},
      {"predict", S::dragPredict},     {"speculate", S::dragSpeculate},   {"bgspec", S::bgSpeculate},
      {"hidguard", S::hiddenGuard},    {"dwmcap", S::dwmCaption},         {"paced", S::dragPaced},
      {"underlay", S::dragUnderlay},   {"upperlay", S::upperUnderlay},    {"ulearly", S::underlayEarly},
      {"ulrefresh", S::underlayRefresh}, {"taintfast", S::taintFast},     {"taintclip", S::taintClip},
      {"snapfast", S::snapFast},       {"fggate", S::fgGate},             {"fgpt", S::fgPoint},
  };
  for (const auto& [name, which] : toggles) {
    SCOPED_TRACE(name);
    // A fresh set for each name, so a change left behind by one toggle cannot hide or cause a
    // difference in the next.
    CoherenceSwitches s;
    const CoherenceSwitchValues before = WindowSettings::Seamless().switches;
    EXPECT_EQ(s.command({name, "0"}), std::string("[coh-test] ") + name + "=false");
    EXPECT_FALSE(s.on(which));
    // Any non-zero level counts as on and is stored as 1, which the next check shows: the 3 does
    // not survive as a number.
    EXPECT_EQ(s.command({name, "3"}), std::string("[coh-test] ") + name + "=true");
    EXPECT_EQ(s.number(which), 1);
    for (size_t k = 0; k < coherenceSwitchCount; ++k) {
      if (k != size_t(which)) {
        EXPECT_EQ(s.number(CoherenceSwitch(k)), before[k]);
      }
    }
  }
}

}  // namespace
}  // namespace pivla::seamlesstest

namespace pivla::seamlesstest {
namespace {

// The start's view holds the hooks weakly: once they are gone it starts nothing, even on a
// controller that still lives.
TEST_F(SeamlessHooksTest, TheStartsControlDoesNothingOnceTheHooksAreGone) {
  install();
  auto c = hooks->startControl();
  c->start();
  // This strong pointer keeps the controller alive after the hooks go. Without it the checks below
  // could not tell a control that refuses to act from a controller that no longer exists.
  auto ctl = seamlessController();
  ASSERT_TRUE(ctl);
  EXPECT_TRUE(c->active());
  c->stop(CoherenceController::ExitReason::user, true);
  EXPECT_FALSE(ctl->active);
  EXPECT_EQ(c->lastExitReason(), CoherenceController::ExitReason::user);
  hooks.reset();
  // The weak reference expires only when the last owner goes, and control is an owner too. With
  // hooks alone reset, the start below would still work.
  control.reset();
  c->start();
  EXPECT_FALSE(ctl->active);
  EXPECT_FALSE(c->active());
  // The exit reason is read through the hooks, so it is gone with them, although the controller
  // itself still exists.
  EXPECT_EQ(c->lastExitReason(), std::nullopt);
  // One message for the start and one for the stop; the start attempted after the hooks were gone
  // added none.
  EXPECT_EQ(coherenceMessages(), (std::vector<bool>{true, false}));
}

TEST_F(SeamlessHooksTest, TheSeamlessStartDrivesTheHooksControllerThroughItsRole) {
  install();
  auto window = std::make_shared<seamless::FakeStartWindow>();
  window->window = parts.controller->win;
  auto agent = std::make_shared<seamless::FakeStartAgent>();
  // The start's agent repeats the fixture's state, so both sides agree on whether the guest is
  // ready and which protocol it speaks.
  agent->isReady = ready;
  agent->version = version;
  auto host = std::make_shared<seamless::SeamlessStartHost>(
      hooks->startControl(), window, std::make_shared<windowtest::FakeToolsInstaller>(),
      std::make_shared<seamless::FakeBannerOverlay>(window->window), agent, std::make_shared<seamless::FakeStartSystem>());
  host->noActivate = true;
  // With the start view set to "window" nothing enters seamless mode by itself, so the explicit
  // start() below is what turns it on.
  auto s = seamless::installSeamlessStart(host, WindowSettings::fromEnvironment({{"HV_START_VIEW", "window"}}, "/home/test"));
  loop.runUntilIdle();
  auto& c = *host->controller;
  EXPECT_FALSE(c.active());
  c.start();
  auto ctl = seamlessController();
  ASSERT_TRUE(ctl);
  EXPECT_TRUE(ctl->active);
  EXPECT_TRUE(c.active());
  EXPECT_TRUE(c.starting());
  EXPECT_FALSE(c.holdsSavedPresentation());
  // The auto-start's agent-loss answer reaches the controller.
  auto keeper = std::make_shared<seamless::FakeHiddenWindowKeeper>(true);
  c.keepWindowHiddenOnAgentLoss(keeper);
  // The controller refers to the keeper weakly, so the local pointer has to stay alive for lock()
  // to return the same object.
  ASSERT_EQ(ctl->windowKeeper.lock(), keeper);
  c.stop(CoherenceController::ExitReason::user, true);
  EXPECT_FALSE(ctl->active);
  EXPECT_EQ(c.lastExitReason(), CoherenceController::ExitReason::user);
  EXPECT_EQ(coherenceMessages(), (std::vector<bool>{true, false}));
}

// A VM paused while its automatic seamless start waits: the entry is refused, and the start
// shows the VM window again instead of waiting with it hidden.
TEST_F(SeamlessHooksTest, AnAutomaticStartRefusedForAPausedVMShowsTheWindowAgain) {
  install();
  ready = true;
  version = 5;
  auto window = std::make_shared<seamless::FakeStartWindow>();
  window->window = parts.controller->win;
  window->window->orderOut();  // as the runner's window is before the start decides
  auto agent = std::make_shared<seamless::FakeStartAgent>();
  agent->isReady = true;
  agent->version = 5;
  auto host = std::make_shared<seamless::SeamlessStartHost>(
      hooks->startControl(), window, std::make_shared<windowtest::FakeToolsInstaller>(),
      std::make_shared<seamless::FakeBannerOverlay>(window->window), agent, std::make_shared<seamless::FakeStartSystem>());
  host->noActivate = true;
  auto s = seamless::installSeamlessStart(
      host, WindowSettings::fromEnvironment(
                {{"HV_START_VIEW", "coherence"}, {"HV_GUEST_OS", "windows"}, {"HV_NAME", "Ofis"}}, "/home/test"));
  loop.runUntilIdle();
  ASSERT_TRUE(s.autoStart->pending());
  ASSERT_FALSE(window->window->isVisible());

  // The pause comes only once the automatic start is already waiting, so the refusal happens at
  // the entry itself. The session notification then moves the decider to entering, and the entry
  // is tried when its delay ends.
  paused = true;
  notify::NotificationCenter::defaultCenter().post(seamless::kUserSessionStarted);
  loop.runUntilIdle();
  ASSERT_EQ(s.autoStart->decider().phase(), davoz::CoherenceAutoStartDecider::Phase::entering);
  testing::internal::CaptureStderr();
  loop.advance(2);  // the entry's delay
  // This local text hides the fixture's log for the rest of the test; below, log means the
  // captured stderr.
  const std::string log = testing::internal::GetCapturedStderr();
  auto ctl = seamlessController();
  ASSERT_TRUE(ctl);
  EXPECT_FALSE(ctl->active);
  EXPECT_EQ(ctl->lastFailure, davoz::CoherenceFailure(davoz::CoherenceFailure::vmPaused)) << log;
  EXPECT_EQ(ctl->lastExitReason, CoherenceController::ExitReason::failed);
  EXPECT_TRUE(window->window->isVisible()) << log;
  EXPECT_FALSE(s.autoStart->pending());
  EXPECT_EQ(s.autoStart->indicator(), nullptr);
  // Waiting for the next logon, with the window on screen: nothing is left entering.
  EXPECT_EQ(s.autoStart->decider().phase(), davoz::CoherenceAutoStartDecider::Phase::waitingLogon);
  EXPECT_NE(log.find("açılış: VM penceresi gösteriliyor (failed)"), std::string::npos) << log;
}

}  // namespace
}  // namespace pivla::seamlesstest

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/testing/ScratchDir.h"
#include "pivla/control/ControlFIFO.h"
#include "platform/proc/Process.h"

namespace pivla::seamlesstest {
namespace {

// 203 lies over the left part of 201's title bar; 204 covers the whole title bar of 202.
const std::vector<GuestWin> kCovered = {
    {201, 100, 100, 400, 300, 0xff0000},
    {202, 800, 200, 500, 400, 0x00ff00},
    {203, 60, 80, 250, 200, 0x0000ff},
    {204, 780, 180, 560, 60, 0xffff00},
};

class SeamlessGestureTest : public SeamlessHooksTest {
 protected:
  // Switches seamless mode on, shows one frame and window list with fg as the foreground window,
  // and lets half a second of loop time pass. The caller gets the controller after that, with its
  // panels ready to look up by id.
  std::shared_ptr<CoherenceController> started(const std::vector<GuestWin>& wins, int64_t fg) {
    install();
    run({"on"});
    frameWith(wins);
    post(listOf(wins, fg));
    loop.advance(0.5);
    return seamlessController();
  }
  std::string pointerAt(int64_t gx, int64_t gy, int buttons) const {
    auto [ax, ay] = seamlessController()->geometry->absolute(gx, gy);
    return "pointer " + std::to_string(ax) + " " + std::to_string(ay) + " " + std::to_string(buttons);
  }
};

TEST_F(SeamlessGestureTest, MacMoveMovesAndResizesThePanelInStepsAndTellsTheGuest) {
  auto c = started(kHooksWindows, 202);
  const auto& g = *c->geometry;
  auto panel = c->windows.at(202);
  const CGRect from = panel->frame();
  sent.clear();
  // The words are id, distance right and down, growth in width and height, number of steps and
  // milliseconds per step. The four steps therefore end 40 ms after the command.
  EXPECT_EQ(run({"macmove", "202", "40", "20", "10", "30", "4", "10"}),
            std::vector<std::string>{"[coh-test] macmove id=202 by=40,20 size+=10,30 steps=4"});
  EXPECT_EQ(panel->frame(), from) << "nothing moves before the first step";
  testing::internal::CaptureStderr();
  loop.advance(0.035);
  std::string err = testing::internal::GetCapturedStderr();
  // Three of four steps: the top edge went down 15 points and the bottom edge 37.5 more.
  EXPECT_EQ(panel->frame(), CGRect(from.minX() + 30, from.minY() - 15 - 22.5, from.width() + 7.5, from.height() + 22.5));
  EXPECT_EQ(err.find("macmove bitti"), std::string::npos) << err;
  testing::internal::CaptureStderr();
  loop.advance(0.01);
  err = testing::internal::GetCapturedStderr();
  const CGRect end(from.minX() + 40, from.minY() - 50, from.width() + 10, from.height() + 30);
  EXPECT_EQ(panel->frame(), end);
  EXPECT_NE(err.find("[coh-test] macmove bitti id=202\n"), std::string::npos) << err;
  // Every step went to the guest as a move of its window, the last one to the final place.
  auto cmds = commands();
  ASSERT_GE(cmds.size(), 4u);
  const auto r = g.guestRect(end);
  EXPECT_EQ(cmds.back().id, 202);
  EXPECT_EQ(cmds.back().action, davoz::GuestWindowAction::move);
  // The optional fields are read directly, which relies on a move command carrying all four
  // values.
  EXPECT_EQ((std::vector<int64_t>{*cmds.back().x, *cmds.back().y, *cmds.back().width, *cmds.back().height}),
            (std::vector<int64_t>{r.x, r.y, r.width, r.height}));
  EXPECT_EQ(run({"macmove", "999", "1", "1", "0", "0", "1", "10"}),
            std::vector<std::string>{"[coh-test] pencere yok: 999"});
}

// The window menu's minimise and zoom go to the guest's foreground window while seamless mode is on.
TEST_F(SeamlessGestureTest, TheWindowMenusMinimiseAndZoomActOnTheGuestsForegroundWindow) {
  ASSERT_TRUE(started(kHooksWindows, 202));
  ASSERT_TRUE(windowHooks.activeWindow);
  for (auto [command, action] : {std::pair{"minimize", davoz::GuestWindowAction::minimize},
                                 std::pair{"maximize", davoz::GuestWindowAction::maximize}}) {
    SCOPED_TRACE(command);
    sent.clear();
    windowHooks.activeWindow->command(command);
    auto cmds = commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].id, 202);
    EXPECT_EQ(cmds[0].action, action);
  }
  // Once seamless mode is off nothing goes to the guest.
  run({"off"});
  sent.clear();
  windowHooks.activeWindow->command("minimize");
  EXPECT_TRUE(commands().empty());
}

TEST_F(SeamlessGestureTest, AVisibleDragStartsWhereNoOtherWindowCoversTheTitleBar) {
  struct Case {
    int64_t id;
    double x, y;           // panel offsets of the requested start
    bool moved;            // a visible point other than the start was found
    const char* lineHead;  // the "drag vis" line
  };
  // The start in 201 is at guest point 160,112, under 203, which covers x 60 to 310; the title bar
  // is free to the right of that. The start in 202 is at 900,212, and 204 covers x 780 to 1340 and
  // y 180 to 240, so no free point exists and the drag keeps the requested start.
  const Case cases[] = {
      {201, 60, 12, true, "[coh-test] drag vis id=201 "},
      {202, 100, 12, false, "[coh-test] drag vis id=202 görünür nokta yok"},
  };
  auto c = started(kCovered, 204);
  const auto& g = *c->geometry;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    const auto& panel = *c->windows.at(k.id);
    const double sx = panel.frame().minX() + k.x, sy = panel.frame().maxY() - k.y;
    log->clear();
    auto lines = run({"drag", std::to_string(k.id), std::to_string(k.x), std::to_string(k.y), "30", "0", "2", "10",
                      "vis"});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind(k.lineHead, 0), 0u) << lines[0];
    loop.advance(0.2);
    auto tab = log->of("tab");
    ASSERT_EQ(tab.size(), 4u) << "press, two steps, release";
    // Turns the upward host y into the downward guest y by measuring from the top of the visible
    // area.
    const int64_t gy = int64_t(g.scale * (g.visible.maxY() - sy));
    const int64_t requested = int64_t(g.scale * (sx - g.visible.minX()));
    if (!k.moved) {
      EXPECT_EQ(tab.front(), pointerAt(requested, gy, 1)) << "the start stays";
      continue;
    }
    // The press lands right of the covering window, on the same row, clear of its edge.
    auto [ax, ay] = g.absolute(requested, gy);
    std::istringstream in(tab.front());
    std::string word;
    int64_t px = 0, py = 0, b = 0;
    in >> word >> px >> py >> b;
    EXPECT_EQ(py, ay);
    EXPECT_EQ(b, 1);
    // The right edge of 203 is 60 + 250 = 310, and 8 more pixels keep the press clear of it. The
    // upper bound is the right edge of 201, 100 + 400 = 500.
    EXPECT_GE(px, g.absolute(60 + 250 + 8, gy).first) << "not under 203";
    EXPECT_LT(px, g.absolute(100 + 400, gy).first) << "still on 201";
    EXPECT_NE(px, ax);
    const std::string want = " → ";
    EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
  }
}

// The control pipe fed by another process reaches the same gestures.
TEST_F(SeamlessGestureTest, TheControlPipeFromAnotherProcessDrivesMacMoveAndDrag) {
  auto c = started(kHooksWindows, 202);
  base::testing::ScratchDir dir("seamless-fifo");
  const std::string path = dir / "control";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  ControlTargets targets;
  // A plain pointer, so the fixture's control has to outlive every use of these targets.
  targets.seamless = control.get();
  auto fifo = std::make_shared<ControlFIFO>(ControlInput::devices(nullptr, nullptr), targets);
  // Opening a FIFO for reading blocks until a writer opens it, and the writer is the shell started
  // below. Opening it on this thread would therefore never return.
  std::thread reader([fifo, path] {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    fifo->serve(fd);
    ::close(fd);
  });
  proc::Spec spec;
  spec.executable = "/bin/sh";
  // After -c the shell takes the first argument as $0, here the pipe's path, and the next two as
  // the command lines. printf repeats its format for each, so each command ends in a newline.
  spec.arguments = {"-c", "printf '%s\\n' \"$1\" \"$2\" > \"$0\"", path, "coh macmove 201 20 10 0 0 2 10",
                    "coh drag 202 100 10 40 0 4 10"};
  testing::internal::CaptureStderr();
  const auto result = proc::runAndWait(spec);
  // Joining before the logs are cleared means both commands have been read by then. They take
  // effect on this thread when the loop runs, so the clearing and the reading of the panel's
  // starting frame must come before that.
  reader.join();
  EXPECT_TRUE(result.termination.succeeded());
  log->clear();
  sent.clear();
  const CGRect from = c->windows.at(201)->frame();
  loop.runUntilIdle();
  loop.advance(0.3);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[coh-test] macmove bitti id=201\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[coh-test] drag bitti id=202\n"), std::string::npos) << err;
  // The move reached the guest (the panel itself goes back to the guest's rect with the next list).
  const auto moved = c->geometry->guestRect(CGRect(from.minX() + 20, from.minY() - 10, from.width(), from.height()));
  // Both gestures run in the same stretch of loop time and their commands can mix, so the last
  // move of 201 is picked out by id and action.
  std::optional<davoz::GuestWindowCommand> last;
  for (auto& cmd : commands())
    if (cmd.id == 201 && cmd.action == davoz::GuestWindowAction::move) last = cmd;
  ASSERT_TRUE(last);
  EXPECT_EQ((std::vector<int64_t>{*last->x, *last->y, *last->width, *last->height}),
            (std::vector<int64_t>{moved.x, moved.y, moved.width, moved.height}));
  auto tab = log->of("tab");
  ASSERT_EQ(tab.size(), 6u) << "press, four steps, release";
  // The drag starts at 800 + 100 = 900 and 200 + 10 = 210 and goes 40 right with no vertical
  // change, so the release is at 940,210.
  EXPECT_EQ(tab.front(), pointerAt(900, 210, 1));
  EXPECT_EQ(tab.back(), pointerAt(940, 210, 0));
}

}  // namespace
}  // namespace pivla::seamlesstest
