// Menu items whose title is set in runs of their own fonts and colours, as the menu draws them.
#include <gtest/gtest.h>

#include <QMenu>

#include "platform/ui/Backing.h"
#include "platform/ui/Menu.h"
#include "platform/ui/SymbolImage.h"
#include "platform/ui/tests/UITestSupport.h"

namespace {

using namespace ui;
using uitest::UITest;

class AttributedMenuTest : public UITest {};

bool reddishPixel(QColor c) { return c.red() > 180 && c.green() < 90 && c.blue() < 90; }
bool darkPixel(QColor c) { return c.red() < 90 && c.green() < 90 && c.blue() < 90; }

// Columns [first, last] of the menu picture with pixels of a kind, inside one item's rows.
std::pair<int, int> inkColumns(const QImage& shot, QRect rows, bool (*kind)(QColor)) {
  int first = -1, last = -1;
  for (int x = rows.left(); x <= rows.right(); ++x)
    for (int y = rows.top(); y <= rows.bottom(); ++y)
      if (kind(shot.pixelColor(x, y))) {
        if (first < 0) first = x;
        last = x;
        break;
      }
  return {first, last};
}

TEST_F(AttributedMenuTest, AnAttributedTitleIsDrawnRunByRunInItsFontsAndColours) {
  auto menu = NSMenu::make();
  menu->autoenablesItems = false;
  auto plain = NSMenuItem::make("Windows 11  Çalışıyor");
  auto styled = NSMenuItem::make("");
  NSAttributedString title("Windows 11  ", NSFont::menuFontOfSize(0), NSColor::black());
  title.append("Çalışıyor", NSFont::menuFontOfSize(30), NSColor{0.9, 0.1, 0.1, 1});
  styled->setAttributedTitle(title);
  menu->addItem(plain);
  menu->addItem(styled);
  // Lookups keep the plain text.
  EXPECT_EQ(styled->title, "Windows 11  Çalışıyor");
  EXPECT_EQ(menu->itemWithTitle("Windows 11  Çalışıyor"), plain);

  QMenu* q = menu->backing().ensure();
  q->adjustSize();
  const auto actions = q->actions();
  ASSERT_EQ(actions.size(), 2);
  const QRect plainRow = q->actionGeometry(actions[0]), styledRow = q->actionGeometry(actions[1]);
  // The larger run makes its row taller than the plain one.
  EXPECT_GT(styledRow.height(), plainRow.height());
  QImage shot = q->grab().toImage();
  EXPECT_EQ(inkColumns(shot, plainRow, reddishPixel).first, -1) << "the plain item is drawn in a colour of its own";
  auto red = inkColumns(shot, styledRow, reddishPixel);
  auto black = inkColumns(shot, styledRow, darkPixel);
  ASSERT_GE(red.first, 0) << "the coloured run is not drawn";
  ASSERT_GE(black.first, 0);
  // The name first, then the coloured status after it; the name starts where plain text does.
  EXPECT_LT(black.second, red.first);
  EXPECT_NEAR(black.first, inkColumns(shot, plainRow, darkPixel).first, 3);
  // The whole title fits: the menu grew for the wider run.
  EXPECT_LT(red.second, styledRow.right() - 2);
}

TEST_F(AttributedMenuTest, AnAttributedSubmenuTitleIsDrawnAndKeepsItsSubmenu) {
  auto menu = NSMenu::make();
  auto top = NSMenuItem::make("");
  NSAttributedString title("Fedora  ", NSFont::menuFontOfSize(0));
  title.append("Durdu", NSFont::menuFontOfSize(11), NSColor{0.1, 0.2, 0.95, 1});
  top->setAttributedTitle(title);
  top->setSubmenu(NSMenu::make("Fedora"));
  menu->addItem(top);
  QMenu* q = menu->backing().ensure();
  q->adjustSize();
  ASSERT_EQ(q->actions().size(), 1);
  ASSERT_TRUE(q->actions()[0]->menu());
  EXPECT_EQ(q->actions()[0]->text().toStdString(), "Fedora  Durdu");
  QImage shot = q->grab().toImage();
  auto blue = inkColumns(shot, q->actionGeometry(q->actions()[0]),
                      [](QColor c) { return c.blue() > 180 && c.red() < 120 && c.green() < 140; });
  EXPECT_GE(blue.first, 0) << "the submenu item's coloured run is not drawn";
}

}  // namespace

namespace {

// The shortcut after an item's title shows every modifier of its mask, in the platform's order,
// and a named key by its sign; an item with a submenu shows its picture.
TEST_F(AttributedMenuTest, ShortcutsShowTheirModifiersAndNamedKeys) {
  struct Case {
    std::string key;
    ui::NSEventModifierFlags mask;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"p", ui::NSEventModifierFlag::option | ui::NSEventModifierFlag::command, "Super+Alt+P"},
      {"s", ui::NSEventModifierFlag::shift | ui::NSEventModifierFlag::command, "Super+Shift+S"},
      {"\x08", ui::NSEventModifierFlag::option | ui::NSEventModifierFlag::command, "Super+Alt+Backspace"},
      {"f", ui::NSEventModifierFlag::control | ui::NSEventModifierFlag::command, "Super+Ctrl+F"},
      {"q", ui::NSEventModifierFlag::command, "Super+Q"},
      {"\r", 0, "Return"},
  };
  auto menu = NSMenu::make();
  for (const auto& c : cases) {
    auto i = NSMenuItem::make("Öğe", {}, c.key);
    i->keyEquivalentModifierMask = c.mask;
    menu->addItem(i);
  }
  auto withSub = NSMenuItem::make("Alt");
  withSub->image = systemSymbolImage("desktopcomputer");
  withSub->setSubmenu(NSMenu::make("Alt"));
  menu->addItem(withSub);
  QMenu* q = menu->backing().ensure();
  const auto actions = q->actions();
  ASSERT_EQ(actions.size(), int(cases.size()) + 1);
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(actions[int(i)]->text().toStdString(), "Öğe\t" + cases[i].shown) << i;
  EXPECT_FALSE(actions.back()->icon().isNull()) << "an item with a submenu lost its picture";
}

}  // namespace
