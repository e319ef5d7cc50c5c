/*
 * Checks which object receives an action sent without a target, and how menus use the same search
 * to enable, validate and perform their items. The parameterized test gives handlers to a chosen
 * subset of nine candidates and compares targetForAction, sendAction and menu validation with one
 * expected receiver. Later tests cover a forwarding panel, items with a target of their own, a
 * delegate that rebuilds its submenu, and key equivalents. The application object is shared
 * between tests, so action handlers set on it are removed before a test ends.
 */
#include <gtest/gtest.h>

#include "platform/testkit/UIDriver.h"
#include "platform/ui/Backing.h"
#include "platform/ui/Menu.h"
#include "platform/ui/tests/UITestSupport.h"

namespace {

using namespace ui;
using uitest::UITest;

// Who along the chain performs an action, in the platform's order.
enum Who { kFocusedView, kContentView, kKeyWindow, kKeyDelegate, kMainView, kMainWindow, kMainDelegate, kApp, kAppDelegate };
// Indexed by Who, so the entries must stay in the enum's order.
const char* kNames[] = {"focused view", "content view", "key window", "key window's delegate",
                        "main window's view", "main window", "main window's delegate",
                        "application", "application delegate"};

// The expected receiver is the responder that comes first in Who, or nullopt when the list is
// empty.
struct ChainCase {
  std::vector<Who> responders;  // who implements the action
  std::optional<Who> expected;  // who gets it
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in ChainCase's namespace.
// The separator is empty for the first name only.
void PrintTo(const ChainCase& c, std::ostream* out) {
  if (c.responders.empty()) *out << "nobody";
  const char* separator = "";
  for (Who who : c.responders) *out << separator << kNames[who], separator = ", ";
}

class ResponderChainTest : public UITest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(ResponderChainTest, ActionGoesToTheFirstResponderThatPerformsIt) {
  auto main = window(CGRect(0, 0, 400, 300));
  // A panel can be key without becoming main, so the chain gets two different windows to walk
  // through.
  auto key = NSPanel::make(CGRect(500, 0, 200, 200), NSWindowStyle::titled);
  auto keyDelegate = std::make_shared<NSWindowDelegate>();
  auto mainDelegate = std::make_shared<NSWindowDelegate>();
  auto appDelegate = std::make_shared<NSApplicationDelegate>();
  key->setDelegate(keyDelegate);
  main->setDelegate(mainDelegate);
  NSApplication::shared().setDelegate(appDelegate);
  auto field = uitest::Recorder::make(CGRect(10, 10, 50, 20));
  key->contentView()->addSubview(field);
  auto mainField = uitest::Recorder::make(CGRect(10, 10, 50, 20));
  main->contentView()->addSubview(mainField);
  // The order matters: this window becomes main first, then the panel takes only the key status.
  // The other way round, the key window would be this one and the asserts below would stop the
  // test.
  main->makeKeyAndOrderFront();
  main->makeFirstResponder(mainField);
  key->makeKeyAndOrderFront();
  key->makeFirstResponder(field);
  ASSERT_EQ(NSApplication::shared().keyWindow(), key);
  ASSERT_EQ(NSApplication::shared().mainWindow(), main);

  // Indexed by Who, like kNames. These are raw pointers; the shared_ptrs above keep the objects
  // alive.
  NSObject* objects[] = {field.get(), key->contentView().get(), key.get(), keyDelegate.get(),
                         mainField.get(), main.get(), mainDelegate.get(), &NSApplication::shared(),
                         appDelegate.get()};
  std::optional<Who> got;
  // Each handler copies its own who but shares got, which therefore names the last handler that
  // ran.
  for (Who who : GetParam().responders)
    objects[who]->setActionHandler("doThing:", [&got, who](NSObject*) { got = who; });

  // Looking up the target runs no handler. The loop turns the pointer back into a Who, and found
  // stays empty for a null target or an object outside the array.
  auto target = NSApplication::shared().targetForAction("doThing:");
  std::optional<Who> found;
  for (int i = 0; i < 9; ++i)
    if (target.get() == objects[i]) found = Who(i);
  EXPECT_EQ(found, GetParam().expected);
  EXPECT_EQ(NSApplication::shared().sendAction("doThing:", nullptr, nullptr), GetParam().expected.has_value());
  EXPECT_EQ(got, GetParam().expected) << (got ? kNames[*got] : "nobody");

  // The same order decides a menu item's validation.
  auto menu = NSMenu::make("Test");
  auto item = menu->addItemWithTitle("Thing", "doThing:");
  auto expected = GetParam().expected;
  // All nine objects get a validator, even those that do not perform the action, and only the
  // expected one refuses. For {kKeyDelegate, kMainView, kApp} that is index 3: asking any other
  // object would leave the item enabled. With no responders every validator agrees, and the item
  // must be disabled because nobody performs it.
  for (int i = 0; i < 9; ++i)
    objects[i]->setMenuItemValidator([i, expected](NSMenuItem&) {
      return !expected || i != int(*expected);  // only the target says no
    });
  menu->update();
  EXPECT_EQ(item->isEnabled(), false);
  // The application object outlives the test.
  NSApplication::shared().setActionHandler("doThing:", nullptr);
  NSApplication::shared().setMenuItemValidator(nullptr);
}

// The expected receiver moves one step down the chain with each case. The first eight also list
// later responders, so a wrong order shows: with the key delegate, the main view and the
// application, the key delegate must win.
INSTANTIATE_TEST_SUITE_P(
    Order, ResponderChainTest,
    ::testing::Values(ChainCase{{kFocusedView, kContentView, kKeyWindow, kApp}, kFocusedView},
                      ChainCase{{kContentView, kKeyWindow, kAppDelegate}, kContentView},
                      ChainCase{{kKeyWindow, kKeyDelegate}, kKeyWindow},
                      ChainCase{{kKeyDelegate, kMainView, kApp}, kKeyDelegate},
                      ChainCase{{kMainView, kMainWindow, kApp}, kMainView},
                      ChainCase{{kMainWindow, kMainDelegate}, kMainWindow},
                      ChainCase{{kMainDelegate, kApp, kAppDelegate}, kMainDelegate},
                      ChainCase{{kApp, kAppDelegate}, kApp},
                      ChainCase{{kAppDelegate}, kAppDelegate},
                      ChainCase{{}, std::nullopt}));

// A panel whose menu commands go on to another object when nothing in it performs them.
class ForwardingPanel : public NSPanel {
 public:
  // The private constructor rules out make_shared and makes this the only way to get a panel, so
  // init() cannot be skipped.
  static std::shared_ptr<ForwardingPanel> make() {
    auto p = std::shared_ptr<ForwardingPanel>(new ForwardingPanel());
    p->init();
    return p;
  }
  // Weak, so the panel does not keep the object alive and forwarding ends when its owner lets go.
  std::weak_ptr<NSObject> forwardTo;
  std::shared_ptr<NSObject> supplementalTargetForAction(const Selector& action, NSObject*) override {
    // The locked pointer keeps the object alive through the check and the return. Null means there
    // is no supplemental target, either because the object is gone or because it does not perform
    // the action.
    auto t = forwardTo.lock();
    return t && t->respondsToSelector(action) ? t : nullptr;
  }

 private:
  ForwardingPanel() : NSPanel(CGRect(500, 0, 200, 200), NSWindowStyle::titled) {}
};

class SupplementalTargetTest : public UITest {};

TEST_F(SupplementalTargetTest, AskedOnlyAfterTheWindowAndItsDelegate) {
  auto panel = ForwardingPanel::make();
  auto controller = std::make_shared<NSObject>();
  panel->forwardTo = controller;
  int toController = 0, toPanel = 0;
  controller->setActionHandler("forwarded:", [&](NSObject*) { ++toController; });
  // Both objects perform this action, so running this handler would mean the controller was asked
  // before the panel.
  controller->setActionHandler("own:", [&](NSObject*) { ADD_FAILURE() << "the panel performs own:"; });
  panel->setActionHandler("own:", [&](NSObject*) { ++toPanel; });
  panel->makeKeyAndOrderFront();
  ASSERT_EQ(NSApplication::shared().keyWindow(), panel);
  EXPECT_EQ(NSApplication::shared().targetForAction("forwarded:"), controller);
  EXPECT_TRUE(NSApplication::shared().sendAction("forwarded:", nullptr, nullptr));
  EXPECT_TRUE(NSApplication::shared().sendAction("own:", nullptr, nullptr));
  EXPECT_EQ(toController, 1);
  EXPECT_EQ(toPanel, 1);
  // Nobody performs it: the chain ends without a target.
  EXPECT_EQ(NSApplication::shared().targetForAction("unknown:"), nullptr);
  // A controller that has gone takes nothing.
  controller.reset();
  EXPECT_EQ(NSApplication::shared().targetForAction("forwarded:"), nullptr);
  panel->close();
}

class MenuTest : public UITest {};

TEST_F(MenuTest, ItemsNobodyPerformsAreDisabledAndValidatorsDecide) {
  auto w = window(CGRect(0, 0, 300, 200));
  w->makeKeyAndOrderFront();
  auto menu = NSMenu::make("Dosya");
  auto open = menu->addItemWithTitle("Aç", "openThing:");
  auto save = menu->addItemWithTitle("Kaydet", "saveThing:");
  auto none = menu->addItemWithTitle("Hiçbiri", "nobodyDoesThis:");
  auto targeted = menu->addItemWithTitle("Hedefli", "targetedThing:");
  auto noAction = menu->addItemWithTitle("Eylemsiz", "");
  auto explicitTarget = std::make_shared<NSObject>();
  targeted->target = explicitTarget;
  w->setActionHandler("openThing:", [](NSObject*) {});
  w->setActionHandler("saveThing:", [](NSObject*) {});
  w->setActionHandler("targetedThing:", [](NSObject*) {});  // not the item's target
  bool canSave = false;
  // Captures canSave by reference, so the second update sees the new value without another
  // validator being set.
  w->setMenuItemValidator([&](NSMenuItem& item) { return item.action != "saveThing:" || canSave; });
  menu->update();
  EXPECT_TRUE(open->isEnabled());
  EXPECT_FALSE(save->isEnabled());
  EXPECT_FALSE(none->isEnabled());
  EXPECT_FALSE(targeted->isEnabled());  // its own target does not perform it
  EXPECT_FALSE(noAction->isEnabled());
  canSave = true;
  explicitTarget->setActionHandler("targetedThing:", [](NSObject*) {});
  // Both changes above reach the items through this update: one alters a validator's answer, the
  // other gives the explicit target a handler.
  menu->update();
  EXPECT_TRUE(save->isEnabled());
  EXPECT_TRUE(targeted->isEnabled());
  // A disabled item cannot be performed.
  EXPECT_FALSE(menu->performActionForItemAtIndex(menu->indexOfItem(*none)));
}

TEST_F(MenuTest, DelegateUpdatesTheMenuBeforeItShows) {
  // Numbers the item by update, so its title tells which call made it. Without removeAllItems the
  // old items would stay and "Öğe 1" could still be picked at the second opening.
  struct Filler : NSMenuDelegate {
    int updates = 0;
    void menuNeedsUpdate(NSMenu& menu) override {
      ++updates;
      menu.removeAllItems();
      menu.addItemWithTitle("Öğe " + std::to_string(updates), "pick:");
    }
  };
  auto filler = std::make_shared<Filler>();
  auto main = NSMenu::make();
  auto top = main->addItemWithTitle("Klavye", "");
  auto sub = NSMenu::make("Klavye");
  sub->delegate = filler;
  top->setSubmenu(sub);
  NSApplication::shared().setMainMenu(main);
  int picked = 0;
  std::string pickedTitle;
  NSApplication::shared().setActionHandler("pick:", [&](NSObject* sender) {
    ++picked;
    // The cast holds because the action is sent by a menu item, which passes itself as sender.
    pickedTitle = static_cast<NSMenuItem*>(sender)->title;
  });
  auto w = window(CGRect(0, 0, 300, 200));
  w->makeKeyAndOrderFront();
  // The window's menu bar shows the main menu.
  ASSERT_TRUE(w->backing().menuBar);
  EXPECT_EQ(w->backing().menuBar->actions().size(), 1);

  // Showing the window and its menu bar does not count as opening the submenu.
  EXPECT_EQ(filler->updates, 0);
  // The item made by the first update is what the person sees and picks.
  EXPECT_TRUE(driver.pickMenuItem("Klavye/Öğe 1"));
  EXPECT_EQ(filler->updates, 1);
  EXPECT_EQ(picked, 1);
  EXPECT_EQ(pickedTitle, "Öğe 1");
  EXPECT_FALSE(driver.pickMenuItem("Klavye/Öğe 1"));  // the next opening made "Öğe 2"
  // The failed pick also opened the menu and raised updates to 2, so this opening makes "Öğe 3".
  EXPECT_TRUE(driver.pickMenuItem("Klavye/Öğe 3"));
  EXPECT_EQ(pickedTitle, "Öğe 3");
  // The handler refers to locals of this test and must not outlive them on the shared application.
  NSApplication::shared().setActionHandler("pick:", nullptr);
}

TEST_F(MenuTest, KeyEquivalentsRunBeforeTheFirstResponderSeesTheKey) {
  auto main = NSMenu::make();
  auto top = main->addItemWithTitle("Dosya", "");
  auto sub = NSMenu::make("Dosya");
  sub->addItemWithTitle("Kapat", "closeIt:", "w");
  // The capital letter stands for Shift, which keeps this item apart from the one above.
  sub->addItemWithTitle("Tümünü Kapat", "closeAll:", "W");
  top->setSubmenu(sub);
  NSApplication::shared().setMainMenu(main);
  auto w = window(CGRect(0, 0, 300, 200));
  auto view = uitest::Recorder::make(CGRect(0, 0, 100, 100));
  w->contentView()->addSubview(view);
  w->makeKeyAndOrderFront();
  w->makeFirstResponder(view);
  std::vector<std::string> done;
  w->setActionHandler("closeIt:", [&](NSObject*) { done.push_back("close"); });
  w->setActionHandler("closeAll:", [&](NSObject*) { done.push_back("closeAll"); });

  // The three presses share a key code. The first two match a menu item through Command, and their
  // actions climb from the view to the window's handlers; the third has no Command and goes to the
  // view.
  driver.pressKey(13, NSEventModifierFlag::command, "w");
  driver.pressKey(13, NSEventModifierFlag::command | NSEventModifierFlag::shift, "W");
  driver.pressKey(13, 0, "w");
  EXPECT_EQ(done, (std::vector<std::string>{"close", "closeAll"}));
  // Only the plain key reached the view (plus the modifier changes).
  int keyDowns = 0;
  for (auto& e : view->events)
    if (e.type == NSEventType::keyDown) ++keyDowns;
  EXPECT_EQ(keyDowns, 1);
}

}  // namespace
