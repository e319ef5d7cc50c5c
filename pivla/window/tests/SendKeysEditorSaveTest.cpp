// The control centre's send-key editor saving over a private session bus: the runner's window,
// listening as a running window does, rebuilds its send-key menus at once from the saved list,
// without any opening of the menus.
#include <atomic>
#include <chrono>
#include <thread>

#include "networking/SendKeys.h"
#include "pivla/window/SendKeysMenu.h"
#include "pivla/window/tests/WindowTestSupport.h"
#include "platform/notify/SessionBusBackend.h"
#include "platform/notify/tests/PrivateBus.h"
#include "tavrin/settings/SendKeysEditor.h"

namespace pivla::windowtest {
namespace {

using namespace std::chrono_literals;

class SendKeysEditorSaveTest : public WindowTest {
 protected:
  SendKeysEditorSaveTest()
      : windowCenter(std::make_shared<notify::DistributedNotificationCenter>(
            notify::SessionBusBackend::connect(bus.address()))),
        editorCenter(notify::SessionBusBackend::connect(bus.address())) {}

  // Waits in real time while the test loop's clock follows, so that the bus's deliveries run.
  bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      loop.advance(0.02);
      ui::NSApplication::shared().pump();
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

  notify::testing::PrivateBus bus;
  std::shared_ptr<notify::DistributedNotificationCenter> windowCenter;
  notify::DistributedNotificationCenter editorCenter;
};

TEST_F(SendKeysEditorSaveTest, TheEditorsSaveRebuildsTheRunnersSendKeyMenusAtOnce) {
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon is part of the set-up";
  open();
  windowHooks.distributed = windowCenter;
  // As the running window does once assembled.
  auto changes = SendKeysMenuFiller::observeChanges(GuestWindowController::distributedCenter(windowHooks), parts.controller);
  auto toolbar = parts.window->toolbar()->itemWithIdentifier("pivla.keyboard")->itemMenu;
  auto form = parts.window->toolbar()->itemWithIdentifier("pivla.keyboard")->menuFormRepresentation->submenu();
  auto mainMenu = ui::NSApplication::shared().mainMenu()->itemAtPath("Aygıtlar/Klavye Kısayolu Gönder")->submenu();
  // No file yet: the built-in list.
  const auto defaults = vmnetd::SendKeyList::defaults();
  ASSERT_GE(defaults.items.size(), 2u);
  const std::string first = defaults.items[0].menuTitle(), second = defaults.items[1].menuTitle();
  ASSERT_EQ(toolbar->itemAtIndex(0)->title, first);

  // The editor on the file the window reads, in the control centre's panel: its first row removed, saved.
  const std::string file = scratch / "sendkeys.json";
  auto host = ui::NSWindow::make(CGRect(100, 100, 600, 500), ui::NSWindowStyle::titled);
  host->makeKeyAndOrderFront();
  int closes = 0;
  auto editor = tavrin::SendKeysEditor::make(file, &editorCenter);
  editor->present(host, [&] { ++closes; });
  driver.settle();
  ASSERT_EQ(editor->list.items.size(), defaults.items.size());
  editor->select(0);
  editor->addRemove->clickSegment(1);
  ASSERT_EQ(editor->list.items.size(), defaults.items.size() - 1);
  editor->save();
  driver.settle();
  EXPECT_EQ(closes, 1) << editor->note->stringValue();
  ASSERT_EQ(vmnetd::SendKeyList::load(file).list.items.size(), defaults.items.size() - 1);

  // Nothing opens the menus: only the notice can have rebuilt them.
  EXPECT_TRUE(waitFor([&] { return toolbar->itemAtIndex(0)->title == second; }))
      << "the runner's menu did not follow the save: " << toolbar->itemAtIndex(0)->title;
  EXPECT_EQ(form->itemAtIndex(0)->title, second);
  EXPECT_EQ(mainMenu->itemAtIndex(0)->title, second);
  for (const auto& item : toolbar->items()) EXPECT_NE(item->title, first);
}

}  // namespace
}  // namespace pivla::windowtest
