/*
 * Checks how card rectangles are found in a popup's sampled pixels. A grid of colours goes into
 * detect, which looks for a dominant colour, groups the matching rows into bands and returns
 * cards, full, unknown or blank. The helpers draw grids from text and fix most thresholds, so a
 * table row only has to give a picture, a frame and the expected result.
 */
#include "vmm/seamless/CoherencePopupCard.h"

#include <gtest/gtest.h>

namespace davoz {
namespace {

namespace PC = CoherencePopupCard;

}  // namespace

namespace CoherencePopupCard {
// GoogleTest finds this printer through argument-dependent lookup, so it has to stay in the
// namespace of Result. The names are indexed by the numeric value of kind and must keep the same
// order as that enum.
void PrintTo(const Result& r, std::ostream* os) {
  const char* names[] = {"cards", "full", "unknown", "blank"};
  *os << names[int(r.kind)];
  for (const auto& c : r.list) *os << " (" << c.x << "," << c.y << " " << c.width << "x" << c.height << ")";
}
}  // namespace CoherencePopupCard

namespace {
using Rect = VDisplayPCI::Rect;
using Result = PC::Result;

// A sample grid drawn from text: '#' is the card colour (white), 'r' red, '.' margin, which
// alternates between two greys so that it never outnumbers the card.
PC::Grid grid(const std::vector<std::string>& rows, int64_t x0 = 10, int64_t y0 = 10) {
  PC::Grid g;
  // Sample column c stands for x = x0 + 2c, and rows work the same way; the expected rectangles
  // below follow from this.
  g.x0 = x0, g.y0 = y0, g.step = 2;
  g.rows = int64_t(rows.size());
  g.cols = int64_t(rows[0].size());
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t c = 0; c < rows[r].size(); ++c) {
      char ch = rows[r][c];
      g.rgb.push_back(ch == '#' ? 0xFFFFFF : ch == 'r' ? 0xFF0000 : (r + c) % 2 ? 0x404040 : 0x808080);
    }
  return g;
}

// The 0.3 is the smallest share of samples the dominant colour may hold, and gapRows is the
// longest run of empty rows that still joins two bands.
Result detect(const PC::Grid& g, Rect frame, int64_t gapRows = 6) {
  return PC::detect(g, frame, 3, 0.3, gapRows, 3);
}

TEST(CoherencePopupCard, StepAppliesDominant) {
  // The expected steps are dpi / 50 with halves taken up and a floor of 2: 125 gives 2.5 and so 3,
  // while 50 gives 1 and is raised to 2. A missing dpi also gives 2.
  const std::pair<std::optional<int64_t>, int64_t> steps[] = {
      {std::nullopt, 2}, {100, 2}, {125, 3}, {150, 3}, {175, 4}, {200, 4}, {50, 2}};
  for (auto [dpi, s] : steps) EXPECT_EQ(PC::step(dpi), s);
  GuestWindowInfo w;
  w.kind = GuestWindowKind::popup;
  EXPECT_TRUE(PC::applies(w));
  w.kind = GuestWindowKind::app;
  EXPECT_FALSE(PC::applies(w));
  w.notification = true;
  EXPECT_TRUE(PC::applies(w));
  // A card list that is already present, even an empty one, means there is nothing to detect.
  w.cards = std::vector<CoherencePixelRect>{};
  EXPECT_FALSE(PC::applies(w));
  EXPECT_EQ(PC::dominant({}, 3), std::nullopt);
  // 5 and 9 are too far apart for the tolerance of 3 and tie at two of five samples, and 5 wins.
  // Below, 1 and 2 are close enough to be counted together, which gives two thirds.
  EXPECT_EQ(PC::dominant({5, 9, 5, 9, 0x100}, 3), (PC::Dominant{5, 0.4}));
  EXPECT_EQ(PC::dominant({1, 2, 100}, 3), (PC::Dominant{1, 2.0 / 3}));
}

TEST(CoherencePopupCard, DetectTable) {
  struct Row {
    const char* name;
    std::vector<std::string> grid;
    Rect frame;
    Result expected;
  };
  // A card reaches one step beyond its outer matching samples. In the margin case columns 1 to 7
  // lie at x 12 to 24, so the card runs from 10 to 26 and is 16 wide. The result is then cut to
  // the frame: six white columns reach from 8 to 22, which fills the frame from 10 to 22 and
  // counts as full.
  const Row rows[] = {
      {"too few columns", {"###", "###", "###", "###"}, {0, 0, 30, 30}, Result::unknown()},
      {"white fills the frame", std::vector<std::string>(6, "######"), {10, 10, 12, 12}, Result::full()},
      {"one card with margins",
       {"..........", ".#######..", ".#######..", ".#######..", ".#######..", ".#######..",
        ".#######..", ".#######..", "..........", ".........."},
       {0, 0, 30, 30},
       Result::makeCards({Rect{10, 10, 16, 16}})},
      {"gap of 6 rows is bridged",
       {".########.", ".########.", ".########.", ".########.", "..........", "..........",
        "..........", "..........", "..........", "..........", ".########.", ".########.",
        ".########.", ".########."},
       {0, 0, 40, 48},
       Result::makeCards({Rect{10, 8, 18, 30}})},
      {"gap of 7 rows splits the bands",
       {".########.", ".########.", ".########.", ".########.", "..........", "..........",
        "..........", "..........", "..........", "..........", "..........", ".########.",
        ".########.", ".########.", ".########."},
       {0, 0, 30, 44},
       Result::makeCards({Rect{10, 8, 18, 10}, Rect{10, 30, 18, 10}})},
      {"single matching samples do not count",
       {"r.r.r.r.", ".r.r.r.r", "r.r.r.r.", ".r.r.r.r", "r.r.r.r.", ".r.r.r.r"},
       {0, 0, 30, 30},
       Result::unknown()},
      {"cards under a quarter of the frame", std::vector<std::string>(6, "######"), {0, 0, 100, 100},
       Result::unknown()},
  };
  for (const auto& row : rows) EXPECT_EQ(detect(grid(row.grid), row.frame), row.expected) << row.name;
  PC::Grid black = grid(std::vector<std::string>(6, "......"));
  black.rgb.assign(black.rgb.size(), 0);
  EXPECT_EQ(detect(black, {0, 0, 30, 30}), Result::blank());
  PC::Grid shortList = grid(std::vector<std::string>(6, "######"));
  // With fewer samples than rows times columns the grid cannot be read reliably, so the result is
  // unknown.
  shortList.rgb.pop_back();
  EXPECT_EQ(detect(shortList, {10, 10, 12, 12}), Result::unknown());
}

TEST(CoherencePopupCard, ShortBandDroppedAndShareAtMinimum) {
  // A two-row band that touches no other band is dropped; the big card stays.
  auto g = grid({".########.", ".########.", ".########.", ".########.", ".########.", "..........",
                 "..........", ".....##...", ".....##..."});
  // With a gap limit of 1 the two empty rows keep the small band apart from the card.
  EXPECT_EQ(detect(g, {0, 0, 30, 28}, 1), Result::makeCards({Rect{10, 8, 18, 12}}));
  // Exactly the minimum share is accepted: 12 of 40 samples are white, the rest all differ.
  PC::Grid h;
  h.step = 2, h.cols = 10, h.rows = 4;
  // The top red bits change from one sample to the next and the low bits hold the index, so no two
  // of these colours are close enough to be counted together.
  for (uint32_t i = 0; i < 40; ++i) h.rgb.push_back(((0x100000u * (i + 1)) & 0xF00000u) | i);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) h.rgb[size_t(r * 10 + c)] = 0xFFFFFF;
  EXPECT_EQ(PC::detect(h, {0, 0, 8, 6}, 3, 0.3, 6, 3), Result::full());
  EXPECT_EQ(PC::detect(h, {0, 0, 8, 6}, 3, 0.31, 6, 3), Result::unknown());
}

TEST(CoherencePopupCard, ShownAndLocalCards) {
  EXPECT_EQ(Result::blank().shown(false), std::vector<Rect>{});
  // Only a blank result depends on the flag: false gives an empty list, true gives no value.
  EXPECT_EQ(Result::blank().shown(true), std::nullopt);
  EXPECT_EQ(Result::full().shown(false), std::nullopt);
  EXPECT_EQ(Result::unknown().shown(true), std::nullopt);
  EXPECT_EQ(Result::makeCards({Rect{1, 2, 3, 4}}).shown(true), (std::vector<Rect>{{1, 2, 3, 4}}));
  EXPECT_EQ(Result::full().cards(), std::nullopt);
  EXPECT_EQ(PC::localCards({}, CGRect(0, 0, 10, 10), 2), std::vector<CGRect>{});
  EXPECT_EQ(PC::localCards({Rect{20, 20, 5, 5}}, CGRect(0, 0, 10, 10), 2), std::nullopt);
  // The card is cut to the window, leaving 8 by 6 at 4,6, then moved by the window's origin to
  // 2,4. A scale of 0 leaves that as it is; a scale of 2 halves it.
  EXPECT_EQ(PC::localCards({Rect{4, 6, 20, 20}}, CGRect(2, 2, 10, 10), 0), (std::vector<CGRect>{{2, 4, 8, 6}}));
  EXPECT_EQ(PC::localCards({Rect{4, 6, 20, 20}}, CGRect(2, 2, 10, 10), 2), (std::vector<CGRect>{{1, 2, 4, 3}}));
}

}  // namespace
}  // namespace davoz
