// The content view's layout, the status bar's device facts, glyphs and menus.
#include "pivla/window/GuestStatusBar.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/Appearance.h"
#include "platform/ui/SymbolImage.h"
#include "pivla/window/tests/FakeWindowAgent.h"
#include "pivla/window/tests/WindowTestSupport.h"

namespace pivla::windowtest {
namespace {

using Lines = std::vector<std::string>;

// Shows separators as "—", so a whole menu, its grouping included, compares with one flat list.
Lines titles(const std::vector<std::shared_ptr<ui::NSMenuItem>>& items) {
  Lines out;
  for (auto& i : items) out.push_back(i->isSeparatorItem() ? "—" : i->title);
  return out;
}

// Most tests here use a bar without a window; those that need the controller or the main menu call
// open instead.
class GuestStatusBarTest : public WindowTest {
 protected:
  // The bar gets a pointer to windowHooks, so tests that need an agent set it there first. An
  // empty environment gives a machine without disk, network or shares.
  std::shared_ptr<GuestStatusBar> bar(const base::Environment& env, int vcpus = 2) {
    return GuestStatusBar::make({}, GuestDevices::make(WindowSettings::fromEnvironment(env, "/home/u").devices),
                                GuestActivityMonitor::make(vcpus, GuestActivityMonitor::processSources()), &windowHooks);
  }
};

// Heights add up from the bottom: 24 for the bar, then the guest, then 40 for the banners, so 500
// leaves 500 - 24 - 40 = 436. At height 30 the same sum is -34, and the guest gets 0.
TEST_F(GuestStatusBarTest, ContentLayoutLeavesRoomForBarAndReservedBanners) {
  // The field banner says whether the stack has a subview at all, hidden whether the stack itself
  // is hidden; guestY and guestH are the expected guest frame.
  struct Case {
    double height;
    bool barShown, reserve, banner, hidden;
    double guestY, guestH;
  } cases[] = {
      {500, true, true, true, false, 24, 436},
      {500, true, false, true, false, 24, 476},
      {500, false, true, true, false, 0, 460},
      {500, true, true, false, false, 24, 476},  // an empty stack reserves nothing
      {500, true, true, true, true, 24, 476},    // nor does a hidden one
      {30, true, true, true, false, 24, 0},      // never a negative height
  };
  for (const auto& c : cases) {
    auto guest = GuestView::make(CGRect(0, 0, 100, 100));
    auto content = GuestContentView::make(CGRect(0, 0, 300, c.height), guest, bar({}));
    auto window = ui::NSWindow::make(CGRect(0, 0, 300, c.height), ui::NSWindowStyle::titled);
    content->install(*window);
    // The stack is 40 high in each case, even when empty, so emptiness has to be judged by its
    // subviews and not by its frame.
    auto stack = ui::NSView::make(CGRect(0, 0, 300, 40));
    if (c.banner) stack->addSubview(ui::NSView::make(CGRect(0, 0, 300, 40)));
    stack->setHidden(c.hidden);
    content->attachBanners(stack);
    content->barShown = c.barShown;
    content->reserveBanners = c.reserve;
    // The two flags above are plain fields; this call makes the frames follow them.
    content->layoutViews();
    EXPECT_EQ(guest->frame(), CGRect(0, c.guestY, 300, c.guestH)) << c.height << " " << c.barShown << c.reserve;
    // The bar keeps its frame even when it is not shown; only the guest's origin drops to 0.
    EXPECT_EQ(content->bar->frame(), CGRect(0, 0, 300, 24));
    // Not limited by the window: at height 30 it is still 24 + 40 = 64.
    EXPECT_EQ(content->chromeHeight(), (c.barShown ? 24 : 0) + (c.reserve && c.banner && !c.hidden ? 40 : 0));
  }
}

TEST_F(GuestStatusBarTest, TheBarLiesOnTheWindowBackgroundUnderAHairlineInEitherAppearance) {
  auto b = bar({});
  b->setFrame(CGRect(0, 0, 800, GuestStatusBar::height));
  ASSERT_TRUE(b->separator);
  // The y axis points up, so height - 1 is the bar's topmost point, next to the guest.
  EXPECT_EQ(b->separator->frame(), CGRect(0, GuestStatusBar::height - 1, 800, 1));
  // One bar goes through both appearances, so the second round is a real switch whatever the
  // setting was before.
  for (auto appearance : {ui::NSAppearanceName::darkAqua, ui::NSAppearanceName::aqua}) {
    const bool dark = appearance == ui::NSAppearanceName::darkAqua;
    SCOPED_TRACE(dark ? "dark" : "light");
    // Switched while the bar exists: it recolours in place.
    ui::setEffectiveAppearanceDark(dark);
    loop.runUntilIdle();
    EXPECT_EQ(b->layer()->backgroundColor, ui::systemColor(graphics::SystemColor::windowBackground, appearance));
    EXPECT_EQ(b->separator->layer()->backgroundColor, ui::systemColor(graphics::SystemColor::separator, appearance));
    const ui::NSColor secondary = ui::systemColor(graphics::SystemColor::secondaryLabel, appearance);
    EXPECT_EQ(b->cpuLabel->textColor(), secondary);
    ASSERT_TRUE(b->cpuIcon->image());
    // The colour is part of the pixels, so an icon that was not drawn anew after the switch would
    // differ here.
    EXPECT_EQ(b->cpuIcon->image()->bytes(),
              ui::tintedImage(ui::systemSymbolImage("cpu", "", {11, ui::NSSymbolWeight::medium}), secondary)->bytes());
    // The device glyphs: lit in the secondary label colour, dim in the tertiary one.
    const ui::NSColor tertiary = ui::systemColor(graphics::SystemColor::tertiaryLabel, appearance);
    // The disk glyph is left out because its lit picture is blue, as the test of the glyph
    // pictures checks.
    for (const auto& [item, symbol] : {std::pair{b->cd, "opticaldisc"}, std::pair{b->shared, "folder"},
                                       std::pair{b->clip, "list.clipboard"}}) {
      SCOPED_TRACE(symbol);
      const auto picture = ui::systemSymbolImage(symbol, "", {12, ui::NSSymbolWeight::medium});
      EXPECT_EQ(item->glyph->lit->image()->bytes(), ui::tintedImage(picture, secondary)->bytes());
      EXPECT_EQ(item->glyph->dim->image()->bytes(), ui::tintedImage(picture, tertiary)->bytes());
    }
  }
  // The CPU group's tip belongs to its icon as much as to its figure.
  EXPECT_EQ(b->cpuIcon->toolTip(), b->cpuLabel->toolTip());
}

// Covers no disk, a read-only disk with the clipboard off, an odd read-only value, and an agent
// that is present.
TEST_F(GuestStatusBarTest, DiskAndClipboardFactsFromTheEnvironment) {
  auto none = bar({});
  EXPECT_EQ(none->disk->tip(), "Sabit disk: Disk yok — etkinlikte yanar");
  none->disk->showMenu();
  ASSERT_TRUE(none->disk->lastMenu);
  // Without a disk the menu is just the tip: no path and no Finder entry, since there is no file
  // to show.
  EXPECT_EQ(titles(none->disk->lastMenu->items()), (Lines{"Sabit disk: Disk yok — etkinlikte yanar"}));
  EXPECT_EQ(none->clip->tip(), "Ortak pano: açık — konuk ajanı (kelto-agent) bekleniyor");

  auto ro = bar({{"HV_DISK", "/vm/win.img"}, {"HV_DISK_RO", "1"}, {"HV_CLIPBOARD", "0"}});
  EXPECT_EQ(ro->disk->tip(), "Sabit disk: win.img (salt okunur) — etkinlikte yanar");
  ro->disk->showMenu();
  // The tip carries only the file name, while the menu adds the full path.
  EXPECT_EQ(titles(ro->disk->lastMenu->items()),
            (Lines{"Sabit disk: win.img (salt okunur) — etkinlikte yanar", "/vm/win.img", "—", "Finder'da Göster"}));
  EXPECT_EQ(ro->clip->tip(), "Ortak pano: kapalı");
  ro->clip->showMenu();
  EXPECT_EQ(titles(ro->clip->lastMenu->items()),
            (Lines{"Ortak pano: kapalı", "—", "Yapılandırmada Değiştir…", "Değişiklik VM kapalıyken uygulanır"}));
  // The value "yes" does not make the disk read-only, whereas "1" above does.
  EXPECT_EQ(bar({{"HV_DISK", "/vm/a.img"}, {"HV_DISK_RO", "yes"}})->disk->tip(), "Sabit disk: a.img — etkinlikte yanar");

  auto agent = std::make_shared<FakeWindowAgent>();
  // With a version set, the agent counts as connected, and the clipboard tip changes from waiting
  // to connected. Both lines come before bar() so that the new bar sees them.
  agent->agentVersion = 5;
  windowHooks.agent = agent;
  auto ready = bar({});
  EXPECT_EQ(ready->clip->tip(), "Ortak pano: açık — konuk ajanı bağlı");
  EXPECT_TRUE(ready->clip->lit());
}

// The summary comes from a passed descriptor, in-process vmnet or the netd facts, whichever the
// row supplies; with none of them there is no network. An unknown vmnet mode such as "garip" is
// shown as it stands.
TEST_F(GuestStatusBarTest, NetworkSummaryByWhatTheRunnerHolds) {
  struct Case {
    base::Environment env;
    // The fields are mode, address, mask and MTU. Without a mode the summary falls back on
    // HV_NET_MODE, as in the "host" row.
    std::optional<NetdFacts> netd;
    bool has;
    std::string summary;
    Lines details;
  } cases[] = {
      {{}, std::nullopt, false, "Ağ bağlı değil", {}},
      {{{"HV_NET_FD", "7"}}, std::nullopt, true, "Dış ağ arka ucu (HV_NET_FD)", {}},
      {{{"HV_VMNET", "bridged"}}, std::nullopt, true, "Köprülü ağ — süreç içi vmnet", {}},
      {{{"HV_VMNET", "garip"}}, std::nullopt, true, "garip — süreç içi vmnet", {}},
      {{{"HV_NET_MODE", "host"}},
       NetdFacts{std::nullopt, "192.168.64.2", "255.255.255.0", 1500},
       true,
       "Yalnız ana bilgisayar — kelto-netd",
       {"Başlangıç adresi: 192.168.64.2", "Alt ağ maskesi: 255.255.255.0", "MTU: 1500"}},
      {{}, NetdFacts{"shared", std::nullopt, std::nullopt, std::nullopt}, true, "Paylaşılan ağ (NAT) — kelto-netd", {}},
  };
  for (const auto& c : cases) {
    auto d = GuestDevices::make(WindowSettings::fromEnvironment(c.env, "/home/u").devices, c.netd);
    EXPECT_EQ(d.hasNetwork, c.has) << c.summary;
    EXPECT_EQ(d.networkSummary, c.summary);
    // Each fact that is present gives one line; the "shared" row has none besides its mode, so its
    // list is empty.
    EXPECT_EQ(d.networkDetails, c.details);
  }
}

// The menu is built anew at each showMenu, so an address that the agent learns later appears
// without a new bar.
TEST_F(GuestStatusBarTest, TheNetworkMenuNamesTheGuestAddressOnceTheAgentKnowsIt) {
  auto agent = std::make_shared<FakeWindowAgent>();
  // A reference into the fake: assigning to it changes what the agent answers from then on.
  auto& ip = agent->ip;
  windowHooks.agent = agent;
  auto b = bar({{"HV_NET_FD", "7"}});
  b->net->showMenu();
  EXPECT_EQ(titles(b->net->lastMenu->items()), (Lines{"Dış ağ arka ucu (HV_NET_FD)", "—", "Ağ Durumu…"}));
  ip = "192.168.64.5";
  b->net->showMenu();
  EXPECT_EQ(titles(b->net->lastMenu->items()),
            (Lines{"Dış ağ arka ucu (HV_NET_FD)", "Konuk IP: 192.168.64.5", "—", "Ağ Durumu…"}));
  // The address line is information only, so it cannot be chosen.
  EXPECT_FALSE(b->net->lastMenu->items()[1]->isEnabled());
}

// Shares arrive as a JSON array. The tip lists only their names; paths and the read-only mark are
// left to the menu.
TEST_F(GuestStatusBarTest, SharedFoldersShowTheMachinesShares) {
  auto none = bar({});
  // No shares makes the item unavailable, which is more than an unlit glyph.
  EXPECT_FALSE(none->shared->available());
  EXPECT_EQ(none->shared->tip(), "Paylaşılan klasörler: yok");
  auto some = bar({{"HV_SHARES", R"([{"name":"Belgeler","path":"/home/u/Belgeler","readOnly":true},)"
                                 R"({"name":"İş","path":"/srv/is","readOnly":false}])"}});
  EXPECT_TRUE(some->shared->available());
  EXPECT_TRUE(some->shared->lit());
  EXPECT_EQ(some->shared->tip(), "Paylaşılan klasörler: Belgeler, İş");
  some->shared->showMenu();
  EXPECT_EQ(titles(some->shared->lastMenu->items()),
            (Lines{"Belgeler — /home/u/Belgeler (salt okunur)", "İş — /srv/is", "—", "Yapılandırmada Değiştir…"}));
}

TEST_F(GuestStatusBarTest, ActivityLightsTheGlyphsAndTheCPULabelWaitsForAValue) {
  auto b = bar({});
  EXPECT_EQ(b->cpuLabel->stringValue(), "CPU —");
  EXPECT_FALSE(b->disk->lit());
  // The state holds disk, net and CPU share, in this order.
  b->apply({true, false, std::nullopt});
  EXPECT_TRUE(b->disk->lit());
  EXPECT_FALSE(b->net->lit());
  // A state without a CPU value leaves the dash; it does not read as 0.
  EXPECT_EQ(b->cpuLabel->stringValue(), "CPU —");
  // Each state replaces the last one whole: disk goes out because this one says false, not because
  // time has passed.
  b->apply({false, true, 37});
  EXPECT_FALSE(b->disk->lit());
  EXPECT_TRUE(b->net->lit());
  EXPECT_EQ(b->cpuLabel->stringValue(), "CPU %37");
}

// Reads the pixels of both pictures, then checks that activity only swaps which of the two is
// visible.
TEST_F(GuestStatusBarTest, GlyphsShowTheirSymbolDimOrLitNotAPlainSquare) {
  auto b = bar({});
  EXPECT_FALSE(b->disk->layer()->backgroundColor);  // no plate behind the glyph until a menu opens
  auto& glyph = *b->disk->glyph;
  EXPECT_EQ(glyph.frame(), CGRect(5, 2, 16, 16));
  // The lit picture is the symbol in the tint (blue strokes), the dim one in the faint tertiary
  // label colour; both are clear between the strokes.
  for (auto& view : {glyph.lit, glyph.dim}) {
    auto image = view->image();
    ASSERT_TRUE(image);
    // A template image would be coloured when drawn, and its bytes would then say nothing about
    // the tint.
    EXPECT_FALSE(image->isTemplate);
    int ink = 0, clear = 0, blue = 0;
    const auto& px = image->bytes();
    for (int y = 0; y < image->pixelsHigh(); ++y)
      for (int x = 0; x < image->pixelsWide(); ++x) {
        // Four bytes per pixel in the order blue, green, red, alpha; rows are bytesPerRow apart,
        // which may be more than width times 4.
        const size_t at = size_t(y) * size_t(image->bytesPerRow()) + size_t(x) * 4;
        // Pixels with alpha 1 to 40, the soft edges of the strokes, count as neither ink nor
        // clear.
        if (px[at + 3] > 40) {
          ++ink;
          if (px[at] > px[at + 2] + 100) ++blue;
        } else if (px[at + 3] == 0) {
          ++clear;
        }
      }
    EXPECT_GT(ink, 0);
    // A filled square would have hardly any clear pixels and fail here.
    EXPECT_GT(clear, ink / 4);
    // Blue pixels must occur in the lit picture and must not occur in the dim one.
    EXPECT_EQ(blue > 0, view == glyph.lit);
  }
  // The two views lie on top of each other with opposite alpha, so lighting up means exchanging 0
  // and 1 and draws no new picture.
  EXPECT_EQ(glyph.lit->alphaValue(), 0);
  EXPECT_EQ(glyph.dim->alphaValue(), 1);
  EXPECT_EQ(glyph.accessibilityValue(), "Boşta");
  b->apply({true, false, std::nullopt});
  EXPECT_EQ(glyph.lit->alphaValue(), 1);
  EXPECT_EQ(glyph.dim->alphaValue(), 0);
  EXPECT_EQ(glyph.accessibilityValue(), "Etkin");
  // The CPU figure keeps its width as the digits change.
  EXPECT_EQ(b->cpuLabel->font(), ui::NSFont::monospacedDigitSystemFontOfSize(11));
  EXPECT_TRUE(b->cpuIcon->image());
  // At least 4 points lie between icon and figure; the 0.01 allows for rounding.
  EXPECT_LE(b->cpuIcon->frame().maxX() + 4, b->cpuLabel->frame().minX() + 0.01);
}

TEST_F(GuestStatusBarTest, AScreenReaderHearsTheBarTheCPUShareAndEachGlyphsTip) {
  auto b = bar({{"HV_DISK", "/vm/disk.raw"}, {"HV_DISK_RO", "1"}});
  // A view without accessible text gives an empty name, so the comparison fails and names the
  // view's line instead of reading an empty optional.
  auto spoken = [](ui::NSView& v) { return ui::accessibleText(v).value_or(ui::AccessibleText{}).name; };
  EXPECT_EQ(spoken(*b), "Aygıt durumu");
  EXPECT_EQ(spoken(*b->cpuLabel), "CPU kullanımı ölçülüyor");
  b->apply({false, false, 37});
  EXPECT_EQ(spoken(*b->cpuLabel), "CPU kullanımı yüzde 37");
  // Losing the value brings back the "being measured" wording, so an old percentage is not read
  // out.
  b->apply({false, false, std::nullopt});
  EXPECT_EQ(spoken(*b->cpuLabel), "CPU kullanımı ölçülüyor");
  EXPECT_EQ(spoken(*b->disk), "Sabit disk: disk.raw (salt okunur) — etkinlikte yanar");
  EXPECT_EQ(spoken(*b->shared), "Paylaşılan klasörler: yok");
  EXPECT_EQ(spoken(*b->clip), b->clip->tip());
  EXPECT_EQ(ui::accessibleText(*b)->role, ui::NSAccessibilityRole::group);
  // Each item opens a menu, so each must be announced as a menu button and not as a plain picture.
  for (auto& item : {b->disk, b->net, b->cd, b->shared, b->clip})
    EXPECT_EQ(ui::accessibleText(*item)->role, ui::NSAccessibilityRole::menuButton);
}

// The count travels from the monitor made in bar() into the tip, so 6 there must appear as 6 here.
TEST_F(GuestStatusBarTest, TheCPUTipCountsTheMonitorsVCPUs) {
  EXPECT_EQ(bar({}, 6)->cpuLabel->toolTip(),
            "Sanal makine sürecinin CPU kullanımı (6 vCPU'ya göre). Boşta vCPU'lar WFI'da uyur, bu yüzden boştaki "
            "konuk ≈%0 görünür.");
}

// The window's monitor shares the CPU time out over the machine's own vCPUs.
TEST_F(GuestStatusBarTest, TheWindowsMonitorCountsTheMachinesVCPUs) {
  // Here the count comes from the machine's info through open, not from the bar helper's argument.
  GuestWindow::Info info;
  info.vcpus = 5;
  open({}, false, info);
  EXPECT_EQ(parts.controller->activity()->vcpus, 5);
  EXPECT_NE(parts.controller->content->bar->cpuLabel->toolTip().find("(5 vCPU"), std::string::npos);
}

// Goes through the three things that decide whether the bar is shown: the default, the saved
// preference and full screen.
TEST_F(GuestStatusBarTest, TheWindowShowsTheBarOutsideFullScreenWithTheISOs) {
  GuestWindow::Info info;
  info.isoPaths = {"/i/a.iso", "/i/b.iso"};
  open({}, false, info);
  auto content = parts.controller->content;
  ASSERT_TRUE(content);
  EXPECT_TRUE(content->barShown);
  EXPECT_FALSE(content->bar->isHidden());
  // File names only, in the order of the machine's list.
  EXPECT_EQ(content->bar->cd->tip(), "CD/DVD: a.iso, b.iso");
  // A click on the CD glyph opens the controller's CD/DVD list.
  driver.click(*content->bar->cd, {5, 5});
  ASSERT_TRUE(content->bar->cd->lastMenu);
  EXPECT_EQ(content->bar->cd->lastMenu->itemAtIndex(0)->title, "CD/DVD 1: a.iso");
  // The status-bar toggle hides it and remembers that.
  ASSERT_TRUE(driver.pickMenuItem("Görünüm/Durum Çubuğunu Gizle"));
  EXPECT_FALSE(content->barShown);
  EXPECT_FALSE(GuestPrefs::statusBar());
  // With the bar gone, the guest view reaches down to the window's bottom edge.
  EXPECT_EQ(parts.view->frame().minY(), 0);
  // Set back to true, so that the bar missing below is the work of full screen and not of the
  // preference.
  GuestPrefs::setStatusBar(true);
  parts.controller->setFullScreen(true);
  driver.settle();
  EXPECT_FALSE(content->barShown);
  // Brings the items' titles and enabled states up to date before they are read.
  ui::NSApplication::shared().mainMenu()->itemAtPath("Görünüm")->submenu()->update();
  // The entry still says hide because the preference is on, but it is disabled, as there is no bar
  // to toggle in full screen.
  auto toggle = ui::NSApplication::shared().mainMenu()->itemAtPath("Görünüm/Durum Çubuğunu Gizle");
  ASSERT_TRUE(toggle);
  EXPECT_FALSE(toggle->isEnabled());
  parts.controller->setFullScreen(false);
  driver.settle();
  // Leaving full screen brings the bar back from the preference, and the view mode is the fitting
  // one.
  EXPECT_TRUE(content->barShown);
  EXPECT_EQ(parts.controller->mode, GuestPrefs::ViewMode::fit);
}

}  // namespace
}  // namespace pivla::windowtest
