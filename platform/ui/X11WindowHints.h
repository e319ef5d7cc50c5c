#pragma once
// Private to the layer: what the X11 window manager is told about a window beyond what Qt says
// itself (the extended window-manager hints on its native window). Nothing is done on other
// platforms (offscreen, Wayland).
//
// Main thread only.
#include <optional>

#include "platform/ui/Window.h"

class QWidget;

namespace ui {

class X11WindowHints {
 public:
  // Whether the application runs on an X11 server.
  static bool available();
  // Puts the collection behaviour on the window: before it is mapped (`mapped` false) as the
  // properties the manager reads when it takes the window, afterwards as requests to the manager.
  static void applyCollectionBehavior(QWidget* window, NSWindowCollectionBehavior behavior, bool mapped);
  // The mouse buttons held now as NSEvent::pressedMouseButtons gives them, wherever the pointer
  // is (also on the manager's frame, whose clicks never reach the program). None when not on X11.
  static std::optional<uint32_t> pointerButtons();
};

}  // namespace ui
