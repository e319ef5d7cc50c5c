// The window's toolbar: its items, menus, the full-screen button and the toolbar toggle.
#include "pivla/window/GuestToolbar.h"
#include "pivla/window/WindowColors.h"
#include "pivla/window/tests/WindowTestSupport.h"
#include "platform/ui/SymbolImage.h"

namespace pivla::windowtest {
namespace {

using Lines = std::vector<std::string>;

// Writes each separator as a dash, so comparing the result checks the grouping of a menu as well
// as the order and wording of its entries.
Lines titles(const ui::NSMenu& menu) {
  Lines out;
  for (auto& i : menu.items()) out.push_back(i->isSeparatorItem() ? "—" : i->title);
  return out;
}

class GuestToolbarTest : public WindowTest {};

TEST_F(GuestToolbarTest, ItemsMenusAndSubtitle) {
  open();
  auto toolbar = parts.window->toolbar();
  ASSERT_TRUE(toolbar);
  EXPECT_EQ(toolbar->identifier(), "pivla.guest.v2");
  EXPECT_EQ(parts.window->subtitle(), "Çalışıyor");
  Lines ids;
  for (auto& i : toolbar->items()) ids.push_back(i->itemIdentifier());
  // The group stands in this list as a single entry. Its three subitems are not listed at the top
  // level and are checked further down through group->subitems.
  EXPECT_EQ(ids, (Lines{ui::NSToolbarFlexibleSpaceItemIdentifier, "pivla.activity", ui::NSToolbarSpaceItemIdentifier,
                        "pivla.power", "pivla.keyboard", "pivla.cd", ui::NSToolbarSpaceItemIdentifier,
                        "pivla.viewGroup"}));
  auto power = toolbar->itemWithIdentifier("pivla.power");
  EXPECT_EQ(titles(*power->itemMenu), (Lines{"Askıya Al", "—", "Kapat…", "Yeniden Başlat…", "—", "Zorla Kapat…"}));
  EXPECT_EQ(power->visibilityPriority, 1000);
  // Each power entry draws its own symbol, named for a screen reader by its title, in the menu
  // and in its overflow form alike.
  const std::map<std::string, std::string> symbolOf{
      {"Askıya Al", "moon.zzz"}, {"Kapat…", "power"}, {"Yeniden Başlat…", "arrow.clockwise"},
      {"Zorla Kapat…", "xmark.octagon"}};
  for (auto* menu : {power->itemMenu.get(), power->menuFormRepresentation->submenu().get()}) {
    for (auto& i : menu->items()) {
      if (i->isSeparatorItem()) continue;
      SCOPED_TRACE(i->title);
      ASSERT_TRUE(i->image);
      EXPECT_EQ(i->image->accessibilityDescription, i->title);
      // at() throws for a title that is not in the table, so a new power entry needs a row in
      // symbolOf as well as a place in the title list above.
      auto expected = ui::systemSymbolImage(symbolOf.at(i->title), i->title, {13, ui::NSSymbolWeight::medium});
      // Compares the drawn pixels, so the expected image has to be made with the same size and
      // weight as the menu's, not just the same symbol.
      EXPECT_EQ(i->image->bytes(), expected->bytes());
    }
  }
  auto keyboard = toolbar->itemWithIdentifier("pivla.keyboard");
  // Only the first and last entries are pinned. Combinations can be added between them without
  // touching this test.
  EXPECT_EQ(keyboard->itemMenu->items().front()->title, "Ctrl+Alt+Del");
  EXPECT_EQ(keyboard->itemMenu->items().back()->title, "Mac kısayollarını Windows'a çevir");
  EXPECT_EQ(titles(*toolbar->itemWithIdentifier("pivla.cd")->itemMenu).front(), "Takılı ISO yok");
  auto group = toolbar->itemWithIdentifier("pivla.viewGroup");
  // Has to stop the test on a mismatch, because the next line indexes the third subitem.
  ASSERT_EQ(group->subitems.size(), 3u);
  EXPECT_EQ(group->subitems[2]->itemIdentifier(), "pivla.fullscreen");
  EXPECT_EQ(titles(*group->menuFormRepresentation->submenu()), (Lines{"Yapılandırma", "Kesintisiz", "Tam Ekran"}));
}

// With icons only, the label is not drawn. The image's accessibility description must therefore
// repeat it, or a screen reader has no name for the picture.
TEST_F(GuestToolbarTest, EveryItemShowsItsSymbolWithoutItsLabel) {
  open();
  auto toolbar = parts.window->toolbar();
  EXPECT_EQ(toolbar->displayMode(), ui::NSToolbarDisplayMode::iconOnly);
  const std::vector<std::pair<std::string, std::string>> symbols = {
      {"pivla.power", "power"},
      {"pivla.keyboard", "keyboard"},
      {"pivla.cd", "opticaldisc"},
      {"pivla.config", "gearshape"},
      {"pivla.coherence", "macwindow.on.rectangle"},
      {"pivla.fullscreen", "arrow.up.left.and.arrow.down.right"},
  };
  for (const auto& [id, symbol] : symbols) {
    SCOPED_TRACE(id);
    // The lookup also reaches inside the group: pivla.config, pivla.coherence and pivla.fullscreen
    // are found here although toolbar->items() lists only pivla.viewGroup.
    auto item = toolbar->itemWithIdentifier(id);
    ASSERT_TRUE(item && item->image);
    EXPECT_EQ(item->image->accessibilityDescription, item->label);
    // The toolbar draws the symbol at 15 and the overflow menu at 13, so the two checks need
    // separate reference images.
    EXPECT_EQ(item->image->bytes(),
              ui::systemSymbolImage(symbol, item->label, {15, ui::NSSymbolWeight::medium})->bytes());
    // The overflow form carries the same symbol at menu size.
    ASSERT_TRUE(item->menuFormRepresentation && item->menuFormRepresentation->image);
    EXPECT_EQ(item->menuFormRepresentation->image->bytes(),
              ui::systemSymbolImage(symbol, item->label, {13, ui::NSSymbolWeight::medium})->bytes());
  }
}

TEST_F(GuestToolbarTest, KeyboardMenuSendsItsCombination) {
  open();
  auto keyboard = parts.window->toolbar()->itemWithIdentifier("pivla.keyboard");
  // Finds the entry by its title, so the menu can be reordered without changing the test.
  const int index = keyboard->itemMenu->indexOfItem(*keyboard->itemMenu->itemWithTitle("Alt+F4 (Pencereyi kapat)"));
  ASSERT_TRUE(keyboard->itemMenu->performActionForItemAtIndex(index));
  // The log is read only after half a second of loop time, so key events that are sent with a
  // delay are in it too.
  loop.advance(0.5);
  // 56 is left Alt and 62 is F4 in Linux input codes. Alt goes down first and comes up last, so
  // the guest sees F4 only while Alt is held, and neither key stays down.
  EXPECT_EQ(log->of("kbd"), (Lines{"key 56 down", "key 62 down", "key 62 up", "key 56 up"}));
}

TEST_F(GuestToolbarTest, FullScreenButtonFollowsTheWindow) {
  open();
  // The same item is kept through both changes. The toolbar must update it in place, since a
  // replacement item would leave this one with its old label.
  auto full = parts.controller->toolbar->fullItem;
  ASSERT_TRUE(full);
  EXPECT_EQ(full->label, "Tam Ekran");
  parts.controller->setFullScreen(true);
  // The label and image are read only once the loop is idle and the driver has settled, so the
  // test does not rely on setFullScreen finishing before it returns.
  loop.runUntilIdle();
  driver.settle();
  EXPECT_EQ(full->label, "Tam Ekrandan Çık");
  EXPECT_EQ(full->toolTip, "Tam ekrandan çık (⌃⌘F)");
  ASSERT_TRUE(full->image);
  EXPECT_EQ(full->image->bytes(), ui::systemSymbolImage("arrow.down.right.and.arrow.up.left", "Tam Ekrandan Çık",
                                                        {15, ui::NSSymbolWeight::medium})
                                      ->bytes());
  EXPECT_EQ(full->image->accessibilityDescription, "Tam Ekrandan Çık");
  parts.controller->setFullScreen(false);
  loop.runUntilIdle();
  driver.settle();
  // The way back is checked too, because an update made only on entering would leave the exit
  // label and symbol in place.
  EXPECT_EQ(full->label, "Tam Ekran");
  EXPECT_EQ(full->image->bytes(), ui::systemSymbolImage("arrow.up.left.and.arrow.down.right", "Tam Ekran",
                                                        {15, ui::NSSymbolWeight::medium})
                                      ->bytes());
}

TEST_F(GuestToolbarTest, TheActivityGlyphsLightQuicklyAndFadeSlowly) {
  open();
  auto indicator = parts.controller->toolbar->activity;
  EXPECT_EQ(indicator->accessibilityRole(), ui::NSAccessibilityRole::group);
  EXPECT_EQ(indicator->accessibilityLabel(), "Disk ve ağ etkinliği");
  // A glyph of its own, so that the running guest's activity does not move it.
  auto glyph = ActivityGlyph::make("internaldrive", kAccent, "Disk etkinliği");
  // Eased out over 0.12 s: a third of the way in time it is well past a third lit, which an
  // even pace never reaches.
  glyph->setActive(true);
  // 0.04 of 0.12 s is 0.333 of the time. An even pace would give an alpha of 0.333 and fail the
  // 0.36 bound below, so the bound tells the two curves apart.
  loop.advance(0.04);
  EXPECT_GT(glyph->lit->presentationAlpha(), 0.36);
  // That makes 0.24 s in all, twice the length of the animation, so the end values can be compared
  // exactly.
  loop.advance(0.2);
  EXPECT_DOUBLE_EQ(glyph->lit->presentationAlpha(), 1);
  // The glyph is two stacked states that cross-fade: when lit reaches 1, dim must have reached 0,
  // and the other way round after switching off.
  EXPECT_DOUBLE_EQ(glyph->dim->presentationAlpha(), 0);
  // Eased in and out over 0.5 s: a fifth of the way it has barely begun to fade.
  glyph->setActive(false);
  loop.advance(0.1);
  // 0.1 of 0.5 s is 0.2 of the time. An even fade would already be down to 0.8, below the 0.86
  // asked for here.
  EXPECT_GT(glyph->lit->presentationAlpha(), 0.86);
  loop.advance(0.5);
  EXPECT_DOUBLE_EQ(glyph->lit->presentationAlpha(), 0);
  EXPECT_DOUBLE_EQ(glyph->dim->presentationAlpha(), 1);
}

TEST_F(GuestToolbarTest, ToggleHidesTheToolbarAndTheChoiceIsKept) {
  open();
  ASSERT_TRUE(driver.pickMenuItem("Görünüm/Araç Çubuğunu Gizle"));
  EXPECT_FALSE(parts.window->toolbar()->isVisible());
  EXPECT_FALSE(GuestPrefs::toolbarShown());
  // The toggle's title depends on the toolbar's state. The menu is updated first because the
  // lookup by path goes by the current title.
  ui::NSApplication::shared().mainMenu()->itemAtPath("Görünüm")->submenu()->update();
  EXPECT_TRUE(ui::NSApplication::shared().mainMenu()->itemAtPath("Görünüm/Araç Çubuğunu Göster"));
  // The next window starts without it.
  open();
  // open() has replaced parts, so this reads the new window, which took its state from the saved
  // preference and not from the old toolbar.
  EXPECT_FALSE(parts.window->toolbar()->isVisible());
}

}  // namespace
}  // namespace pivla::windowtest
