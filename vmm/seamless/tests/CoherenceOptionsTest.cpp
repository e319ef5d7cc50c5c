#include "vmm/seamless/CoherenceOptions.h"

#include <gtest/gtest.h>

#include "platform/text/Text.h"
#include "vmm/seamless/CoherenceText.h"

namespace davoz {
namespace {

using Env = std::map<std::string, std::string>;

TEST(CoherenceOptions, BooleanTable) {
  const std::pair<const char*, bool> rows[] = {
      // key HV_COHERENCE_SHADOW defaults to true, HV_COHERENCE_TASKBAR to false
      {"TRUE", true}, {"ON", true}, {"Evet", true}, {" Yes ", true}, {"\tyes\xE2\x80\x83", true},
      {"HAYIR", false}, {"Hay\xC4\xB1r", false}, {"off", false}, {"0", false},
      {"yes\n", false}, {"2", false}, {"y", false}, {"enabled", false}, {"", false},
  };
  for (auto [value, expected] : rows)
    EXPECT_EQ(CoherenceOptions(Env{{"HV_COHERENCE_TASKBAR", value}}).showTaskbar, expected) << value;
  EXPECT_FALSE(CoherenceOptions(Env{{"HV_COHERENCE_SHADOW", "off"}}).windowShadow);
  EXPECT_TRUE(CoherenceOptions(Env{{"HV_COHERENCE_SHADOW", "enabled"}}).windowShadow);
  EXPECT_TRUE(CoherenceOptions(Env{{"HV_COHERENCE_SHADOW", "yes\n"}}).windowShadow);
}

TEST(CoherenceOptions, DefaultsAndKeys) {
  CoherenceOptions o(Env{});
  EXPECT_EQ(o, CoherenceOptions());
  EXPECT_FALSE(o.showTaskbar);
  EXPECT_FALSE(o.windowBorder);
  EXPECT_TRUE(o.trayInMenuBar && o.autoFullscreen && o.windowShadow && o.animation && o.dockAppIcons &&
              o.groupDockWindows && o.bounceOnFlash && o.reserveMacBars);
  EXPECT_FALSE(CoherenceOptions(Env{{"HV_COHERENCE_WORKAREA", "0"}}).reserveMacBars);
  EXPECT_TRUE(CoherenceOptions(Env{{"HV_COHERENCE_BORDER", "1"}}).windowBorder);
  EXPECT_NE(CoherenceOptions(Env{{"HV_COHERENCE_BOUNCE", "0"}}), CoherenceOptions());
}

TEST(CoherenceOptions, MaxStartFailuresTable) {
  const std::pair<const char*, int64_t> rows[] = {
      {"50", 50}, {"51", 3}, {"0", 3}, {"-2", 3}, {"+7", 7}, {"007", 7}, {" 7", 3}, {"7x", 3},
      {"99999999999999999999", 3}, {"", 3}, {"+", 3}, {"+-1", 3}, {"1", 1},
  };
  for (auto [value, expected] : rows)
    EXPECT_EQ(CoherenceOptions(Env{{"HV_COHERENCE_MAX_FAILURES", value}}).maxStartFailures, expected) << value;
}

TEST(CoherenceTransition, Duration) {
  EXPECT_EQ(CoherenceTransition::duration(true, true), 0);
  EXPECT_EQ(CoherenceTransition::duration(false, false), 0);
  EXPECT_EQ(CoherenceTransition::duration(true, false), 0.22);
}

TEST(CoherenceText, LowerTrimAndNaturalOrder) {
  EXPECT_EQ(CoherenceText::lowercased("HAYIR \xC4\xB0"), "hayir i\xCC\x87");  // root locale
  EXPECT_EQ(CoherenceText::trimmedWhitespace("\xC2\xA0\t a b \n"), "a b \n");
  EXPECT_LT(::text::standardCompare("file2", "file10"), 0);
  EXPECT_EQ(::text::standardCompare("Notepad", "notepad"), 0);
  EXPECT_LT(::text::standardCompare("apple", "Banana"), 0);
}

}  // namespace
}  // namespace davoz
