/*
 * Checks what decides whether frames go out: a gate that stashes frames while suspended, the
 * window state that gives a reason to suspend, and the App Nap setting. The gate refuses offers
 * while suspended and hands the stashed frame back from the call that resumes it, so that return
 * value must be presented.
 */
#include <gtest/gtest.h>

#include "vmm/display/vdisplay/PresentationGate.h"

namespace davoz {
namespace {

TEST(PresentationGate, KeepsOnlyTheNewestFrameWhileSuspended) {
  PresentationGate<int> gate;
  EXPECT_TRUE(gate.offer(1));
  EXPECT_FALSE(gate.hasStash());
  EXPECT_EQ(gate.setSuspended(true), std::nullopt);
  EXPECT_EQ(gate.setSuspended(true), std::nullopt);
  EXPECT_EQ(gate.suspensions(), 1);
  for (int f : {2, 3, 4}) EXPECT_FALSE(gate.offer(f));
  EXPECT_EQ(gate.stashed(), 4);
  // Frame 4 replaced 3, which had replaced 2; only replaced frames count as dropped, not the
  // stashed one.
  EXPECT_EQ(gate.dropped(), 2);
  EXPECT_EQ(gate.setSuspended(false), 4);
  EXPECT_FALSE(gate.hasStash());
  EXPECT_EQ(gate.setSuspended(false), std::nullopt);
  gate.setSuspended(true);
  EXPECT_EQ(gate.setSuspended(false), std::nullopt);  // nothing offered meanwhile
}

TEST(HostWindowVisibility, ReasonsInOrderAndSeamlessNeverSuspends) {
  struct Case {
    HostWindowVisibility v;
    std::optional<std::string> reason;
  } cases[] = {
      {{true, false, true, true, true}, std::nullopt},
      {{true, false, true, true, false}, "uygulama gizli"},
      {{true, true, false, false, false}, "uygulama gizli"},
      {{false, true, false, true, false}, "küçültülmüş"},
      {{false, false, false, false, false}, "sırasız"},
      {{false, false, true, false, false}, "örtülü"},
      {{false, false, true, true, false}, std::nullopt},
  };
  // The first matching reason wins: row three sets both of the first two flags and reports the
  // first. Rows one and two differ only in the last flag, which overrides every reason.
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.suspendReason(), c.reason);
    EXPECT_EQ(c.v.presentationSuspended(), c.reason.has_value());
  }
}

TEST(AppNapPolicy, SettingAndHold) {
  EXPECT_TRUE(AppNapPolicy::napAllowed("  YES \n"));
  EXPECT_TRUE(AppNapPolicy::napAllowed("Allow"));
  EXPECT_FALSE(AppNapPolicy::napAllowed("nap"));
  EXPECT_FALSE(AppNapPolicy::napAllowed(""));
  EXPECT_FALSE(AppNapPolicy::napAllowed(std::nullopt));
  EXPECT_FALSE(AppNapPolicy::shouldHold(false, true));
  // Holding needs both arguments false; setting either one is enough to release it.
  EXPECT_TRUE(AppNapPolicy::shouldHold(false, false));
  EXPECT_FALSE(AppNapPolicy::shouldHold(true, false));
  EXPECT_EQ(AppNapPolicy::options, 0xFF00EFFFFFull);
}

}  // namespace
}  // namespace davoz
