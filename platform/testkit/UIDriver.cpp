#include "platform/testkit/UIDriver.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QToolButton>
#include <QWheelEvent>
#include <cstdlib>

#include "platform/ui/Application.h"
#include "platform/ui/Backing.h"
#include "platform/ui/Menu.h"
#include "platform/ui/StatusItem.h"
#include "platform/ui/Toolbar.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace testkit {

using namespace ui;

void UIDriver::useOffscreenPlatform() { setenv("QT_QPA_PLATFORM", "offscreen", 1); }

namespace {

Qt::KeyboardModifiers qtModifiers(NSEventModifierFlags f) {
  Qt::KeyboardModifiers m;
  if (f & NSEventModifierFlag::shift) m |= Qt::ShiftModifier;
  if (f & NSEventModifierFlag::control) m |= Qt::ControlModifier;
  if (f & NSEventModifierFlag::option) m |= Qt::AltModifier;
  if (f & NSEventModifierFlag::command) m |= Qt::MetaModifier;
  return m;
}

struct Target {
  QWidget* widget = nullptr;
  QPointF local;
  QPointF global;
};

// The widget a person's pointer would hit at a point of a view, as Qt delivers it.
Target targetAt(const NSView& view, CGPoint at) {
  auto window = view.window();
  if (!window || !window->backing().widget) return {};
  QWidget* root = window->backing().widget;
  CGPoint w = view.convertPointToView(at, nullptr);
  QPoint rootPos(int(std::floor(w.x)), int(std::floor(root->height() - w.y)));
  QWidget* child = root->childAt(rootPos);
  Target t;
  t.widget = child ? child : root;
  t.local = t.widget->mapFrom(root, rootPos);
  t.global = root->mapToGlobal(rootPos);
  return t;
}

void sendMouse(const Target& t, QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held,
               NSEventModifierFlags flags) {
  if (!t.widget) return;
  QMouseEvent e(type, t.local, t.global, button, held, qtModifiers(flags));
  QApplication::sendEvent(t.widget, &e);
}

Qt::MouseButton qtButton(int button) {
  return button == 0 ? Qt::LeftButton : button == 1 ? Qt::RightButton : Qt::MiddleButton;
}

int qtKeyFor(uint16_t mac, const std::string& text) {
  switch (mac) {
    case 56: case 60: return Qt::Key_Shift;
    case 59: case 62: return Qt::Key_Control;
    case 58: case 61: return Qt::Key_Alt;
    case 54: case 55: return Qt::Key_Meta;
    case 57: return Qt::Key_CapsLock;
    case 36: return Qt::Key_Return;
    case 53: return Qt::Key_Escape;
    case 48: return Qt::Key_Tab;
    case 49: return Qt::Key_Space;
    case 51: return Qt::Key_Backspace;
    case 123: return Qt::Key_Left;
    case 124: return Qt::Key_Right;
    case 125: return Qt::Key_Down;
    case 126: return Qt::Key_Up;
    default: break;
  }
  if (text.size() == 1) {
    char c = text[0];
    if (c >= 'a' && c <= 'z') return Qt::Key_A + (c - 'a');
    if (c >= 'A' && c <= 'Z') return Qt::Key_A + (c - 'A');
    if (c >= '0' && c <= '9') return Qt::Key_0 + (c - '0');
  }
  return Qt::Key_unknown;
}

QWidget* keyTarget() {
  auto key = NSApplication::shared().keyWindow();
  if (!key || !key->backing().widget) return QApplication::focusWidget();
  QWidget* root = key->backing().widget;
  QWidget* focus = root->focusWidget();
  return focus ? focus : root;
}

void sendLinuxKey(QEvent::Type type, std::optional<uint16_t> linux, int qtKey,
                  NSEventModifierFlags flags, const std::string& text, bool autoRepeat) {
  QWidget* target = keyTarget();
  if (!target) return;
  // X keycodes are the Linux input codes plus 8, as the session's keyboard reports them.
  quint32 scan = linux ? quint32(*linux + 8) : 0;
  QKeyEvent e(type, qtKey, qtModifiers(flags), scan, 0, 0, QString::fromStdString(text), autoRepeat);
  QApplication::sendEvent(target, &e);
}

void sendKey(QEvent::Type type, uint16_t mac, NSEventModifierFlags flags, const std::string& text,
             bool autoRepeat) {
  sendLinuxKey(type, linuxKeyForMacKeyCode(mac, currentKeyboardLayoutType()), qtKeyFor(mac, text),
               flags, text, autoRepeat);
}

QAction* actionTitled(QMenu* menu, const std::string& title) {
  for (QAction* a : menu->actions()) {
    QString text = a->text().trimmed();
    int tab = text.indexOf('\t');
    if (tab >= 0) text = text.left(tab);
    if (a->menu() && a->menu()->title() == QString::fromStdString(title)) return a;
    if (text == QString::fromStdString(title)) return a;
  }
  return nullptr;
}

}  // namespace

void UIDriver::click(const NSView& view, CGPoint at, int button, NSEventModifierFlags flags) {
  Target t = targetAt(view, at);
  sendMouse(t, QEvent::MouseButtonPress, qtButton(button), qtButton(button), flags);
  sendMouse(t, QEvent::MouseButtonRelease, qtButton(button), Qt::NoButton, flags);
  settle();
}

void UIDriver::doubleClick(const NSView& view, CGPoint at) {
  Target t = targetAt(view, at);
  // Qt's sequence for a double click: press, release, double-click, release.
  sendMouse(t, QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, 0);
  sendMouse(t, QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, 0);
  sendMouse(t, QEvent::MouseButtonDblClick, Qt::LeftButton, Qt::LeftButton, 0);
  sendMouse(t, QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, 0);
  settle();
}

void UIDriver::drag(const NSView& view, CGPoint from, CGPoint to, int steps) {
  Target start = targetAt(view, from);
  sendMouse(start, QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, 0);
  steps = std::max(1, steps);
  for (int i = 1; i <= steps; ++i) {
    CGPoint p{from.x + (to.x - from.x) * i / steps, from.y + (to.y - from.y) * i / steps};
    Target t = targetAt(view, p);
    // The pressed widget keeps the pointer while the button is down, as Qt grabs it.
    t.local = start.widget->mapFromGlobal(t.global.toPoint());
    t.widget = start.widget;
    sendMouse(t, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, 0);
  }
  Target end = targetAt(view, to);
  end.local = start.widget->mapFromGlobal(end.global.toPoint());
  end.widget = start.widget;
  sendMouse(end, QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, 0);
  settle();
}

void UIDriver::moveMouse(const NSView& view, CGPoint to) {
  sendMouse(targetAt(view, to), QEvent::MouseMove, Qt::NoButton, Qt::NoButton, 0);
  settle();
}

void UIDriver::scroll(const NSView& view, CGPoint at, double dx, double dy, bool precise) {
  Target t = targetAt(view, at);
  if (!t.widget) return;
  QPoint pixels = precise ? QPoint(int(dx), int(dy)) : QPoint();
  QPoint angle = precise ? QPoint() : QPoint(int(dx * 120), int(dy * 120));
  QWheelEvent e(t.local, t.global, pixels, angle, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(t.widget, &e);
  settle();
}

void UIDriver::keyDown(uint16_t mac, NSEventModifierFlags flags, const std::string& text, bool autoRepeat) {
  sendKey(QEvent::KeyPress, mac, flags, text, autoRepeat);
}

void UIDriver::keyUp(uint16_t mac, NSEventModifierFlags flags, const std::string& text) {
  sendKey(QEvent::KeyRelease, mac, flags, text, false);
}

void UIDriver::hostKey(uint16_t linuxCode, bool down, NSEventModifierFlags flags,
                       const std::string& text) {
  auto mac = macKeyCodeForLinuxKey(linuxCode, currentKeyboardLayoutType());
  sendLinuxKey(down ? QEvent::KeyPress : QEvent::KeyRelease, linuxCode,
               qtKeyFor(mac.value_or(0xffff), text), flags, text, false);
}

void UIDriver::pressKey(uint16_t mac, NSEventModifierFlags flags, const std::string& text) {
  // Modifiers go down first and come up last, each as its own key event.
  struct Mod {
    NSEventModifierFlags flag;
    uint16_t key;
  };
  static const Mod mods[] = {{NSEventModifierFlag::command, 55}, {NSEventModifierFlag::control, 59},
                             {NSEventModifierFlag::option, 58}, {NSEventModifierFlag::shift, 56}};
  NSEventModifierFlags held = 0;
  for (auto& m : mods)
    if (flags & m.flag) {
      held |= m.flag;
      keyDown(m.key, held);
    }
  keyDown(mac, flags, text);
  keyUp(mac, flags, text);
  for (auto it = std::rbegin(mods); it != std::rend(mods); ++it)
    if (flags & it->flag) {
      held &= ~it->flag;
      keyUp(it->key, held);
    }
  settle();
}

void UIDriver::type(const std::string& text) {
  for (char c : text) {
    std::string s(1, c);
    std::optional<uint16_t> mac;
    NSEventModifierFlags flags = 0;
    if (c >= 'a' && c <= 'z') {
      static const uint16_t letters[26] = {0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37, 46,
                                           45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7, 16, 6};
      mac = letters[c - 'a'];
    } else if (c >= 'A' && c <= 'Z') {
      static const uint16_t letters[26] = {0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37, 46,
                                           45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7, 16, 6};
      mac = letters[c - 'A'];
      flags = NSEventModifierFlag::shift;
    } else if (c >= '1' && c <= '9') {
      static const uint16_t digits[9] = {18, 19, 20, 21, 23, 22, 26, 28, 25};
      mac = digits[c - '1'];
    } else if (c == '0') {
      mac = 29;
    } else if (c == ' ') {
      mac = 49;
    } else if (c == '\n') {
      mac = 36;
      s = "\r";
    }
    if (!mac) continue;  // characters without a key of their own here
    keyDown(*mac, flags, s);
    keyUp(*mac, flags, s);
  }
  settle();
}

bool UIDriver::pickMenuItem(NSMenu& root, const std::string& path) {
  NSMenu* menu = &root;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    QMenu* q = menu->backing().ensure();
    emit q->aboutToShow();  // as Qt does right before showing: update and rebuild
    QAction* action = actionTitled(q, part);
    if (slash == std::string::npos) {
      if (!action || !action->isEnabled() || action->menu()) return false;
      action->trigger();
      settle();
      return true;
    }
    auto item = menu->itemWithTitle(part);
    if (!item || !item->submenu()) return false;
    menu = item->submenu().get();
    start = slash + 1;
  }
}

bool UIDriver::pickMenuItem(const std::string& path) {
  auto main = NSApplication::shared().mainMenu();
  if (!main) return false;
  // The first component is a menu of the menu bar.
  size_t slash = path.find('/');
  if (slash == std::string::npos) return false;
  auto top = main->itemWithTitle(path.substr(0, slash));
  if (!top || !top->submenu()) return false;
  return pickMenuItem(*top->submenu(), path.substr(slash + 1));
}

bool UIDriver::openMenu(const std::string& path) {
  auto main = NSApplication::shared().mainMenu();
  if (!main) return false;
  NSMenu* menu = main.get();
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    auto item = menu->itemWithTitle(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (!item || !item->submenu()) return false;
    menu = item->submenu().get();
    emit menu->backing().ensure()->aboutToShow();
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  settle();
  return true;
}

bool UIDriver::clickToolbarItem(const std::string& identifier, NSWindow* window) {
  auto key = NSApplication::shared().keyWindow();
  if (!window) window = key.get();
  if (!window || !window->toolbar() || !window->toolbar()->backing().bar) return false;
  auto* button = window->toolbar()->backing().bar->findChild<QToolButton*>(QString::fromStdString(identifier));
  if (!button || !button->isEnabled()) return false;
  if (button->menu()) {
    emit button->menu()->aboutToShow();  // the menu opens: its update runs
  } else {
    button->click();
  }
  settle();
  return true;
}

bool UIDriver::clickStatusItem(NSStatusItem& item, const std::string& menuPath) {
  item.click();
  settle();
  if (menuPath.empty()) return true;
  return item.menu() && pickMenuItem(*item.menu(), menuPath);
}

bool UIDriver::clickDockMenuItem(const std::string& path) {
  auto d = NSApplication::shared().delegate();
  auto menu = d ? d->applicationDockMenu() : nullptr;
  return menu && pickMenuItem(*menu, path);
}

void UIDriver::reopen() {
  NSApplication::shared().reopen();
  settle();
}

void UIDriver::quit() {
  NSApplication::shared().terminate();
  settle();
}

void UIDriver::settle() { NSApplication::shared().pump(); }

}  // namespace testkit
