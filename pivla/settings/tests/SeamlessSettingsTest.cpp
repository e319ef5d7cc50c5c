/*
 * Each table row builds a one-variable environment, passes it through readCoherenceOptions and
 * checks a single field, so text that cannot be used must show up as that field's default.
 */
#include "pivla/settings/SeamlessSettings.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace pivla::settings {
namespace {

using davoz::CoherenceOptions;
using Env = base::Environment;

TEST(SeamlessSettings, BooleanTable) {
  // Spaces, tabs and U+2003 (the bytes E2 80 83) around a word are ignored, but a trailing newline
  // is not, so "yes\n" is unrecognised.
  const std::pair<const char*, bool> rows[] = {
      // key HV_COHERENCE_SHADOW defaults to true, HV_COHERENCE_TASKBAR to false
      {"TRUE", true}, {"ON", true}, {"Evet", true}, {" Yes ", true}, {"\tyes\xE2\x80\x83", true},
      {"HAYIR", false}, {"Hay\xC4\xB1r", false}, {"off", false}, {"0", false},
      {"yes\n", false}, {"2", false}, {"y", false}, {"enabled", false}, {"", false},
  };
  for (auto [value, expected] : rows)
    EXPECT_EQ(readCoherenceOptions(Env{{"HV_COHERENCE_TASKBAR", value}}).showTaskbar, expected) << value;
  EXPECT_FALSE(readCoherenceOptions(Env{{"HV_COHERENCE_SHADOW", "off"}}).windowShadow);
  // Unrecognised text gives the key's own default: "enabled" was false for the taskbar and is true
  // here, which tells a fallback from a parsed false.
  EXPECT_TRUE(readCoherenceOptions(Env{{"HV_COHERENCE_SHADOW", "enabled"}}).windowShadow);
  EXPECT_TRUE(readCoherenceOptions(Env{{"HV_COHERENCE_SHADOW", "yes\n"}}).windowShadow);
}

TEST(SeamlessSettings, DefaultsAndKeys) {
  CoherenceOptions o = readCoherenceOptions({});
  EXPECT_EQ(o, CoherenceOptions());
  EXPECT_FALSE(o.showTaskbar);
  EXPECT_FALSE(o.windowBorder);
  EXPECT_TRUE(o.trayInMenuBar && o.autoFullscreen && o.windowShadow && o.animation && o.dockAppIcons &&
              o.groupDockWindows && o.bounceOnFlash && o.reserveMacBars);
  EXPECT_FALSE(readCoherenceOptions(Env{{"HV_COHERENCE_WORKAREA", "0"}}).reserveMacBars);
  EXPECT_TRUE(readCoherenceOptions(Env{{"HV_COHERENCE_BORDER", "1"}}).windowBorder);
  EXPECT_NE(readCoherenceOptions(Env{{"HV_COHERENCE_BOUNCE", "0"}}), CoherenceOptions());
}

TEST(SeamlessSettings, MaxStartFailuresTable) {
  // Digits with one optional plus sign count from 1 to 50. Anything else gives 3 instead of being
  // clamped, so "51" becomes 3, not 50.
  const std::pair<const char*, int64_t> rows[] = {
      {"50", 50}, {"51", 3}, {"0", 3}, {"-2", 3}, {"+7", 7}, {"007", 7}, {" 7", 3}, {"7x", 3},
      {"99999999999999999999", 3}, {"", 3}, {"+", 3}, {"+-1", 3}, {"1", 1},
  };
  for (auto [value, expected] : rows)
    EXPECT_EQ(readCoherenceOptions(Env{{"HV_COHERENCE_MAX_FAILURES", value}}).maxStartFailures, expected) << value;
}

}  // namespace
}  // namespace pivla::settings
