// The window's settings as the runner reads them: each variable lands in its own value, with its
// default when absent and when its text cannot be used.
#include "pivla/settings/WindowSettings.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace pivla {
namespace {

using Text = std::optional<std::string>;

// The home folder is a fixed argument and the environment a literal, so results do not depend on
// the account or shell that runs the tests.
WindowSettings read(const base::Environment& env) { return WindowSettings::fromEnvironment(env, "/home/u"); }

TEST(WindowSettingsTest, Switches) {
  using Get = std::function<bool(const WindowSettings&)>;
  // The rows below keep references to these accessors, so they are named objects that live as long
  // as the table.
  const Get zeroCopy = [](const WindowSettings& s) { return s.presenter.zeroCopy; };
  const Get vsync = [](const WindowSettings& s) { return s.presenter.vsync; };
  const Get surfaces = [](const WindowSettings& s) { return s.presenter.frameSurfaces; };
  const Get async = [](const WindowSettings& s) { return s.presenter.vdisplayAsync; };
  const Get stats = [](const WindowSettings& s) { return s.presenter.vdisplayStats; };
  const Get animation = [](const WindowSettings& s) { return s.cursorAnimationForced; };
  const Get noActivate = [](const WindowSettings& s) { return s.noActivate; };
  const Get window = [](const WindowSettings& s) { return s.window; };
  const Get autoRes = [](const WindowSettings& s) { return s.autoResolution; };
  const Get nap = [](const WindowSettings& s) { return s.napAllowed; };
  const Get readOnly = [](const WindowSettings& s) { return s.devices.diskReadOnly; };
  const Get clipboard = [](const WindowSettings& s) { return s.devices.clipboard; };
  const Get reduce = [](const WindowSettings& s) { return s.display.reduceEffects; };
  const Get agent = [](const WindowSettings& s) { return s.agentExpected; };
  // The cursor style is an enum; comparing it here turns it into a yes or no that fits the table.
  const Get windowsCursor = [](const WindowSettings& s) { return s.cursorStyle == davoz::HostCursorStyle::windows; };
  // Most switches react to one exact text. Those that are on by default, such as HV_GPU_ZEROCOPY
  // and HV_AUTORES, go off for "0" and stay on for "off", "no" or an empty text. Those that are
  // off by default, such as HV_WINDOW and HV_DISK_RO, go on for "1" but not for "yes" or "1 ".
  // HV_APPNAP and HV_REDUCE_EFFECTS are read as words instead, so " Yes " and "evet" turn them on.
  // The presenter and cursor names ignore case but not a leading space.
  struct Case {
    const char* name;
    // Holding nothing means the variable is not set, which is a different case from being set to
    // an empty text.
    Text value;
    const Get& get;
    bool expected;
  } cases[] = {
      {"HV_GPU_ZEROCOPY", std::nullopt, zeroCopy, true},
      {"HV_GPU_ZEROCOPY", "0", zeroCopy, false},
      {"HV_GPU_ZEROCOPY", "off", zeroCopy, true},
      {"HV_GPU_ZEROCOPY", "1", zeroCopy, true},
      {"HV_GPU_ZEROCOPY", "", zeroCopy, true},
      {"HV_GPU_VSYNC", std::nullopt, vsync, true},
      {"HV_GPU_VSYNC", "0", vsync, false},
      {"HV_GPU_VSYNC", "no", vsync, true},
      {"HV_FRAME_PRESENTER", std::nullopt, surfaces, true},
      {"HV_FRAME_PRESENTER", "CGImage", surfaces, false},
      {"HV_FRAME_PRESENTER", "metal", surfaces, true},
      {"HV_FRAME_PRESENTER", "cgimage", surfaces, false},
      {"HV_FRAME_PRESENTER", " cgimage", surfaces, true},
      {"HV_VDISPLAY_ASYNC", std::nullopt, async, true},
      {"HV_VDISPLAY_ASYNC", "0", async, false},
      {"HV_VDISPLAY_ASYNC", " 0", async, true},
      {"HV_VDISPLAY_ASYNC", "false", async, true},
      {"HV_VDISPLAY_STATS", "1", stats, true},
      {"HV_VDISPLAY_STATS", "yes", stats, false},
      {"HV_CURSOR_ANIM_FORCE", "1", animation, true},
      {"HV_CURSOR_ANIM_FORCE", "true", animation, false},
      {"HV_CURSOR_ANIM_FORCE", std::nullopt, animation, false},
      {"HV_CURSOR_STYLE", "Windows", windowsCursor, true},
      {"HV_CURSOR_STYLE", " windows", windowsCursor, false},
      {"HV_CURSOR_STYLE", std::nullopt, windowsCursor, false},
      {"HV_CURSOR_STYLE", "", windowsCursor, false},
      {"HV_CURSOR_STYLE", "windows", windowsCursor, true},
      {"HV_CURSOR_STYLE", "WINDOWS", windowsCursor, true},
      {"HV_CURSOR_STYLE", "mac", windowsCursor, false},
      {"HV_CURSOR_STYLE", "win", windowsCursor, false},
      {"HV_NO_ACTIVATE", "1", noActivate, true},
      {"HV_NO_ACTIVATE", "yes", noActivate, false},
      {"HV_WINDOW", "1", window, true},
      {"HV_WINDOW", "1 ", window, false},
      {"HV_WINDOW", std::nullopt, window, false},
      {"HV_AUTORES", "0", autoRes, false},
      {"HV_AUTORES", "", autoRes, true},
      {"HV_AUTORES", std::nullopt, autoRes, true},
      {"HV_APPNAP", " Yes ", nap, true},
      {"HV_APPNAP", "no", nap, false},
      {"HV_APPNAP", std::nullopt, nap, false},
      {"HV_DISK_RO", "1", readOnly, true},
      {"HV_DISK_RO", "yes", readOnly, false},
      {"HV_CLIPBOARD", "0", clipboard, false},
      {"HV_CLIPBOARD", "no", clipboard, true},
      {"HV_REDUCE_EFFECTS", "evet", reduce, true},
      {"HV_REDUCE_EFFECTS", "2", reduce, false},
      {"HV_AGENT", "0", agent, false},
      {"HV_AGENT", "1", agent, true},
      {"HV_GUEST_OS", "Linux", agent, false},
  };
  for (const auto& c : cases) {
    // A fresh environment for each row keeps one row's variable from reaching the next.
    base::Environment env;
    // Assigning only when there is a value keeps the unset rows truly unset; an empty string here
    // would test something else.
    if (c.value) env[c.name] = *c.value;
    EXPECT_EQ(c.get(read(env)), c.expected) << c.name << "=" << c.value.value_or("(unset)");
  }
}

TEST(WindowSettingsTest, Numbers) {
  using Get = std::function<double(const WindowSettings&)>;
  const Get hud = [](const WindowSettings& s) { return s.startingTimeout; };
  // Both mode holds are given in milliseconds and kept in seconds, so "300" becomes 0.3.
  const Get frameHold = [](const WindowSettings& s) { return s.presenter.frameModeHold; };
  // This hold has an upper limit: "20000" would be 20 seconds and comes out as 5.
  const Get displayHold = [](const WindowSettings& s) { return s.presenter.vdisplayModeHold; };
  // The timeout has a lower limit of 1, so "0.2" is raised to 1, while text that is no number,
  // such as "5 ", gives the default 90.
  const Get timeout = [](const WindowSettings& s) { return s.splash.timeout; };
  // A negative grace is raised to 0, whereas "abc" gives the default 10: a number out of range is
  // clamped, and unusable text is replaced.
  const Get grace = [](const WindowSettings& s) { return s.splash.displayGrace; };
  // A number is the whole text in decimal, with an optional sign, fraction and exponent: "1e1" is
  // 10 and "+7.5" is 7.5. A leading space, a unit as in "40s", hexadecimal, "nan" and "inf" all
  // give the default. The last two matter because common parsers accept them, and a timeout must
  // not become endless or incomparable.
  struct Case {
    const char* name;
    Text value;
    const Get& get;
    double expected;
  } cases[] = {
      {"HV_STARTING_HUD", std::nullopt, hud, 25},
      {"HV_STARTING_HUD", "40", hud, 40},
      {"HV_STARTING_HUD", "2.5", hud, 2.5},
      {"HV_STARTING_HUD", " 40", hud, 25},
      {"HV_STARTING_HUD", "40s", hud, 25},
      {"HV_STARTING_HUD", "", hud, 25},
      {"HV_STARTING_HUD", "nan", hud, 25},
      {"HV_STARTING_HUD", "inf", hud, 25},
      {"HV_STARTING_HUD", "0x5", hud, 25},
      {"HV_STARTING_HUD", "1e1", hud, 10},
      {"HV_STARTING_HUD", "+7.5", hud, 7.5},
      {"HV_FRAME_MODE_HOLD_MS", std::nullopt, frameHold, 1.0},
      {"HV_FRAME_MODE_HOLD_MS", "300", frameHold, 0.3},
      {"HV_FRAME_MODE_HOLD_MS", "abc", frameHold, 1.0},
      {"HV_VDISPLAY_MODE_HOLD_MS", "300", displayHold, 0.3},
      {"HV_VDISPLAY_MODE_HOLD_MS", "20000", displayHold, 5.0},
      {"HV_VDISPLAY_MODE_HOLD_MS", std::nullopt, displayHold, 1.0},
      {"HV_BOOT_SPLASH_TIMEOUT", "45", timeout, 45},
      {"HV_BOOT_SPLASH_TIMEOUT", "0.2", timeout, 1},
      {"HV_BOOT_SPLASH_TIMEOUT", "5 ", timeout, 90},
      {"HV_BOOT_SPLASH_TIMEOUT", std::nullopt, timeout, 90},
      {"HV_BOOT_SPLASH_DISPLAY_GRACE", "-3", grace, 0},
      {"HV_BOOT_SPLASH_DISPLAY_GRACE", "abc", grace, 10},
      {"HV_BOOT_SPLASH_TIMEOUT", "0x5", timeout, 90},
      {"HV_BOOT_SPLASH_TIMEOUT", "2.5e1", timeout, 25},
      {"HV_BOOT_SPLASH_DISPLAY_GRACE", "0x3", grace, 10},
      {"HV_BOOT_SPLASH_DISPLAY_GRACE", "2.5", grace, 2.5},
  };
  for (const auto& c : cases) {
    base::Environment env;
    if (c.value) env[c.name] = *c.value;
    // The comparison allows a few units in the last place, since values such as 0.3 have no exact
    // binary form and depend on how the milliseconds were converted.
    EXPECT_DOUBLE_EQ(c.get(read(env)), c.expected) << c.name << "=" << c.value.value_or("(unset)");
  }
}

TEST(WindowSettingsTest, TextsKeepWhatTheReadersTellApart) {
  // An empty name is a name; an empty bundle, disk or disposable folder is none.
  auto empty = read({{"HV_NAME", ""}, {"HV_BUNDLE", ""}, {"HV_DISK", ""}, {"HV_DISPOSABLE", ""}, {"HV_UI_DEMO", ""}});
  EXPECT_EQ(empty.name, std::optional<std::string>(""));
  EXPECT_EQ(empty.bundlePath, std::nullopt);
  EXPECT_EQ(empty.devices.diskPath, std::nullopt);
  EXPECT_EQ(empty.disposable, std::nullopt);
  // An empty demonstration is one (the starting HUD shows for it).
  EXPECT_EQ(empty.demo, std::optional<std::string>(""));

  auto given = read({{"HV_NAME", "Ofis"},
                     {"HV_BUNDLE", "/vm/Ofis.kelto"},
                     {"HV_ISO2", "/iso/b.iso"},
                     {"HV_ISO", "/iso/a.iso"},
                     {"HV_DISPOSABLE", "/tmp/d"},
                     {"HV_ON_CLOSE", "keepRunning"},
                     {"HV_START_VIEW", "fullScreen"}});
  EXPECT_EQ(given.name, std::optional<std::string>("Ofis"));
  EXPECT_EQ(given.bundlePath, std::optional<std::string>("/vm/Ofis.kelto"));
  // The list follows the variables, HV_ISO before HV_ISO2, although the environment above names
  // them the other way round.
  EXPECT_EQ(given.isoPaths, (std::vector<std::string>{"/iso/a.iso", "/iso/b.iso"}));
  EXPECT_EQ(given.disposable, std::optional<std::string>("/tmp/d"));
  // The close action is already turned into an enum value here, while the start view stays plain
  // text.
  EXPECT_EQ(given.onClose, WindowCloseAction::keepRunning);
  EXPECT_EQ(given.startView, std::optional<std::string>("fullScreen"));
  // The view-settings key follows the bundle first.
  EXPECT_EQ(given.display.viewKey, "/vm/Ofis.kelto");
  // A second image without a first gives a list of one, with no empty entry in front of it.
  EXPECT_EQ(read({{"HV_ISO2", "/iso/b.iso"}}).isoPaths, std::vector<std::string>{"/iso/b.iso"});
}

TEST(WindowSettingsTest, AHostDisplayIsANamedNonEmptyOne) {
  // One non-empty variable of the three is enough, whatever its text: even the "offscreen" Qt
  // platform counts. A variable set to an empty text counts as absent, so two empty ones still
  // mean no display.
  struct Case {
    base::Environment env;
    bool display;
  } cases[] = {
      {{}, false},
      {{{"DISPLAY", ""}}, false},
      {{{"DISPLAY", ":0"}}, true},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, true},
      {{{"QT_QPA_PLATFORM", "offscreen"}}, true},
      {{{"DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.env).hostDisplay, c.display) << ::testing::PrintToString(c.env);
}

TEST(WindowSettingsTest, TheThreeDGuardAndTheGuest) {
  // The cause comes from its own variable and is kept beside the reason, not merged into it.
  auto safe = read({{"HV_GPU3D_GUARD", "safe:drivers"}, {"HV_GPU3D_GUARD_CAUSE", "dwm"}, {"HV_GUEST_OS", "windows"}});
  EXPECT_EQ(safe.gpu3D.safeReason, davoz::GPU3DGuardBannerPolicy::Reason::drivers);
  EXPECT_EQ(safe.gpu3D.cause, std::optional<std::string>("dwm"));
  EXPECT_EQ(safe.guest, davoz::GuestOSHint::windows);
  // The demonstration's safe mode.
  EXPECT_EQ(read({{"HV_UI_DEMO", "gpu3d-guard"}}).gpu3D.safeReason, davoz::GPU3DGuardBannerPolicy::Reason::noReport);
  EXPECT_EQ(read({{"HV_GPU3D_GUARD", "full:split"}}).gpu3D.safeReason, std::nullopt);

  // A Linux guest's console is the whole frame with no hold; "off" means no console rule.
  auto linuxGuest = read({{"HV_GUEST_OS", "linux"}});
  // The rule is optional, so the test must stop here when it is absent; the lines below read
  // through it.
  ASSERT_TRUE(linuxGuest.splash.console);
  EXPECT_DOUBLE_EQ(linuxGuest.splash.console->hold, 0);
  EXPECT_EQ(linuxGuest.splash.console->logoRegion, std::nullopt);
  EXPECT_EQ(read({{"HV_BOOT_SPLASH_CONSOLE", "off"}}).splash.console, std::nullopt);
  // No guest is named here, so a plain number sets the hold without depending on HV_GUEST_OS.
  auto held = read({{"HV_BOOT_SPLASH_CONSOLE", "3"}});
  ASSERT_TRUE(held.splash.console);
  EXPECT_DOUBLE_EQ(held.splash.console->hold, 3);
}

// What the parts above the window take from the window's settings: the send-key list, game
// mode's resources, the tools and auto-pause.
TEST(WindowSettingsTest, ThePartsAboveTheWindowGetTheirValuesRead) {
  EXPECT_EQ(read({{"KELTO_SENDKEYS_FILE", "/etc/keys.json"}}).sendKeysFile, "/etc/keys.json");
  // The tilde is replaced with HOME from the environment, which wins over the "/home/u" that
  // read() passes in. An absolute path, as in the line above, is kept unchanged.
  EXPECT_EQ(read({{"KELTO_SENDKEYS_FILE", "~/keys.json"}, {"HOME", "/home/v"}}).sendKeysFile, "/home/v/keys.json");

  // Text that is not a plain whole number gives the default, 2 CPUs or 4096 MiB, and each value
  // falls back on its own. A sign is accepted and the range is not checked at this stage, so "-1"
  // arrives as -1. The 19-digit CPU count would fit in int64_t and still gives 2, so the accepted
  // range ends below that of the type.
  struct Resources {
    base::Environment env;
    int64_t cpus, memoryMiB;
  } resources[] = {
      {{}, 2, 4096},
      {{{"HV_CPUS", "6"}, {"HV_MEM", "8192"}}, 6, 8192},
      {{{"HV_CPUS", "+4"}, {"HV_MEM", "-1"}}, 4, -1},
      {{{"HV_CPUS", " 4"}, {"HV_MEM", "8G"}}, 2, 4096},
      {{{"HV_CPUS", "1234567890123456789"}, {"HV_MEM", ""}}, 2, 4096},
  };
  for (const auto& c : resources) {
    const auto r = read(c.env).resources;
    EXPECT_EQ(r.cpus, c.cpus) << ::testing::PrintToString(c.env);
    EXPECT_EQ(r.memoryMiB, c.memoryMiB) << ::testing::PrintToString(c.env);
  }

  // One environment sets all the tools' variables at once, to show that they do not disturb each
  // other. gpuMissing is true because HV_TOOLS_GPU is "1" and the guard names the drivers. The
  // grace is kept as the text "30", so whoever uses it has to parse it.
  const auto tools = read({{"HV_TOOLS_AUTO", "0"}, {"HV_TOOLS_GPU", "1"}, {"HV_GPU3D_GUARD", "safe:drivers"},
                           {"HV_TOOLS_GRACE", "30"}, {"HV_TOOLS_KEYBOARD", "0"}, {"HV_AUTOPAUSE", "minimized"}});
  EXPECT_FALSE(tools.tools.wants.autoInstall);
  EXPECT_TRUE(tools.tools.wants.gpu);
  EXPECT_TRUE(tools.tools.wants.gpuMissing);
  EXPECT_EQ(tools.tools.grace, std::optional<std::string>("30"));
  EXPECT_FALSE(tools.tools.keyboard);
  EXPECT_EQ(tools.autoPause, std::optional<std::string>("minimized"));
  // Only the keyboard variable is set, and "no" does not switch it off as "0" did above; the other
  // values show their defaults.
  const auto none = read({{"HV_TOOLS_KEYBOARD", "no"}});
  EXPECT_TRUE(none.tools.wants.autoInstall);
  EXPECT_TRUE(none.tools.keyboard);
  EXPECT_EQ(none.tools.grace, std::nullopt);
  EXPECT_EQ(none.autoPause, std::nullopt);
}

// A window made without the runner's settings (a test, a window without Info) behaves as one
// whose environment is empty.
TEST(WindowSettingsTest, TheDefaultsAreThoseOfAnEmptyEnvironment) {
  // The defaults exist twice, once in a default-constructed object and once as what the reader
  // gives for no variables. Changing one without the other fails here. The comparison goes field
  // by field, so a field added to WindowSettings needs its own line to be covered.
  const WindowSettings made;
  const WindowSettings empty = read({});
  EXPECT_EQ(made.presenter, empty.presenter);
  EXPECT_EQ(made.cursorStyle, empty.cursorStyle);
  EXPECT_EQ(made.cursorAnimationForced, empty.cursorAnimationForced);
  EXPECT_EQ(made.noActivate, empty.noActivate);
  EXPECT_EQ(made.window, empty.window);
  EXPECT_EQ(made.autoResolution, empty.autoResolution);
  EXPECT_EQ(made.napAllowed, empty.napAllowed);
  EXPECT_EQ(made.guest, empty.guest);
  EXPECT_EQ(made.agentExpected, empty.agentExpected);
  EXPECT_EQ(made.onClose, empty.onClose);
  EXPECT_EQ(made.devices.network, empty.devices.network);
  EXPECT_EQ(made.devices.clipboard, empty.devices.clipboard);
  // Only the number of shares is compared, not their contents.
  EXPECT_EQ(made.devices.shares.size(), empty.devices.shares.size());
  EXPECT_EQ(made.display.quality, empty.display.quality);
  EXPECT_EQ(made.display.reduceEffects, empty.display.reduceEffects);
  EXPECT_EQ(made.display.viewKey, empty.display.viewKey);
  // Both rules must exist before their fields are read, and two absent rules would not pass as
  // equal defaults.
  ASSERT_TRUE(made.splash.console && empty.splash.console);
  EXPECT_EQ(made.splash.console->region, empty.splash.console->region);
  EXPECT_EQ(made.splash.console->hold, empty.splash.console->hold);
  EXPECT_EQ(made.splash.console->minPixels, empty.splash.console->minPixels);
  EXPECT_EQ(made.splash.console->logoRegion, empty.splash.console->logoRegion);
  EXPECT_EQ(made.splash.timeout, empty.splash.timeout);
  EXPECT_EQ(made.splash.displayGrace, empty.splash.displayGrace);
  EXPECT_EQ(made.startingTimeout, empty.startingTimeout);
  EXPECT_EQ(made.demo, empty.demo);
  EXPECT_EQ(made.hostDisplay, empty.hostDisplay);
  EXPECT_EQ(made.splashShown, empty.splashShown);
  EXPECT_EQ(made.sendKeysFile, empty.sendKeysFile);
  // Resources and tools are compared as whole values through their own equality, so a new member
  // is covered only if that equality includes it.
  EXPECT_EQ(made.resources, empty.resources);
  EXPECT_EQ(made.tools, empty.tools);
  EXPECT_EQ(made.autoPause, empty.autoPause);
}

}  // namespace
}  // namespace pivla
