/*
 * Checks the label helpers on plain values, with no window and no running VM: the guest system
 * read from a configuration, the memory text, and the status text and colour. Each test builds its
 * own inputs and shares no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "tavrin/Labels.h"

namespace {

using namespace tavrin;
using kelto::RunnerProcessState;
using kelto::VMActivity;

struct GuestCase {
  std::string name;
  std::vector<std::string> isos;
  std::string expected;
};

// Case is ignored, and a distribution's name wins over the word linux: "debian on linux" gives
// Debian. For "Sunucu" neither the name nor the empty path helps, so arch-LINUX.iso decides.
TEST(LabelsTest, GuestSystemIsGuessedFromNameAndInstallerNames) {
  const GuestCase cases[] = {
      {"Ubuntu Test", {}, "Ubuntu"},
      {"Oyun", {"/Users/a/Downloads/Win10_22H2_x64.iso"}, "Windows 10"},
      {"Oyun", {}, "Windows 11"},
      {"debian on linux", {}, "Debian"},
      {"Çalışma", {"~/isos/Fedora-Workstation.iso"}, "Fedora"},
      {"Sunucu", {"", "arch-LINUX.iso"}, "Linux"},
      {"WINDOWS 10 Pro", {}, "Windows 10"},
  };
  for (const auto& c : cases) {
    kelto::VMConfig config;
    config.name = c.name;
    config.isoPaths = c.isos;
    EXPECT_EQ(guestSystemLabel(config), c.expected) << c.name;
  }
  // A Linux guest whose name says nothing, as an imported disk gets it, is not shown as Windows;
  // a Linux word in its name still names it.
  kelto::VMConfig imported;
  imported.guestOS = kelto::VMGuestOS::linux;
  imported.name = "Sunucu";
  EXPECT_EQ(guestSystemLabel(imported), "Linux");
  imported.name = "Ubuntu yedeği";
  EXPECT_EQ(guestSystemLabel(imported), "Ubuntu");
}

// 8192 is 8 x 1024, but 6000 leaves 880 over and 1536 leaves 512, so both stay in MB unrounded.
// Zero counts as whole.
TEST(LabelsTest, MemoryTextUsesGigabytesOnlyForWholeGigabytes) {
  EXPECT_EQ(memoryText(8192), "8 GB");
  EXPECT_EQ(memoryText(6000), "6000 MB");
  EXPECT_EQ(memoryText(1536), "1536 MB");
  EXPECT_EQ(memoryText(0), "0 GB");
}

TEST(LabelsTest, StatusColourFollowsTheTone) {
  EXPECT_EQ(statusPresentation(RunnerProcessState::stopped, true, std::nullopt),
            (StatusPresentation{"Askıda", SystemColors::indigo}));
  EXPECT_EQ(statusPresentation(RunnerProcessState::external, false, std::nullopt),
            (StatusPresentation{"Çalışıyor (başka süreç)", SystemColors::teal}));
  // An activity outranks the state: running alone is green, but running while stopping is yellow.
  EXPECT_EQ(statusPresentation(RunnerProcessState::running, false, VMActivity::stopping).color, SystemColors::yellow);
  EXPECT_EQ(statusPresentation(RunnerProcessState::paused, false, std::nullopt).color, SystemColors::orange);
  EXPECT_EQ(statusPresentation(RunnerProcessState::running, false, std::nullopt).color, SystemColors::green);
  EXPECT_EQ(statusPresentation(RunnerProcessState::stopped, false, VMActivity::suspending).color, SystemColors::gray);
}

}  // namespace
