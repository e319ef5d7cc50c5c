// The control centre shows its symbols as drawn images: the toolbar's tools, the cards' buttons
// (the start symbol following the runner state) and the empty state's icon.
#include "platform/ui/Controls.h"
#include "platform/ui/SymbolImage.h"
#include "platform/ui/Toolbar.h"
#include "tavrin/CloneSheet.h"
#include "tavrin/Labels.h"
#include "tavrin/tests/TavrinTestSupport.h"

namespace {

using namespace tavrin;
using tavtest::TavrinTest;

// An empty subclass, so these tests share TavrinTest's set-up under their own suite name.
class ControlCenterSymbolsTest : public TavrinTest {};

// Compares drawn content, not pointers, so two separately made images of one symbol match. The
// dimensions count as well as the bytes: a 2x8 and a 4x4 picture can hold the same number of them.
// A null on either side gives false, even when both are null.
bool samePicture(const std::shared_ptr<ui::NSImage>& a, const std::shared_ptr<ui::NSImage>& b) {
  return a && b && a->pixelsWide() == b->pixelsWide() && a->pixelsHigh() == b->pixelsHigh() && a->bytes() == b->bytes();
}

TEST_F(ControlCenterSymbolsTest, ToolbarToolsCarryTheirSymbolsDescribedByTheirLabels) {
  auto cc = makeControl();
  auto toolbar = cc->window()->toolbar();
  ASSERT_TRUE(toolbar);
  EXPECT_EQ(toolbar->displayMode(), ui::NSToolbarDisplayMode::iconOnly);
  for (const auto& tool : ControlCenter::tools()) {
    SCOPED_TRACE(tool.id);
    auto item = cc->itemForItemIdentifier(*toolbar, tool.id, true);
    ASSERT_TRUE(item);
    ASSERT_TRUE(item->image);
    EXPECT_EQ(item->image->accessibilityDescription, tool.label);
    // The expected symbol is made without a description, which samePicture does not look at; the
    // line above covers that part.
    EXPECT_TRUE(samePicture(item->image, ui::systemSymbolImage(tool.symbol)));
  }
  auto view = cc->itemForItemIdentifier(*toolbar, "view", true);
  ASSERT_TRUE(view && view->image);
  EXPECT_EQ(view->image->accessibilityDescription, "Görünüm ve sıralama");
  // Without a paused runner the pause tool keeps its label and symbol.
  auto pause = cc->itemForItemIdentifier(*toolbar, "pause", true);
  // Validated before it is read, so the expectations cover what validation leaves on the item, not
  // just what its creation put there.
  cc->validateToolbarItem(*pause);
  EXPECT_EQ(pause->image->accessibilityDescription, "Duraklat");
  EXPECT_TRUE(samePicture(pause->image, ui::systemSymbolImage("pause.fill")));
}

TEST_F(ControlCenterSymbolsTest, TheStartSymbolFollowsTheRunnerState) {
  auto a = addVM("Alfa");
  auto cc = makeControl();
  auto card = cc->cards().at(0);
  // Size and weight change the drawn pixels, so the expected symbols must be made with the
  // buttons' own configuration to match byte for byte. The play overlay has another one, 16 and
  // semibold.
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
    // Fetched again after each update, so the checks hold whether updateCards keeps the card
    // object or replaces it.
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
  // Runs once, on the card left by the last case, so these symbols are checked in the paused
  // state. Only the first entry spells out std::pair; the braced ones convert to the type deduced
  // from it.
  for (const auto& [button, symbol] : {std::pair{card->stopButton(), "stop.fill"}, {card->suspendButton(), "moon.zzz"},
                                       {card->settingsButton(), "gearshape"}, {card->moreButton(), "ellipsis"}})
    EXPECT_TRUE(samePicture(button->image, ui::systemSymbolImage(symbol, {}, buttons))) << symbol;
}

TEST_F(ControlCenterSymbolsTest, TheEmptyStateShowsItsSymbol) {
  auto cc = makeControl();
  // A search is already set before this test adds a VM, so the first icon is the one for an empty
  // library, even with a search text present.
  cc->setSearchText("x");
  // The same view is read again after the reload below: the test relies on the empty state
  // changing this view's image in place. A newly built view would leave this one showing the old
  // picture.
  auto icon = std::dynamic_pointer_cast<ui::NSImageView>(cc->emptyStack()->arrangedSubviews().at(0));
  ASSERT_TRUE(icon);
  const auto desktop = icon->image();
  ASSERT_TRUE(desktop);
  addVM("Bir");
  cc->reload();
  cc->setSearchText("yok");
  // Needed before the comparison: samePicture is false for a null image, so a missing icon would
  // otherwise pass as a different one.
  ASSERT_TRUE(icon->image());
  EXPECT_FALSE(samePicture(icon->image(), desktop));  // the magnifying glass now
}

}  // namespace

namespace {

TEST_F(ControlCenterSymbolsTest, DockAndViewMenuItemsCarryTheirSymbols) {
  auto a = addVM("Alfa");
  auto b = addVM("Beta");
  auto cc = makeControl();
  // Only Beta gets a state. Alfa, at index 0, is therefore expected to offer Başlat, and Beta, at
  // index 1, Sürdür and Durdur.
  cc->demoStates = {{b.url, kelto::VMRunner::State::paused(2)}};
  auto menu = cc->dockMenu({}, "dockStart:", "dockStop:", "dockShow:");
  ASSERT_EQ(menu->numberOfItems(), 2);
  // Items are looked up by title, so their order and further entries are not checked. Sürdür has
  // playpause.fill here, while a paused card's start button shows play.fill.
  const std::pair<int, std::vector<std::pair<const char*, const char*>>> expected[] = {
      {0, {{"Başlat", "play.fill"}, {"Kontrol Merkezi'nde Göster", "macwindow"}}},
      {1, {{"Sürdür", "playpause.fill"}, {"Durdur", "stop.fill"}, {"Pencereyi Öne Getir", "macwindow"}}},
  };
  for (const auto& [index, items] : expected) {
    auto top = menu->itemAtIndex(index);
    EXPECT_TRUE(samePicture(top->image, ui::systemSymbolImage("desktopcomputer"))) << top->title;
    for (auto [title, symbol] : items) {
      auto item = top->submenu()->itemWithTitle(title);
      ASSERT_TRUE(item) << title;
      EXPECT_TRUE(samePicture(item->image, ui::systemSymbolImage(symbol))) << title;
    }
  }
  const std::pair<const char*, const char*> view[] = {{"Büyük Önizleme", "rectangle.grid.1x2"},
                                                      {"Sıkışık Liste", "list.bullet"},
                                                      {"Ada Göre", "textformat"},
                                                      {"Duruma Göre", "circle.lefthalf.filled"},
                                                      {"Son Kullanıma Göre", "clock"}};
  auto items = cc->viewMenuItems();
  for (const auto& [title, symbol] : view) {
    // A plain variable for the lambda: before C++20 a structured binding such as title cannot be
    // captured.
    const std::string wanted = title;
    auto it = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i->title == wanted; });
    ASSERT_NE(it, items.end()) << title;
    EXPECT_TRUE(samePicture((*it)->image, ui::systemSymbolImage(symbol))) << title;
  }
}

TEST_F(ControlCenterSymbolsTest, TheCloneSheetShowsTheCloneSymbolInTheAccentColour) {
  auto vm = addVM("Alfa");
  auto sheet = CloneSheet::make(vm, "Alfa Kopya", [](const std::string&) { return std::nullopt; });
  ASSERT_TRUE(sheet->icon());
  // Size, weight and accent colour all reach the pixels, so a difference in one of them can fail
  // the comparison.
  const auto expected =
      ui::tintedImage(ui::systemSymbolImage("plus.square.on.square", {}, {28, ui::NSSymbolWeight::regular}),
                      SystemColors::accent);
  EXPECT_TRUE(samePicture(sheet->icon()->image(), expected));
  // It sits in the sheet, left of the title.
  const auto& views = sheet->panel()->contentView()->subviews();
  EXPECT_NE(std::find(views.begin(), views.end(), sheet->icon()), views.end());
  // Strictly less: an icon that only touches the title's left edge fails too.
  EXPECT_LT(sheet->icon()->frame().maxX(), sheet->title()->frame().minX());
}

}  // namespace
