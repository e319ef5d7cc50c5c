/*
 * Checks how a point in a guest window is judged to be caption or not. A Guess works from process
 * name, position, height, DPI and maximized state, and is refined by confirmed and rejected spots
 * that it stores per process. The rule takes a whole window and reports which source decided: the
 * DWM rectangles or the guess as fallback. Tests that teach a Guess depend on call order, because
 * stored spots change later verdicts.
 */
#include "vmm/seamless/CoherenceCaption.h"

#include <gtest/gtest.h>

namespace davoz {
namespace {

using Guess = CoherenceCaptionGuess;
using Spot = Guess::Spot;
using V = Guess::Verdict;
using Source = CoherenceCaptionRule::Source;

TEST(CoherenceCaptionGuess, VerdictTable) {
  Guess g;
  struct Row {
    const char* name;
    std::optional<std::string> process;
    Spot spot;
    int64_t height;
    std::optional<int64_t> dpi;
    bool maximized;
    V verdict;
  };
  // The band scales with DPI: at 150 %, y = 20 is about 13 unscaled pixels and hits, while y = 8
  // is about 5 and misses. Right edges are exclusive, so x = 1000 in a width of 1000 is outside.
  const Row rows[] = {
      {"band at 150 %", "app.exe", Spot::at(400, 20, 1000), 600, 150, false, V::band},
      {"above the band at 150 %", "app.exe", Spot::at(400, 8, 1000), 600, 150, false, V::no},
      {"window too low for a band", "app.exe", Spot::at(400, 20, 1000), 59, 100, false, V::no},
      {"window just high enough", "app.exe", Spot::at(400, 20, 1000), 61, 100, false, V::band},
      {"tab app in any case", "Chrome.EXE", Spot::at(400, 20, 1000), 600, 100, false, V::no},
      {"left of the band", std::nullopt, Spot::at(300, 20, 1000), 600, 100, false, V::no},
      {"on the buttons", std::nullopt, Spot::at(900, 20, 1000), 600, 100, false, V::no},
      {"maximized", std::nullopt, Spot::at(400, 20, 1000), 600, 100, true, V::no},
      {"outside", std::nullopt, Spot::at(1000, 20, 1000), 600, 100, false, V::no},
  };
  for (const auto& r : rows) EXPECT_EQ(g.verdict(r.process, r.spot, r.height, r.dpi, r.maximized), r.verdict) << r.name;
}

TEST(CoherenceCaptionGuess, Learning) {
  Guess g;
  Spot s = Spot::at(400, 20, 1000);
  g.confirmed("CHROME.exe", s, 100);
  // Process names match without regard to case, and a learned spot outranks the exclusion of tab
  // apps seen in the verdict table.
  EXPECT_EQ(g.verdict("chrome.exe", s, 600, 100, false), V::learned);
  EXPECT_EQ(g.learned("chrome.exe", Spot::at(420, 30, 1000), 100), true);
  g.rejected("app.exe", s, 100);
  EXPECT_EQ(g.verdict("app.exe", s, 600, 100, false), V::no);
  EXPECT_EQ(g.learned("app.exe", s, 100), false);
  // Confirming a spot also removes the matching rejection; otherwise the same place would be both
  // good and bad.
  g.confirmed("app.exe", s, 100);
  EXPECT_TRUE(g.bad["app.exe"].empty());
  EXPECT_EQ(g.verdict("app.exe", s, 600, 100, false), V::learned);
  // Within half the radius (11 at 100 %) nothing is added.
  g.confirmed("app.exe", Spot::at(410, 20, 1000), 100);
  EXPECT_EQ(g.ok["app.exe"].size(), 1u);
  // 412 is 12 pixels from the stored 400, beyond the 11, and the distance to the right edge
  // differs far more (1588 against 600), so a second spot is stored.
  g.confirmed("app.exe", Spot::at(412, 20, 2000), 100);
  EXPECT_EQ(g.ok["app.exe"].size(), 2u);
  EXPECT_EQ(g.learned("x.exe", s, 100), std::nullopt);
}

TEST(CoherenceCaptionGuess, SeventeenthSpotDropsFirst) {
  Guess g;
  // Spots lie 100 pixels apart so that none merges with its neighbour. The 17th pushes out i = 0,
  // leaving i = 1 with fromLeft 100 in front.
  for (int i = 0; i < 17; ++i) g.confirmed("a.exe", Spot{i * 100, i * 100 + 5000, 10}, 100);
  ASSERT_EQ(g.ok["a.exe"].size(), 16u);
  EXPECT_EQ(g.ok["a.exe"].front().fromLeft, 100);
}

GuestWindowInfo dwmWindow(std::vector<CoherencePixelRect> caption) {
  GuestWindowInfo w;
  w.id = 1;
  w.x = 100, w.y = 100, w.width = 1000, w.height = 600;
  w.process = "app.exe";
  GuestWindowDWM d;
  d.frame = CoherencePixelRect(100, 100, 1000, 600);
  // Buttons and caption are relative to the window, unlike the frame: the point (1000, 110)
  // becomes (900, 10), inside 850 to 1000.
  d.buttons = CoherencePixelRect(850, 0, 150, 30);
  d.caption = std::move(caption);
  w.dwm = d;
  return w;
}

TEST(CoherenceCaptionRule, DWMTable) {
  Guess g;
  auto narrow = dwmWindow({{0, 0, 100, 30}});   // 10 % of the frame width
  auto wide = dwmWindow({{0, 0, 200, 30}});     // 20 %
  auto empty = dwmWindow({});
  struct Row {
    const char* name;
    GuestWindowInfo w;
    int64_t px, py;
    std::pair<V, Source> expected;
  };
  const Row rows[] = {
      {"inside the caption", narrow, 150, 115, {V::caption, Source::dwm}},
      {"narrow captions fall back to the band", narrow, 600, 120, {V::band, Source::fallback}},
      {"wide captions are trusted", wide, 600, 120, {V::no, Source::dwm}},
      {"empty caption list", empty, 600, 120, {V::no, Source::dwm}},
      {"on the buttons", narrow, 1000, 110, {V::no, Source::dwm}},
      {"outside the window", narrow, 50, 110, {V::no, Source::dwm}},
  };
  for (const auto& r : rows) EXPECT_EQ(CoherenceCaptionRule::verdict(r.w, r.px, r.py, 100, g, true), r.expected) << r.name;
  // A confirmed spot on the buttons does not make them a caption.
  g.confirmed("app.exe", Spot{900, 100, 10}, 100);
  EXPECT_EQ(CoherenceCaptionRule::verdict(narrow, 1000, 110, 100, g, true), std::make_pair(V::no, Source::dwm));
  // Without DWM use the guess decides, with the window's maximized state.
  auto maxed = narrow;
  maxed.state = GuestWindowState::maximized;
  // A fresh Guess keeps the spot learned above out of these two checks.
  EXPECT_EQ(CoherenceCaptionRule::verdict(maxed, 600, 120, 100, Guess(), false), std::make_pair(V::no, Source::fallback));
  EXPECT_EQ(CoherenceCaptionRule::verdict(narrow, 600, 120, 100, Guess(), false), std::make_pair(V::band, Source::fallback));
}

}  // namespace
}  // namespace davoz
