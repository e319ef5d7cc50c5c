/*
 * Checks the logic that keeps a moved guest window at its old place on the host until the guest
 * has painted the new one. Tests on the fixture call resolve() with a target and a time, append
 * painted rectangles to the shared dirty log, and look at whether the next resolve() commits the
 * move or leaves it pending. Time is passed in by hand, so grace periods and limits are exact. The
 * static tests cover the helpers beneath: rectangle subtraction, taskbar bands, and the shadow
 * margins that are estimated, required, measured and learned for a window.
 */
#include "vmm/seamless/CoherenceFrameSync.h"

#include <gtest/gtest.h>

namespace davoz {
namespace {

using Rect = VDisplayPCI::Rect;
using Sides = CoherenceFrameSync::Sides;

// The log holds 256 entries and a move waits at most 1.5 seconds. Rectangles a and b have the same
// size and do not overlap (a ends at x 500, b starts at 600), so painting one says nothing about
// the other.
struct FrameSyncFixture : ::testing::Test {
  std::shared_ptr<VDisplayDirtyLog> log = std::make_shared<VDisplayDirtyLog>(256);
  CoherenceFrameSync sync{log, 1.5};
  const Rect a{100, 100, 400, 300};
  const Rect b{600, 100, 400, 300};
};

// With no earlier position on screen there is nothing to hold back, so the first target is shown
// directly. Switching the sync off has the same effect for a later move and leaves nothing
// pending.
TEST_F(FrameSyncFixture, FirstResolveAndDisabledShowAtOnce) {
  EXPECT_EQ(sync.resolve(1, a, 0, {}), (CoherenceFrameSync::Resolution{a, false, std::nullopt}));
  sync.enabled = false;
  EXPECT_EQ(sync.resolve(1, b, 0.1, {}), (CoherenceFrameSync::Resolution{b, false, std::nullopt}));
  EXPECT_FALSE(sync.hasPending());
}

// A window that returns to the place already shown needs no new frame, so the waiting move to b is
// dropped, not committed.
TEST_F(FrameSyncFixture, ShownTargetClearsPendings) {
  sync.resolve(1, a, 0, {});
  EXPECT_TRUE(sync.resolve(1, b, 1, {}).pending);
  EXPECT_TRUE(sync.hasPending());
  auto r = sync.resolve(1, a, 1.1, {});
  EXPECT_EQ(r, (CoherenceFrameSync::Resolution{a, false, std::nullopt}));
  EXPECT_FALSE(sync.hasPending());
}

TEST_F(FrameSyncFixture, CoveringFrameWithShadowBandCommits) {
  sync.setGuestScale(1.0);  // expected margins 32, 27, 32, 32
  sync.resolve(1, a, 0, {});
  auto r = sync.resolve(1, b, 10.0, {});  // moves right: only the right edge leads
  EXPECT_TRUE(r.pending);
  EXPECT_EQ(r.shown, a);
  // The painted strip runs from x 600 to 1032: the window's 400 pixels plus the 32 pixel shadow
  // band at the leading right edge.
  int64_t seq = log->append({Rect{600, 100, 432, 300}}, 10.02);
  r = sync.resolve(1, b, 10.03, {});
  ASSERT_TRUE(r.committed);
  EXPECT_EQ(r.shown, b);
  EXPECT_FALSE(r.pending);
  EXPECT_EQ(r.committed->seq, seq);
  EXPECT_EQ(r.committed->frameTime, 10.02);
  EXPECT_FALSE(r.committed->partial);
  EXPECT_FALSE(r.committed->timedOut);
  // The wait runs from the request at 10.0 to the resolve() that commits at 10.03, not to the
  // frame's own time of 10.02.
  EXPECT_NEAR(r.committed->wait, 0.03, 1e-9);
}

TEST_F(FrameSyncFixture, LeadingEdgeWaitsForTheBandUntilEdgeGrace) {
  sync.setGuestScale(1.0);
  sync.resolve(1, a, 0, {});
  sync.resolve(1, b, 10.0, {});
  log->append({b}, 10.01);  // the window, but not its shadow beyond the leading edge
  EXPECT_TRUE(sync.resolve(1, b, 10.02, {}).pending);
  // The edge grace ends 0.1 seconds after the request. From then on a frame that covers the window
  // without its shadow band is accepted and marked partial.
  auto r = sync.resolve(1, b, 10.1, {});
  ASSERT_TRUE(r.committed);
  EXPECT_TRUE(r.committed->partial);  // the edge grace let it through
}

// Without the leading edge, a frame is enough once the unpainted rest fits into a small slack. The
// first frame leaves 150 x 4 = 600 of 120000 pixels and commits as partial. The second leaves 9
// rows of 400, or 3600 pixels, so that move has to wait out the limit.
TEST_F(FrameSyncFixture, CoverageThresholdWithoutLeadingEdge) {
  sync.leadingEdge = false;
  sync.resolve(1, a, 0, {});
  sync.resolve(1, b, 10.0, {});
  // 98.5 % of 400 x 300 painted: 1800 pixels left, slack 2400.
  log->append({Rect{600, 100, 400, 300 - 4}, Rect{600, 396, 250, 4}}, 10.01);
  auto r = sync.resolve(1, b, 10.02, {});
  ASSERT_TRUE(r.committed);
  EXPECT_TRUE(r.committed->partial);

  // Window 2 has its own state but reads the same log. The frame from 10.01 that painted b is
  // still in there and must not satisfy a request made at 20.0.
  sync.resolve(2, a, 0, {});
  sync.resolve(2, b, 20.0, {});
  log->append({Rect{600, 100, 400, 291}}, 20.01);  // 97 %
  EXPECT_TRUE(sync.resolve(2, b, 20.5, {}).pending);
  r = sync.resolve(2, b, 21.5, {});
  ASSERT_TRUE(r.committed);
  EXPECT_TRUE(r.committed->timedOut);
}

TEST_F(FrameSyncFixture, TimeoutCommitsWithoutFrame) {
  sync.resolve(1, a, 0, {});
  log->append({Rect{0, 0, 1, 1}}, 5);
  sync.resolve(1, b, 10.0, {});
  auto r = sync.resolve(1, b, 11.5, {});
  ASSERT_TRUE(r.committed);
  EXPECT_EQ(r.shown, b);
  // A commit by timeout carries the newest sequence number in the log but no frame time, because
  // no frame proved the move. The unrelated frame at 5 gives the log an entry to refer to.
  EXPECT_EQ(*r.committed, (CoherenceFrameSync::Commit{1.5, true, log->lastSeq(), std::nullopt, false}));
}

// Only the newer target c gets painted. Committing it discards the older move to b, otherwise the
// window could jump back later.
TEST_F(FrameSyncFixture, LaterMoveWinsAndOlderIsDroppedWithIt) {
  sync.leadingEdge = false;
  sync.resolve(1, a, 0, {});
  Rect c{700, 200, 400, 300};
  sync.resolve(1, b, 10.0, {});
  sync.resolve(1, c, 10.01, {});
  log->append({c}, 10.02);
  auto r = sync.resolve(1, c, 10.03, {});
  ASSERT_TRUE(r.committed);
  EXPECT_EQ(r.shown, c);
  EXPECT_FALSE(r.pending);
}

// The reverse case: the frame covers b but only part of c. The window advances to b and goes on
// waiting for c.
TEST_F(FrameSyncFixture, OlderMovePaintedCommitsItAndKeepsTheNewer) {
  sync.leadingEdge = false;
  sync.resolve(1, a, 0, {});
  Rect c{700, 200, 400, 300};
  sync.resolve(1, b, 10.0, {});
  sync.resolve(1, c, 10.01, {});
  log->append({b}, 10.02);
  auto r = sync.resolve(1, c, 10.03, {});
  ASSERT_TRUE(r.committed);
  EXPECT_EQ(r.shown, b);
  EXPECT_TRUE(r.pending);
}

// A frame can be logged shortly before the request for the move it shows. One from 30 ms earlier
// is accepted, but only once 40 ms have passed since the request, hence pending at 10.03 and
// committed at 10.04.
TEST_F(FrameSyncFixture, PreListFramesCountOnlyAfterGraceAndWithinWindow) {
  sync.leadingEdge = false;
  sync.resolve(1, a, 0, {});
  log->append({b}, 9.97);  // 30 ms before the request
  EXPECT_TRUE(sync.resolve(1, b, 10.0, {}).pending);
  EXPECT_TRUE(sync.resolve(1, b, 10.03, {}).pending);
  auto r = sync.resolve(1, b, 10.04, {});
  ASSERT_TRUE(r.committed);
  EXPECT_EQ(r.shown, b);

  sync.resolve(2, a, 0, {});
  log->append({b}, 19.94);  // 60 ms before: never counts
  sync.resolve(2, b, 20.0, {});
  EXPECT_TRUE(sync.resolve(2, b, 20.2, {}).pending);
}

TEST_F(FrameSyncFixture, LostFramesCommitTheNewestRequest) {
  sync.resolve(1, a, 0, {});
  sync.resolve(1, b, 10.0, {});
  // 300 entries overrun the log's 256 slots, so what was painted since the request can no longer
  // be known. The move commits at 10.05 instead of waiting until 11.5.
  for (int i = 0; i < 300; ++i) log->append({Rect{0, 0, 1, 1}}, 10.0 + i * 0.0001);
  auto r = sync.resolve(1, b, 10.05, {});
  ASSERT_TRUE(r.committed);
  EXPECT_EQ(r.shown, b);
  EXPECT_FALSE(r.committed->frameTime);
  EXPECT_EQ(r.committed->seq, log->lastSeq());
}

TEST_F(FrameSyncFixture, NextCheckTable) {
  sync.resolve(1, a, 0, {});
  sync.resolve(1, b, 10.0, {});
  // For a request at 10.0 the next check steps through the 40 ms grace for earlier frames, the 100
  // ms edge grace and the 1.5 second limit. Past the limit the result stays at 11.5, a time
  // already gone.
  const std::pair<double, double> rows[] = {{10.0, 10.04}, {10.05, 10.1}, {10.2, 11.5}, {12, 11.5}};
  for (auto [now, expected] : rows) EXPECT_NEAR(*sync.nextCheck(now), expected, 1e-9) << now;
  EXPECT_EQ(sync.oldestPending(), 10.0);
  // The set names the windows to keep. Window 1 is not in it, so its pending move disappears and
  // no check remains due.
  sync.forget(std::set<int64_t>{2});
  EXPECT_FALSE(sync.nextCheck(10));
}

TEST_F(FrameSyncFixture, HiddenAreaMakesCommitPartial) {
  sync.leadingEdge = false;
  sync.resolve(1, a, 0, {});
  // The bottom 50 rows of b are covered, from y 350 to 400. The frame paints exactly the 250 rows
  // above them, which suffices, but the commit is flagged partial.
  std::vector<Rect> hidden{Rect{600, 350, 400, 50}};
  sync.resolve(1, b, 10.0, hidden);
  log->append({Rect{600, 100, 400, 250}}, 10.01);
  auto r = sync.resolve(1, b, 10.02, hidden);
  ASSERT_TRUE(r.committed);
  EXPECT_TRUE(r.committed->partial);
}

TEST(CoherenceFrameSyncStatic, SubtractOrderAndZeroCutter) {
  using S = CoherenceFrameSync;
  // The remainders come out in the order top, bottom, left, right, with top and bottom keeping the
  // full width. A cutter of zero width leaves the rectangle whole instead of splitting it.
  EXPECT_EQ(S::subtract({Rect{0, 0, 10, 10}}, {Rect{2, 2, 3, 3}}),
            (std::vector<Rect>{{0, 0, 10, 2}, {0, 5, 10, 5}, {0, 2, 2, 3}, {5, 2, 5, 3}}));
  EXPECT_EQ(S::subtract({Rect{0, 0, 10, 10}}, {Rect{2, 2, 0, 3}}), (std::vector<Rect>{{0, 0, 10, 10}}));
}

TEST(CoherenceFrameSyncStatic, TaskbarBands) {
  struct Row {
    Rect screen;
    std::vector<Rect> bands;
  };
  // Bands sit at the bottom of the screen: height 1080 gives 75, so y is 1005. Short and tall
  // screens give 48 and 120, a band cannot exceed the screen's own height, and a screen without
  // width has none.
  const Row rows[] = {
      {{0, 0, 1920, 1080}, {{0, 1005, 1920, 75}}},
      {{0, 0, 800, 600}, {{0, 552, 800, 48}}},
      {{0, 0, 3000, 2000}, {{0, 1880, 3000, 120}}},
      {{0, 0, 800, 30}, {{0, 0, 800, 30}}},
      {{0, 0, 0, 30}, {}},
  };
  for (const auto& row : rows) EXPECT_EQ(CoherenceFrameSync::taskbarBands({row.screen}), row.bands);
  // An empty list of taskbars hides nothing even though a screen is given, and rectangles without
  // area are filtered out.
  EXPECT_EQ(CoherenceFrameSync::taskbarHidden(std::vector<Rect>{}, {Rect{0, 0, 100, 100}}),
            std::vector<Rect>{});
  EXPECT_EQ(CoherenceFrameSync::taskbarHidden(std::vector<Rect>{{0, 0, 5, 0}, {1, 2, 3, 4}}, {}),
            (std::vector<Rect>{{1, 2, 3, 4}}));
}

TEST(CoherenceMargins, LimitsTable) {
  struct Row {
    std::optional<double> scale;
    Sides lower, upper;
    std::optional<Sides> expected;
  };
  // Sides run left, top, right, bottom. The expected margin is 32 (27 at the top) times the scale,
  // rounded and capped at 128; lower is half of it and upper one and a half times, both cut to
  // whole pixels. At 1.5 the top gives 40.5, so 41, with limits 20 and 61.
  const Row rows[] = {
      {std::nullopt, {16, 13, 16, 16}, {128, 128, 128, 128}, std::nullopt},
      {1.0, {16, 13, 16, 16}, {48, 40, 48, 48}, Sides{32, 27, 32, 32}},
      {1.5, {24, 20, 24, 24}, {72, 61, 72, 72}, Sides{48, 41, 48, 48}},
      {5.0, {64, 64, 64, 64}, {128, 128, 128, 128}, Sides{128, 128, 128, 128}},
      {0.1, {1, 1, 1, 1}, {4, 4, 4, 4}, Sides{3, 3, 3, 3}},
  };
  for (const auto& row : rows) {
    auto l = CoherenceFrameSync::marginLimits(row.scale);
    EXPECT_EQ(l.lower, row.lower);
    EXPECT_EQ(l.upper, row.upper);
    EXPECT_EQ(l.expected, row.expected);
  }
}

TEST(CoherenceMargins, EstimateFromOneSide) {
  CoherenceFrameSync::Margins m;
  // The smallest sample, 18, is used and carried over to the sides without samples. The top is
  // scaled by 27/32, giving 15.
  m.samples[0] = {20, 18, 25};
  EXPECT_EQ(CoherenceFrameSync::estimatedMargins(m, 1.0), (Sides{18, 15, 18, 18}));
  m.none = true;
  EXPECT_EQ(CoherenceFrameSync::estimatedMargins(m, 1.0), (Sides{0, 0, 0, 0}));
  EXPECT_EQ(CoherenceFrameSync::estimatedMargins({}, std::nullopt), std::nullopt);
}

TEST(CoherenceMargins, RequiredReach) {
  Rect prev{100, 100, 400, 300}, target{50, 100, 400, 300};
  Sides est{32, 27, 32, 32};
  // Moving left by 50 makes only the left edge lead, so the other sides require nothing. Near the
  // screen border the band shrinks to the 10 pixels that exist.
  EXPECT_EQ(CoherenceFrameSync::requiredReach(target, prev, est, std::nullopt, {}), (Sides{32, 0, 0, 0}));
  Rect nearEdge{10, 100, 400, 300};
  EXPECT_EQ(CoherenceFrameSync::requiredReach(nearEdge, prev, est, Rect{0, 0, 1920, 1080}, {}),
            (Sides{10, 0, 0, 0}));
  // The extra rectangle lies inside the left band (x 18 to 50), so that side can no longer be
  // relied on and its requirement falls to 0.
  EXPECT_EQ(CoherenceFrameSync::requiredReach(target, prev, est, std::nullopt, {Rect{30, 150, 10, 10}}),
            (Sides{0, 0, 0, 0}));
}

TEST(CoherenceMargins, MeasuredReach) {
  Rect t{100, 100, 400, 300};
  // The right reach is 70 + 462 - 500 = 32 and the bottom one 73 + 359 - 400 = 32. A detached
  // rectangle does not stretch the result, and paint that misses half the window gives no
  // measurement.
  EXPECT_EQ(CoherenceFrameSync::measuredReach(t, {Rect{70, 73, 462, 359}}), (Sides{30, 27, 32, 32}));
  EXPECT_EQ(CoherenceFrameSync::measuredReach(t, {Rect{70, 73, 462, 359}, Rect{900, 900, 10, 10}}),
            (Sides{30, 27, 32, 32}));
  EXPECT_EQ(CoherenceFrameSync::measuredReach(t, {Rect{100, 100, 200, 300}}), std::nullopt);
}

// Reaches of 5 are below the lower limit of 16 (13 at the top). Three such results in a row mark
// the window as shadowless; the check at the top of the loop shows that two are not enough. A
// single top reach of 27 undoes it.
TEST(CoherenceMargins, LowReachesMakeWindowShadowlessAndASampleClearsIt) {
  CoherenceFrameSync::Margins m;
  Rect p{1000, 500, 400, 300}, t{1100, 500, 400, 300};  // horizontal move to the right
  Sides low{5, 5, 5, 5};
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(m.none) << i;
    m = CoherenceFrameSync::learnMargins(m, t, p, low, false, std::nullopt, {}, 1.0);
  }
  EXPECT_TRUE(m.none);
  EXPECT_EQ(m.lowRun, 3);
  EXPECT_EQ(CoherenceFrameSync::estimatedMargins(m, 1.0), (Sides{0, 0, 0, 0}));
  m = CoherenceFrameSync::learnMargins(m, t, p, Sides{5, 27, 5, 5}, false, std::nullopt, {}, 1.0);
  EXPECT_FALSE(m.none);
  EXPECT_EQ(m.lowRun, 0);
  EXPECT_EQ(m.samples[1], std::vector<int64_t>{27});
}

TEST(CoherenceMargins, SamplesAboveUpperIgnoredAndSeventhPushesOutFirst) {
  CoherenceFrameSync::Margins m;
  Rect p{500, 500, 400, 300}, t{500, 600, 400, 300};  // vertical move: left side unchanged
  // At scale 1.0 the upper limit for the left side is 48, so a reach of 100 is not taken for a
  // shadow.
  m = CoherenceFrameSync::learnMargins(m, t, p, Sides{100, 0, 0, 0}, true, std::nullopt, {}, 1.0);
  EXPECT_TRUE(m.samples[0].empty());
  for (int v = 20; v < 27; ++v)
    m = CoherenceFrameSync::learnMargins(m, t, p, Sides{v, 0, 0, 0}, true, std::nullopt, {}, 1.0);
  EXPECT_EQ(m.samples[0], (std::vector<int64_t>{21, 22, 23, 24, 25, 26}));
}

TEST_F(FrameSyncFixture, ScaleChangeForgetsLearnedMargins) {
  sync.setGuestScale(1.0);
  sync.resolve(1, a, 0, {});
  Rect down{100, 200, 400, 300};
  sync.resolve(1, down, 10.0, {});
  // The frame surrounds the new position with the full shadow: 32 pixels left, right and below, 27
  // above. The commit therefore also teaches a left margin.
  log->append({Rect{68, 173, 464, 359}}, 10.01);
  ASSERT_TRUE(sync.resolve(1, down, 10.02, {}).committed);
  EXPECT_FALSE(sync.margins(1).samples[0].empty());
  // Setting the same scale again must keep what was learned. Margins are in guest pixels, so a
  // different scale makes them meaningless and clears them.
  sync.setGuestScale(1.0);
  EXPECT_FALSE(sync.margins(1).samples[0].empty());
  sync.setGuestScale(1.5);
  EXPECT_EQ(sync.margins(1), CoherenceFrameSync::Margins{});
}

}  // namespace
}  // namespace davoz
