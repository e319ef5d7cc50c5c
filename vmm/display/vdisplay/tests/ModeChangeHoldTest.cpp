/*
 * Checks the rules that keep blank frames off the screen after a mode change, and the bounded log
 * of dirty rectangles. Frames go through present, which answers hold or deliver; modeChanged arms
 * the hold only once a frame has been delivered, so the tests present one first. A hold ends with
 * content, at its deadline, or through expire with the matching generation. Times are passed in as
 * nanoseconds, so nothing here sleeps.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vmm/display/vdisplay/ModeChangeHold.h"
#include "vmm/display/vdisplay/VDisplayDirtyLog.h"
#include "vmm/display/vdisplay/tests/Millis.h"

namespace davoz {
namespace {

using Action = ModeChangeHold::Action;
using Ended = ModeChangeHold::Ended;
using vdisplaytest::ms;

TEST(ModeChangeHold, HoldsBlankFramesUntilContent) {
  ModeChangeHold h(1.0);
  uint64_t t = 1000 * ms;
  h.modeChanged(t);  // nothing delivered yet: not armed
  EXPECT_FALSE(h.isArmed());
  EXPECT_EQ(h.present(true, t), Action::deliver(std::nullopt));
  h.modeChanged(t);
  // The first held frame carries the time left to the deadline, 1000 - 100 = 900 ms; later ones
  // carry none, so a caller starts one timer per hold.
  EXPECT_EQ(h.present(true, t + 100 * ms), Action::hold(900 * ms));
  EXPECT_EQ(h.present(true, t + 200 * ms), Action::hold(std::nullopt));
  EXPECT_EQ(h.present(false, t + 300 * ms), Action::deliver(Ended{2, 300, false}));
  EXPECT_EQ(h.heldTotal(), 2);
  EXPECT_FALSE(h.isArmed());
}

TEST(ModeChangeHold, DeadlineExpiryAndGenerations) {
  ModeChangeHold h(1.0);
  h.present(false, 0);
  h.modeChanged(0);
  EXPECT_EQ(h.present(true, 1000 * ms), Action::deliver(std::nullopt));  // late, nothing held
  h.modeChanged(2000 * ms);
  h.present(true, 2100 * ms);
  int gen = h.generation();
  h.modeChanged(2200 * ms);  // newer hold: the old expiry does nothing
  EXPECT_EQ(h.expire(gen, 3000 * ms), std::nullopt);
  h.present(true, 2300 * ms);
  // Held frames count per hold: the blank at 2100 belonged to the replaced hold, so only the one
  // at 2300 counts, and the 1000 ms run from 2200.
  EXPECT_EQ(h.expire(h.generation(), 3200 * ms), (Ended{1, 1000, true}));
  EXPECT_EQ(h.expire(h.generation(), 3300 * ms), std::nullopt);
  ModeChangeHold off(0);
  off.present(false, 0);
  off.modeChanged(0);
  EXPECT_EQ(off.present(true, 1), Action::deliver(std::nullopt));
}

TEST(ModeChangeHold, DurationFromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    double seconds;
  } cases[] = {{{}, 1.0},
               {{{"K", " 250 "}}, 0.25},
               {{{"K", "-5"}}, 0.0},
               {{{"K", "+9000"}}, 5.0},
               {{{"K", "99999999999999999999"}}, 5.0},
               {{{"K", "abc"}}, 1.0},
               {{{"K", ""}}, 1.0},
               {{{"K", "-"}}, 1.0},
               {{{"other", "5"}}, 1.0}};
  // Values are milliseconds, trimmed and clamped to 0 to 5 seconds; a number too big for 64 bits
  // still clamps to 5, while text without a number gives the default of 1.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(ModeChangeHold::duration(c.env, "K"), c.seconds);
}

TEST(ModeChangeHold, BlankTestSamplesAGridAndIgnoresAlpha) {
  int w = 200, h = 100, row = w * 4;
  std::vector<uint8_t> px(size_t(row) * h, 0);
  for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  EXPECT_TRUE(ModeChangeHold::looksBlank(px.data(), row, w, h));
  px[(50 * row) + 1 * 4] = 1;  // x 1 lies between grid columns 0 and 3
  EXPECT_TRUE(ModeChangeHold::looksBlank(px.data(), row, w, h));
  // The far corner must be among the samples, so a 1 in a single colour byte there ends blankness.
  px[(99 * row) + 199 * 4 + 2] = 1;  // the last grid point
  EXPECT_FALSE(ModeChangeHold::looksBlank(px.data(), row, w, h));
  EXPECT_TRUE(ModeChangeHold::looksBlank(nullptr, 0, 0, 0));
}

TEST(VDisplayDirtyLog, EvictsOldestAndReportsGaps) {
  for (int64_t c : {0, 1, -5}) EXPECT_EQ(VDisplayDirtyLog(c).capacity(), 1);
  EXPECT_EQ(VDisplayDirtyLog(2).capacity(), 2);
  VDisplayDirtyLog fresh(3);
  EXPECT_EQ(fresh.frames(0), (std::pair<std::vector<VDisplayDirtyLog::Frame>, bool>{{}, true}));
  EXPECT_FALSE(fresh.frames(-1).second);

  VDisplayDirtyLog log(3);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(log.append({{i, 0, 1, 1}}, i * 0.5), i);
  EXPECT_EQ(log.lastSeq(), 5);
  auto seqs = [&](int64_t after) {
    auto [frames, complete] = log.frames(after);
    std::vector<int64_t> s;
    for (auto& f : frames) s.push_back(f.seq);
    return std::pair{s, complete};
  };
  using R = std::pair<std::vector<int64_t>, bool>;
  EXPECT_EQ(seqs(2), (R{{3, 4, 5}, true}));
  // Three slots keep frames 3 to 5. A reader at 2 misses nothing, but one at 1 still needs the
  // evicted frame 2, hence false.
  EXPECT_EQ(seqs(1), (R{{3, 4, 5}, false}));
  EXPECT_EQ(seqs(4), (R{{5}, true}));
  EXPECT_EQ(seqs(5), (R{{}, true}));
  EXPECT_EQ(seqs(9), (R{{}, true}));
  EXPECT_EQ(log.frames(4).first[0], (VDisplayDirtyLog::Frame{5, 2.5, {{5, 0, 1, 1}}}));
  EXPECT_EQ(log.append({}, 3), 6);
  VDisplayDirtyLog::Frame a{1, 0, {{0, 0, 1, 1}, {1, 1, 1, 1}}}, b{1, 0, {{1, 1, 1, 1}, {0, 0, 1, 1}}};
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace davoz
