// The send-keys menus: the user's list file, its change notification, errors in the file and in
// combinations, the symbols of the toolbar's menu and the way to the list's editor.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pivla/window/GuestToolbar.h"
#include "pivla/window/SendKeysMenu.h"
#include "pivla/window/SymbolImage.h"
#include "pivla/window/tests/WindowTestSupport.h"
#include "platform/notify/InProcessBackend.h"

namespace pivla::windowtest {
namespace {

using Lines = std::vector<std::string>;

// Flattens a menu into one list of titles with a dash for each separator, so a single comparison
// checks the wording, the order and where the separators stand.
Lines titles(const ui::NSMenu& menu) {
  Lines out;
  for (auto& i : menu.items()) out.push_back(i->isSeparatorItem() ? "—" : i->title);
  return out;
}

// Gives each test a private notification bus and a scratch folder for the list file. A test writes
// the list, opens the window and then reads the menus. They refill on update(), which stands for
// an opening, or when a change notice arrives on the bus.
class SendKeysMenuTest : public WindowTest {
 protected:
  // The window's centre joins the bus under this process's real user, which is what lets
  // postChanged() play both a sender of the same user and a foreign one.
  SendKeysMenuTest() {
    bus = notify::InProcessBus::make();
    windowHooks.distributed =
        std::make_shared<notify::DistributedNotificationCenter>(bus->connect(getpid(), getuid()));
  }
  // Saves the two hooks before open() and puts them back afterwards. The change observer is set up
  // last, because it needs the restored centre and the controller that open() makes.
  void openWindow() {
    auto center = windowHooks.distributed;
    auto ws = windowHooks.workspace;
    open();
    // The fixture's reset of the hooks runs before each window; keep ours.
    windowHooks.distributed = center;
    windowHooks.workspace = ws;
    // As the running window does.
    changes = SendKeysMenuFiller::observeChanges(GuestWindowController::distributedCenter(windowHooks), parts.controller);
  }
  // Each call replaces the whole file. The stream is a temporary, so it is closed and its text is
  // on disk before the function returns.
  void writeList(const std::string& json) {
    std::ofstream(scratch / "sendkeys.json") << json;
  }
  std::shared_ptr<ui::NSMenu> mainMenu() {
    return ui::NSApplication::shared().mainMenu()->itemAtPath("Aygıtlar/Klavye Kısayolu Gönder")->submenu();
  }
  std::shared_ptr<ui::NSMenu> toolbarMenu() {
    return parts.window->toolbar()->itemWithIdentifier("pivla.keyboard")->itemMenu;
  }
  // A process of this user posting on the bus (another uid: a forgery).
  void postChanged(uid_t uid) {
    // The sender has its own connection with a made-up process number, so only the user number
    // differs between an accepted and a refused notice.
    notify::DistributedNotificationCenter sender(bus->connect(4242, uid));
    sender.post(vmnetd::SendKeyList::changedNotification);
    // The notice is delivered here, so callers can check the menus on the very next line.
    loop.runUntilIdle();
  }

  std::shared_ptr<notify::InProcessBus> bus;
  // Holds what observeChanges() returned for as long as the test runs.
  std::shared_ptr<void> changes;
};

// Follows one list through both menus: its titles, its symbols, the keys an entry sends, and a
// later edit of the file that no notice announces.
TEST_F(SendKeysMenuTest, TheListFileFillsBothMenusAndEditsShowAtTheNextOpening) {
  writeList(R"({"version":1,"items":[
    {"id":"6E1B0F55-9E63-4C8A-9D43-2B0B7C3A0F01","title":"Kilit","keys":["Win","L"]},
    {"id":"6E1B0F55-9E63-4C8A-9D43-2B0B7C3A0F02","title":"","keys":["Shift","Win","S"]}]})");
  openWindow();
  auto menu = mainMenu();
  menu->update();
  EXPECT_EQ(titles(*menu), (Lines{"Win+L (Kilit)", "Shift+Win+S", "—", "Klavye Menüsünü Düzenle…"}));
  auto toolbar = toolbarMenu();
  toolbar->update();
  // The toolbar's menu ends with two rows more than the main menu's, a separator and the shortcut
  // conversion, so two entries make six rows here and four there.
  EXPECT_EQ(titles(*toolbar), (Lines{"Win+L (Kilit)", "Shift+Win+S", "—", "Klavye Menüsünü Düzenle…", "—",
                                     "Mac kısayollarını Windows'a çevir"}));
  // Symbols only in the toolbar's menu.
  EXPECT_EQ(symbolNameOf(toolbar->itemAtIndex(0)->image), "lock");
  // The symbol comes from the keys, as the list file holds none.
  EXPECT_EQ(symbolNameOf(toolbar->itemAtIndex(1)->image), "camera.viewfinder");
  EXPECT_EQ(symbolNameOf(toolbar->itemAtIndex(3)->image), "slider.horizontal.3");
  // Rows 1 and 3 are the same entry and editor item that carry symbols in the toolbar's menu.
  EXPECT_FALSE(menu->itemAtIndex(1)->image);
  EXPECT_FALSE(menu->itemAtIndex(3)->image);

  // An item sends its own codes.
  ASSERT_TRUE(menu->performActionForItemAtIndex(1));
  // The key events are sent over time, so the clock has to move before the log is complete.
  loop.advance(0.5);
  // Keys go down in the order the entry lists them and come up in reverse: Shift, Win, S is 42,
  // 125, 31 down and then 31, 125, 42 up.
  EXPECT_EQ(log->of("kbd"), (Lines{"key 42 down", "key 125 down", "key 31 down", "key 31 up", "key 125 up",
                                   "key 42 up"}));

  // Edited by hand: the next opening reads it.
  writeList(R"({"version":1,"items":[{"id":"6E1B0F55-9E63-4C8A-9D43-2B0B7C3A0F03","title":"","keys":["Alt","F4"]}]})");
  menu->update();
  EXPECT_EQ(titles(*menu), (Lines{"Alt+F4", "—", "Klavye Menüsünü Düzenle…"}));
}

TEST_F(SendKeysMenuTest, TheControlCentresChangeNoticeRebuildsAtOnceButNotAForgedOne) {
  openWindow();
  auto toolbar = toolbarMenu();
  // The toolbar item's menu form is a separate menu with rows of its own, so it has to be checked
  // besides itemMenu.
  auto form = parts.window->toolbar()->itemWithIdentifier("pivla.keyboard")->menuFormRepresentation->submenu();
  // No file yet: the built-in list.
  EXPECT_EQ(toolbar->itemAtIndex(0)->title, "Ctrl+Alt+Del");
  writeList(R"({"version":1,"items":[{"id":"6E1B0F55-9E63-4C8A-9D43-2B0B7C3A0F04","title":"Görevler","keys":["Ctrl","Shift","Esc"]}]})");
  // The new list is already on disk, so a menu that obeyed this foreign notice would show the new
  // title and fail the next check.
  postChanged(getuid() + 1);
  EXPECT_EQ(toolbar->itemAtIndex(0)->title, "Ctrl+Alt+Del");
  postChanged(getuid());
  // Without any opening of the menus.
  EXPECT_EQ(toolbar->itemAtIndex(0)->title, "Ctrl+Shift+Esc (Görevler)");
  // One notice has to refill all three menus, since a user may open any of them next.
  EXPECT_EQ(form->itemAtIndex(0)->title, "Ctrl+Shift+Esc (Görevler)");
  EXPECT_EQ(mainMenu()->itemAtIndex(0)->title, "Ctrl+Shift+Esc (Görevler)");
  EXPECT_EQ(symbolNameOf(toolbar->itemAtIndex(0)->image), "chart.bar.xaxis");
}

// Covers three different states of the list: a file that cannot be parsed, a file that parses but
// holds a bad entry, and a list with no entries.
TEST_F(SendKeysMenuTest, AnUnreadableListFallsBackWithAWarningAndABadCombinationIsDisabled) {
  writeList("{ bu JSON değil");
  openWindow();
  auto menu = toolbarMenu();
  menu->update();
  // The reference stays valid even if defaults() returns by value, because binding to a member of
  // a temporary prolongs the life of the whole object.
  const auto& defaults = vmnetd::SendKeyList::defaults().items;
  auto items = menu->items();
  // The five rows after the defaults are the warning, a separator, the editor item, a second
  // separator and the shortcut conversion.
  ASSERT_EQ(items.size(), defaults.size() + 5);
  EXPECT_EQ(items[0]->title, defaults[0].menuTitle());
  auto warning = items[defaults.size()];
  EXPECT_EQ(warning->title, "sendkeys.json okunamadı; varsayılan liste kullanılıyor.");
  EXPECT_FALSE(warning->isEnabled());
  EXPECT_EQ(symbolNameOf(warning->image), "exclamationmark.triangle");
  EXPECT_TRUE(items[defaults.size() + 1]->isSeparatorItem());
  EXPECT_EQ(items[defaults.size() + 2]->title, "Klavye Menüsünü Düzenle…");

  // This file parses, so its own entries are shown instead of the defaults. Only the entry with
  // the unknown key name is disabled.
  writeList(R"({"version":1,"items":[{"id":"6E1B0F55-9E63-4C8A-9D43-2B0B7C3A0F05","title":"","keys":["Ctrl","Uçan"]},
    {"id":"6E1B0F55-9E63-4C8A-9D43-2B0B7C3A0F06","title":"","keys":["Win"]}]})");
  menu->update();
  auto bad = menu->itemAtIndex(0);
  EXPECT_FALSE(bad->isEnabled());
  EXPECT_FALSE(bad->toolTip.empty());
  // The expected tooltip is taken from the same validation the entry goes through. If the
  // combination were found valid, the "?" would make the comparison fail.
  vmnetd::SendKeyCombo combo({}, "", {"Ctrl", "Uçan"});
  EXPECT_EQ(bad->toolTip, combo.validationError().value_or("?"));
  EXPECT_FALSE(menu->performActionForItemAtIndex(0));
  // A bad entry does not spoil its neighbour, and a modifier alone is a valid combination.
  EXPECT_TRUE(menu->itemAtIndex(1)->isEnabled());
  EXPECT_EQ(symbolNameOf(menu->itemAtIndex(1)->image), "square.grid.2x2");

  // A list without entries is a valid choice: a disabled placeholder row says so, and the defaults
  // do not come back.
  writeList(R"({"version":1,"items":[]})");
  menu->update();
  EXPECT_EQ(titles(*menu).front(), "Liste boş");
  EXPECT_FALSE(menu->itemAtIndex(0)->isEnabled());
}

TEST_F(SendKeysMenuTest, SymbolsFollowTheKeyNamesInOrderWhateverTheirCase) {
  // Ctrl, Alt, Delete has its own symbol while Alt, Ctrl, Delete gets the general keyboard, so
  // order counts. WIN with a small l still finds the lock, so case does not.
  struct Case {
    Lines keys;
    const char* symbol;
  } cases[] = {
      {{"Ctrl", "Alt", "Delete"}, "command.square"}, {{"WIN", "l"}, "lock"},
      {{"alt", "PrintScreen"}, "camera.viewfinder"}, {{"Alt", "Ctrl", "Delete"}, "keyboard"},
      {{"Win", "R"}, "keyboard"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SendKeysMenuFiller::symbolName(vmnetd::SendKeyCombo({}, "", c.keys)), c.symbol) << c.keys.front();
  }
}

TEST_F(SendKeysMenuTest, WithoutTheControlCentreTheEditorItemExplainsAndRevealsANewDefaultFile) {
  std::vector<std::vector<std::string>> launched;
  // The launcher only notes the command line and returns a process number as if the start had
  // worked, so no file manager opens during the test.
  windowHooks.workspace =
      std::make_shared<workspace::Workspace>(nullptr, [&](const std::vector<std::string>& argv) {
        launched.push_back(argv);
        return pid_t(1);
      });
  // Other tests may run a control centre on this machine meanwhile: this one sees none.
  windowHooks.workspace->setRunningApplicationsSource(
      [] { return std::vector<workspace::RunningApplication>{}; });
  // Nothing in the test makes the keys folder, so the reveal has to create the folder as well as
  // the file.
  const std::string file = scratch / "keys/sendkeys.json";
  base::Environment env{{"KELTO_SENDKEYS_FILE", file}};
  auto center = windowHooks.distributed;
  auto ws = windowHooks.workspace;
  open(env);
  windowHooks.distributed = center;
  windowHooks.workspace = ws;
  std::vector<std::string> requests;
  center->addObserver(vmnetd::SendKeyList::editRequestNotification, std::nullopt, nullptr,
                      [&](const notify::DistributedNotification& n) { requests.push_back(n.name); });

  testkit::Responder answers;
  // The answer is queued before the menu item is performed, because the alert comes up while that
  // action runs.
  answers.answerAlert("Klavye menüsü Tavrin Tercihleri'nde düzenlenir", "Dosyayı Finder'da Göster");
  auto menu = mainMenu();
  menu->update();
  // The row is found by its title, since its index depends on the length of the list.
  ASSERT_TRUE(menu->performActionForItemAtIndex(menu->indexOfItem(*menu->itemWithTitle("Klavye Menüsünü Düzenle…"))));
  loop.runUntilIdle();
  ASSERT_EQ(answers.alertsSeen().size(), 1u);
  EXPECT_EQ(answers.alertsSeen()[0].buttons, (Lines{"Tamam", "Dosyayı Finder'da Göster"}));
  // With no control centre running, no edit request is posted on the bus.
  EXPECT_TRUE(requests.empty());
  ASSERT_TRUE(std::filesystem::exists(file));
  std::ifstream in(file);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(vmnetd::SendKeyList::decode(bytes), vmnetd::SendKeyList::defaults());
  // The command opens the folder that holds the file, not the file itself.
  EXPECT_EQ(launched, (std::vector<std::vector<std::string>>{{"xdg-open", scratch / "keys"}}));
}

TEST_F(SendKeysMenuTest, WithTheControlCentreRunningTheEditorItemAsksIt) {
  FakeControlCentre centre(scratch.path());
  ASSERT_TRUE(centre.running());
  openWindow();
  std::vector<std::string> requests;
  windowHooks.distributed->addObserver(
      vmnetd::SendKeyList::editRequestNotification, std::nullopt, nullptr,
      [&](const notify::DistributedNotification& n) { requests.push_back(n.name); });
  testkit::Responder answers;  // any alert would fail the test
  ASSERT_TRUE(driver.pickMenuItem("Aygıtlar/Klavye Kısayolu Gönder/Klavye Menüsünü Düzenle…"));
  loop.runUntilIdle();
  // Exactly one request goes out, and the control centre is left to open its editor.
  EXPECT_EQ(requests, (Lines{"com.kelto.editSendKeys"}));
  EXPECT_TRUE(answers.alertsSeen().empty());
}

}  // namespace
TEST_F(SendKeysMenuTest, WithoutAFileManagerRevealingTheKeysFileSaysWhy) {
  windowHooks.workspace =
      std::make_shared<workspace::Workspace>(nullptr, [](const std::vector<std::string>&) { return pid_t(1); });
  windowHooks.workspace->setRunningApplicationsSource([] { return std::vector<workspace::RunningApplication>{}; });
  const std::string why = "Bu sistemde klasörleri açacak bir dosya yöneticisi kurulu değil.";
  // The launcher above reports success, so this reason alone makes the reveal fail.
  windowHooks.workspace->folderViewerProblem = [why] { return std::optional<std::string>(why); };
  const std::string file = scratch / "keys/sendkeys.json";
  base::Environment env{{"KELTO_SENDKEYS_FILE", file}};
  auto ws = windowHooks.workspace;
  open(env);
  windowHooks.workspace = ws;
  testkit::Responder answers;
  answers.answerAlert("Klavye menüsü Tavrin Tercihleri'nde düzenlenir", "Dosyayı Finder'da Göster");
  // The second alert follows from the button chosen in the first, so both answers must be queued
  // beforehand.
  answers.answerAlert("Finder'da gösterilemedi", "OK");
  auto menu = mainMenu();
  menu->update();
  ASSERT_TRUE(menu->performActionForItemAtIndex(menu->indexOfItem(*menu->itemWithTitle("Klavye Menüsünü Düzenle…"))));
  loop.runUntilIdle();
  driver.settle();
  ASSERT_EQ(answers.alertsSeen().size(), 2u);
  EXPECT_EQ(answers.alertsSeen()[1].messageText, "Finder'da gösterilemedi");
  // The text gives the reason and then the file's full path, so the user can still find the file
  // by hand.
  EXPECT_EQ(answers.alertsSeen()[1].informativeText, why + "\n" + file);
}

}  // namespace pivla::windowtest
