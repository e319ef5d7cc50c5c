// The card list over a real library: reload, search, sort, selection, empty state, subtitle,
// the view menu and the free-space line.
#include <filesystem>
#include <fstream>

#include "platform/ui/Toolbar.h"
#include "tavrin/Labels.h"
#include "tavrin/assistant/FormLayout.h"
#include "tavrin/tests/TavrinTestSupport.h"

namespace {

using namespace tavrin;
using tavtest::TavrinTest;
using kelto::RunnerProcessState;
namespace fs = std::filesystem;

class ControlCenterListTest : public TavrinTest {};

TEST_F(ControlCenterListTest, ListsTheLibraryByNameAndSelectsTheFirst) {
  addVM("Zeta");
  addVM("alfa");
  addVM("Ubuntu Sunucu");
  auto cc = makeControl();
  EXPECT_EQ(cardNames(), (std::vector<std::string>{"alfa", "Ubuntu Sunucu", "Zeta"}));
  EXPECT_EQ(cc->selectedURL(), cc->visible().front().url);
  EXPECT_TRUE(cc->cards().front()->isSelected());
  EXPECT_TRUE(cc->emptyStack()->isHidden());
  EXPECT_EQ(cc->window()->subtitle(), "3 sanal makine");
  EXPECT_EQ(cc->window()->title(), "Kontrol Merkezi");
  EXPECT_EQ(cc->cards()[1]->osLabel()->stringValue(), "Ubuntu · 2 CPU · 4 GB RAM");
  EXPECT_EQ(cc->cards()[1]->stateLabel()->stringValue(), "Durdu");
}

TEST_F(ControlCenterListTest, TheCardGivesTheMemoryTheVMRunsWith) {
  // A size the runner cannot take (written by hand, or by an older tool): it runs the VM with its
  // own default, and the card says so rather than the stored size alone.
  addVM("Dev", {}, 99999999);
  addVM("Ofis", {}, 6144);
  auto cc = makeControl();
  auto endsWith = [](const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  };
  const std::string dev = cc->cards()[0]->osLabel()->stringValue();
  EXPECT_TRUE(endsWith(dev, " · 2 CPU · 4 GB RAM (ayardaki 99999999 MB kullanılamaz)")) << dev;
  const std::string office = cc->cards()[1]->osLabel()->stringValue();
  EXPECT_TRUE(endsWith(office, " · 2 CPU · 6 GB RAM")) << office;
}

TEST_F(ControlCenterListTest, SearchIgnoresCaseAndDiacriticsAndFindsTheGuestSystem) {
  addVM("Güvenli Kutu");
  addVM("Oyun", {"/isos/ubuntu-24.04.iso"});
  addVM("Ofis");
  auto cc = makeControl();
  struct Case {
    std::string text;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"guvenli", {"Güvenli Kutu"}},
      {"UBUNTU", {"Oyun"}},
      {"windows 11", {"Güvenli Kutu", "Ofis"}},
      {"   ", {"Güvenli Kutu", "Ofis", "Oyun"}},
  };
  for (const auto& c : cases) {
    cc->setSearchText(c.text);
    EXPECT_EQ(cardNames(), c.names) << c.text;
  }
  EXPECT_EQ(cc->searchText(), "");
}

TEST_F(ControlCenterListTest, EmptyStatesTellLibraryFromSearch) {
  auto cc = makeControl();
  cc->setSearchText("x");
  EXPECT_FALSE(cc->emptyStack()->isHidden());
  EXPECT_EQ(cc->emptyTitle(), "Henüz sanal makine yok");
  EXPECT_EQ(cc->emptySymbol(), "desktopcomputer");
  EXPECT_EQ(cc->window()->subtitle(), "Sanal makine yok");
  EXPECT_EQ(cc->selectedURL(), std::nullopt);
  addVM("Bir");
  cc->reload();
  cc->setSearchText("yok");
  EXPECT_EQ(cc->emptyTitle(), "Sonuç yok");
  EXPECT_EQ(cc->emptyText(), "“yok” ile eşleşen sanal makine bulunamadı.");
  EXPECT_EQ(cc->emptySymbol(), "magnifyingglass");
}

TEST_F(ControlCenterListTest, AFilteredOutSelectionMovesToTheFirstVisible) {
  auto a = addVM("Alfa");
  auto b = addVM("Beta");
  auto cc = makeControl();
  cc->select(b.url);
  cc->setSearchText("alf");
  EXPECT_EQ(cc->selectedURL(), a.url);
  cc->setSearchText("");
  EXPECT_EQ(cc->selectedURL(), a.url);
  cc->select("/no/such.vm");
  EXPECT_EQ(cc->selectedURL(), a.url);
}

TEST_F(ControlCenterListTest, TheSearchCommandPutsTheTypingIntoTheSearchField) {
  addVM("Ofis");
  addVM("Ubuntu Sunucu");
  auto cc = makeControl();
  cc->window()->orderOut();
  settle();
  cc->perform("focusSearch:", nullptr);
  EXPECT_TRUE(cc->window()->isVisible());
  driver_.type("ubu");
  settle();
  EXPECT_EQ(cc->searchText(), "ubu");
  EXPECT_EQ(cardNames(), std::vector<std::string>{"Ubuntu Sunucu"});
  // A text the program sets shows in the field: typing goes on from it.
  cc->setSearchText("of");
  driver_.type("is");
  settle();
  EXPECT_EQ(cc->searchText(), "ofis");
  EXPECT_EQ(cardNames(), std::vector<std::string>{"Ofis"});
}

TEST_F(ControlCenterListTest, ArrowKeysMoveTheSelectionWithinTheList) {
  addVM("A");
  addVM("B");
  addVM("C");
  auto cc = makeControl();
  cc->window()->makeKeyAndOrderFront();
  cc->window()->makeFirstResponder(cc->list());
  auto selectedName = [&] {
    for (const auto& b : cc->bundles())
      if (b.url == cc->selectedURL()) return b.config.name;
    return std::string();
  };
  driver_.pressKey(126);  // up on the first card stays
  EXPECT_EQ(selectedName(), "A");
  driver_.pressKey(125);
  driver_.pressKey(125);
  driver_.pressKey(125);  // down on the last card stays
  EXPECT_EQ(selectedName(), "C");
  driver_.pressKey(123);
  EXPECT_EQ(selectedName(), "B");
}

// BackSpace and Delete on the selected card ask as "Sil…" does; the answer Vazgeç keeps it.
TEST_F(ControlCenterListTest, BackSpaceAndDeleteOnTheSelectedCardAskToDeleteIt) {
  addVM("A");
  addVM("B");
  auto cc = makeControl();
  cc->window()->makeKeyAndOrderFront();
  cc->window()->makeFirstResponder(cc->list());
  driver_.pressKey(125);
  for (uint16_t key : {uint16_t(51), uint16_t(117)}) {
    SCOPED_TRACE(key);
    const size_t before = responder_.alertsSeen().size();
    responder_.answerAlert("silinsin mi?", "Vazgeç");
    driver_.pressKey(key);
    settle();
    ASSERT_EQ(responder_.alertsSeen().size(), before + 1);
    EXPECT_EQ(responder_.alertsSeen().back().messageText, "“B” silinsin mi?");
    EXPECT_EQ(cc->bundles().size(), 2u);
  }
  // With Ctrl held the key is someone else's.
  const size_t before = responder_.alertsSeen().size();
  driver_.pressKey(51, ui::NSEventModifierFlag::command);
  settle();
  EXPECT_EQ(responder_.alertsSeen().size(), before);
}

// Tab from the cards reaches the search field, whose typed text filters the list; Tab again
// gives the keys back to the cards.
TEST_F(ControlCenterListTest, TabGoesBetweenTheCardsAndTheSearchField) {
  addVM("Alfa");
  addVM("Beta");
  auto cc = makeControl();
  cc->window()->makeKeyAndOrderFront();
  cc->window()->makeFirstResponder(cc->list());
  settle();
  auto toolbar = cc->window()->toolbar();
  ASSERT_TRUE(toolbar);
  ASSERT_FALSE(toolbar->holdsFocus());
  driver_.pressKey(48);
  settle();
  ASSERT_TRUE(toolbar->holdsFocus()) << "Tab does not reach the search field";
  driver_.type("bet");
  settle();
  EXPECT_EQ(cc->searchItem()->searchText, "bet");
  ASSERT_EQ(cc->visible().size(), 1u);
  EXPECT_EQ(cc->visible()[0].config.name, "Beta");
  driver_.pressKey(48);
  settle();
  EXPECT_FALSE(toolbar->holdsFocus());
  EXPECT_EQ(cc->window()->firstResponder(), cc->list());
  // Arrow keys reach the cards again.
  driver_.pressKey(125);
  EXPECT_FALSE(toolbar->holdsFocus());
}

TEST_F(ControlCenterListTest, TheArrowKeysBringTheSelectedCardIntoView) {
  for (const char* name : {"A1", "A2", "A3", "A4", "A5", "A6"}) addVM(name);
  auto cc = makeControl();
  cc->window()->makeKeyAndOrderFront();
  cc->window()->makeFirstResponder(cc->list());
  settle();
  auto scroll = cc->list()->superview();
  ASSERT_TRUE(scroll);
  auto shown = [&](size_t i) {
    const auto& card = *cc->cards()[i];
    CGRect r = card.convertRectToView(card.bounds(), scroll.get());
    return r.minY() >= 0 && r.maxY() <= scroll->bounds().height();
  };
  ASSERT_TRUE(shown(0));
  ASSERT_FALSE(shown(5));
  for (int i = 0; i < 5; ++i) driver_.pressKey(125);
  settle();
  EXPECT_EQ(cc->selectedURL(), cc->visible()[5].url);
  EXPECT_TRUE(shown(5));
  EXPECT_FALSE(shown(0));
  for (int i = 0; i < 5; ++i) driver_.pressKey(126);
  settle();
  EXPECT_EQ(cc->selectedURL(), cc->visible()[0].url);
  EXPECT_TRUE(shown(0));
}

// Real pointer moves on the shown window: whatever part of a card is under the pointer, the card
// counts as hovered and shows its actions; leaving it for the list's empty area hides them.
TEST_F(ControlCenterListTest, ThePointerOverAnyPartOfACardShowsItsActions) {
  addVM("Alfa");
  auto cc = makeControl();
  cc->window()->makeKeyAndOrderFront();
  settle();
  auto card = cc->cards().front();
  auto middle = [](const ui::NSView& v) { return CGPoint{v.bounds().midX(), v.bounds().midY()}; };
  struct Part {
    const char* where;
    const ui::NSView* view;
    CGPoint at;
  };
  const Part parts[] = {
      {"name", card->nameLabel().get(), middle(*card->nameLabel())},
      {"system", card->osLabel().get(), middle(*card->osLabel())},
      {"status", card->stateLabel().get(), middle(*card->stateLabel())},
      {"preview", card->thumb().get(), {10, 10}},
      {"card's edge", card.get(), {4, 4}},
  };
  const auto& list = *cc->list();
  const CGPoint belowTheCards{list.bounds().midX(), list.bounds().height() - 4};
  for (const auto& [where, view, at] : parts) {
    driver_.moveMouse(list, belowTheCards);
    ASSERT_FALSE(card->hovering()) << where;
    driver_.moveMouse(*view, at);
    EXPECT_TRUE(card->hovering()) << where;
    EXPECT_EQ(card->actions()->alphaValue(), 1) << where;
    EXPECT_EQ(card->playButton()->alphaValue(), 1) << where;
  }
  driver_.moveMouse(list, belowTheCards);
  EXPECT_EQ(card->actions()->alphaValue(), 0);
}

// The face under the pointer is the stronger one, and only while the pointer is on it; a button
// that cannot be pressed keeps its faint face under the pointer too.
TEST_F(ControlCenterListTest, TheActionButtonUnderThePointerHasTheStrongerFace) {
  addVM("Alfa");
  auto cc = makeControl();
  cc->window()->makeKeyAndOrderFront();
  settle();
  auto card = cc->cards().front();
  const std::vector<std::shared_ptr<RowActionButton>> row{card->startButton(), card->suspendButton(), card->stopButton(),
                                                          card->settingsButton(), card->moreButton()};
  auto faceAlphas = [&] {
    std::vector<double> alphas;
    for (const auto& b : row) alphas.push_back(b->face()->layer()->backgroundColor->alpha);
    return alphas;
  };
  const CGPoint middle{16, 16};
  driver_.moveMouse(*card->nameLabel(), {4, 4});
  ASSERT_TRUE(card->hovering());
  // A stopped VM: suspend and stop are disabled.
  EXPECT_EQ(faceAlphas(), (std::vector<double>{0.08, 0.04, 0.04, 0.08, 0.08}));
  driver_.moveMouse(*card->settingsButton(), middle);
  EXPECT_TRUE(card->settingsButton()->over());
  EXPECT_EQ(faceAlphas(), (std::vector<double>{0.08, 0.04, 0.04, 0.16, 0.08}));
  // Straight on to the next button: the first one's face goes back.
  driver_.moveMouse(*card->moreButton(), middle);
  EXPECT_EQ(faceAlphas(), (std::vector<double>{0.08, 0.04, 0.04, 0.08, 0.16}));
  driver_.moveMouse(*card->stopButton(), middle);
  EXPECT_EQ(faceAlphas(), (std::vector<double>{0.08, 0.04, 0.04, 0.08, 0.08}));
  // Leaving the card from a button hides the row; the face is plain when the row shows again.
  driver_.moveMouse(*card->moreButton(), middle);
  const auto& list = *cc->list();
  driver_.moveMouse(list, {list.bounds().midX(), list.bounds().height() - 4});
  EXPECT_FALSE(card->hovering());
  EXPECT_FALSE(card->moreButton()->over());
  driver_.moveMouse(*card->nameLabel(), {4, 4});
  EXPECT_EQ(faceAlphas(), (std::vector<double>{0.08, 0.04, 0.04, 0.08, 0.08}));
}

TEST_F(ControlCenterListTest, ThePlayOverlayDarkensUnderThePointer) {
  addVM("Alfa");
  auto cc = makeControl();
  cc->window()->makeKeyAndOrderFront();
  settle();
  auto card = cc->cards().front();
  auto disc = [&] { return card->playDisc()->layer()->backgroundColor->alpha; };
  driver_.moveMouse(*card->nameLabel(), {4, 4});
  ASSERT_EQ(card->playButton()->alphaValue(), 1);
  EXPECT_EQ(disc(), 0.48);
  driver_.moveMouse(*card->playButton(), {20, 20});
  EXPECT_TRUE(card->playButton()->over());
  EXPECT_EQ(disc(), 0.68);
  driver_.moveMouse(*card->nameLabel(), {4, 4});
  EXPECT_FALSE(card->playButton()->over());
  EXPECT_EQ(disc(), 0.48);
}

// A card put into its hovered state without the pointer (the demonstration scene does so) gives
// it up as soon as the pointer is over another card.
TEST_F(ControlCenterListTest, AHoverSetWithoutThePointerEndsWhenThePointerIsOverAnotherCard) {
  addVM("Alfa");
  addVM("Beta");
  auto cc = makeControl();
  cc->window()->makeKeyAndOrderFront();
  settle();
  ASSERT_EQ(cc->cards().size(), 2u);
  auto first = cc->cards()[0], second = cc->cards()[1];
  second->setHovering(true);
  ASSERT_EQ(second->actions()->alphaValue(), 1);
  driver_.moveMouse(*first->nameLabel(), {4, 4});
  EXPECT_TRUE(first->hovering());
  EXPECT_FALSE(second->hovering());
  EXPECT_EQ(second->actions()->alphaValue(), 0);
  // Straight from one card's button onto the other card: one row shows at a time.
  driver_.moveMouse(*first->settingsButton(), {16, 16});
  driver_.moveMouse(*second->nameLabel(), {4, 4});
  EXPECT_FALSE(first->hovering());
  EXPECT_FALSE(first->settingsButton()->over());
  EXPECT_TRUE(second->hovering());
}

// More cards than the window shows: the list opens at its top, the first card whole below the
// top edge of the scrolling area, and a click on it reaches it.
TEST_F(ControlCenterListTest, AListLongerThanTheWindowOpensAtItsFirstCard) {
  for (const char* name : {"A1", "A2", "A3", "A4", "A5", "A6"}) addVM(name);
  auto cc = makeControl();
  cc->window()->makeKeyAndOrderFront();
  settle();
  auto scroll = cc->list()->superview();
  ASSERT_TRUE(scroll);
  ASSERT_GT(cc->list()->frame().height(), scroll->bounds().height());
  // The toolbar and the menu bar take their strips off the window's content area after the
  // content was built: the scrolling area still starts at the top of what is left.
  const double contentTop = cc->window()->contentView()->bounds().height();
  EXPECT_EQ(scroll->convertPointToView({0, scroll->bounds().height()}, nullptr).y, contentTop);
  const auto& first = *cc->cards().front();
  EXPECT_EQ(first.convertPointToView({0, first.bounds().height()}, nullptr).y, contentTop - 8);
  cc->select(cc->visible()[2].url);
  driver_.click(*first.nameLabel(), {4, 4});
  EXPECT_EQ(cc->selectedURL(), cc->visible().front().url);
}

// The wheel over a card scrolls the list; afterwards a click lands on the card the window shows
// under the pointer.
TEST_F(ControlCenterListTest, TheWheelScrollsTheListAndClicksFollowIt) {
  for (const char* name : {"A1", "A2", "A3", "A4", "A5", "A6"}) addVM(name);
  auto cc = makeControl();
  cc->window()->makeKeyAndOrderFront();
  settle();
  auto scroll = cc->list()->superview();
  ASSERT_TRUE(scroll);
  const auto& first = *cc->cards().front();
  auto topOfFirst = [&] { return first.convertPointToView({0, first.bounds().height()}, nullptr).y; };
  const double before = topOfFirst();
  // Where the first card's name is before scrolling, in the scroll view's own (unmoving) terms.
  const CGPoint spot = scroll->convertPointFromView(
      first.nameLabel()->convertPointToView({4, 4}, nullptr), nullptr);
  driver_.scroll(first, {4, 4}, 0, -1);
  const double moved = topOfFirst() - before;
  ASSERT_GT(moved, 0);
  EXPECT_LT(moved, first.bounds().height() + 8);
  driver_.scroll(first, {4, 4}, 0, 1);
  EXPECT_EQ(topOfFirst(), before);
  // Scrolled by more than one card: the spot now shows the second card.
  // Over the list's margin beside the cards, a place that stays put while the list moves.
  const CGPoint margin{8, scroll->bounds().height() - 100};
  for (int line = 0; line < 3; ++line) driver_.scroll(*scroll, margin, 0, -1);
  ASSERT_GT(topOfFirst() - before, 144);
  ASSERT_LT(topOfFirst() - before, 288);
  driver_.click(*scroll, spot);
  EXPECT_EQ(cc->selectedURL(), cc->visible()[1].url);
}

// Making the window larger lays the cards out again in the same list: what was scrolled to
// stays in view instead of the list jumping back to its first card.
TEST_F(ControlCenterListTest, AScrolledListKeepsItsPlaceWhenTheWindowIsResized) {
  for (const char* name : {"B1", "B2", "B3", "B4", "B5", "B6", "B7", "B8", "B9"}) addVM(name);
  auto cc = makeControl();
  cc->window()->makeKeyAndOrderFront();
  settle();
  auto scroll = cc->list()->superview();
  ASSERT_TRUE(scroll);
  const auto& first = *cc->cards().front();
  auto topOfFirst = [&] { return first.convertPointToView({0, first.bounds().height()}, nullptr).y; };
  const CGPoint margin{8, scroll->bounds().height() - 100};
  for (int line = 0; line < 3; ++line) driver_.scroll(*scroll, margin, 0, -1);
  const double scrolled = topOfFirst() - cc->window()->contentView()->bounds().height();
  ASSERT_GT(scrolled, 0) << "the list did not scroll";
  CGRect f = cc->window()->frame();
  cc->window()->setFrame(CGRect(f.minX(), f.minY() - 40, f.width() + 40, f.height() + 40));
  settle();
  EXPECT_GT(topOfFirst() - cc->window()->contentView()->bounds().height(), 0) << "back at the first card";
}

TEST_F(ControlCenterListTest, SortOrderAndDensityFollowTheViewMenu) {
  auto a = addVM("Alfa");
  auto b = addVM("Beta");
  auto cc = makeControl();
  // A stored value that names no order sorts by name.
  defaults_->set(std::string("size"), ControlCenter::sortOrderKey);
  cc->refreshList();
  EXPECT_EQ(cc->sortOrder(), kelto::VMSortOrder::name);
  auto items = cc->viewMenuItems();
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(items[1]->title, "Büyük Önizleme");
  EXPECT_EQ(items[2]->title, "Sıkışık Liste");
  EXPECT_EQ(items[6]->title, "Duruma Göre");
  auto menu = ui::NSMenu::make("Görünüm");
  for (auto& i : items) menu->addItem(i);
  menu->update();
  EXPECT_EQ(items[5]->state, ui::NSControlStateValue::on);  // "Ada Göre"
  EXPECT_EQ(items[1]->state, ui::NSControlStateValue::on);
  EXPECT_EQ(items[2]->state, ui::NSControlStateValue::off);

  // "Son Kullanıma Göre": Beta was used, Alfa never.
  std::ofstream(b.logURL()) << "log";
  EXPECT_TRUE(menu->performActionForItemAtIndex(7));
  EXPECT_EQ(defaults_->stringForKey(ControlCenter::sortOrderKey), "lastUsed");
  EXPECT_EQ(cardNames(), (std::vector<std::string>{"Beta", "Alfa"}));
  EXPECT_TRUE(menu->performActionForItemAtIndex(2));
  EXPECT_TRUE(defaults_->boolForKey(ControlCenter::compactListKey));
  EXPECT_TRUE(cc->cards().front()->compact);
  EXPECT_TRUE(cc->list()->compact);
  menu->update();
  EXPECT_EQ(items[2]->state, ui::NSControlStateValue::on);
  EXPECT_EQ(items[7]->state, ui::NSControlStateValue::on);
  // Any other sender flips the density.
  cc->toggleCompactList(nullptr);
  EXPECT_FALSE(cc->compactList());

  // With the demonstration override the defaults stay untouched.
  cc->viewOverride = ControlCenter::ViewOverride{kelto::VMSortOrder::name, false};
  EXPECT_TRUE(menu->performActionForItemAtIndex(6));
  EXPECT_EQ(cc->viewOverride->order, kelto::VMSortOrder::state);
  EXPECT_EQ(defaults_->stringForKey(ControlCenter::sortOrderKey), "lastUsed");
  (void)a;
}

TEST_F(ControlCenterListTest, FreeSpaceLineFollowsTheThresholds) {
  const int64_t gib = int64_t(1) << 30;
  struct Case {
    int64_t bytes;
    std::string prefix;
    ui::NSColor color;
  };
  const Case cases[] = {
      {20 * gib, "Mac'te boş alan: ", SystemColors::secondaryLabel},
      {20 * gib - 1, "⚠︎ Mac'te boş alan azalıyor: ", SystemColors::orange},
      {5 * gib, "⚠︎ Mac'te boş alan azalıyor: ", SystemColors::orange},
      {5 * gib - 1, "⚠︎ Mac'te boş alan kritik: ", SystemColors::red},
  };
  for (const auto& c : cases) {
    auto [text, color] = ControlCenter::freeSpaceText(c.bytes);
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << c.bytes;
    EXPECT_EQ(color, c.color) << c.bytes;
  }
  EXPECT_NE(ControlCenter::freeSpaceText(gib).first.find(" — VM diski büyüyemezse misafir donabilir"), std::string::npos);
  freeSpace_ = 3 * gib;
  auto cc = makeControl();
  settle();
  EXPECT_EQ(cc->freeText().rfind("⚠︎ Mac'te boş alan kritik: ", 0), 0u);
  freeSpace_ = std::nullopt;
  cc->pollRunners();
  settle();
  EXPECT_EQ(cc->freeText(), "");
}

TEST_F(ControlCenterListTest, FreeSpaceIsThatOfTheLibrarysFileSystem) {
  // The library may lie on another volume than the home folder; its disks grow there.
  auto cc = makeControl();
  settle();
  ASSERT_FALSE(freeSpaceAsked_.empty());
  for (const auto& path : freeSpaceAsked_) EXPECT_EQ(path, store().root());
  // In the measure the new-VM assistant gives for the same volume (100 GiB here).
  EXPECT_EQ(cc->freeText(), "Mac'te boş alan: 100 GB");
}

// Footer and empty state hold their whole texts: a label sized for a text is the measure.
CGSize fittedSize(const std::string& text, double maxWidth) {
  auto l = ui::NSTextField::labelWithString(text);
  fitLabel(*l, maxWidth);
  return l->frame().size;
}

TEST_F(ControlCenterListTest, TheFreeSpaceLineKeepsItsWholeTextAtTheRightEdge) {
  const int64_t gib = int64_t(1) << 30;
  for (int64_t bytes : {40 * gib, 3 * gib}) {
    freeSpace_ = bytes;
    auto cc = makeControl();
    settle();
    cc->setInfo("debian başlatıldı. Günlük: /bir/çok/uzun/yol/debian.vm/pivla.log ve daha fazlası burada");
    const auto& free = cc->freeLabel();
    const double width = cc->window()->contentView()->bounds().width();
    ASSERT_FALSE(cc->freeText().empty());
    // As wide as its text in its own font.
    auto measure = ui::NSTextField::labelWithString(cc->freeText());
    measure->setFont(free->font());
    fitLabel(*measure, 0);
    EXPECT_EQ(free->frame().width(), measure->frame().width()) << cc->freeText();
    EXPECT_EQ(free->frame().maxX(), width - 16) << cc->freeText();
    // The status line gives way, 16 points before the free-space line.
    EXPECT_LE(cc->infoLabel()->frame().maxX(), free->frame().minX() - 16);
    EXPECT_EQ(cc->infoLabel()->frame().minX(), 16);
    cc->window()->close();
  }
}

TEST_F(ControlCenterListTest, AHairlineSeparatesTheFooterAndTheEmptyStateKeepsItsSpacing) {
  auto cc = makeControl();
  settle();
  auto root = cc->window()->contentView();
  const auto& line = cc->footerSeparator();
  ASSERT_TRUE(line);
  for (double width : {720.0, 900.0}) {
    const CGRect f = cc->window()->frame();
    cc->window()->setFrame(CGRect(f.minX(), f.minY(), width, f.height()));
    settle();
    // The line runs the whole width along the top edge of the footer, under the list.
    const CGRect r = line->convertRectToView(line->bounds(), root.get());
    EXPECT_EQ(r, CGRect(0, 31, root->bounds().width(), 1)) << width;
    EXPECT_EQ(cc->list()->superview()->convertRectToView(cc->list()->superview()->bounds(), root.get()).minY(), 32);
  }
  ASSERT_TRUE(line->layer() && line->layer()->backgroundColor);
  EXPECT_EQ(*line->layer()->backgroundColor, ui::NSColor(SystemColor::separator));
  // Icon, 16, title, 8, explanation, the group in the middle of the content below the toolbar.
  EXPECT_EQ(cc->emptyStack()->frame().midY(), root->bounds().midY());
  EXPECT_EQ(cc->emptyStack()->frame().midX(), root->bounds().midX());
  auto frameIn = [&](const std::shared_ptr<ui::NSView>& v) { return v->convertRectToView(v->bounds(), root.get()); };
  auto icon = cc->emptyStack()->arrangedSubviews().front();
  EXPECT_EQ(frameIn(icon).minY() - frameIn(cc->emptyTitleLabel()).maxY(), 16);
  EXPECT_EQ(frameIn(cc->emptyTitleLabel()).minY() - frameIn(cc->emptyTextLabel()).maxY(), 8);
}

TEST_F(ControlCenterListTest, TheEmptyLibraryExplanationIsCentredInLines) {
  auto cc = makeControl();
  const auto& text = cc->emptyTextLabel();
  ASSERT_FALSE(text->stringValue().empty());
  EXPECT_TRUE(text->wraps());
  EXPECT_EQ(text->alignment(), ui::NSTextField::Alignment::center);
  EXPECT_EQ(cc->emptyTitleLabel()->alignment(), ui::NSTextField::Alignment::center);
  const CGSize need = fittedSize(text->stringValue(), 384);
  EXPECT_LE(need.width, text->frame().width());
  EXPECT_LE(need.height, text->frame().height());
}

TEST(ControlCenterUpdateGuardText, FailuresAndSkipsNameTheVMAndSuccessesStandAlone) {
  using Outcome = kelto::UpdateGuardResponder::Outcome;
  struct Case {
    Outcome outcome;
    std::string text;
  };
  const Case cases[] = {
      {{true, "a-guncelleme", "Ofis: güncelleme öncesi yedek alındı (a-guncelleme)", true},
       "Ofis: güncelleme öncesi yedek alındı (a-guncelleme)"},
      {{false, "", "Ofis: güncelleme öncesi yedek alınamadı: disk dolu", true},
       "Ofis: güncelleme öncesi yedek — Ofis: güncelleme öncesi yedek alınamadı: disk dolu"},
      {{false, "", "VM çalışmıyor", true}, "Ofis: güncelleme öncesi yedek — VM çalışmıyor"},
  };
  for (const auto& c : cases) EXPECT_EQ(ControlCenter::updateGuardText("Ofis", c.outcome), c.text) << c.outcome.message;
}

TEST_F(ControlCenterListTest, DockMenuOfAnEmptyLibraryHasOneDisabledItem) {
  auto cc = makeControl();
  auto menu = cc->dockMenu({}, "dockStart:", "dockStop:", "dockShow:");
  ASSERT_EQ(menu->numberOfItems(), 1);
  EXPECT_EQ(menu->itemAtIndex(0)->title, "Sanal makine yok");
  EXPECT_TRUE(menu->itemAtIndex(0)->action.empty());
}

TEST_F(ControlCenterListTest, DockMenuOffersResumeForASuspendedVM) {
  auto a = addVM("Askıdaki");
  auto b = addVM("Aynı");
  // Two VMs of one name keep their own URLs.
  kelto::VMBundle c(dir_ / "lib/Aynı 2.vm", b.config);
  c.save();
  fs::create_directories(a.suspendDirectory());
  std::ofstream(a.suspendDirectory() + "/state.bin") << "x";
  auto cc = makeControl();
  auto menu = cc->dockMenu({}, "dockStart:", "dockStop:", "dockShow:");
  auto titles = [](const std::shared_ptr<ui::NSMenu>& m) {
    std::vector<std::string> out;
    for (auto& i : m->items()) out.push_back(i->isSeparatorItem() ? "-" : i->title);
    return out;
  };
  EXPECT_EQ(titles(menu->itemAtIndex(0)->submenu()),
            (std::vector<std::string>{"Askıda", "-", "Devam Et (Askıda)", "Kontrol Merkezi'nde Göster"}));
  EXPECT_EQ(titles(menu->itemAtIndex(1)->submenu()),
            (std::vector<std::string>{"Durdu", "-", "Başlat", "Kontrol Merkezi'nde Göster"}));
  auto url = [](const std::shared_ptr<ui::NSMenuItem>& i) { return std::any_cast<std::string>(i->representedObject); };
  EXPECT_NE(url(menu->itemAtIndex(1)->submenu()->itemAtIndex(2)), url(menu->itemAtIndex(2)->submenu()->itemAtIndex(2)));
  (void)b;
  (void)c;
}

TEST_F(ControlCenterListTest, DemonstrationStatesShapeCardsMenusAndSubtitle) {
  auto a = addVM("Alfa");
  auto b = addVM("Beta");
  auto c = addVM("Gama");
  auto cc = makeControl();
  cc->demoStates = {{a.url, kelto::VMRunner::State::paused(2)},
                    {b.url, kelto::VMRunner::State::external({44})},
                    {c.url, kelto::VMRunner::State::shuttingDown(5)}};
  cc->updateCards();
  EXPECT_EQ(cc->window()->subtitle(), "3 sanal makine · 3 çalışıyor");
  EXPECT_EQ(cc->cards()[0]->stateLabel()->stringValue(), "Duraklatıldı");
  EXPECT_EQ(cc->cards()[0]->playButton()->alphaValue(), 1);  // a paused card keeps its play overlay
  auto menu = cc->dockMenu({}, "dockStart:", "dockStop:", "dockShow:");
  auto titles = [&](int i) {
    std::vector<std::string> out;
    for (auto& item : menu->itemAtIndex(i)->submenu()->items()) out.push_back(item->isSeparatorItem() ? "-" : item->title);
    return out;
  };
  EXPECT_EQ(titles(0), (std::vector<std::string>{"Duraklatıldı", "-", "Sürdür", "Durdur", "Pencereyi Öne Getir"}));
  EXPECT_EQ(titles(1), (std::vector<std::string>{"Çalışıyor (başka süreç)", "-", "Pencereyi Öne Getir"}));
  EXPECT_EQ(titles(2), (std::vector<std::string>{"Kapanıyor…", "-", "Hemen Kapat", "Pencereyi Öne Getir"}));
  // Sorting by state puts the live ones first.
  cc->applySortOrder(kelto::VMSortOrder::state);
  EXPECT_EQ(cardNames(), (std::vector<std::string>{"Beta", "Alfa", "Gama"}));
}

}  // namespace
