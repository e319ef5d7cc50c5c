// The control center's window commands open the windows of the assistant, snapshot and settings
// folders, one per VM, and forget them when the VM goes.
#include <filesystem>

#include "platform/ui/Application.h"
#include "tavrin/settings/ConfigWindowController.h"
#include "tavrin/WindowEntryPoints.h"
#include "tavrin/WindowWiring.h"
#include "tavrin/tests/TavrinTestSupport.h"

namespace {

using tavtest::TavrinTest;

class WindowWiringTest : public TavrinTest {};

// Adds one for each visible window, since a bool counts as 0 or 1. The tests compare this with a
// count taken earlier, so windows that were already up do not matter.
size_t visibleWindows() {
  size_t n = 0;
  for (const auto& w : ui::NSApplication::shared().windows()) n += w->isVisible();
  return n;
}

TEST_F(WindowWiringTest, SnapshotAndSettingsWindowsOpenOncePerVM) {
  tavrin::wireWindowEntryPoints();
  auto vm = addVM("Pencereli");
  auto cc = makeControl();
  auto& w = tavrin::windowEntryPoints();
  // Taken after makeControl, so whatever the control center itself shows is part of the baseline
  // and the later sums count only the windows opened here.
  const size_t before = visibleWindows();
  w.showSnapshotManager(*cc, vm, [] { return false; }, [](const std::string&) {});
  settle();
  EXPECT_EQ(visibleWindows(), before + 1);
  w.showSnapshotManager(*cc, vm, [] { return false; }, [](const std::string&) {});
  settle();
  EXPECT_EQ(visibleWindows(), before + 1) << "the open manager comes forward, no second one";
  w.showSettings(*cc, vm, true);
  settle();
  EXPECT_EQ(visibleWindows(), before + 2);
  // The last argument differs from the first call, yet the window already open for this VM must be
  // reused: the count stays at before + 2.
  w.showSettings(*cc, vm, false);
  settle();
  EXPECT_EQ(visibleWindows(), before + 2);
  // One call with the bundle's URL has to close both the snapshot manager and the settings window,
  // which brings the count from before + 2 back to before.
  w.closeWindowsOf(vm.url);
  settle();
  EXPECT_EQ(visibleWindows(), before) << "a deleted VM's windows close";
  w.showSnapshotManager(*cc, vm, [] { return false; }, [](const std::string&) {});
  settle();
  EXPECT_EQ(visibleWindows(), before + 1) << "and open again afresh";
}

TEST_F(WindowWiringTest, ToolsFromTheSettingsWindowUseTheVMOnDiskAndAskOnThatWindow) {
  tavrin::wireWindowEntryPoints();
  auto vm = addVM("Araçlı");
  auto cc = makeControl();
  tavrin::windowEntryPoints().showSettings(*cc, vm, true);
  settle();
  // The controller is looked up by the same bundle URL the window was opened with. The assertion
  // that follows stops the test here, because the hook is called directly below.
  auto controller = tavrin::openSettingsWindow(vm.url);
  ASSERT_TRUE(controller && controller->onInstallTools);
  // Changed on disk after the window opened: the hook goes by what is stored now.
  auto config = vm.config;
  // Only this copy and the stored file change. The vm passed to showSettings keeps its old
  // configuration, so a hook that used it would not give the refusal expected below.
  config.guestOS = kelto::VMGuestOS::linux;
  store().save(vm, config);
  // The answer is scripted before the hook runs, because an alert nobody answers fails the test.
  responder_.answerAlert("Tavrin Araçlarını Kur / Güncelle", "Tamam");
  controller->onInstallTools();
  settle();
  ASSERT_EQ(responder_.alertsSeen().size(), 1u);
  EXPECT_EQ(responder_.alertsSeen()[0].informativeText, "Tavrin Araçları yalnız Windows konuklar içindir.");
  EXPECT_TRUE(responder_.alertsSeen()[0].asSheet) << "the refusal belongs on the settings window";
  // A VM that is gone from the library: nothing is asked.
  std::filesystem::remove_all(vm.url);
  // No second answer is scripted, and the count of alerts seen must remain 1.
  controller->onInstallTools();
  settle();
  EXPECT_EQ(responder_.alertsSeen().size(), 1u);
  tavrin::windowEntryPoints().closeWindowsOf(vm.url);
  settle();
}

TEST_F(WindowWiringTest, ConfigDemoShowsTheFixtureOnItsPageAndStoresNothing) {
  struct Case {
    // The last case names a page that does not exist, and the window falls back to "genel".
    std::string page, shown;
  } cases[] = {{"genel", "genel"}, {"paylasim", "paylasim"}, {"yedekleme", "yedekleme"}, {"başka", "genel"}};
  for (auto& c : cases) {
    // Capture starts before the demo is shown, because showing it prints the window number that is
    // compared below.
    testing::internal::CaptureStdout();
    auto w = tavrin::showConfigDemo(c.page);
    settle();
    EXPECT_EQ(w->currentPage, std::optional<std::string>(c.shown));
    EXPECT_EQ(w->folders.size(), 3u);
    EXPECT_EQ(w->folders[1].name, "Fotoğraflar");
    EXPECT_FALSE(w->folders[2].enabled);
    EXPECT_EQ(w->snapPopup.popup->titleOfSelectedItem(), "6 saatte bir");
    EXPECT_EQ(w->keepField->stringValue(), "5");
    EXPECT_EQ(w->closePopup.popup->titleOfSelectedItem(), "Windows'u kapat");
    // Save validates and stores nothing: the window stays, no folder appears.
    w->save();
    EXPECT_TRUE(w->window()->isVisible());
    EXPECT_EQ(w->note->stringValue(), "");
    EXPECT_FALSE(std::filesystem::exists(w->bundle.url));
    // Moves the virtual clock on by half a second, so that work due in that time has run before
    // the output is compared. The comparison is exact: one extra line would fail it.
    loop_.advance(0.5);
    settle();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "DEMO_WINDOW_ID=" + std::to_string(w->window()->windowNumber()) + "\n");
    w->onClose = nullptr;  // closing would end the application
    w->window()->close();
  }
}

}  // namespace
