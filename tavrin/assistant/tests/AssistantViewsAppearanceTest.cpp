// The assistant's tiles, step circles and option cards take their colours from the effective
// appearance and take the other shades when it changes while they are shown.
#include <gtest/gtest.h>

#include "platform/ui/Appearance.h"
#include "tavrin/assistant/AssistantViews.h"
#include "tavrin/assistant/tests/TavrinTestSupport.h"

namespace tavrin {
namespace {

using graphics::SystemColor;
using ui::NSAppearanceName;

// Fixes the appearance before each test and lifts the override afterwards, so results do not
// depend on the system's setting and no shade leaks into the next test.
class AssistantViewsAppearanceTest : public tavrintest::TavrinUITest {
 protected:
  void SetUp() override { ui::setAppearance(NSAppearanceName::aqua); }
  void TearDown() override { ui::setAppearance(std::nullopt); }
  void switchTo(NSAppearanceName a) {
    ui::setAppearance(a);
    // The condition holds from the start, so this call does not wait for any particular state of
    // the views.
    run([] { return true; }, 1);
  }
  // Resolves a system colour for a named appearance instead of the current one, so the expected
  // value does not depend on the switch under test. A given alpha replaces the colour's own; it is
  // not multiplied with it.
  static ui::NSColor in(SystemColor c, NSAppearanceName a, std::optional<double> alpha = {}) {
    auto v = ui::systemColor(c, a);
    if (alpha) v.alpha = *alpha;
    return v;
  }
};

TEST_F(AssistantViewsAppearanceTest, TilesStepsAndOptionCardsRecolourOnAChange) {
  auto tile = TileView::make("opticaldisc", "ISO", "Bir kurulum diski", 32, 200, 140);
  // Stays unselected, so one pass covers both looks of a tile.
  auto other = TileView::make("externaldrive", "Disk", "Var olan bir disk", 32, 200, 140);
  tile->setSelected(true);
  auto steps = StepIndicatorView::make({"Kaynak", "Sistem", "Kaynaklar", "Disk", "Özet"});
  steps->setCurrent(1);
  auto card = OptionCardView::make(CGRect(0, 0, 400, 64));

  // The views are made once, outside the loop, so they have to recolour themselves. The return to
  // aqua shows that no dark shade is left behind.
  for (auto a : {NSAppearanceName::aqua, NSAppearanceName::darkAqua, NSAppearanceName::aqua}) {
    switchTo(a);
    const char* name = a == NSAppearanceName::darkAqua ? "dark" : "light";
    EXPECT_EQ(tile->layer()->borderColor, in(SystemColor::controlAccent, a)) << name;
    EXPECT_EQ(tile->layer()->backgroundColor, in(SystemColor::controlAccent, a, 0.14)) << name;
    EXPECT_EQ(other->layer()->borderColor, in(SystemColor::separator, a)) << name;
    EXPECT_EQ(other->layer()->backgroundColor, in(SystemColor::label, a, 0.03)) << name;
    EXPECT_TRUE(tile->isSelected()) << "a change of appearance keeps the choice";
    EXPECT_FALSE(other->isSelected());
    EXPECT_EQ(card->layer()->borderColor, in(SystemColor::separator, a)) << name;
    EXPECT_EQ(card->layer()->backgroundColor, in(SystemColor::label, a, 0.03)) << name;
    // The steps rebuild: one row of [circle, title], bar, [circle, title], bar, ...
    ASSERT_EQ(steps->subviews().size(), 1u);
    // Fetched again on each pass: the rebuild replaces the row, and a reference kept from the pass
    // before would dangle.
    const auto& parts = steps->subviews()[0]->subviews();
    // Five steps and the four bars between them. Steps stand at even positions and bars at odd
    // ones.
    ASSERT_EQ(parts.size(), 9u);
    EXPECT_EQ(steps->stepStates(), (std::vector<std::string>{"done", "current", "todo", "todo", "todo"}));
    // Step i is at position 2i with its circle as first child, so circle(2) reads parts[4]. The
    // third step stands for all that are still to come.
    auto circle = [&](size_t i) { return parts[2 * i]->subviews().at(0)->layer(); };
    auto done = circle(0), current = circle(1), todo = circle(2);
    // The bar leading to the current step is filled with the accent colour; the bar after it keeps
    // the separator colour.
    EXPECT_EQ(parts[1]->layer()->backgroundColor, in(SystemColor::controlAccent, a)) << name;
    EXPECT_EQ(parts[3]->layer()->backgroundColor, in(SystemColor::separator, a)) << name;
    EXPECT_EQ(done->backgroundColor, in(SystemColor::controlAccent, a, 0.18)) << name;
    EXPECT_EQ(current->backgroundColor, in(SystemColor::controlAccent, a)) << name;
    EXPECT_EQ(todo->borderColor, in(SystemColor::tertiaryLabel, a)) << name;
  }
}

// The check of a finished step and the numbers of the others stand in the middle of their
// circles, both ways.
TEST_F(AssistantViewsAppearanceTest, StepMarksAreCentredInTheirCircles) {
  auto steps = StepIndicatorView::make({"Kaynak", "Sistem", "Kaynaklar"});
  // With the middle step current, the three circles show a finished, a current and a coming step.
  steps->setCurrent(1);
  ASSERT_EQ(steps->subviews().size(), 1u);
  const auto& parts = steps->subviews()[0]->subviews();
  ASSERT_EQ(parts.size(), 5u);
  for (size_t i = 0; i < 3; ++i) {
    auto circle = parts[2 * i]->subviews().at(0);
    ASSERT_EQ(circle->subviews().size(), 1u) << i;
    CGRect mark = circle->subviews()[0]->frame();
    // A mark without height could be centred and still be invisible, so its size is checked first.
    EXPECT_GT(mark.height(), 0) << i;
    EXPECT_DOUBLE_EQ(mark.midX(), circle->bounds().midX()) << i;
    EXPECT_DOUBLE_EQ(mark.midY(), circle->bounds().midY()) << i;
  }
}

// Tiles side by side whose titles and subtitles wrap to different line counts still start their
// titles at one height, each subtitle 6 points under its title and every part inside its tile.
TEST_F(AssistantViewsAppearanceTest, TilesOfARowStandTheirTitlesAtOneHeight) {
  // The first tile has short texts, the second a long subtitle and the third a long title, so each
  // cause of uneven titles occurs.
  std::vector<std::shared_ptr<TileView>> tiles{
      TileView::make("opticaldisc", "ISO", "Kısa", 36, 220, 150),
      TileView::make("internaldrive", "Disk",
                     "Kurulu .raw diski kullanın ya da qcow2/VHDX/Parallels/UTM diskini çevirin",
                     36, 220, 150),
      TileView::make("externaldrive", "ISO görüntüsünden yeni bir kurulum", "Kısa", 36, 220, 150),
  };
  // These four checks prove that the texts really wrap differently and the titles start at
  // different heights. Without them the test could pass with nothing to align.
  ASSERT_GT(tiles[1]->subtitleLabel->frame().height(), tiles[0]->subtitleLabel->frame().height());
  ASSERT_GT(tiles[2]->titleLabel->frame().height(), tiles[0]->titleLabel->frame().height());
  ASSERT_NE(tiles[0]->titleLabel->frame().maxY(), tiles[1]->titleLabel->frame().maxY());
  ASSERT_NE(tiles[0]->titleLabel->frame().maxY(), tiles[2]->titleLabel->frame().maxY());
  TileView::alignTitles(tiles);
  for (size_t i = 1; i < tiles.size(); ++i) {
    EXPECT_DOUBLE_EQ(tiles[0]->titleLabel->frame().maxY(), tiles[i]->titleLabel->frame().maxY()) << i;
    EXPECT_DOUBLE_EQ(tiles[0]->icon->frame().minY(), tiles[i]->icon->frame().minY()) << i;
  }
  for (auto& t : tiles) {
    // The y axis points up, so the gap runs from the title's lower edge down to the subtitle's
    // upper edge.
    EXPECT_DOUBLE_EQ(t->titleLabel->frame().minY() - t->subtitleLabel->frame().maxY(), 6);
    for (auto& v : t->subviews()) {
      EXPECT_GE(v->frame().minY(), 0);
      EXPECT_LE(v->frame().maxY(), t->bounds().height());
    }
  }
}

}  // namespace
}  // namespace tavrin
