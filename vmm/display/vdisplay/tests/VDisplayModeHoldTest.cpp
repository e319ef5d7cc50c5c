#include <gtest/gtest.h>

#include <vector>

#include "vmm/display/vdisplay/ModeChangeHold.h"
#include "vmm/display/vdisplay/VDisplayModeHold.h"
#include "vmm/display/vdisplay/tests/Millis.h"

namespace davoz {
namespace {

using vdisplaytest::ms;

TEST(VDisplayModeHold, DecidesFromBlanknessAndDeadline) {
  struct Case {
    bool blank;
    uint64_t now, deadline;
    VDisplayModeHold expected;
  };
  const uint64_t d = 2000 * ms;
  const std::vector<Case> cases = {
      {false, 0, d, VDisplayModeHold::deliver(false)},
      {false, d - 1, d, VDisplayModeHold::deliver(false)},
      {false, d + 5000 * ms, d, VDisplayModeHold::deliver(false)},  // content late is no timeout
      {true, 0, d, VDisplayModeHold::hold()},
      {true, d - 1, d, VDisplayModeHold::hold()},
      {true, d, d, VDisplayModeHold::deliver(true)},  // at the deadline: no longer held
      {true, d + 1, d, VDisplayModeHold::deliver(true)},
      {true, 0, 0, VDisplayModeHold::deliver(true)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VDisplayModeHold::decide(c.blank, c.now, c.deadline), c.expected)
        << "blank=" << c.blank << " now=" << c.now << " deadline=" << c.deadline;
  }
}

// The hold the presenters keep answers frame by frame as the decision says: blank frames before
// the deadline are held, the first one at the deadline goes out as a timeout.
TEST(VDisplayModeHold, ArmedHoldFollowsTheDecisionAtTheDeadline) {
  ModeChangeHold h(2.0);
  h.present(false, 0);
  h.modeChanged(1000 * ms);
  ASSERT_EQ(h.deadline(), 3000 * ms);
  EXPECT_EQ(h.present(true, 3000 * ms - 1).kind, ModeChangeHold::Action::Kind::hold);
  const auto out = h.present(true, 3000 * ms);
  EXPECT_EQ(out.kind, ModeChangeHold::Action::Kind::deliver);
  ASSERT_TRUE(out.ended);
  EXPECT_TRUE(out.ended->timedOut);
  EXPECT_EQ(out.ended->held, 1);
}

}  // namespace
}  // namespace davoz
