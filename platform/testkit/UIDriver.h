#pragma once
// Drives the UI as a person would, by sending real Qt input events to the widgets of the
// windows (so they pass the host event filter, local monitors, hit testing and the responder
// chain), and by opening menus and pressing toolbar items through their Qt objects.
//
// Tests only; main thread.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/geometry/CGGeometry.h"
#include "platform/ui/Event.h"

namespace ui {
class NSView;
class NSWindow;
class NSMenu;
class NSStatusItem;
}  // namespace ui

namespace testkit {

class UIDriver {
 public:
  // Offscreen Qt unless a display is asked for; call before the first window exists.
  static void useOffscreenPlatform();

  // The window system resizes the window's frame, as a person's drag on it does.
  void resizeWindow(ui::NSWindow& window, CGSize frameSize);

  // Mouse, at a point in the view's coordinates.
  void click(const ui::NSView& view, CGPoint at, int button = 0, ui::NSEventModifierFlags flags = 0);
  void doubleClick(const ui::NSView& view, CGPoint at);
  void drag(const ui::NSView& view, CGPoint from, CGPoint to, int steps = 4);
  void moveMouse(const ui::NSView& view, CGPoint to);
  // The left button pressed and held, then let go (a drag of the window manager's frame is a
  // press the program never sees).
  void pressMouse(const ui::NSView& view, CGPoint at);
  void releaseMouse(const ui::NSView& view, CGPoint at);
  // The window manager gives the window a new size, as while the person drags its frame.
  void resizeFromHost(ui::NSWindow& window, CGSize size);
  // Wheel notches (lines) or, with precise, pixels as a trackpad sends them.
  void scroll(const ui::NSView& view, CGPoint at, double dx, double dy, bool precise = false);

  // Keys: the host's physical key of `macKeyCode` on the current layout, with modifiers held.
  void pressKey(uint16_t macKeyCode, ui::NSEventModifierFlags flags = 0,
                const std::string& text = {});
  void keyDown(uint16_t macKeyCode, ui::NSEventModifierFlags flags = 0, const std::string& text = {},
               bool autoRepeat = false);
  void keyUp(uint16_t macKeyCode, ui::NSEventModifierFlags flags = 0, const std::string& text = {});
  // A host physical key given as its Linux input code, as the session's keyboard reports it.
  void hostKey(uint16_t linuxCode, bool down, ui::NSEventModifierFlags flags = 0,
               const std::string& text = {});
  // Types ASCII text key by key (letters, digits, space) into the focused widget.
  void type(const std::string& text);

  // Menus by title path from the main menu ("Dosya/Kapat"): each level is opened (its
  // update runs), then the item's Qt action is triggered. False when the item is missing or
  // disabled.
  bool pickMenuItem(const std::string& path);
  bool pickMenuItem(ui::NSMenu& menu, const std::string& path);
  // Opens the menus along the path without picking (the updates run).
  bool openMenu(const std::string& path);
  // Presses the toolbar button of an item of the key window (or `window`).
  bool clickToolbarItem(const std::string& identifier, ui::NSWindow* window = nullptr);
  bool clickStatusItem(ui::NSStatusItem& item, const std::string& menuPath = {});
  // Picks from the application delegate's Dock menu.
  bool clickDockMenuItem(const std::string& path);
  void reopen();
  void quit();

  // Lets Qt and the main queue run what is ready.
  void settle();
};

}  // namespace testkit
