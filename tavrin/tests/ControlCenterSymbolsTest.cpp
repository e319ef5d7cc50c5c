// The control centre shows its symbols as drawn images: the toolbar's tools, the cards' buttons
// (the start symbol following the runner state) and the empty state's icon.
#include "platform/ui/Controls.h"
#include "platform/ui/SymbolImage.h"
#include "platform/ui/Toolbar.h"
#include "tavrin/tests/TavrinTestSupport.h"

namespace {

using namespace tavrin;
using tavtest::TavrinTest;

class ControlCenterSymbolsTest : public TavrinTest {};

bool samePicture(const std::shared_ptr<ui::NSImage>& a, const std::shared_ptr<ui::NSImage>& b) {
  return a && b && a->pixelsWide() == b->pixelsWide() && a->pixelsHigh() == b->pixelsHigh() && a->bytes() == b->bytes();
}

TEST_F(ControlCenterSymbolsTest, ToolbarToolsCarryTheirSymbolsDescribedByTheirLabels) {
  auto cc = makeControl();
  auto toolbar = cc->window()->toolbar();
  ASSERT_TRUE(toolbar);
  for (const auto& tool : ControlCenter::tools()) {
    SCOPED_TRACE(tool.id);
    auto item = cc->itemForItemIdentifier(*toolbar, tool.id, true);
    ASSERT_TRUE(item);
    ASSERT_TRUE(item->image);
    EXPECT_EQ(item->image->accessibilityDescription, tool.label);
    EXPECT_TRUE(samePicture(item->image, ui::systemSymbolImage(tool.symbol)));
  }
  auto view = cc->itemForItemIdentifier(*toolbar, "view", true);
  ASSERT_TRUE(view && view->image);
  EXPECT_EQ(view->image->accessibilityDescription, "Görünüm ve sıralama");
  // Without a paused runner the pause tool keeps its label and symbol.
  auto pause = cc->itemForItemIdentifier(*toolbar, "pause", true);
  cc->validateToolbarItem(*pause);
  EXPECT_EQ(pause->image->accessibilityDescription, "Duraklat");
  EXPECT_TRUE(samePicture(pause->image, ui::systemSymbolImage("pause.fill")));
}

TEST_F(ControlCenterSymbolsTest, TheStartSymbolFollowsTheRunnerState) {
  auto a = addVM("Alfa");
  auto cc = makeControl();
  auto card = cc->cards().at(0);
  const ui::NSImageSymbolConfiguration buttons{13, ui::NSSymbolWeight::medium};
  struct Case {
    kelto::VMRunner::State state;
    std::string symbol, tip;
  } cases[] = {
      {kelto::VMRunner::State::external({44}), "macwindow", "Pencereyi Öne Getir"},
      {kelto::VMRunner::State::paused(2), "play.fill", "Sürdür"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tip);
    cc->demoStates = {{a.url, c.state}};
    cc->updateCards();
    card = cc->cards().at(0);
    ASSERT_TRUE(card->startButton()->image);
    EXPECT_TRUE(samePicture(card->startButton()->image, ui::systemSymbolImage(c.symbol, {}, buttons)));
    EXPECT_EQ(card->startButton()->title(), "");
    // The play overlay shows the same symbol in white.
    auto overlay = card->playButton()->image;
    ASSERT_TRUE(overlay);
    EXPECT_FALSE(overlay->isTemplate);
    EXPECT_TRUE(samePicture(overlay, ui::tintedImage(ui::systemSymbolImage(c.symbol, {}, {16, ui::NSSymbolWeight::semibold}),
                                                     ui::NSColor::white())));
  }
  for (const auto& [button, symbol] : {std::pair{card->stopButton(), "stop.fill"}, {card->suspendButton(), "moon.zzz"},
                                       {card->settingsButton(), "gearshape"}, {card->moreButton(), "ellipsis"}})
    EXPECT_TRUE(samePicture(button->image, ui::systemSymbolImage(symbol, {}, buttons))) << symbol;
}

TEST_F(ControlCenterSymbolsTest, TheEmptyStateShowsItsSymbol) {
  auto cc = makeControl();
  cc->setSearchText("x");
  auto icon = std::dynamic_pointer_cast<ui::NSImageView>(cc->emptyStack()->arrangedSubviews().at(0));
  ASSERT_TRUE(icon);
  const auto desktop = icon->image();
  ASSERT_TRUE(desktop);
  addVM("Bir");
  cc->reload();
  cc->setSearchText("yok");
  ASSERT_TRUE(icon->image());
  EXPECT_FALSE(samePicture(icon->image(), desktop));  // the magnifying glass now
}

}  // namespace
