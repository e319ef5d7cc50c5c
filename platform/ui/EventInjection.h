#pragma once
// Real input events sent to the widgets behind the layer's windows, menus and toolbars, for
// test drivers: they pass the host event filter, local monitors, hit testing and the responder
// chain exactly as a person's input does. Main thread.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/geometry/CGGeometry.h"
#include "platform/ui/Event.h"

namespace ui {
class NSMenu;
class NSToolbar;
class NSView;
class NSWindow;

namespace inject {

// Where a person's pointer would land at a point of a view; `widget` is the toolkit's own
// object (opaque here), null when the view has no window on screen.
struct PointerTarget {
  void* widget = nullptr;
  CGPoint local{};
  CGPoint global{};
};

enum class MouseKind { press, release, doubleClick, move };

// Buttons: 0 left, 1 right, 2 middle; -1 none.
PointerTarget pointerTargetAt(const NSView& view, CGPoint at);
// `at` delivered to the widget that pressed the button, which keeps the pointer while it is down.
PointerTarget grabbedBy(const PointerTarget& presser, const PointerTarget& at);
void mouse(const PointerTarget& target, MouseKind kind, int button, int heldButton, NSEventModifierFlags flags);
void wheel(const PointerTarget& target, double dx, double dy, bool precise);
// A key event to the key window's focus; `macCode` picks the toolkit's key, `linuxCode` the
// physical key the session reports.
void key(bool down, std::optional<uint16_t> linuxCode, uint16_t macCode, NSEventModifierFlags flags,
         const std::string& text, bool autoRepeat);

// The host gives the window a new size, as its window manager does while the person drags the
// window's frame.
void hostResize(NSWindow& window, CGSize size);

// The menu is about to show: its update and rebuild run.
void menuWillShow(NSMenu& menu);
// Shows the menu and triggers its item with that title; false when missing, disabled or a submenu.
bool triggerMenuItem(NSMenu& menu, const std::string& title);
// Clicks the toolbar's button (or opens its menu); false when missing or disabled.
bool clickToolbarItem(NSToolbar& toolbar, const std::string& identifier);

// The window system gives the window this frame size, as a person's drag on its frame does.
void resizeByWindowSystem(NSWindow& window, CGSize frameSize);

// Offscreen platform unless a display is asked for; before the first window exists.
void useOffscreenPlatform();

}  // namespace inject
}  // namespace ui
