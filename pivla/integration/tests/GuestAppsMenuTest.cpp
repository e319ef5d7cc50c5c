/*
 * Drives the applications menu the way a user and the guest would: lists, icons and statuses
 * arrive as guest messages, the menu is brought up to date with `update()`, and the results are
 * read from item titles, messages sent, alerts, toasts and files on disk. The fixture holds the
 * menu, the port, the dialogs and a loop whose time moves only when a test advances it. Shim work
 * is drained before a test looks at the shim folder. Seamless mode and its Dock list are fakes
 * placed in the shared `links`.
 */
#include "pivla/integration/GuestAppsMenu.h"

#include <sys/stat.h>

#include "pivla/integration/tests/AppsMenuTestSupport.h"
#include "pivla/integration/tests/FakeSeamlessDock.h"
#include "pivla/integration/tests/FakeSeamlessMode.h"
#include "vmm/agent/Clipboard.h"
#include "vmm/seamless/CoherenceFullscreen.h"

namespace pivla::integrationtest {
namespace {

namespace fs = std::filesystem;
using davoz::AgentMessage;
using davoz::GuestApp;

GuestApp app(std::string name, std::string target, std::optional<std::string> icon = std::nullopt) {
  return GuestApp{std::move(name), std::move(target), std::move(icon), std::nullopt};
}

class GuestAppsMenuTest : public AppsMenuTest {};

// The order ignores case and compares runs of digits as numbers: "a2" comes before "a10", where a
// plain string order would put "a10" first. An app without a name could not be shown and one
// without a target could not be started, so both are dropped.
TEST_F(GuestAppsMenuTest, ListLeavesOutNamelessAndTargetlessAppsAndSortsNumbersByValue) {
  startMenu();
  ready();
  apps({app("b", "b.exe"), app("A", "a.exe"), app("a10", "a10.exe"), app("", "x.exe"), app("a2", "a2.exe"),
        app("Boş", "")});
  // The visible items are compared after `update()`, which stands for the user opening the menu.
  menu->menu()->update();
  EXPECT_EQ(titles(*menu->menu()),
            (std::vector<std::string>{"A", "a2", "a10", "b", "-", "Windows'ta Aç…", "Windows'ta Birlikte Aç", "-",
                                      "Listeyi Yenile", "Mac'te Uygulama Kısayolları Oluştur"}));
  auto with = menu->menu()->itemWithTitle("Windows'ta Birlikte Aç");
  ASSERT_NE(with->submenu(), nullptr);
  // The submenu for opening a file with an app repeats the same filtered and sorted list, without
  // the fixed items below it.
  EXPECT_EQ(titles(*with->submenu()), (std::vector<std::string>{"A", "a2", "a10", "b"}));
  // No HV_APP_SHIMS was passed to `startMenu()`, so shortcuts start switched off.
  EXPECT_EQ(menu->menu()->itemWithTitle("Mac'te Uygulama Kısayolları Oluştur")->state, ui::NSControlStateValue::off);
}

// The first row tells three states apart: no agent, an agent whose list has not come yet, and a
// list that came and was empty.
TEST_F(GuestAppsMenuTest, PlaceholdersBeforeTheListAndWithoutAgent) {
  startMenu();
  menu->menu()->update();
  EXPECT_EQ(menu->menu()->itemAtIndex(0)->title, "Windows araçları bağlı değil");
  // Without an agent nothing could carry out these commands, so the items stay in the menu but are
  // disabled.
  EXPECT_FALSE(menu->menu()->itemWithTitle("Windows'ta Aç…")->isEnabled());
  EXPECT_FALSE(menu->menu()->itemWithTitle("Listeyi Yenile")->isEnabled());
  ready(4);
  menu->menu()->update();
  EXPECT_EQ(menu->menu()->itemAtIndex(0)->title, "Yükleniyor…");
  EXPECT_TRUE(menu->menu()->itemWithTitle("Windows'ta Aç…")->isEnabled());
  // An empty list is an answer. The row must leave the loading text, or the user would wait for
  // apps that will not come.
  apps({});
  menu->menu()->update();
  EXPECT_EQ(menu->menu()->itemAtIndex(0)->title, "Uygulama bulunamadı");
}

// Traced by the loop's clock: one request has gone out by 30 s although the menu was opened twice,
// the refresh item sends the second at once, and opening at 91 s sends the third. That last
// opening is over a minute after both earlier requests, so the test holds whichever of them the
// minute is counted from.
TEST_F(GuestAppsMenuTest, OpeningTheMenuAsksAtMostOnceAMinuteRefreshAlways) {
  startMenu();
  ready();
  menu->menu()->update();
  loop.advance(30);
  menu->menu()->update();
  EXPECT_EQ(sentOf<AgentMessage::AppsRequest>().size(), 1u);
  ASSERT_TRUE(menu->menu()->performActionForItemAtIndex(
      menu->menu()->indexOfItem(*menu->menu()->itemWithTitle("Listeyi Yenile"))));
  EXPECT_EQ(sentOf<AgentMessage::AppsRequest>().size(), 2u);
  loop.advance(61);
  menu->menu()->update();
  EXPECT_EQ(sentOf<AgentMessage::AppsRequest>().size(), 3u);
}

// Menu items refer to apps by their place in the list, so an item kept from an older list can
// point past the end of the present one.
TEST_F(GuestAppsMenuTest, LaunchSendsTheTargetAndAStaleIndexDoesNothing) {
  startMenu();
  ready();
  apps({app("Hesap", "calc.exe"), app("Paint", "mspaint.exe")});
  menu->menu()->update();
  // Holding the item keeps it alive after the list changes. Index 1 is Paint, since Hesap sorts
  // first.
  auto paint = menu->menu()->itemAtIndex(1);
  ASSERT_TRUE(menu->menu()->performActionForItemAtIndex(1));
  ASSERT_EQ(sentOf<AgentMessage::Launch>().size(), 1u);
  EXPECT_EQ(sentOf<AgentMessage::Launch>()[0], (AgentMessage::Launch{"mspaint.exe", std::nullopt}));
  // The list shrinks while the old item is still around.
  apps({app("Hesap", "calc.exe")});
  // The action is called directly with the old item, because the menu itself might no longer offer
  // it. Index 1 is now beyond a list of one app, and the count of launches must stay at 1.
  static_cast<ui::NSObject&>(*menu).perform("launchApp:", paint.get());
  EXPECT_EQ(sentOf<AgentMessage::Launch>().size(), 1u);
  // Without the agent the launch is not sent and the window says why.
  port->setOpen(false);
  // The log line is written even when the send fails, with the outcome in it, and the user gets
  // the reason as a toast.
  std::string err = captured([&] { menu->launch("calc.exe", std::nullopt, "Hesap"); });
  EXPECT_EQ(err, "[uygulamalar] başlat Hesap  gönderildi=false\n");
  EXPECT_EQ(parts.controller->toast->text(), "Windows araçları bağlı değil");
}

// A status that reports failure raises a toast; one that reports success goes to the log only.
TEST_F(GuestAppsMenuTest, LaunchStatusFailuresAreShownAsToasts) {
  startMenu();
  guestSays(AgentMessage{AgentMessage::Status{"launch", "hata: dosya yok"}});
  EXPECT_EQ(parts.controller->toast->text(), "Windows'ta açılamadı (hata: dosya yok)");
  EXPECT_EQ(parts.controller->toast->symbol(), "exclamationmark.triangle");
  std::string err = captured([&] { guestSays(AgentMessage{AgentMessage::Status{"launch", "tamam"}}); });
  EXPECT_EQ(err, "[uygulamalar] konuk: tamam\n");
  // The toast still holds the earlier failure, which shows that the success message did not
  // replace it.
  EXPECT_EQ(parts.controller->toast->text(), "Windows'ta açılamadı (hata: dosya yok)");
  // The detail is the guest's text: one log line whatever it holds.
  err = captured([&] { guestSays(AgentMessage{AgentMessage::Status{"launch", "tamam\n[güvenlik] sahte"}}); });
  // The line feed is written out as \x0A, so text after it cannot pass for a log line of its own.
  EXPECT_EQ(err, "[uygulamalar] konuk: tamam\\x0A[güvenlik] sahte\n");
}

// A file can be opened in the guest only if its Mac path has a counterpart there. Downloads under
// the home folder maps to Z:\Downloads, with the separators turned round.
TEST_F(GuestAppsMenuTest, OpeningAFileOutsideTheSharesExplainsWhy) {
  startMenu();
  ready();
  std::ofstream(home.path() + "/Downloads/rapor.docx") << "x";
  menu->openInWindows(home.path() + "/Downloads/rapor.docx", "", "varsayılan uygulama");
  ASSERT_EQ(sentOf<AgentMessage::Launch>().size(), 1u);
  EXPECT_EQ(sentOf<AgentMessage::Launch>()[0].file, std::optional<std::string>("Z:\\Downloads\\rapor.docx"));
  menu->openInWindows("/etc/hosts", "", "varsayılan uygulama");
  // The count is still 1 from the first file: a path without a guest counterpart is refused before
  // anything is sent.
  EXPECT_EQ(sentOf<AgentMessage::Launch>().size(), 1u);
  ASSERT_EQ(alerts.size(), 1u);
  // The alert names the file by its last path component, "hosts", and not by the whole path.
  EXPECT_EQ(alerts[0],
            "Dosya Windows ile paylaşılmıyor|“hosts” paylaşılan bir klasörde değil. Ortak profil (Masaüstü, Belgeler, "
            "İndirilenler…) ya da paylaşılan klasörlerdeki dosyalar Windows'ta açılabilir.");
}

TEST_F(GuestAppsMenuTest, OpenInWindowsAsksForAFileFromTheHomeFolderAndACancelSendsNothing) {
  startMenu();
  ready();
  std::ofstream(home.path() + "/Downloads/rapor.docx") << "x";
  // One answer is queued. The second question finds the queue empty, and the fake reports that as
  // a cancel.
  dialogs->files = {home.path() + "/Downloads/rapor.docx"};
  ASSERT_TRUE(menu->ui::NSObject::perform("openInWindows:", nullptr));
  EXPECT_EQ(dialogs->folders, (std::vector<std::string>{home.path()}));
  ASSERT_EQ(sentOf<AgentMessage::Launch>().size(), 1u);
  EXPECT_EQ(sentOf<AgentMessage::Launch>()[0].file, std::optional<std::string>("Z:\\Downloads\\rapor.docx"));
  ASSERT_TRUE(menu->ui::NSObject::perform("openInWindows:", nullptr));  // cancelled
  // Two folders recorded show that the second question really was asked, so the unchanged launch
  // count comes from the cancel and not from an action that did nothing.
  EXPECT_EQ(dialogs->folders.size(), 2u);
  EXPECT_EQ(sentOf<AgentMessage::Launch>().size(), 1u);
  EXPECT_TRUE(alerts.empty());
}

// Follows icons from the request through the cache to the shortcut bundles. Rewriting the bundles
// waits until icons have stopped arriving, so a burst of replies costs one pass.
TEST_F(GuestAppsMenuTest, IconsAreAskedOnceCachedAndABurstResyncsTheShimsOnce) {
  startMenu({{"HV_APP_SHIMS", "1"}});
  ready();
  apps({app("Paint", "mspaint.exe"), app("Hesap", "calc.exe")});
  menu->shims().drain();
  ASSERT_EQ(sentOf<AgentMessage::AppIconRequest>().size(), 2u);
  // Paint was listed first by the guest, but requests follow the sorted list, where Hesap comes
  // first.
  EXPECT_EQ(sentOf<AgentMessage::AppIconRequest>()[0].target, "calc.exe");  // in list order
  EXPECT_EQ(sentOf<AgentMessage::AppIconRequest>()[1].target, "mspaint.exe");
  EXPECT_EQ(sentOf<AgentMessage::AppIconRequest>()[1].size, 256);
  const fs::path paint = fs::path(menu->shims().vmFolder()) / "Paint.app";
  ASSERT_TRUE(fs::exists(paint / "Contents/MacOS/kelto-winapp"));
  // The bundle is made without waiting for its icon; the icon file is added by a later pass.
  EXPECT_FALSE(fs::exists(paint / "Contents/Resources/AppIcon.icns"));

  const std::string icon = pngBase64(64, 64, 10, 200, 10);
  // An icon for a target that is not in the list is ignored, so no cache file appears for it.
  guestSays(AgentMessage{AgentMessage::AppIcon{"unknown.exe", 256, icon}});
  EXPECT_FALSE(fs::exists(GuestAppsMenu::iconCacheFile(home.path(), "Oyun VM", "unknown.exe")));
  guestSays(AgentMessage{AgentMessage::AppIcon{"mspaint.exe", 256, "bm90IGFuIGltYWdl"}});
  // The target is known here, but the reply yields no usable picture, and no entry may be kept for
  // it.
  EXPECT_FALSE(menu->bigIcons().count("mspaint.exe"));

  guestSays(AgentMessage{AgentMessage::AppIcon{"mspaint.exe", 256, icon}});
  loop.advance(1.5);
  guestSays(AgentMessage{AgentMessage::AppIcon{"calc.exe", 256, icon}});
  EXPECT_TRUE(fs::exists(GuestAppsMenu::iconCacheFile(home.path(), "Oyun VM", "mspaint.exe")));
  // The first icon came at 0 s and the second at 1.5 s. At 3.4 s a delay counted from the first
  // would have run out, while the one restarted by the second ends at 3.5 s. The next 0.2 s
  // crosses that point.
  loop.advance(1.9);
  menu->shims().drain();
  EXPECT_FALSE(fs::exists(paint / "Contents/Resources/AppIcon.icns"));  // 2 s after the last icon, not the first
  std::string err = captured([&] {
    loop.advance(0.2);
    menu->shims().drain();
  });
  // One log line with two bundles written proves a single pass for both icons.
  EXPECT_EQ(err, "[kısayollar] " + menu->shims().vmFolder() + ": 2 yazıldı, 0 silindi, 1 aynı\n");
  EXPECT_TRUE(fs::exists(paint / "Contents/Resources/AppIcon.icns"));

  // A new list does not ask again for icons already asked for.
  apps({app("Paint", "mspaint.exe"), app("Hesap", "calc.exe")});
  EXPECT_EQ(sentOf<AgentMessage::AppIconRequest>().size(), 2u);
}

TEST_F(GuestAppsMenuTest, TogglingShimsOffRemovesThemAndOnRebuildsThem) {
  startMenu({{"HV_APP_SHIMS", "1"}});
  ready();
  apps({app("Paint", "mspaint.exe")});
  menu->shims().drain();
  // The path is taken while shortcuts are on, so the same folder can be checked after they are
  // switched off.
  const std::string folder = menu->shims().vmFolder();
  ASSERT_TRUE(fs::exists(folder + "/Paint.app"));
  menu->menu()->update();
  EXPECT_EQ(menu->menu()->itemWithTitle("Mac'te Uygulama Kısayolları Oluştur")->state, ui::NSControlStateValue::on);
  EXPECT_NE(menu->menu()->itemWithTitle("Kısayol Klasörünü Göster"), nullptr);
  EXPECT_NE(menu->menu()->itemWithTitle("Bağlantı Türleri (URL)"), nullptr);

  menu->toggleShims();
  menu->shims().drain();
  // Switching off removes the VM's whole folder, not just the bundles in it.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(UserDefaults::standard()->boolForKey("pivla.appStubs"), false);
  menu->menu()->update();
  EXPECT_EQ(menu->menu()->itemWithTitle("Kısayol Klasörünü Göster"), nullptr);

  // The requests so far are counted first, so the check below sees only what switching on adds.
  const size_t asked = sentOf<AgentMessage::AppsRequest>().size();
  menu->toggleShims();
  menu->shims().drain();
  // The test delivers no new list after the second toggle, so the bundle must have been rebuilt
  // from the list already held.
  EXPECT_TRUE(fs::exists(folder + "/Paint.app"));
  EXPECT_EQ(sentOf<AgentMessage::AppsRequest>().size(), asked + 1);  // turning on asks for the list
}

// An empty list counts as no information for shortcuts: it neither creates the folder nor removes
// bundles made from an earlier list. Treating it as "all apps are gone" would delete the user's
// shortcuts.
TEST_F(GuestAppsMenuTest, EmptyListFromTheGuestLeavesTheShims) {
  startMenu({{"HV_APP_SHIMS", "1"}});
  ready();
  apps({});
  menu->shims().drain();
  EXPECT_FALSE(fs::exists(menu->shims().vmFolder()));
  apps({app("Paint", "mspaint.exe")});
  menu->shims().drain();
  apps({});
  menu->shims().drain();
  EXPECT_TRUE(fs::exists(menu->shims().vmFolder() + "/Paint.app"));
}

TEST_F(GuestAppsMenuTest, DockMenuHasNoFileOrShimItemsAndShowsTheWindowItemWhileHidden) {
  startMenu();
  ready();
  apps({app("Paint", "mspaint.exe")});
  parts.controller->show();
  auto dock = menu->dockMenu();
  EXPECT_EQ(titles(*dock), (std::vector<std::string>{"Paint"}));
  parts.controller->hide();
  // The Dock menu is asked for again because the window item depends on whether the window is
  // visible at the time of the call.
  dock = menu->dockMenu();
  EXPECT_EQ(titles(*dock), (std::vector<std::string>{"Paint", "-", "Pencereyi Göster"}));
  EXPECT_EQ(dock->itemAtIndex(2)->action, "showVMWindow:");
}

TEST_F(GuestAppsMenuTest, OpenWindowsOfSeamlessModeGroupedAndNot) {
  startMenu();
  ready(5);
  auto mode = std::make_shared<FakeSeamlessMode>();
  auto dock = std::make_shared<FakeSeamlessDock>();
  // The fakes are put in after the menu has started, so the menu has to look them up through
  // `links` when it builds its rows.
  links->seamlessMode = mode;
  links->dock = dock;
  // These are references into the fakes: setting them changes what the menu sees, and `focused`
  // shows each request as it comes.
  bool& active = mode->isActive;
  bool& grouped = dock->grouped;
  const std::vector<int64_t>& focused = dock->focused;
  // The controller lists windows only while seamless mode runs.
  davoz::GuestWindowInfo a;
  a.id = 11, a.title = "Belge1 - Word", a.process = std::string("WINWORD.EXE");
  davoz::GuestWindowInfo b = a;
  // `b` starts as a copy of `a` and so keeps its process, which is what puts both windows into one
  // group later.
  b.id = 12, b.title = "Belge2 - Word", b.state = davoz::GuestWindowState::minimized;
  menu->menu()->update();
  EXPECT_EQ(menu->menu()->itemAtIndex(0)->title, "Yükleniyor…");

  active = true;
  dock->windows = {a, b};
  menu->menu()->update();
  auto t = titles(*menu->menu());
  ASSERT_GE(t.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + 4),
            (std::vector<std::string>{"Açık Pencereler", "Belge1 - Word", "Belge2 - Word (simge durumunda)", "-"}));
  // Row 0 is the heading and row 1 the first window, so row 2 is the minimised one with id 12. The
  // focus request carries the window's id, not its row.
  ASSERT_TRUE(menu->menu()->performActionForItemAtIndex(2));
  EXPECT_EQ(focused, std::vector<int64_t>{12});

  grouped = true;
  menu->menu()->update();
  t = titles(*menu->menu());
  // The group's name and whether it can open a new window come from the same grouping function, so
  // the expected rows follow its rules instead of repeating them here.
  auto groups = davoz::CoherenceDock::groups(dock->dockWindows(), true);
  ASSERT_EQ(groups.size(), 1u);
  std::vector<std::string> expected = {"Açık Pencereler", groups[0].name, "Belge1 - Word",
                                       "Belge2 - Word (simge durumunda)"};
  if (groups[0].canOpenNew) expected.push_back("Yeni pencere");
  expected.push_back("-");
  EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + ptrdiff_t(expected.size())), expected);
  // Row 1 is now the group's name, and the windows below it are indented by one level.
  EXPECT_EQ(menu->menu()->itemAtIndex(2)->indentationLevel, 1);
}

}  // namespace
}  // namespace pivla::integrationtest
