// Seamless-mode settings, the battery-saver menu model, display quality and full-screen scale.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/library/CoherenceSettings.h"
#include "core/library/VMPowerDisplaySettings.h"
#include "base/testing/ScratchDir.h"
#include "platform/defaults/UserDefaults.h"

namespace kelto {
namespace {

using nlohmann::json;

TEST(CoherenceSettingsTest, EachKeyFallsBackOnItsOwn) {
  // An empty object is valid and gives the defaults, while a value that is not an object at all is
  // an error. Falling back is for single keys, not for the whole document.
  EXPECT_EQ(CoherenceSettings::fromJSON(json::object()), CoherenceSettings());
  EXPECT_THROW(CoherenceSettings::fromJSON(json(3)), std::invalid_argument);
  // Four keys carry an unknown word or the wrong type and two are good. The good ones must be
  // taken, so one bad key cannot reset its neighbours. Text is not converted either: "no" does not
  // switch windowShadow off.
  auto s = CoherenceSettings::fromJSON(json{{"cursorStyle", "linux"},
                                            {"guestIntegrationScope", "sometimes"},
                                            {"showTaskbar", true},
                                            {"windowShadow", "no"},
                                            {"maxStartFailures", "3"},
                                            {"macAppShims", true}});
  EXPECT_EQ(s.cursorStyle, CoherenceSettings::CursorStyle::mac);
  EXPECT_EQ(s.guestIntegrationScope, CoherenceSettings::GuestIntegrationScope::coherenceOnly);
  EXPECT_TRUE(s.showTaskbar);
  EXPECT_TRUE(s.windowShadow);
  EXPECT_EQ(s.maxStartFailures, 3);
  EXPECT_TRUE(s.macAppShims);
  // Reading limits the count to 1 through 50, so 0 becomes 1 and 200 becomes 50. This differs from
  // a value of the wrong type, which falls back to the default.
  EXPECT_EQ(CoherenceSettings::fromJSON(json{{"maxStartFailures", 0}}).maxStartFailures, 1);
  EXPECT_EQ(CoherenceSettings::fromJSON(json{{"maxStartFailures", 200}}).maxStartFailures, 50);
}

TEST(CoherenceSettingsTest, Environment) {
  CoherenceSettings s;
  auto env = s.environment();
  // These are the HV_COHERENCE_ variables. The guest integration, cursor and application shim
  // variables come from separate methods, checked further down, and a new setting changes this
  // count.
  EXPECT_EQ(env.size(), 11u);
  EXPECT_EQ(env.at("HV_COHERENCE_TASKBAR"), "0");
  EXPECT_EQ(env.at("HV_COHERENCE_WORKAREA"), "1");
  EXPECT_EQ(env.at("HV_COHERENCE_MAX_FAILURES"), "3");
  s.maxStartFailures = 0;  // set in memory: the runner gets the clamped value, the file the value
  EXPECT_EQ(s.environment().at("HV_COHERENCE_MAX_FAILURES"), "1");
  EXPECT_EQ(s.toJSON().at("maxStartFailures"), 0);
  EXPECT_EQ(s.toJSON().size(), 15u);

  using Scope = CoherenceSettings::GuestIntegrationScope;
  struct Row {
    bool on;
    Scope scope;
    const char* value;
  };
  // The switch wins over the scope: when it is off both scopes give "0". When it is on the scope
  // chooses between "coherence" and "1".
  for (auto [on, scope, value] : {Row{true, Scope::coherenceOnly, "coherence"}, Row{true, Scope::always, "1"},
                                  Row{false, Scope::always, "0"}, Row{false, Scope::coherenceOnly, "0"}}) {
    CoherenceSettings t;
    // Both switches are set alike so that a single expected value serves both variables.
    t.guestNotifications = t.trayInMenuBar = on;
    t.guestIntegrationScope = scope;
    auto g = t.guestIntegrationEnvironment();
    EXPECT_EQ(g.at("HV_GUEST_NOTIFICATIONS"), value);
    EXPECT_EQ(g.at("HV_GUEST_SYSTRAY"), value);
  }
  s.cursorStyle = CoherenceSettings::CursorStyle::windows;
  EXPECT_EQ(s.cursorEnvironment().at("HV_CURSOR_STYLE"), "windows");
  EXPECT_EQ(s.appShimsEnvironment().at("HV_APP_SHIMS"), "0");
}

TEST(BatterySaverChoiceTest, MenuTagsAndTitles) {
  using M = VMBatterySaver;
  // Comparing the tags checks the menu's entries and their order in one go.
  auto tags = [](const std::vector<VMBatterySaverChoice>& menu) {
    std::vector<std::string> out;
    for (const auto& c : menu) out.push_back(c.tag());
    return out;
  };
  EXPECT_EQ(tags(VMBatterySaverChoice::menu(std::nullopt)),
            (std::vector<std::string>{"off", "auto", "auto:50", "auto:20", "always"}));
  // A current threshold outside the standard ones gets an entry of its own, in descending order:
  // 30 lands between 50 and 20. The next check shows that 50, already listed, is not added twice.
  EXPECT_EQ(tags(VMBatterySaverChoice::menu(VMBatterySaverChoice(M::autoMode, 30))),
            (std::vector<std::string>{"off", "auto", "auto:50", "auto:30", "auto:20", "always"}));
  EXPECT_EQ(tags(VMBatterySaverChoice::menu(VMBatterySaverChoice(M::autoMode, 50))),
            (std::vector<std::string>{"off", "auto", "auto:50", "auto:20", "always"}));

  // A threshold has a meaning in autoMode only. Elsewhere the constructor drops it, so two choices
  // that act alike also compare equal.
  EXPECT_EQ(VMBatterySaverChoice(M::always, 20), VMBatterySaverChoice(M::always, std::nullopt));
  // An out-of-range threshold is dropped as well, which leaves plain automatic mode instead of an
  // error.
  EXPECT_FALSE(VMBatterySaverChoice(M::autoMode, 150).threshold);
  EXPECT_EQ(VMBatterySaverChoice(M::autoMode, 20).title(), "Pil %20 ya da altındayken");
  EXPECT_EQ(VMBatterySaverChoice(M::off, std::nullopt).title(), "Kapalı");

  // The accepted numbers lie between 1 and 99, as 0 and 100 are both refused. An empty number
  // means automatic without a threshold, a plus sign is tolerated, and a suffix on another mode or
  // a capital letter makes the tag invalid.
  const std::vector<std::pair<const char*, std::optional<VMBatterySaverChoice>>> tagCases = {
      {"off", VMBatterySaverChoice(M::off, std::nullopt)},
      {"auto:20", VMBatterySaverChoice(M::autoMode, 20)},
      {"auto:", VMBatterySaverChoice(M::autoMode, std::nullopt)},
      {"auto:+5", VMBatterySaverChoice(M::autoMode, 5)},
      {"auto:0", std::nullopt},
      {"auto:100", std::nullopt},
      {"auto:abc", std::nullopt},
      {"auto:5:6", std::nullopt},
      {"off:20", std::nullopt},
      {":20", std::nullopt},
      {"", std::nullopt},
      {"Auto", std::nullopt},
  };
  for (const auto& [tag, expected] : tagCases) EXPECT_EQ(VMBatterySaverChoice::fromTag(tag), expected) << tag;
  std::hash<VMBatterySaverChoice> h;
  // Equal choices must hash alike however they were made, or a lookup in a hashed container would
  // miss them.
  EXPECT_EQ(h(VMBatterySaverChoice(M::autoMode, 20)), h(*VMBatterySaverChoice::fromTag("auto:20")));
}

TEST(FullScreenScaleTest, TypedScales) {
  using S = VMFullScreenScale;
  // Typed text may use either decimal sign, a percentage, an "x" in either case, or a title.
  // Trimming covers spaces and tabs but not a newline, so "\n2" is refused, and one "x" is
  // removed, so "2xx" is refused too.
  const std::vector<std::pair<const char*, std::optional<S>>> cases = {
      {"Retina", S::two},     {"2X", S::two},          {"200", S::two},      {" 1,5x\t", S::oneAndHalf},
      {"1.5X", S::oneAndHalf}, {"150", S::oneAndHalf}, {"1.0", S::one},       {"Otomatik", S::autoScale},
      {"", std::nullopt},     {"3", std::nullopt},     {"2xx", std::nullopt}, {"\n2", std::nullopt},
  };
  for (const auto& [typed, expected] : cases) EXPECT_EQ(FullScreenScale::parse(typed), expected) << typed;
  // The title is for display and has a comma, while toString gives the stored form with a point.
  // Swapping them would write text that load does not accept.
  EXPECT_EQ(FullScreenScale::title(S::oneAndHalf), "1,5x");
  EXPECT_EQ(FullScreenScale::toString(S::oneAndHalf), "1.5");
  EXPECT_EQ(FullScreenScale::defaultsKey("/v/Win.vm"), "pivla.fullScreenScale./v/Win.vm");
  EXPECT_EQ(DisplayQuality::title(VMDisplayQuality::balanced), "Dengeli");
  EXPECT_EQ(BatterySaver::title(VMBatterySaver::autoMode), "Pille çalışırken");
}

}  // namespace
}  // namespace kelto

namespace kelto {
namespace {

// Over the file store, as the runner's suite is kept: a second defaults object on the same
// folder (another process's view) sees every change.
class RunnerSuiteTest : public ::testing::Test {
 protected:
  // The two defaults objects have separate FileStore objects on one folder, so what one writes
  // reaches the other through the files and not through shared memory.
  void SetUp() override {
    store = std::make_shared<defaults::FileStore>(dir / "defaults");
    app = std::make_unique<UserDefaults>(store, "com.kelto.pivla");
    runner = std::make_unique<UserDefaults>(std::make_shared<defaults::FileStore>(dir / "defaults"), "com.kelto.pivla");
  }
  // Declared first and so destroyed last: the folder is still there while the stores and defaults
  // objects are being torn down.
  base::testing::ScratchDir dir{"kelto-suite"};
  std::shared_ptr<defaults::FileStore> store;
  std::unique_ptr<UserDefaults> app, runner;
};

TEST_F(RunnerSuiteTest, FullScreenScaleLivesUnderTheBundlePath) {
  const std::string path = "/Users/a/kelto-vms/Win.vm";
  EXPECT_EQ(FullScreenScale::suite, std::string("com.kelto.pivla"));
  FullScreenScale::save(VMFullScreenScale::two, path, app.get());
  EXPECT_EQ(runner->objectForKey("pivla.fullScreenScale." + path), UserDefaults::Value("2"));
  EXPECT_EQ(FullScreenScale::load(path, runner.get()), VMFullScreenScale::two);
  EXPECT_EQ(FullScreenScale::load(path + "/", runner.get()), VMFullScreenScale::autoScale) << "exact path only";
  // Automatic is the absence of a value, so saving it removes the key instead of writing a text
  // for it.
  FullScreenScale::save(VMFullScreenScale::autoScale, path, app.get());
  EXPECT_FALSE(runner->objectForKey("pivla.fullScreenScale." + path));
  EXPECT_EQ(FullScreenScale::load(path, runner.get()), VMFullScreenScale::autoScale);
  // Only the exact raw texts count; the lenient reading of typed text is not used here.
  runner->set("1,5x", "pivla.fullScreenScale." + path);
  EXPECT_EQ(FullScreenScale::load(path, app.get()), VMFullScreenScale::autoScale);
  runner->set("1.5", "pivla.fullScreenScale." + path);
  EXPECT_EQ(FullScreenScale::load(path, app.get()), VMFullScreenScale::oneAndHalf);
  // Without a defaults object loading gives automatic. The save below must simply return.
  EXPECT_EQ(FullScreenScale::load(path, nullptr), VMFullScreenScale::autoScale);
  FullScreenScale::save(VMFullScreenScale::one, path, nullptr);
}

TEST_F(RunnerSuiteTest, IntroResetClearsTheRunnersFlags) {
  EXPECT_FALSE(CoherenceIntroReset::hasState(app.get()));
  // The counter alone is enough to count as state, without the flag used further down.
  runner->set(3, "dontShowAgain.coherenceIntro.shownCount");
  EXPECT_TRUE(CoherenceIntroReset::hasState(app.get()));
  // The result tells whether anything was removed, hence true here and false for the second call
  // below.
  EXPECT_TRUE(CoherenceIntroReset::reset(app.get()));
  EXPECT_FALSE(runner->objectForKey("dontShowAgain.coherenceIntro.shownCount"));
  EXPECT_FALSE(CoherenceIntroReset::reset(app.get()));
  // A stored false is still a stored value, so the reset must look for the key's presence and not
  // for its truth.
  runner->set(false, "dontShowAgain.coherenceIntro");
  runner->set(std::string("2"), "pivla.fullScreenScale./vms/Win.vm");
  EXPECT_TRUE(CoherenceIntroReset::reset(app.get())) << "any stored value counts, false included";
  EXPECT_FALSE(CoherenceIntroReset::hasState(app.get()));
  EXPECT_EQ(runner->stringForKey("pivla.fullScreenScale./vms/Win.vm"), "2") << "the runner's other settings stay";
  EXPECT_FALSE(CoherenceIntroReset::reset(nullptr));
  EXPECT_FALSE(CoherenceIntroReset::hasState(nullptr));
}

}  // namespace
}  // namespace kelto
