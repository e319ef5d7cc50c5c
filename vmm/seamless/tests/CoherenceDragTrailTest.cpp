/*
 * Checks the record of places a dragged window has recently occupied, which tells where the guest
 * picture may still show it. Positions are added during the drag and dropped as the guest reports
 * them drawn or as they age. After release the trail settles, either shortly after a drawn report
 * or at a fixed upper limit. The remaining tests cover static helpers that split areas into copy
 * and fill, order jobs and pick colours.
 */
#include "vmm/seamless/CoherenceDragTrail.h"

#include <gtest/gtest.h>

namespace davoz {
namespace {

using Rect = VDisplayPCI::Rect;
using Rects = std::vector<Rect>;
using Trail = CoherenceDragTrail;

Trail makeTrail() { return Trail(0.05, 0.2, {64, 54, 64, 64}); }

TEST(CoherenceDragTrail, MarginsPerDpi) {
  EXPECT_EQ(Trail::margins(100), (std::array<int64_t, 4>{40, 34, 40, 40}));
  EXPECT_EQ(Trail::margins(std::nullopt), (std::array<int64_t, 4>{40, 34, 40, 40}));
  // Margins scale with DPI: 34 * 1.5 = 51. A missing DPI counts as 100.
  EXPECT_EQ(Trail::margins(150), (std::array<int64_t, 4>{60, 51, 60, 60}));
}

TEST(CoherenceDragTrail, BeginTwiceKeepsOneEntryAndNewWindowRestarts) {
  auto t = makeTrail();
  t.begin(1, {0, 0, 10, 10}, 0);
  t.begin(1, {0, 0, 10, 10}, 0.1);
  EXPECT_EQ(t.entries().size(), 1u);
  t.list({5, 0, 10, 10}, 0.2);
  t.begin(2, {0, 0, 10, 10}, 0.3);
  EXPECT_EQ(t.entries().size(), 1u);
  // The new window drops the old entries. Margins widen the rest: 64 + 10 + 64 = 138 across and 54
  // + 10 + 64 = 128 down.
  EXPECT_EQ(t.rects(), (Rects{{-64, -54, 138, 128}}));
}

TEST(CoherenceDragTrail, DrawnKeepsNewerAndRecentEntries) {
  auto t = makeTrail();
  t.begin(1, {0, 0, 10, 10}, 0);
  t.list({10, 0, 10, 10}, 0.08);
  t.list({20, 0, 10, 10}, 0.1);
  t.drawn({99, 0, 10, 10}, 0.11);
  // A drawn rectangle that is not in the trail changes nothing, so a stray report cannot discard
  // places still needed.
  EXPECT_EQ(t.lastDrawnTime(), std::nullopt);
  EXPECT_EQ(t.entries().size(), 3u);
  t.drawn({20, 0, 10, 10}, 0.12);
  EXPECT_EQ(t.lastDrawnTime(), 0.12);
  ASSERT_EQ(t.entries().size(), 2u);  // t = 0 is older than `recent`
  EXPECT_EQ(t.entries()[0].time, 0.08);
}

TEST(CoherenceDragTrail, AgeKeepsFromNewestOldEnoughEntry) {
  auto t = makeTrail();
  t.begin(1, {0, 0, 1, 1}, 0);
  t.list({1, 0, 1, 1}, 0.1);
  t.list({2, 0, 1, 1}, 0.3);
  t.list({3, 0, 1, 1}, 0.35);
  t.age(0.4);
  ASSERT_EQ(t.entries().size(), 3u);
  // The entry at 0.1 is the newest at least 0.2 old; it stays because the guest may still show it.
  EXPECT_EQ(t.entries()[0].time, 0.1);
  Trail one = makeTrail();
  one.begin(1, {0, 0, 1, 1}, 0);
  one.age(5);
  // A single entry survives any age, so the current position is not lost.
  EXPECT_EQ(one.entries().size(), 1u);
}

TEST(CoherenceDragTrail, SettledAndNextCheck) {
  auto t = makeTrail();
  EXPECT_TRUE(t.settled(0));
  t.begin(1, {0, 0, 1, 1}, 0);
  t.list({1, 0, 1, 1}, 0.1);
  // Without a release the trail does not settle, however old its entries are.
  EXPECT_FALSE(t.settled(0.2));
  t.released(1.0);
  EXPECT_FALSE(t.settled(2.49));
  EXPECT_TRUE(t.settled(2.5));  // maxLinger with two entries left
  EXPECT_EQ(t.nextCheck(1.0), 1.05);
  t.drawn({1, 0, 1, 1}, 1.2);
  EXPECT_EQ(t.entries().size(), 1u);
  EXPECT_FALSE(t.settled(1.24));
  EXPECT_TRUE(t.settled(1.25));
  EXPECT_NEAR(*t.nextCheck(1.0), 1.25, 1e-12);
  // The result is not raised to the current time; once everything is overdue it lies in the past.
  EXPECT_EQ(t.nextCheck(3.0), 2.5);
}

TEST(CoherenceDragTrail, ExclusionFromDrawnToNewest) {
  auto t = Trail(0.05, 0.2, {1, 1, 1, 1});
  EXPECT_EQ(t.exclusion({0, 0, 1, 1}), std::nullopt);
  t.begin(1, {0, 0, 10, 10}, 0);
  t.list({10, 0, 10, 10}, 0.1);
  t.list({20, 0, 10, 10}, 0.2);
  // The list runs from the shown position to the newest, so the earlier entry at 0 is absent.
  EXPECT_EQ(t.exclusion({10, 0, 10, 10}), (Rects{{9, -1, 12, 12}, {19, -1, 12, 12}}));
  EXPECT_EQ(t.exclusion({50, 0, 10, 10}), std::nullopt);
}

TEST(CoherenceDragTrail, UnderlayRefreshCases) {
  Rect crop{0, 0, 100, 100};
  auto [copy, fill] = Trail::underlayRefresh(crop, {}, std::nullopt, {Rect{0, 0, 100, 20}});
  EXPECT_EQ(copy, (Rects{{0, 20, 100, 80}}));
  EXPECT_EQ(fill, Rects{});
  // An empty list differs from no list: nothing is copied, whereas without a list the whole crop
  // outside the exclusion was.
  std::tie(copy, fill) = Trail::underlayRefresh(crop, {Rect{10, 10, 5, 5}}, Rects{}, {Rect{0, 0, 50, 50}});
  EXPECT_EQ(copy, Rects{});
  EXPECT_EQ(fill, (Rects{{10, 10, 5, 5}}));
}

TEST(CoherenceDragTrail, Jobs) {
  EXPECT_EQ(Trail::lower({1, 2, 3}, 3), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(Trail::lower({1, 2, 3}, 9), std::vector<int64_t>{});
  using Jobs = std::vector<std::pair<int64_t, bool>>;
  // Ids before the given one come nearest first. With the flag set, the ids after it follow in
  // list order.
  EXPECT_EQ(Trail::underlayJobs({1, 2, 3, 4}, 3, false), (Jobs{{2, false}, {1, false}}));
  EXPECT_EQ(Trail::underlayJobs({1, 2, 3}, 1, true), (Jobs{{2, true}, {3, true}}));
  EXPECT_EQ(Trail::underlayJobs({}, 1, true), Jobs{});
}

TEST(CoherenceDragTrail, FillColourBucketsAndTies) {
  using S = Trail::Sample;
  EXPECT_EQ(Trail::fillColor({S{0, 0, 0xFF0000}, S{1, 0, 0x0000FF}}, {}), 0x0000FFu);
  // Similar colours share a bucket and are averaged: (0x10 + 0x1F) / 2 gives 0x17. Two samples
  // outvote the single red.
  EXPECT_EQ(Trail::fillColor({S{0, 0, 0x101010}, S{1, 0, 0x1F1F1F}, S{2, 0, 0xFF0000}}, {}), 0x171717u);
  EXPECT_EQ(Trail::fillColor({S{0, 0, 1}}, {Rect{0, 0, 1, 1}}), std::nullopt);
  std::vector<S> samples{S{0, 0, 0xAAAAAA}, S{50, 50, 0x00FF00}};
  // Samples inside the excluded area are skipped first. If none remain, the given colour is used,
  // and without one the skipped samples decide; in both cases the flag is false.
  EXPECT_EQ(Trail::underlayFill(samples, {Rect{0, 0, 10, 10}}, 7), (Trail::Fill{0x00FF00, true}));
  EXPECT_EQ(Trail::underlayFill({S{0, 0, 1}}, {Rect{0, 0, 10, 10}}, 7), (Trail::Fill{7, false}));
  EXPECT_EQ(Trail::underlayFill({S{0, 0, 0x0000FF}}, {Rect{0, 0, 10, 10}}, std::nullopt),
            (Trail::Fill{0x0000FF, false}));
  EXPECT_EQ(Trail::underlayFill({}, {}, std::nullopt), std::nullopt);
}

TEST(CoherenceDragTrail, LocalUnknown) {
  // The overlap (10, 5, 10, 15) is expressed relative to the second argument's origin, and a
  // rectangle outside it is dropped.
  EXPECT_EQ(Trail::localUnknown({Rect{0, 0, 20, 20}, Rect{200, 0, 5, 5}}, Rect{10, 5, 100, 100}),
            (std::vector<CGRect>{{0, 0, 10, 15}}));
}

}  // namespace
}  // namespace davoz
