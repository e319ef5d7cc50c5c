/*
 * Plays a user's input into the application from within the test's own process. Mouse actions turn
 * a point in a view into an injection target and send events to it; keys are translated between
 * mac and Linux codes; menu paths are walked a title at a time. Most actions finish by pumping the
 * application once, so that their effects have been handled when the call returns. The single key
 * events and resizeWindow do not pump, so a test that uses them has to let the application run
 * before it checks the result.
 */
#include "platform/testkit/UIDriver.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "platform/ui/Application.h"
#include "platform/ui/EventInjection.h"
#include "platform/ui/Menu.h"
#include "platform/ui/StatusItem.h"
#include "platform/ui/Toolbar.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace testkit {

using namespace ui;
using inject::MouseKind;

void UIDriver::useOffscreenPlatform() { inject::useOffscreenPlatform(); }

namespace {

void sendKey(bool down, uint16_t mac, NSEventModifierFlags flags, const std::string& text, bool autoRepeat) {
  inject::key(down, linuxKeyForMacKeyCode(mac, currentKeyboardLayoutType()), mac, flags, text, autoRepeat);
}

}  // namespace

void UIDriver::click(const NSView& view, CGPoint at, int button, NSEventModifierFlags flags) {
  // The target is worked out once, so the release goes where the press went even if the press
  // changed the layout.
  auto t = inject::pointerTargetAt(view, at);
  inject::mouse(t, MouseKind::press, button, button, flags);
  inject::mouse(t, MouseKind::release, button, -1, flags);
  settle();
}

void UIDriver::doubleClick(const NSView& view, CGPoint at) {
  auto t = inject::pointerTargetAt(view, at);
  // Qt's sequence for a double click: press, release, double-click, release.
  inject::mouse(t, MouseKind::press, 0, 0, 0);
  inject::mouse(t, MouseKind::release, 0, -1, 0);
  inject::mouse(t, MouseKind::doubleClick, 0, 0, 0);
  inject::mouse(t, MouseKind::release, 0, -1, 0);
  settle();
}

// Moves along a straight line in equal steps: from x 0 to 100 in 4 steps the moves land on 25, 50,
// 75 and 100. The last move is at `to` itself, where the release follows.
void UIDriver::drag(const NSView& view, CGPoint from, CGPoint to, int steps) {
  auto start = inject::pointerTargetAt(view, from);
  inject::mouse(start, MouseKind::press, 0, 0, 0);
  // At least one move is sent, and the division by `steps` below cannot be by zero.
  steps = std::max(1, steps);
  for (int i = 1; i <= steps; ++i) {
    CGPoint p{from.x + (to.x - from.x) * i / steps, from.y + (to.y - from.y) * i / steps};
    // Each target is tied to the one that was pressed, as the view under the press keeps the mouse
    // until the release, even when the pointer leaves it.
    inject::mouse(inject::grabbedBy(start, inject::pointerTargetAt(view, p)), MouseKind::move, -1, 0, 0);
  }
  inject::mouse(inject::grabbedBy(start, inject::pointerTargetAt(view, to)), MouseKind::release, 0, -1, 0);
  settle();
}

// Leaves the button down after the call, so a test can look at the pressed state; releaseMouse is
// its other half.
void UIDriver::pressMouse(const NSView& view, CGPoint at) {
  inject::mouse(inject::pointerTargetAt(view, at), MouseKind::press, 0, 0, 0);
  settle();
}

void UIDriver::releaseMouse(const NSView& view, CGPoint at) {
  inject::mouse(inject::pointerTargetAt(view, at), MouseKind::release, 0, -1, 0);
  settle();
}

void UIDriver::resizeFromHost(ui::NSWindow& window, CGSize size) {
  inject::hostResize(window, size);
  settle();
}

void UIDriver::moveMouse(const NSView& view, CGPoint to) {
  inject::mouse(inject::pointerTargetAt(view, to), MouseKind::move, -1, -1, 0);
  settle();
}

void UIDriver::scroll(const NSView& view, CGPoint at, double dx, double dy, bool precise) {
  auto t = inject::pointerTargetAt(view, at);
  // Where no widget lies under the point nothing is sent and the application is not pumped.
  if (!t.widget) return;
  inject::wheel(t, dx, dy, precise);
  settle();
}

void UIDriver::keyDown(uint16_t mac, NSEventModifierFlags flags, const std::string& text, bool autoRepeat) {
  sendKey(true, mac, flags, text, autoRepeat);
}

void UIDriver::keyUp(uint16_t mac, NSEventModifierFlags flags, const std::string& text) {
  sendKey(false, mac, flags, text, false);
}

void UIDriver::hostKey(uint16_t linuxCode, bool down, NSEventModifierFlags flags,
                       const std::string& text) {
  auto mac = macKeyCodeForLinuxKey(linuxCode, currentKeyboardLayoutType());
  // The code goes out as the host gave it. A key without a mac counterpart carries 0xffff in its
  // place.
  inject::key(down, linuxCode, mac.value_or(0xffff), flags, text, false);
}

void UIDriver::pressKey(uint16_t mac, NSEventModifierFlags flags, const std::string& text) {
  // Modifiers go down first and come up last, each as its own key event.
  struct Mod {
    NSEventModifierFlags flag;
    uint16_t key;
  };
  // The command modifier comes from the application's command key: Super (55) or Ctrl (59).
  const bool ctrlCommands = NSApplication::shared().commandKey == CommandKey::control;
  // Control gets whichever of the two keys command does not use, so the two never share one. The
  // order of this table is the order of pressing.
  const Mod mods[] = {{NSEventModifierFlag::command, uint16_t(ctrlCommands ? 59 : 55)},
                      {NSEventModifierFlag::control, uint16_t(ctrlCommands ? 55 : 59)},
                      {NSEventModifierFlag::option, 58},
                      {NSEventModifierFlag::shift, 56}};
  // Each modifier event carries the flags as they stand after it. For command and shift with Ctrl
  // as the command key: 59 down with command, 56 down with both, then the key itself, 56 up with
  // command, 59 up with none.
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

// Goes through the text by bytes, so each byte of a character outside ASCII is skipped. Capitals
// carry the shift flag but no shift key event of their own, unlike in pressKey. The application is
// pumped once, after the whole text.
void UIDriver::type(const std::string& text) {
  for (char c : text) {
    std::string s(1, c);
    std::optional<uint16_t> mac;
    NSEventModifierFlags flags = 0;
    if (c >= 'a' && c <= 'z') {
      static const uint16_t letters[26] = {0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37, 46,
                                           45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7, 16, 6};
      // The table is ordered by alphabet and gives the key code: `c` is at index 2, which is key
      // 8.
      mac = letters[c - 'a'];
    } else if (c >= 'A' && c <= 'Z') {
      static const uint16_t letters[26] = {0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37, 46,
                                           45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7, 16, 6};
      mac = letters[c - 'A'];
      flags = NSEventModifierFlag::shift;
    } else if (c >= '1' && c <= '9') {
      // The codes do not follow the digits: `5` is key 23 and `6` is key 22, so they cannot be
      // computed.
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

// Walks down from `root`: for `Export/Image` it announces the root menu, finds `Export` there,
// goes into its submenu and triggers `Image`. A missing title or an item without a submenu gives
// false.
bool UIDriver::pickMenuItem(NSMenu& root, const std::string& path) {
  NSMenu* menu = &root;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos) {
      if (!inject::triggerMenuItem(*menu, part)) return false;
      settle();
      return true;
    }
    // Announced before the search, so that items a menu adds when it is about to show can be
    // found.
    inject::menuWillShow(*menu);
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
  // A title alone names a whole menu of the bar and not an item in it, so there is nothing to
  // pick.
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
    // Here each submenu is announced on entry, the last one too, and no item is triggered.
    inject::menuWillShow(*menu);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  settle();
  return true;
}

bool UIDriver::clickToolbarItem(const std::string& identifier, NSWindow* window) {
  // Held until the end of the call, so the plain pointer taken from it stays valid while the
  // toolbar is used.
  auto key = NSApplication::shared().keyWindow();
  if (!window) window = key.get();
  if (!window || !window->toolbar() || !inject::clickToolbarItem(*window->toolbar(), identifier)) return false;
  settle();
  return true;
}

// The click is sent whether or not a menu path follows, and is handled before the menu is
// searched.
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

void UIDriver::resizeWindow(ui::NSWindow& window, CGSize frameSize) {
  ui::inject::resizeByWindowSystem(window, frameSize);
}

void UIDriver::settle() { NSApplication::shared().pump(); }

}  // namespace testkit
