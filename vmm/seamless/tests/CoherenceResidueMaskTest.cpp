/*
 * Checks the geometry, text formats and verdicts used to mask regions such as caption bands and
 * the taskbar when pixels are compared. Window data is parsed into frame, buttons and caption
 * rectangles, captionBand turns these into one region for a window, and plan collects the regions
 * with the path they are tested against. judge then weighs a measured difference against the mode
 * and the region. The ordering helpers at the end work on plain lists of ids.
 */
#include "vmm/seamless/CoherenceResidueMask.h"

#include <gtest/gtest.h>

namespace davoz {
namespace {

namespace RM = CoherenceResidueMask;
using R = RM::Rect;
using MaskRects = std::vector<R>;

TEST(CoherenceResidueMask, RectBasics) {
  R r(10, 20, 300, 40);
  EXPECT_EQ(r.description(), "10,20 300x40");
  EXPECT_EQ(R::parse("10,20 300x40"), r);
  EXPECT_EQ(R::parse("10,20,300,40"), r);
  EXPECT_EQ(R::parse("10,20,300"), std::nullopt);
  // Parsing picks out the numbers and skips what lies between them, but exactly four must remain.
  // A number too large for 64 bits is skipped as well, which is why the line with five entries
  // below still parses.
  EXPECT_EQ(R::parse("a,10,b,20,300,40"), r);
  EXPECT_EQ(R::parse("-5x+6x7x8"), R(-5, 6, 7, 8));
  EXPECT_EQ(R::parse("99999999999999999999,1,2,3,4"), R(1, 2, 3, 4));
  EXPECT_TRUE(R(0, 0, 0, 5).isEmpty());
  EXPECT_EQ(R(0, 0, 0, 5).area(), 0);
  EXPECT_TRUE(r.contains(10, 20));
  EXPECT_FALSE(r.contains(310, 20));
  EXPECT_EQ(r.intersection(R(300, 50, 100, 100)), R(300, 50, 10, 10));
  // Without overlap the result keeps the larger origin and has zero size, so it is empty but still
  // a valid rectangle.
  EXPECT_EQ(r.intersection(R(500, 500, 1, 1)), R(500, 500, 0, 0));
  EXPECT_EQ(r.offset(-10, 5), R(0, 25, 300, 40));
  // Edges of hostile rectangles saturate instead of overflowing.
  R huge(INT64_MAX - 1, 0, INT64_MAX, 1);
  EXPECT_EQ(huge.maxX(), INT64_MAX);
  EXPECT_EQ(R(0, 0, INT64_MAX, INT64_MAX).area(), INT64_MAX);
}

TEST(CoherenceResidueMask, DWMFieldFormat) {
  EXPECT_EQ(RM::dwmField(std::nullopt), std::nullopt);
  GuestWindowDWM dwm;
  dwm.frame = CoherencePixelRect(0, 0, 800, 600);
  EXPECT_EQ(RM::dwmField(dwm), "efb:0,0,800,600");
  dwm.caption = std::vector<CoherencePixelRect>{};
  // An empty caption list is written as a dash, while a missing one leaves the part out, so the
  // two stay distinct when read back.
  EXPECT_EQ(RM::dwmField(dwm), "efb:0,0,800,600|cap:-");
  dwm.buttons = CoherencePixelRect(650, 0, 150, 30);
  dwm.caption = std::vector<CoherencePixelRect>{{0, 0, 650, 30}, {700, 0, 20, 30}};
  EXPECT_EQ(RM::dwmField(dwm), "efb:0,0,800,600|cbb:650,0,150,30|cap:0,0,650,30+700,0,20,30");
}

TEST(CoherenceResidueMask, DWMFieldParseTable) {
  struct Row {
    const char* text;
    std::optional<RM::DWMField> field;
  };
  // A readable efb part is required, and a later unreadable one spoils the whole field. Errors
  // elsewhere cost less: a bad cbb is treated as absent, bad pieces of cap are dropped while the
  // good ones stay, and unknown or empty parts are ignored.
  const Row rows[] = {
      {"cap:0,0,1,1", std::nullopt},
      {"efb:1,2,3,4|cap:-", RM::DWMField{R(1, 2, 3, 4), std::nullopt, MaskRects{}}},
      {"efb:1,2,3", std::nullopt},
      {"efb:1,2,3,4,5", std::nullopt},
      {"efb:1,x,2,3,4", RM::DWMField{R(1, 2, 3, 4), std::nullopt, std::nullopt}},
      {"efb:-5,0,10,10", RM::DWMField{R(-5, 0, 10, 10), std::nullopt, std::nullopt}},
      {"efb:0,0,800,600|cbb:650,0,150,30|cap:0,0,650,30+700,0,20,30",
       RM::DWMField{R(0, 0, 800, 600), R(650, 0, 150, 30), MaskRects{R(0, 0, 650, 30), R(700, 0, 20, 30)}}},
      {"efb:1,1,1,1|efb:bad", std::nullopt},
      {"||efb:1,2,3,4||zzz:1|cbb:1,2|cap:1,1,1,1++bad+2,2,2,2",
       RM::DWMField{R(1, 2, 3, 4), std::nullopt, MaskRects{R(1, 1, 1, 1), R(2, 2, 2, 2)}}},
  };
  for (const auto& row : rows) EXPECT_EQ(RM::parseDWMField(row.text), row.field) << row.text;
  RM::DWMField f{R(-1, 2, 3, 4), R(5, 6, 7, 8), MaskRects{R(9, 10, 11, 12)}};
  EXPECT_EQ(RM::parseDWMField(RM::formatDWMField(f.efb, f.buttons, f.caption)), f);
}

TEST(CoherenceResidueMask, CaptionHeightsAndBands) {
  // Both heights grow with dpi from 40 and 64 at 100: at 150 they are 60 and 96. Below 100, or
  // with no dpi, the base values hold.
  const std::tuple<std::optional<int64_t>, int64_t, int64_t> heights[] = {
      {100, 40, 64}, {150, 60, 96}, {200, 80, 128}, {96, 40, 64}, {std::nullopt, 40, 64}};
  for (auto [dpi, fallback, max] : heights) {
    EXPECT_EQ(RM::fallbackCaptionHeight(dpi), fallback);
    EXPECT_EQ(RM::maxCaptionHeight(dpi), max);
  }
  // A caption rectangle of zero width gives no usable height, so the fallback of 40 applies across
  // the window's full width.
  RM::Window zeroCaps(3, R(10, 10, 500, 400), R(5, 5, 510, 410), std::nullopt, MaskRects{R(0, 0, 0, 30)});
  EXPECT_EQ(RM::captionBand(zeroCaps, 100), (RM::Region{RM::Kind::captionOf(3, RM::Source::fallback), R(10, 10, 500, 40), false}));
  // The caption is 100 high but the limit at dpi 100 is 64, so the band is cut and marked clamped.
  // At dpi 200 the limit is 128 and the 100 stays. The band spans the window's 800, not the
  // caption's 700.
  RM::Window tall(7, R(0, 0, 800, 600), R(0, 0, 800, 600), std::nullopt, MaskRects{R(0, 0, 700, 100)});
  auto band = RM::captionBand(tall, 100);
  EXPECT_EQ(band, (RM::Region{RM::Kind::captionOf(7, RM::Source::dwm), R(0, 0, 800, 64), true}));
  EXPECT_EQ(band.description(), "cap id=7 src=dwm 0,0 800x64 clamped");
  EXPECT_EQ(RM::captionBand(tall, 200), (RM::Region{RM::Kind::captionOf(7, RM::Source::dwm), R(0, 0, 800, 100), false}));
  RM::Window buttonsOnly(8, R(0, 0, 800, 600), R(0, 0, 800, 600), R(650, 0, 150, 31));
  EXPECT_EQ(RM::captionBand(buttonsOnly, 100).kind.source, RM::Source::cbb);
  EXPECT_EQ(RM::captionBand(buttonsOnly, 100).rect, R(0, 0, 800, 31));
}

TEST(CoherenceResidueMask, PlanLookupsAndDescribe) {
  // Window 2 has no width, window 9 is the one being examined, and the second taskbar rectangle is
  // empty. That leaves two regions: the caption band of window 1 at index 0 and the taskbar at
  // index 1.
  std::vector<RM::Window> others{RM::Window(1, R(0, 0, 800, 600)), RM::Window(2, R(0, 0, 0, 600)),
                                 RM::Window(9, R(100, 100, 300, 300))};
  auto p = RM::plan(others, 9, {R(0, 1040, 1920, 40), R(0, 0, 0, 40)}, std::nullopt,
                    {R(0, 0, 100, 100), R(50, 1000, 10, 100)});
  ASSERT_EQ(p.regions.size(), 2u);
  EXPECT_EQ(p.regionAt(5, 5), 0u);
  EXPECT_EQ(p.regionAt(5, 1050), 1u);
  EXPECT_EQ(p.regionAt(5, 500), std::nullopt);
  EXPECT_TRUE(p.inPath(55, 1050));
  EXPECT_FALSE(p.inPath(500, 500));
  // The band is 40 high and the first path rectangle 100 wide, giving 4000; the second crosses the
  // taskbar over 10 by 40, giving 400.
  EXPECT_EQ(p.pathOverlap(0), 4000);
  EXPECT_EQ(p.pathOverlap(1), 400);
  EXPECT_EQ(p.describe(RM::Mode::off), "mask=off");
  RM::Plan one{{RM::Region{RM::Kind::taskbar(), R(0, 1040, 1920, 40), false}}, {R(0, 0, 10, 10), R(5, 5, 10, 10)}};
  EXPECT_EQ(one.describe(RM::Mode::post), "mask=post regions=1 path=2 [taskbar 0,1040 1920x40 inPath=0]");
}

TEST(CoherenceResidueMask, JudgeTable) {
  using V = RM::Verdict;
  using M = RM::Mode;
  struct Row {
    M mode;
    bool region, inPath;
    int64_t primary;
    std::vector<int64_t> alts;
    V verdict;
  };
  // The last argument of judge, 10, is the largest difference that passes, so 10 is clean and 11
  // is not. Outside a region, or with the mask off, 11 is counted even if an alternative matches.
  // Hard mode excuses it inside a region, whereas post mode still counts it when the alternatives
  // are missing or over the limit too.
  const Row rows[] = {
      {M::post, true, true, 10, {}, V::clean},      {M::post, false, true, 11, {0}, V::counted},
      {M::off, true, true, 11, {0}, V::counted},    {M::hard, true, false, 11, {99}, V::excused},
      {M::hard, true, true, 11, {99, 10}, V::excused}, {M::post, true, false, 11, {}, V::counted},
      {M::post, true, false, 11, {11}, V::counted},
  };
  for (const auto& r : rows) EXPECT_EQ(RM::judge(r.mode, r.region, r.inPath, r.primary, r.alts, 10), r.verdict);
}

TEST(CoherenceResidueMask, Orderings) {
  // The second list is put in front in reverse, then the remaining ids follow in their old order.
  // Duplicates appear once, and id 5 below is added although the first list lacks it.
  EXPECT_EQ(RM::zOrder({1, 2, 3, 4}, {3, 1}), (std::vector<int64_t>{1, 3, 2, 4}));
  EXPECT_EQ(RM::zOrder({1, 2}, {}), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(RM::zOrder({1, 2, 1}, {1, 5}), (std::vector<int64_t>{5, 1, 2}));
  EXPECT_FALSE(RM::isAbove(1, 1, {1}));
  EXPECT_TRUE(RM::isAbove(1, 2, {1, 2}));
  EXPECT_FALSE(RM::isAbove(2, 1, {1, 2}));
  EXPECT_FALSE(RM::isAbove(1, 3, {1, 2}));
  // The order comes from the first list; the second only selects, so 1 is dropped.
  EXPECT_EQ(RM::captureOrder({5, 1, 9}, {9, 5}), (std::vector<uint32_t>{5, 9}));
}

}  // namespace
}  // namespace davoz
