#include "tavrin/settings/PreferencesWindowController.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/ui/Menu.h"
#include "platform/ui/Screen.h"
#include "platform/ui/SymbolImage.h"
#include "platform/ui/WorkspaceIcon.h"
#include "tavrin/assistant/FormLayout.h"
#include "tavrin/assistant/tests/TavrinTestSupport.h"

namespace {

using namespace tavrintest;
using tavrin::PreferencesWindowController;

class PreferencesWindowTest : public TavrinUITest {
 protected:
  std::shared_ptr<PreferencesWindowController> open() {
    prefs = std::make_shared<kelto::AppPreferences>(UserDefaults::standard());
    auto w = PreferencesWindowController::make(prefs, (dir / "kelto-vms").string());
    w->workspace = std::make_shared<workspace::Workspace>(nullptr, [this](const std::vector<std::string>& argv) {
      launched.push_back(argv);
      return pid_t(0);
    });
    w->onChange = [this] { ++changes; };
    w->show();
    driver.settle();
    return w;
  }
  std::shared_ptr<kelto::AppPreferences> prefs;
  int changes = 0;
  std::vector<std::vector<std::string>> launched;
};

TEST_F(PreferencesWindowTest, BoxesShowThePreferencesAndAClickWritesAllSeven) {
  auto w = open();
  EXPECT_EQ(w->window()->title(), "Tercihler");
  EXPECT_EQ(w->atLaunch->state(), ui::NSControlStateValue::on);
  EXPECT_EQ(w->winFiles->state(), ui::NSControlStateValue::off);
  EXPECT_EQ(w->launchNote->stringValue(), "Kapalıysa uygulama yalnızca menü çubuğu simgesi ve Dock ile açılır.");
  // The note was made before its text: both texts have room, in lines as wide as the other notes.
  auto holdsItsText = [&] {
    auto measure = ui::NSTextField::labelWithString(w->launchNote->stringValue());
    measure->setFont(w->launchNote->font());
    tavrin::fitLabel(*measure, 340);
    EXPECT_TRUE(w->launchNote->wraps());
    EXPECT_LE(measure->frame().width(), w->launchNote->frame().width()) << w->launchNote->stringValue();
    EXPECT_LE(measure->frame().height(), w->launchNote->frame().height()) << w->launchNote->stringValue();
  };
  holdsItsText();
  // A value changed elsewhere meanwhile is overwritten with what the boxes show.
  prefs->setShowWelcomeScreen(false);
  driver.click(*w->menuBar, {8, 11});
  EXPECT_FALSE(prefs->showMenuBarIcon());
  EXPECT_TRUE(prefs->showWelcomeScreen());
  EXPECT_EQ(w->launchNote->stringValue(), "Menü çubuğu simgesi gizliyken Kontrol Merkezi her açılışta gösterilir.");
  holdsItsText();
  EXPECT_EQ(changes, 1);
  auto stored = UserDefaults::standard()->persistentDomainForName(UserDefaults::standard()->domainName());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 7u);
}

// The folder row starts with the folder's own icon, the two buttons carry their symbols, the
// notes keep to one width, and the groups of rows stand 8 points further apart than the rows in
// a group.
TEST_F(PreferencesWindowTest, TheFolderIconButtonSymbolsAndGroupsOfRows) {
  auto w = open();
  ASSERT_TRUE(w->folderIcon);
  ASSERT_TRUE(w->folderIcon->image());
  EXPECT_EQ(w->folderIcon->image()->bytes(), ui::iconForFile(w->vmFolder, 16)->bytes());
  EXPECT_EQ(w->folderIcon->frame().size, (CGSize{16, 16}));
  EXPECT_EQ(w->folderIcon->superview(), w->folderLabel->superview());
  EXPECT_LT(w->folderIcon->frame().maxX(), w->folderLabel->frame().minX());
  const std::vector<std::tuple<std::shared_ptr<ui::NSButton>, std::string, std::string>> buttons{
      {w->keyboardButton, "Klavye Menüsünü Düzenle…", "keyboard"},
      {w->resetButton, "Tüm Uyarıları Sıfırla", "arrow.counterclockwise"},
  };
  for (const auto& [button, title, symbol] : buttons) {
    SCOPED_TRACE(symbol);
    EXPECT_EQ(button->title(), title);
    ASSERT_TRUE(button->image);
    EXPECT_EQ(button->image->bytes(), ui::systemSymbolImage(symbol)->bytes());
  }
  auto find = [&](const std::string& text) {
    std::function<std::shared_ptr<ui::NSView>(ui::NSView&)> walk = [&](ui::NSView& v) -> std::shared_ptr<ui::NSView> {
      for (auto& sub : v.subviews()) {
        if (auto l = std::dynamic_pointer_cast<ui::NSTextField>(sub); l && l->stringValue() == text) return sub;
        if (auto found = walk(*sub)) return found;
      }
      return nullptr;
    };
    auto found = walk(*w->window()->contentView());
    EXPECT_TRUE(found) << text;
    return found;
  };
  // The room between a row and the one below it (the grid's coordinates grow upwards).
  auto gap = [](const std::shared_ptr<ui::NSView>& above, const std::shared_ptr<ui::NSView>& below) {
    return above->frame().minY() - below->frame().maxY();
  };
  auto welcomeNote = find("Hiç sanal makine yokken açılışta Yeni VM yardımcısı kendiliğinden açılır.");
  auto previewNote = find("Kapalıysa VM durduğunda son ekran görüntüsü (preview.png) silinir ve kartta yer tutucu "
                          "gösterilir.");
  auto bounceNote = find("Uygulama arka plandayken bir işlem başarısız olursa Dock simgesi zıplar.");
  ASSERT_TRUE(welcomeNote && previewNote && bounceNote);
  EXPECT_EQ(gap(w->atLaunch, w->launchNote), 6);
  EXPECT_EQ(gap(w->launchNote, w->welcome), 6);
  EXPECT_EQ(gap(welcomeNote, w->menuBar), 14);
  EXPECT_EQ(gap(previewNote, w->keyboardButton), 14);
  EXPECT_EQ(gap(w->bounce, bounceNote), 6);
  EXPECT_EQ(gap(bounceNote, w->resetButton), 6);
  for (const auto& note : {w->launchNote, std::static_pointer_cast<ui::NSTextField>(welcomeNote), w->resetNote})
    EXPECT_LE(note->frame().width(), 340) << note->stringValue();
  // The grid stands 20 points below the window's top and above its bottom, 24 in from its
  // leading edge and at least 24 from its trailing one.
  auto grid = w->folderIcon->superview()->superview();
  ASSERT_TRUE(grid && grid->superview());
  const CGRect content = grid->superview()->bounds(), g = grid->frame();
  EXPECT_EQ(g.minX(), 24);
  EXPECT_GE(content.maxX() - g.maxX(), 24);
  EXPECT_EQ(content.maxY() - g.maxY(), 20);
  EXPECT_EQ(g.minY(), 20);
}

// On a screen too low for the whole list the window fits the screen and the list scrolls in
// it; on a tall one the list stands in the window as it is.
TEST_F(PreferencesWindowTest, TheListScrollsOnlyWhenTheScreenIsTooLow) {
  for (double screenHeight : {2400.0, 600.0}) {
    SCOPED_TRACE(screenHeight);
    ui::NSScreen screen = ui::NSScreen::screens().front();
    screen.frame = screen.visibleFrame = CGRect(0, 0, 1280, screenHeight);
    ui::NSScreen::setScreensForTesting({screen});
    auto w = open();
    CGRect frame = w->window()->frame();
    EXPECT_LE(frame.height(), screenHeight - 48);
    EXPECT_GE(frame.minY(), 0);
    EXPECT_LE(frame.maxY(), screenHeight - 32);  // the window manager's title bar stays on it
    EXPECT_TRUE(w->resetNote->isDescendantOf(*w->window()->contentView()));
    if (screenHeight > 1000) {
      EXPECT_FALSE(w->scroll);
    } else {
      ASSERT_TRUE(w->scroll);
      EXPECT_EQ(w->window()->contentView(), w->scroll);
      EXPECT_GT(w->scroll->documentView()->frame().height(), w->scroll->frame().height());
    }
    w->window()->close();
  }
}

// Escape closes the window as its close box does, and so does Close Window of the main menu
// (the command key with W); Escape in a window that does not ask for it leaves it open.
TEST_F(PreferencesWindowTest, EscapeAndCloseWindowCloseThePreferences) {
  auto w = open();
  ASSERT_TRUE(w->window()->isVisible());
  driver.pressKey(53);
  driver.settle();
  EXPECT_FALSE(w->window()->isVisible());

  auto sub = ui::NSMenu::make("Dosya");
  sub->addItem(ui::NSMenuItem::make("Pencereyi Kapat", "performClose:", "w"));
  auto top = ui::NSMenuItem::make("Dosya", "", "");
  top->setSubmenu(sub);
  auto main = ui::NSMenu::make();
  main->addItem(top);
  ui::NSApplication::shared().setMainMenu(main);
  auto again = open();
  ASSERT_TRUE(again->window()->isVisible());
  driver.pressKey(13, ui::NSEventModifierFlag::command, "w");
  driver.settle();
  EXPECT_FALSE(again->window()->isVisible());
  ui::NSApplication::shared().setMainMenu(nullptr);

  auto plain = tavrin::KeyedWindow::make(CGRect(0, 0, 300, 200), ui::NSWindowStyle::titled | ui::NSWindowStyle::closable);
  plain->makeKeyAndOrderFront();
  driver.pressKey(53);
  driver.settle();
  EXPECT_TRUE(plain->isVisible());
  plain->orderOut();
}

TEST_F(PreferencesWindowTest, ResetCountsTheFlagsOfBothStores) {
  auto w = open();
  driver.click(*w->resetButton, {20, 10});
  EXPECT_EQ(w->resetNote->stringValue(), "Sıfırlanacak uyarı yoktu.");
  UserDefaults::standard()->set(true, "dontShowAgain.a");
  UserDefaults::standard()->set(true, "dontShowAgain.b");
  UserDefaults::standard()->set(true, "keep.me");
  auto suite = UserDefaults::suite(kelto::WarningFlags::guestSuite);
  suite->set(true, "dontShowAgain.coherenceIntro");
  driver.click(*w->resetButton, {20, 10});
  EXPECT_EQ(w->resetNote->stringValue(), "3 uyarı sıfırlandı; yeniden gösterilecek.");
  EXPECT_FALSE(suite->objectForKey("dontShowAgain.coherenceIntro"));
  EXPECT_TRUE(UserDefaults::standard()->boolForKey("keep.me"));
}

TEST_F(PreferencesWindowTest, RevealCreatesTheFolder) {
  auto w = open();
  // The folder's path beside the button is shortened in the middle and can be selected to copy.
  EXPECT_EQ(w->folderLabel->stringValue(), tavrin::abbreviatingWithTilde((dir / "kelto-vms").string()));
  EXPECT_EQ(w->folderLabel->lineBreakMode(), ui::NSLineBreakMode::byTruncatingMiddle);
  EXPECT_TRUE(w->folderLabel->isSelectable());
  EXPECT_EQ(w->revealButton->controlSize(), ui::NSControlSize::small);
  driver.click(*w->revealButton, {20, 10});
  EXPECT_TRUE(fs::is_directory(dir / "kelto-vms"));
  EXPECT_EQ(launched, (std::vector<std::vector<std::string>>{{"xdg-open", dir.string()}}));
}

// A second process sees a changed preference through the shared defaults files.
TEST_F(PreferencesWindowTest, ASecondProcessSeesAChangedPreference) {
  if (std::getenv("TAVRIN_CHILD_DOMAIN")) GTEST_SKIP() << "the child's own run";
  fs::path defaultsDir = dir / "defaults";
  fs::create_directories(defaultsDir);
  UserDefaults::setSharedStore(std::make_shared<defaults::FileStore>(defaultsDir.string()));
  auto w = open();
  driver.click(*w->winFiles, {8, 11});
  ASSERT_TRUE(prefs->openWindowsFilesWithKelto());
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  proc::Spec spec;
  spec.executable = self;
  spec.arguments = {"--gtest_filter=PreferencesChild.SeesTheChange"};
  spec.environment = proc::currentEnvironment();
  (*spec.environment)["KELTO_DEFAULTS_DIR"] = defaultsDir.string();
  (*spec.environment)["TAVRIN_CHILD_DOMAIN"] = UserDefaults::standard()->domainName();
  spec.output = proc::Stream::pipe();
  spec.error = proc::Stream::pipe();
  auto r = proc::runAndWait(spec);
  EXPECT_TRUE(r.termination.succeeded()) << r.output << r.error;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

TEST(PreferencesChild, SeesTheChange) {
  const char* domain = std::getenv("TAVRIN_CHILD_DOMAIN");
  if (!domain) GTEST_SKIP() << "run by ASecondProcessSeesAChangedPreference";
  UserDefaults::setStandardDomainName(domain);
  kelto::AppPreferences prefs(UserDefaults::standard());
  EXPECT_TRUE(prefs.openWindowsFilesWithKelto());
  EXPECT_FALSE(prefs.showExeProgramIcons());
}

TEST_F(PreferencesWindowTest, WithoutAFileManagerTheRevealSaysWhyOnTheWindow) {
  auto w = open();
  const std::string why = "Bu sistemde klasörleri açacak bir dosya yöneticisi kurulu değil.";
  w->workspace->folderViewerProblem = [why] { return std::optional<std::string>(why); };
  testkit::Responder answers;
  answers.answerAlert("Finder'da gösterilemedi", "OK");
  driver.click(*w->revealButton, {20, 10});
  driver.settle();
  ASSERT_EQ(answers.alertsSeen().size(), 1u);
  EXPECT_EQ(answers.alertsSeen()[0].messageText, "Finder'da gösterilemedi");
  EXPECT_EQ(answers.alertsSeen()[0].informativeText, why + "\n" + (dir / "kelto-vms").string());
  EXPECT_TRUE(answers.alertsSeen()[0].asSheet);
  EXPECT_TRUE(launched.empty());
}

}  // namespace
