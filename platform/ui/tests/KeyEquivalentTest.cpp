// The command key's role: which host key gives events the command modifier, what a menu shows
// for a shortcut, and a key press on a window reaching the menu item it names.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>

#include "platform/ui/Backing.h"
#include "platform/ui/KeyEquivalent.h"
#include "platform/ui/Menu.h"
#include "platform/ui/tests/UITestSupport.h"

namespace {

using namespace ui;
namespace F = NSEventModifierFlag;

TEST(KeyEquivalentText, EachCommandKeyShowsItsOwnWords) {
  struct Case {
    std::string key;
    NSEventModifierFlags mask;
    CommandKey commandKey;
    std::string text;
  };
  const Case cases[] = {
      {"n", F::command, CommandKey::control, "Ctrl+N"},
      {",", F::command, CommandKey::control, "Ctrl+,"},
      {"0", F::command, CommandKey::control, "Ctrl+0"},
      {"N", F::command, CommandKey::control, "Ctrl+Shift+N"},
      {"s", F::command | F::shift, CommandKey::control, "Ctrl+Shift+S"},
      {"p", F::command | F::option, CommandKey::control, "Ctrl+Alt+P"},
      // With Ctrl the command key, the control modifier is the Super key's ("Meta" to Qt).
      {"f", F::command | F::control, CommandKey::control, "Meta+Ctrl+F"},
      {"\x08", F::command, CommandKey::control, "Ctrl+Backspace"},
      {"\r", F::command, CommandKey::control, "Ctrl+Return"},
      // The Super key is named as the desktop names it, the others as with Ctrl.
      {"n", F::command, CommandKey::super, "Super+N"},
      {"p", F::command | F::option, CommandKey::super, "Super+Alt+P"},
      {"s", F::command | F::shift, CommandKey::super, "Super+Shift+S"},
      {";", F::command, CommandKey::super, "Super+;"},
      {"f", F::command | F::control, CommandKey::super, "Super+Ctrl+F"},
      {"\x08", F::command, CommandKey::super, "Super+Backspace"},
  };
  ui::NSApplication::shared();
  for (const auto& c : cases)
    EXPECT_EQ(keyEquivalentText(c.key, c.mask, c.commandKey), c.text) << c.key << " mask " << c.mask;
}

TEST(CommandKeyFlags, CtrlAsTheCommandKeyTradesPlacesWithSuper) {
  struct Case {
    NSEventModifierFlags keys;
    CommandKey commandKey;
    NSEventModifierFlags flags;
  };
  const Case cases[] = {
      {F::control, CommandKey::control, F::command},
      {F::command, CommandKey::control, F::control},
      {F::control | F::shift, CommandKey::control, F::command | F::shift},
      {F::option | F::capsLock, CommandKey::control, F::option | F::capsLock},
      {F::control | F::command, CommandKey::control, F::control | F::command},
      // Super as the command key: the keys are the modifiers, Ctrl stays control for a guest.
      {F::control, CommandKey::super, F::control},
      {F::command | F::shift, CommandKey::super, F::command | F::shift},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commandKeyFlags(c.keys, c.commandKey), c.flags) << c.keys;
    EXPECT_EQ(commandKeyFlags(c.flags, c.commandKey), c.keys) << "back: " << c.flags;
  }
}

class CommandKeyTest : public uitest::UITest {
 protected:
  ~CommandKeyTest() override { NSApplication::shared().commandKey = CommandKey::super; }

  // A window with a main menu whose "Yeni" item has the command key with N.
  void SetUp() override {
    w_ = window(CGRect(100, 100, 300, 200));
    w_->makeKeyAndOrderFront();
    auto sub = NSMenu::make("Dosya");
    auto item = NSMenuItem::make("Yeni", "newThing:", "n");
    target_ = std::make_shared<NSObject>();
    target_->setActionHandler("newThing:", [this](NSObject*) { ++performed_; });
    item->target = target_;
    sub->addItem(item);
    auto top = NSMenuItem::make("Dosya", "", "");
    top->setSubmenu(sub);
    auto main = NSMenu::make();
    main->addItem(top);
    NSApplication::shared().setMainMenu(main);
    menu_ = sub;
    NSApplication::shared().pump();
  }

  // The host's key press as the toolkit delivers it: N with these keys held, no scan code.
  void press(Qt::KeyboardModifiers keys) {
    QKeyEvent down(QEvent::KeyPress, Qt::Key_N, keys, keys & Qt::ControlModifier ? QString("\x0e") : QString("n"));
    QApplication::sendEvent(w_->backing().widget, &down);
    QKeyEvent up(QEvent::KeyRelease, Qt::Key_N, keys, QString());
    QApplication::sendEvent(w_->backing().widget, &up);
    NSApplication::shared().pump();
  }
  std::string shownShortcut() {
    QMenu* q = menu_->backing().ensure();
    emit q->aboutToShow();
    const QString text = q->actions().value(0) ? q->actions().value(0)->text() : QString();
    return text.mid(text.indexOf('\t') + 1).toStdString();
  }

  std::shared_ptr<NSWindow> w_;
  std::shared_ptr<NSMenu> menu_;
  std::shared_ptr<NSObject> target_;
  int performed_ = 0;
};

TEST_F(CommandKeyTest, WithCtrlAsTheCommandKeyCtrlNPerformsTheItemTheMenuShowsAsCtrlN) {
  NSApplication::shared().commandKey = CommandKey::control;
  EXPECT_EQ(shownShortcut(), "Ctrl+N");
  press(Qt::ControlModifier);
  EXPECT_EQ(performed_, 1);
  press(Qt::MetaModifier);  // Super is not the command key here
  EXPECT_EQ(performed_, 1);
}

TEST_F(CommandKeyTest, TheDriversCommandKeyIsTheApplicationsOwn) {
  NSApplication::shared().commandKey = CommandKey::control;
  driver.pressKey(45, F::command, "n");  // N with the command key held
  EXPECT_EQ(performed_, 1);
  EXPECT_EQ(NSApplication::shared().currentModifierFlags() & (F::command | F::control), 0u);
}

TEST_F(CommandKeyTest, WithSuperAsTheCommandKeyCtrlNIsLeftToTheWindow) {
  EXPECT_EQ(shownShortcut(), "Super+N");
  press(Qt::ControlModifier);
  EXPECT_EQ(performed_, 0);
  press(Qt::MetaModifier);
  EXPECT_EQ(performed_, 1);
}

}  // namespace
