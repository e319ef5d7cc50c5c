/*
 * Checks whether a run starts seamless, which view mode its window opens in, and how the
 * remembered choice is stored. The first two run tables of cases through one body each. Tests that
 * touch the defaults first install an empty MemoryStore, so a choice stored by one case cannot
 * change the next.
 */
#include "pivla/seamless/start/StartViewPrefs.h"

#include "pivla/seamless/start/tests/StartTestSupport.h"

namespace pivla::GuestPrefs {
namespace {

struct WantedCase {
  std::map<std::string, std::string> env;
  // False means nothing is stored, not that false is stored.
  bool remembered;
  bool bridge;
  bool wanted;
  std::string log;  // the part of the line in parentheses; empty: no line
};
// What ctest lists as the case: the settings, not the bytes of the structure.
void PrintTo(const WantedCase& c, std::ostream* out) {
  for (const auto& [key, value] : c.env) *out << key << "=" << value << " ";
  *out << "remembered=" << c.remembered << " bridge=" << c.bridge;
}

class SeamlessStartWantedTest : public ::testing::TestWithParam<WantedCase> {
 protected:
  SeamlessStartWantedTest() { UserDefaults::setSharedStore(std::make_shared<defaults::MemoryStore>()); }
};

TEST_P(SeamlessStartWantedTest, FollowsTheStartViewAndTheGuestsSupport) {
  const auto& c = GetParam();
  if (c.remembered) setRememberedCoherence(true, "vm");
  testing::internal::CaptureStderr();
  EXPECT_EQ(seamlessStartWanted("vm", seamless::starttest::settingsOf(c.env), c.bridge), c.wanted);
  std::string err = testing::internal::GetCapturedStderr();
  // The whole of stderr is compared, so an extra line fails the case as well as a missing one.
  if (c.log.empty())
    EXPECT_EQ(err, "");
  else
    EXPECT_EQ(err, "[kesintisiz] açılış: Kesintisiz istendi ama konuk desteklemiyor (" + c.log + "); pencere modu\n");
}

// An empty or "last" start view falls back to the remembered choice, while other values override
// it: "Coherence" with a capital gives false although true is remembered. A line is logged just
// when seamless is wanted but unsupported: linux gives unsupportedOS, HV_AGENT=0 or no bridge
// gives noAgentChannel.
INSTANTIATE_TEST_SUITE_P(
    Cases, SeamlessStartWantedTest,
    ::testing::Values(
        WantedCase{{{"HV_START_VIEW", "coherence"}, {"HV_GUEST_OS", "windows"}}, false, true, true, ""},
        WantedCase{{{"HV_START_VIEW", "coherence"}, {"HV_GUEST_OS", "linux"}}, false, true, false, "unsupportedOS"},
        WantedCase{{{"HV_START_VIEW", "coherence"}, {"HV_AGENT", "0"}}, false, true, false, "noAgentChannel"},
        WantedCase{{{"HV_START_VIEW", "coherence"}}, false, false, false, "noAgentChannel"},
        WantedCase{{}, true, true, true, ""},
        WantedCase{{}, false, true, false, ""},
        WantedCase{{{"HV_START_VIEW", ""}}, true, true, true, ""},
        WantedCase{{{"HV_START_VIEW", "last"}}, true, true, true, ""},
        WantedCase{{{"HV_START_VIEW", "Coherence"}}, true, true, false, ""},
        WantedCase{{{"HV_START_VIEW", "window"}}, true, true, false, ""}));

struct ModeCase {
  ViewMode saved;
  // No value means the variable is unset; it prints as "none", which keeps it apart from an empty
  // string.
  std::optional<std::string> startView;
  bool remembered;
  ViewMode expected;
};
void PrintTo(const ModeCase& c, std::ostream* out) {
  *out << "saved=" << int(c.saved) << " start=" << c.startView.value_or("none") << " remembered=" << c.remembered;
}

class InitialViewModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(InitialViewModeTest, SeamlessAndWindowNeverStartInFullScreen) {
  const auto& c = GetParam();
  EXPECT_EQ(initialViewMode(c.saved, c.startView, c.remembered), c.expected);
}

// When seamless is wanted, a saved full becomes fit, but a saved actual stays actual. "fullScreen"
// gives full even over a saved actual and a remembered true. The unknown "something" keeps the
// saved full, so the remembered choice is not consulted.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitialViewModeTest,
    ::testing::Values(ModeCase{ViewMode::full, "coherence", false, ViewMode::fit},
                      ModeCase{ViewMode::actual, "coherence", false, ViewMode::actual},
                      ModeCase{ViewMode::full, std::nullopt, true, ViewMode::fit},
                      ModeCase{ViewMode::full, std::nullopt, false, ViewMode::full},
                      ModeCase{ViewMode::full, "window", false, ViewMode::fit},
                      ModeCase{ViewMode::actual, "fullScreen", true, ViewMode::full},
                      ModeCase{ViewMode::full, "", true, ViewMode::fit},
                      ModeCase{ViewMode::full, "something", true, ViewMode::full},
                      ModeCase{ViewMode::fit, "last", false, ViewMode::fit}));

TEST(RememberedCoherenceTest, StoredPerViewSettingsKeyUnderItsOwnName) {
  UserDefaults::setSharedStore(std::make_shared<defaults::MemoryStore>());
  EXPECT_FALSE(rememberedCoherence("a"));
  setRememberedCoherence(true, "a");
  EXPECT_TRUE(rememberedCoherence("a"));
  EXPECT_FALSE(rememberedCoherence("b"));
  // Pins the literal key and the Boolean type: changing either would orphan choices users have
  // already stored.
  EXPECT_EQ(UserDefaults::standard()->objectForKey("pivla.viewMode.a.coherence"), UserDefaults::Value(true));
  setRememberedCoherence(false, "a");
  EXPECT_FALSE(rememberedCoherence("a"));
  // Anything but a Boolean reads as false.
  UserDefaults::standard()->set("yes", "pivla.viewMode.c.coherence");
  EXPECT_FALSE(rememberedCoherence("c"));
}

}  // namespace
}  // namespace pivla::GuestPrefs
