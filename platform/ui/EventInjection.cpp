/*
 * Builds Qt mouse, wheel and key events from the platform's units and hands them to the widgets
 * behind windows, and drives menus and toolbars through their Qt objects. For pointer input,
 * pointerTargetAt() finds a widget with its local and global positions, and mouse() or wheel()
 * takes that result; during a drag, grabbedBy() redirects later positions to the widget that took
 * the press. Keys need no target, since key() looks up the focus itself. Events are sent, not
 * queued, so their handlers have run when the call returns.
 */
#include "platform/ui/EventInjection.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QToolButton>
#include <QWheelEvent>
#include <cmath>
#include <cstdlib>

#include "platform/ui/Application.h"
#include "platform/ui/Backing.h"
#include "platform/ui/Menu.h"
#include "platform/ui/Toolbar.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace ui::inject {
namespace {

// The host keys that give the event's modifiers (the command key's role taken back).
Qt::KeyboardModifiers qtModifiers(NSEventModifierFlags modifiers) {
  // Flags without a line below, such as capsLock, are not carried into the Qt event.
  const NSEventModifierFlags f = commandKeyFlags(modifiers, NSApplication::shared().commandKey);
  Qt::KeyboardModifiers m;
  if (f & NSEventModifierFlag::shift) m |= Qt::ShiftModifier;
  if (f & NSEventModifierFlag::control) m |= Qt::ControlModifier;
  if (f & NSEventModifierFlag::option) m |= Qt::AltModifier;
  if (f & NSEventModifierFlag::command) m |= Qt::MetaModifier;
  return m;
}

// Every number other than 0 and 1 becomes the middle button, so callers must sort out -1 (none)
// first.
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
  // Used when the key code decided nothing. Both "c" and "C" give Key_A + 2, which is Key_C;
  // longer text, including a character of several UTF-8 bytes, ends as unknown.
  if (text.size() == 1) {
    char c = text[0];
    if (c >= 'a' && c <= 'z') return Qt::Key_A + (c - 'a');
    if (c >= 'A' && c <= 'Z') return Qt::Key_A + (c - 'A');
    if (c >= '0' && c <= '9') return Qt::Key_0 + (c - '0');
  }
  return Qt::Key_unknown;
}

// Falls back in steps: without a key window that has a widget, the application's focus widget,
// which may be null; with one, its focused child, else the window's widget itself.
QWidget* keyTarget() {
  auto key = NSApplication::shared().keyWindow();
  if (!key || !key->backing().widget) return QApplication::focusWidget();
  QWidget* root = key->backing().widget;
  QWidget* focus = root->focusWidget();
  return focus ? focus : root;
}

QAction* actionTitled(QMenu* menu, const std::string& title) {
  for (QAction* a : menu->actions()) {
    QString text = a->text().trimmed();
    int tab = text.indexOf('\t');
    // Qt menu text may carry a shortcut after a tab: "Copy\tCtrl+C" is compared as "Copy".
    if (tab >= 0) text = text.left(tab);
    // A submenu is also found by its own menu's title; triggerMenuItem() then refuses it.
    if (a->menu() && a->menu()->title() == QString::fromStdString(title)) return a;
    if (text == QString::fromStdString(title)) return a;
  }
  return nullptr;
}


// The target holds a plain pointer and does not keep the widget alive, so use it before the widget
// can be destroyed.
QWidget* widgetOf(const PointerTarget& t) { return static_cast<QWidget*>(t.widget); }
QPointF qt(CGPoint p) { return QPointF(p.x, p.y); }

}  // namespace

void resizeByWindowSystem(NSWindow& window, CGSize frameSize) {
  if (auto* widget = window.backing().widget.data())
    widget->resize(int(std::lround(frameSize.width)), int(std::lround(frameSize.height)));
}

// Qt reads this variable when the application object is created, so a later call has no effect on
// it.
void useOffscreenPlatform() { setenv("QT_QPA_PLATFORM", "offscreen", 1); }

PointerTarget pointerTargetAt(const NSView& view, CGPoint at) {
  auto window = view.window();
  if (!window || !window->backing().widget) return {};
  QWidget* root = window->backing().widget;
  CGPoint w = view.convertPointToView(at, nullptr);
  // Window coordinates grow upwards and widget rows downwards: in a widget 400 high, y = 100
  // becomes row 300.
  QPoint rootPos(int(std::floor(w.x)), int(std::floor(root->height() - w.y)));
  // Gives null where no child covers the point; the window's widget then takes the event.
  QWidget* child = root->childAt(rootPos);
  QWidget* widget = child ? child : root;
  QPointF local = widget->mapFrom(root, rootPos);
  QPoint global = root->mapToGlobal(rootPos);
  return {widget, CGPoint{local.x(), local.y()}, CGPoint{double(global.x()), double(global.y())}};
}

PointerTarget grabbedBy(const PointerTarget& presser, const PointerTarget& at) {
  QWidget* w = widgetOf(presser);
  if (!w) return {};
  // Worked out from the global position, so it may be negative or beyond the widget's size once a
  // drag has left it.
  QPoint local = w->mapFromGlobal(qt(at.global).toPoint());
  return {w, CGPoint{double(local.x()), double(local.y())}, at.global};
}

void mouse(const PointerTarget& target, MouseKind kind, int button, int heldButton, NSEventModifierFlags flags) {
  QWidget* w = widgetOf(target);
  if (!w) return;
  QEvent::Type type = kind == MouseKind::press         ? QEvent::MouseButtonPress
                      : kind == MouseKind::release     ? QEvent::MouseButtonRelease
                      : kind == MouseKind::doubleClick ? QEvent::MouseButtonDblClick
                                                       : QEvent::MouseMove;
  // The button that changed and the one held are separate in Qt: a drag is a move with button -1
  // and the dragging button as held.
  Qt::MouseButton b = button < 0 ? Qt::NoButton : qtButton(button);
  Qt::MouseButtons held = heldButton < 0 ? Qt::MouseButtons(Qt::NoButton) : Qt::MouseButtons(qtButton(heldButton));
  QMouseEvent e(type, qt(target.local), qt(target.global), b, held, qtModifiers(flags));
  QApplication::sendEvent(w, &e);
}

void wheel(const PointerTarget& target, double dx, double dy, bool precise) {
  QWidget* w = widgetOf(target);
  if (!w) return;
  QPoint pixels = precise ? QPoint(int(dx), int(dy)) : QPoint();
  // Qt counts wheel angles in eighths of a degree, 120 to a usual notch, so dy = 1 gives 120 and
  // 0.5 gives 60. Precise deltas go into the pixel field instead, cut to whole pixels.
  QPoint angle = precise ? QPoint() : QPoint(int(dx * 120), int(dy * 120));
  QWheelEvent e(qt(target.local), qt(target.global), pixels, angle, Qt::NoButton, Qt::NoModifier,
                Qt::NoScrollPhase, false);
  QApplication::sendEvent(w, &e);
}

void key(bool down, std::optional<uint16_t> linuxCode, uint16_t macCode, NSEventModifierFlags flags,
         const std::string& text, bool autoRepeat) {
  QWidget* target = keyTarget();
  if (!target) return;
  // X keycodes are the Linux input codes plus 8, as the session's keyboard reports them.
  quint32 scan = linuxCode ? quint32(*linuxCode + 8) : 0;
  QKeyEvent e(down ? QEvent::KeyPress : QEvent::KeyRelease, qtKeyFor(macCode, text), qtModifiers(flags),
              scan, 0, 0, QString::fromStdString(text), autoRepeat);
  QApplication::sendEvent(target, &e);
}

void hostResize(NSWindow& window, CGSize size) {
  QWidget* w = window.backing().widget;
  if (!w) return;
  w->resize(int(std::lround(size.width)), int(std::lround(size.height)));
}

void menuWillShow(NSMenu& menu) { emit menu.backing().ensure()->aboutToShow(); }

bool triggerMenuItem(NSMenu& menu, const std::string& title) {
  QMenu* q = menu.backing().ensure();
  emit q->aboutToShow();  // as Qt does right before showing: update and rebuild
  // Looked up after the signal, because its handlers may replace the actions and an earlier
  // pointer could be stale.
  QAction* action = actionTitled(q, title);
  if (!action || !action->isEnabled() || action->menu()) return false;
  action->trigger();
  return true;
}

bool clickToolbarItem(NSToolbar& toolbar, const std::string& identifier) {
  if (!toolbar.backing().bar) return false;
  // Finds the button by its Qt object name, which must equal the identifier.
  auto* button = toolbar.backing().bar->findChild<QToolButton*>(QString::fromStdString(identifier));
  if (!button || !button->isEnabled()) return false;
  if (button->menu()) {
    // Only the signal is sent, so the menu does not appear on screen and the call does not wait
    // for it to close.
    emit button->menu()->aboutToShow();  // the menu opens: its update runs
  } else {
    button->click();
  }
  return true;
}

}  // namespace ui::inject
