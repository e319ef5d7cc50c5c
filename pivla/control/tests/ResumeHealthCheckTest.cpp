// The verdict lines and banner of the resume health check, its delay setting, and the one-time
// move of the runner's former settings.
#include <gtest/gtest.h>

#include "pivla/control/ControlTargets.h"
#include "pivla/control/LegacyDefaults.h"
#include "pivla/control/ResumeHealthCheck.h"
#include "platform/defaults/DefaultsStore.h"

namespace pivla {
namespace {

using davoz::ResumeHealth::Finding;
using davoz::ResumeHealth::Input;

// Checks the health check from three sides: resumeVerdict turns hand-made inputs and a frame count
// into log lines and at most one banner, ResumeHealthCheck counts firmware frames between starts,
// and migrateLegacyDefaults copies settings between two domains of one in-memory store.
TEST(ResumeHealthCheckTest, VerdictLinesAndTheBannerOfTheFirstRealFinding) {
  {
    const auto v = resumeVerdict(Input{false, false, true, true, false}, 0, true);
    EXPECT_EQ(v.lines, (std::vector<std::string>{"[askı] devam denetimi: tamam (ajan beklenmiyor, ekran sürücüsü etkin)"}));
    EXPECT_FALSE(v.banner);
  }
  {
    const auto v = resumeVerdict(Input{true, true, false, false, false}, 0, false);
    EXPECT_EQ(v.lines, (std::vector<std::string>{"[askı] devam denetimi: tamam (ajan yanıt verdi, VDisplay yok)"}));
  }
  {
    // Display asleep and the agent silent: the silent guest gets the banner.
    const auto v = resumeVerdict(Input{true, false, true, false, false}, 0, true);
    // Two findings give two lines but one banner. The assert stops the test before the indexing
    // below could run past the end.
    ASSERT_EQ(v.lines.size(), 2u);
    EXPECT_EQ(v.lines[0], "[askı] UYARI devam denetimi: konuk yanıt vermiyor (ajan sessiz)");
    EXPECT_EQ(v.lines[1], "[askı] devam denetimi: konuk ekranı kapalı (güç tasarrufu); ajan sessiz");
    EXPECT_EQ(v.banner, Finding::guestNotResponding);
  }
  {
    const auto v = resumeVerdict(Input{false, false, true, false, false}, 0, true);
    EXPECT_EQ(v.lines, (std::vector<std::string>{"[askı] devam denetimi: konuk ekranı kapalı (güç tasarrufu); ajan sessiz"}));
    EXPECT_FALSE(v.banner) << "a sleeping display alone gets no banner";
  }
  {
    const auto v = resumeVerdict(Input{false, false, true, false, true}, 7, true);
    // Searches for the one line instead of comparing the whole list, so other findings may stand
    // beside it. The 7 passed in reappears in the text as the frame count.
    EXPECT_NE(std::find(v.lines.begin(), v.lines.end(),
                        "[askı] UYARI devam denetimi: pencerede ramfb/UEFI karesi (7 kare), VDisplay başı kapalı"),
              v.lines.end());
    EXPECT_EQ(v.banner, Finding::firmwareFrameShown);
  }
}

// Firmware frames count only after a resume, and each resume counts afresh; two checks keep
// their own counts.
TEST(ResumeHealthCheckTest, FramesCountFromEachStartInTheirOwnCheck) {
  ControlTargets parts;
  // Both checks share the same targets, so a count kept there instead of in each check would show
  // up in the other.
  ResumeHealthCheck check(parts), other(parts);
  check.countRamfbFrame();
  EXPECT_EQ(check.framesSeen(), 0) << "no resume yet";
  check.start(false, std::nullopt);  // no verdict is scheduled, the count runs
  check.countRamfbFrame();
  check.countRamfbFrame();
  EXPECT_EQ(check.framesSeen(), 2);
  EXPECT_EQ(other.framesSeen(), 0);
  // A new start throws away the two frames counted since the last one.
  check.start(false, std::nullopt);
  EXPECT_EQ(check.framesSeen(), 0);
}

TEST(ResumeHealthCheckTest, FormerSettingsAreCopiedOnceAndNotUnderTheFormerIdentity) {
  auto store = std::make_shared<defaults::MemoryStore>();
  UserDefaults target(store, "com.kelto.pivla-runner");
  // A run that finds nothing to copy does not use up the single migration: the same call succeeds
  // below once former settings exist.
  EXPECT_EQ(migrateLegacyDefaults(std::string("com.kelto.pivla-runner"), target), std::nullopt) << "nothing to copy";
  UserDefaults legacy(store, legacyRunnerDomain);
  legacy.set("fit", "pivla.viewMode");
  legacy.set(2, "pivla.scale");
  target.set(1, "pivla.scale");
  // Running under the former domain would mean copying the settings onto themselves, so it is
  // refused, as is a missing identity.
  EXPECT_EQ(migrateLegacyDefaults(legacyRunnerDomain, legacy), std::nullopt) << "still the former identity";
  EXPECT_EQ(migrateLegacyDefaults(std::nullopt, target), std::nullopt);
  // The result is the number of keys copied: viewMode is new to the target, while scale already
  // has a value there and is skipped, which gives 1.
  EXPECT_EQ(migrateLegacyDefaults(std::string("com.kelto.pivla-runner"), target), 1);
  EXPECT_EQ(target.stringForKey("pivla.viewMode"), "fit");
  EXPECT_EQ(target.integerForKey("pivla.scale"), 1) << "the current value wins";
  EXPECT_EQ(migrateLegacyDefaults(std::string("com.kelto.pivla-runner"), target), std::nullopt) << "once";
}

}  // namespace
}  // namespace pivla
