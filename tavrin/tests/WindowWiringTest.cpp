// The control center's window commands open the windows of the assistant, snapshot and settings
// folders, one per VM, and forget them when the VM goes.
#include "platform/ui/Application.h"
#include "tavrin/WindowEntryPoints.h"
#include "tavrin/WindowWiring.h"
#include "tavrin/tests/TavrinTestSupport.h"

namespace {

using tavtest::TavrinTest;

class WindowWiringTest : public TavrinTest {};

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
  w.showSettings(*cc, vm, false);
  settle();
  EXPECT_EQ(visibleWindows(), before + 2);
  w.closeWindowsOf(vm.url);
  settle();
  EXPECT_EQ(visibleWindows(), before) << "a deleted VM's windows close";
  w.showSnapshotManager(*cc, vm, [] { return false; }, [](const std::string&) {});
  settle();
  EXPECT_EQ(visibleWindows(), before + 1) << "and open again afresh";
}

}  // namespace
