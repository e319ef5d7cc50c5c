/*
 * Feeds lists of guest icons to the tray menu with apply and checks what comes out: item titles
 * and order, images, log lines, the icon cache, a drawn snapshot and the click messages that reach
 * the agent port. The fixture switches the tray on, says hello as the agent and then empties the
 * port's record, so the clicks a test reads back are its own. Menu texts are compared literally,
 * so a changed wording or order of items fails here.
 */
#include "pivla/integration/GuestTrayMenu.h"

#include "base/testing/ScratchDir.h"
#include "pivla/integration/tests/IntegrationTestSupport.h"

namespace pivla::integrationtest {
namespace {

using NTM = davoz::NotifyTrayMessage;
using davoz::GuestTrayItem;

class GuestTrayMenuTest : public IntegrationTest {
 protected:
  void SetUp() override {
    start({{"HV_GUEST_SYSTRAY", "always"}});
    connect();
    // Connecting may itself send messages; they are dropped so that sentOf sees what the test body
    // caused.
    port->clearSent();
  }
  GuestTrayMenu& tray() { return integrations->tray(); }
  // The menu as titles; separators "-", hidden items left out.
  static std::vector<std::string> titles(const ui::NSMenu& menu) {
    std::vector<std::string> out;
    for (const auto& item : menu.items()) {
      // Skipped items still count for itemAtIndex, so a position in this list can be lower than
      // the menu index. With "Ses" at index 1 and its hidden alternate at index 2, the separator
      // listed third is really at index 3.
      if (item->isHidden) continue;
      out.push_back(item->isSeparatorItem() ? "-" : item->title);
    }
    return out;
  }
};

TEST_F(GuestTrayMenuTest, OnlyHiddenIconsGiveTheSubmenuWithoutASeparatorBeforeIt) {
  // Both icons are hidden ones, so the group follows the header directly, at index 1. The second
  // title has a line break, and the submenu is expected to show just its first line, "Ağ".
  tray().apply(1, {GuestTrayItem{7, "Ses", std::nullopt, true}, GuestTrayItem{8, "Ağ\nbağlı", std::nullopt, true}});
  EXPECT_EQ(titles(*tray().menu()), (std::vector<std::string>{"Windows Sistem Tepsisi", "Gizli simgeler (2)", "-",
                                                              "⌥ basılı tutun: sağ tık"}));
  auto holder = tray().menu()->itemAtIndex(1);
  ASSERT_NE(holder->submenu(), nullptr);
  EXPECT_EQ(titles(*holder->submenu()), (std::vector<std::string>{"Ses", "Ağ"}));
  // With automatic enabling on, the menu would work out each item's enabled state itself; off, the
  // state set by the code stands.
  EXPECT_FALSE(holder->submenu()->autoenablesItems);
  EXPECT_EQ(holder->image->accessibilityDescription, "Gizli simgeler");
  EXPECT_FALSE(tray().menu()->itemAtIndex(0)->isEnabled());
}

TEST_F(GuestTrayMenuTest, VisibleAndHiddenIconsWithAlternates) {
  tray().apply(2, {GuestTrayItem{7, "Ses", pngBase64(24, 24, 0, 0, 255), false},
                   GuestTrayItem{9, "Güncelleştirme", std::nullopt, true}});
  EXPECT_EQ(titles(*tray().menu()), (std::vector<std::string>{"Windows Sistem Tepsisi", "Ses", "-",
                                                              "Gizli simgeler (1)", "-", "⌥ basılı tutun: sağ tık"}));
  auto item = tray().menu()->itemAtIndex(1);
  auto alternate = tray().menu()->itemAtIndex(2);
  EXPECT_EQ(item->action, "choose:");
  EXPECT_EQ(item->tag, 7);
  EXPECT_EQ(item->toolTip, "Sol tık (⌥: sağ tık / bağlam menüsü)");
  ASSERT_NE(item->image, nullptr);
  // The 24-pixel picture sent by the guest is brought down to 16 pixels for the menu.
  EXPECT_EQ(item->image->pixelsWide(), 16);
  EXPECT_EQ(alternate->title, "Ses — Bağlam Menüsü");
  EXPECT_EQ(alternate->action, "chooseRight:");
  EXPECT_EQ(alternate->keyEquivalentModifierMask, ui::NSEventModifierFlag::option);
  // Pointers are compared: the alternate shares the image object and is not given a second decoded
  // copy.
  EXPECT_EQ(alternate->image, item->image);
  // The hidden icon without a picture gets the placeholder symbol.
  auto hidden = tray().menu()->itemAtIndex(4)->submenu()->itemAtIndex(0);
  EXPECT_EQ(hidden->image->accessibilityDescription, "app.dashed");
}

TEST_F(GuestTrayMenuTest, NoIconsSaysWhetherTheAgentIsThere) {
  tray().apply(1, {});
  tray().rebuild();
  EXPECT_EQ(titles(*tray().menu()), (std::vector<std::string>{"Windows Sistem Tepsisi", "Simge bulunamadı"}));
  // The same empty list now reads differently, because the text depends on the port being open at
  // the time of the rebuild.
  port->setOpen(false);
  tray().rebuild();
  EXPECT_EQ(titles(*tray().menu()), (std::vector<std::string>{"Windows Sistem Tepsisi", "Konuk ajanı bağlı değil"}));
}

TEST_F(GuestTrayMenuTest, UnchangedReportNeitherLogsNorRebuilds) {
  const std::vector<GuestTrayItem> items = {{7, "Ses", std::nullopt, false}};
  EXPECT_EQ(captured([&] { tray().apply(4, items); }), "[tepsi] 1 simge (seq 4)\n");
  auto before = tray().menu()->itemAtIndex(1);
  // The sequence number alone has changed from 4 to 5; that must not count as a change of the
  // icons.
  EXPECT_EQ(captured([&] { tray().apply(5, items); }), "");
  // The same item object is still in place, which a rebuild would have replaced.
  EXPECT_EQ(tray().menu()->itemAtIndex(1), before);
}

TEST_F(GuestTrayMenuTest, ChoosingClicksLeftAndWithOptionRight) {
  tray().apply(1, {GuestTrayItem{7, "Ses", std::nullopt, false}});
  ASSERT_TRUE(tray().menu()->performActionForItemAtIndex(1));
  ui::NSApplication::shared().noteModifiers(ui::NSEventModifierFlag::option);
  ASSERT_TRUE(tray().menu()->performActionForItemAtIndex(1));
  // Option has to be released before the alternate is chosen, otherwise the right click could come
  // from the modifier instead of the alternate's own action.
  ui::NSApplication::shared().noteModifiers(0);
  ASSERT_TRUE(tray().menu()->performActionForItemAtIndex(2));  // the alternate itself
  std::vector<davoz::GuestTrayButton> buttons;
  for (auto& c : sentOf<NTM::TrayClick>()) {
    EXPECT_EQ(c.id, 7);
    buttons.push_back(c.button);
  }
  EXPECT_EQ(buttons, (std::vector<davoz::GuestTrayButton>{davoz::GuestTrayButton::left, davoz::GuestTrayButton::right,
                                                           davoz::GuestTrayButton::right}));
}

TEST_F(GuestTrayMenuTest, ClickWithoutAgentIsLoggedAndNotSent) {
  tray().apply(1, {GuestTrayItem{7, "Ses", std::nullopt, false}});
  port->setOpen(false);
  EXPECT_EQ(captured([&] { tray().click(7, davoz::GuestTrayButton::left); }), "[tepsi] tık left → 7 (ajan yok)\n");
  EXPECT_TRUE(sentOf<NTM::TrayClick>().empty());
}

TEST_F(GuestTrayMenuTest, IconCacheIsEmptiedWhenThe257thIconArrives) {
  std::vector<std::string> icons;
  // The counter is spread over red and green to keep all 257 pictures distinct: 255 gives (255,
  // 0), while 256 gives (0, 1) and not the (0, 0) of picture 0. A repeated picture would be a
  // cache hit and the limit would not be reached.
  for (int i = 0; i < 257; ++i) icons.push_back(pngBase64(2, 2, uint8_t(i), uint8_t(i >> 8), 7));
  for (int i = 0; i < 256; ++i) ASSERT_NE(tray().icon(icons[size_t(i)]), nullptr);
  EXPECT_EQ(tray().cachedIcons(), 256u);
  auto again = tray().icon(icons[0]);
  EXPECT_EQ(again, tray().icon(icons[0]));  // cached: the same image
  EXPECT_EQ(tray().cachedIcons(), 256u);
  // At 256 entries the cache is full. The next new picture clears it and is then stored itself,
  // which leaves one entry.
  ASSERT_NE(tray().icon(icons[256]), nullptr);
  EXPECT_EQ(tray().cachedIcons(), 1u);
  // A text that is not an image is not cached.
  EXPECT_EQ(tray().icon(std::string("aGVsbG8=")), nullptr);
  EXPECT_EQ(tray().cachedIcons(), 1u);
}

TEST_F(GuestTrayMenuTest, SnapshotDrawsOneRowPerEntry) {
  base::testing::ScratchDir dir("tray-shot");
  tray().apply(1, {GuestTrayItem{7, "Ses", pngBase64(16, 16, 255, 0, 0), false},
                   GuestTrayItem{9, "Ağ", std::nullopt, true}});
  const std::string path = dir.path() + "/menu.png";
  EXPECT_EQ(captured([&] { tray().snapshot(path); }), "[v5-test] tepsi menüsü çizildi: " + path + "\n");
  auto source = graphics::CGImageSource::createWithURL(path);
  ASSERT_NE(source, nullptr);
  auto image = source->createImageAtIndex(0);
  ASSERT_NE(image, nullptr);
  // Three entries (a row, the group, a hidden row) and the header.
  EXPECT_EQ(image->width(), 320);
  // Four rows of 22 pixels plus 8 pixels of margin make 96.
  EXPECT_EQ(image->height(), 4 * 22 + 8);
  // The first row's red icon at (12, 25) from the top.
  auto px = image->pixel(12 + 8, 22 + 4 + 3 + 8);
  // The sample is taken at x 20, y 37, inside the icon. Bytes are in blue, green, red order, so
  // index 2 is red and index 0 is blue.
  EXPECT_GT(px[2], 200);
  EXPECT_LT(px[0], 60);
}

}  // namespace
}  // namespace pivla::integrationtest
