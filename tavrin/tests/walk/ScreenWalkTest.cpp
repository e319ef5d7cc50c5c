// The on-screen walk of the control centre, on a real X display (Xvfb with a window manager) of
// a desktop's and of a laptop's size, in one process each: the application launched on the
// demonstration library, then every window, sheet and panel it opens (the control-centre window
// with its cards in both layouts, searched and sorted, the new-VM assistant on every page and
// with its checks speaking, the disk conversion sheet, the snapshot manager and its sheets, the VM settings window on
// every page, the preferences, the send-key editor and its sheet, the clone sheet, the splash
// window) is walked view by view: everything it means to show must be seen whole.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "platform/testkit/OnRealDisplay.h"
#include "platform/testkit/ViewWalk.h"

// After the display: the fixture's constructor makes the application's objects.
#include "platform/ui/Menu.h"
#include "tavrin/AppDelegate.h"
#include "tavrin/WindowWiring.h"
#include "tavrin/assistant/DiskConvertSheet.h"
#include "tavrin/assistant/NewVMAssistant.h"
#include "tavrin/settings/ConfigWindowController.h"
#include "tavrin/tests/TavrinTestSupport.h"

namespace tavrin_walk {

using namespace std::chrono_literals;

template <int W, int H>
class ScreenWalk : public testkit::OnRealDisplay<W, H>, public tavtest::TavrinTest {
 protected:
  ~ScreenWalk() override {
    for (auto& w : ui::NSWindow::allWindows()) w->orderOut();
    ui::NSApplication::shared().setDelegate(nullptr);
    ui::NSApplication::shared().setMainMenu(nullptr);
    for (auto& item : ui::NSStatusBar::systemStatusBar().items()) ui::NSStatusBar::systemStatusBar().removeStatusItem(item);
  }

  std::shared_ptr<tavrin::AppDelegate> launch() {
    tavrin::AppDelegate::Options options;
    options.arguments = {"Tavrin"};
    // A wizard scene's library holds the fixture VMs and the installation images too.
    options.environment = {{"KELTO_UI_DEMO", "wizard-1"}, {"KELTO_STORE_ROOT", libRoot_}};
    options.temporaryFolder = temporaryFolder_.empty() ? dir_.path() : temporaryFolder_;
    options.pid = 4242;
    options.services = services();
    options.notifications = &center_;
    options.prefs = prefs_;
    delegate_ = tavrin::AppDelegate::make(options);
    ui::NSApplication::shared().setDelegate(delegate_);
    delegate_->applicationDidFinishLaunching();
    return delegate_;
  }

  // The window system's answers (the manager's placement, the frames it gives) come in a
  // little after each change.
  void settleOnScreen() {
    for (int i = 0; i < 8; ++i) {
      settle();
      std::this_thread::sleep_for(25ms);
    }
  }

  // Walks every window on the screen now; `what` names what was opened.
  void walkAll(const std::string& what) {
    settleOnScreen();
    const size_t empties = walk_.empty.size();
    testkit::walkShownWindows(what, walk_);
    EXPECT_EQ(walk_.empty.size(), empties) << "no window, or one that draws nothing: " << walk_.empty.back();
  }

  // Ends every sheet and closes every window but the control centre's.
  void closeAllButTheControlCentre() {
    for (int round = 0; round < 3; ++round)
      for (const auto& w : ui::NSWindow::orderedWindows())
        if (auto sheet = w->attachedSheet()) testkit::Responder::endSheet(*w, ui::NSModalResponseCancel);
    settle();
    for (const auto& w : ui::NSWindow::allWindows())
      if (w->isVisible() && w != delegate_->control()->window()) w->close();
    settleOnScreen();
  }

  void walkEverything() {
    ASSERT_TRUE(this->started_) << this->why_;
    ui::NSScreen::setScreensForTesting({});
    ASSERT_FALSE(ui::NSScreen::screens().empty());
    EXPECT_EQ(ui::NSScreen::screens().front().frame.width(), W);
    tavrin::wireWindowEntryPoints();
    // Snapshots are clones: the demonstration library goes where the file system makes them.
    const bool clones = useReflinkVolume();
    if (clones) temporaryFolder_ = libRoot_;
    // Without clones the take ends in its error alert, which is answered.
    if (!clones) responder_.answerAlert("İşlem tamamlanamadı", "Tamam");
    auto d = launch();
    loop_.advance(0.6);  // the scene
    walkAll("wizard-1");
    closeAllButTheControlCentre();
    const char* scenes[] = {"cc", "cc-search", "cc-sort", "cc-clone", "prefs", "sendkeys", "sendkeys-edit", "sendkeys-add",
                            "wizard-2", "wizard-2-err", "wizard-2-warn", "wizard-3", "wizard-3-err",
                            "wizard-3-warn", "wizard-4", "wizard-5", "wizard-1-disk", "wizard-3-disk", "snapmgr",
                            "snapmgr-now", "snapmgr-props", "snapmgr-take", "snapmgr-empty",
                            // Last of them: it shows the VM running, which refuses a snapshot by hand.
                            "snapmgr-running", "splash"};
    for (const char* scene : scenes) {
      SCOPED_TRACE(scene);
      d->showDemoScene(scene);
      loop_.advance(0.5);  // the clone sheet comes 0.4 s after its scene
      walkAll(scene);
      closeAllButTheControlCentre();
    }
    // The disk conversion sheet on the assistant's window, part-way, with the texts the
    // conversion gives it.
    {
      d->showDemoScene("wizard-1-disk");
      loop_.advance(0.5);
      auto assistant = tavrin::openAssistant();
      ASSERT_TRUE(assistant);
      auto sheet = tavrin::DiskConvertSheet::make("qcow2 (QEMU/UTM) → ham disk çevriliyor…", "Win11 eski.qcow2");
      assistant->window()->beginSheet(sheet->panel);
      sheet->showProgress(3ull << 30, 64ull << 30);
      walkAll("disk conversion");
      closeAllButTheControlCentre();
    }
    // The VM settings window on each of its pages.
    auto config = tavrin::showConfigDemo(tavrin::ConfigWindowController::tabs().front().id);
    ASSERT_TRUE(config);
    for (const auto& tab : tavrin::ConfigWindowController::tabs()) {
      config->showPage(tab.id);
      walkAll("settings:" + tab.id);
    }
    closeAllButTheControlCentre();
    // The main menu's and the status menu's items: each says what it does.
    auto checkMenu = [&](const std::shared_ptr<ui::NSMenu>& menu, const std::string& where, auto& self) -> void {
      if (!menu) return;
      menu->update();
      for (auto& item : menu->items()) {
        if (item->isSeparatorItem() || item->isHidden) continue;
        EXPECT_FALSE(item->title.empty()) << where << ": an item with no title";
        if (item->submenu()) self(item->submenu(), where + " > " + item->title, self);
      }
    };
    checkMenu(ui::NSApplication::shared().mainMenu(), "main menu", checkMenu);
    if (d->statusMenu()) checkMenu(d->statusMenu()->item()->menu(), "status menu", checkMenu);

    std::string list;
    for (const auto& line : walk_.walked) list += "  " + line + "\n";
    std::cout << "walked:\n" << list;
    EXPECT_TRUE(walk_.faults.empty()) << walk_.faults.size() << " faults:\n" << testkit::faultText(walk_.faults);
  }

  std::shared_ptr<tavrin::AppDelegate> delegate_;
  std::string temporaryFolder_;
  testkit::ShownWalk walk_;
};

using DesktopScreenWalk = ScreenWalk<1440, 900>;
using LaptopScreenWalk = ScreenWalk<1280, 800>;

TEST_F(DesktopScreenWalk, EveryWindowShowsAllItMeansToShow) { walkEverything(); }
TEST_F(LaptopScreenWalk, EveryWindowShowsAllItMeansToShow) { walkEverything(); }

}  // namespace tavrin_walk

// Fontconfig keeps a few allocations of its own cache to the end of the process, and on a real
// display the toolkit's session-bus connection (accessibility) keeps a buffer of libdbus's; they
// are the system libraries', not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }
