#pragma once
// Input events as the application sees them: the event record with the platform's virtual key
// codes, modifier bits, click counts and scroll deltas, and the translation from the host's
// physical keys (Linux input codes) to those key codes.
//
// Main thread only, like every type of this layer.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/geometry/CGGeometry.h"

namespace ui {

class NSWindow;

enum class NSEventType {
  leftMouseDown = 1,
  leftMouseUp = 2,
  rightMouseDown = 3,
  rightMouseUp = 4,
  mouseMoved = 5,
  leftMouseDragged = 6,
  rightMouseDragged = 7,
  mouseEntered = 8,
  mouseExited = 9,
  keyDown = 10,
  keyUp = 11,
  flagsChanged = 12,
  applicationDefined = 15,
  scrollWheel = 22,
  otherMouseDown = 25,
  otherMouseUp = 26,
  otherMouseDragged = 27,
};

using NSEventMask = uint64_t;
// The mask bit of one event type.
constexpr NSEventMask NSEventMaskFromType(NSEventType type) { return NSEventMask(1) << int(type); }
constexpr NSEventMask NSEventMaskAny = ~NSEventMask(0);

using NSEventModifierFlags = uint64_t;
namespace NSEventModifierFlag {
constexpr NSEventModifierFlags capsLock = 1 << 16;
constexpr NSEventModifierFlags shift = 1 << 17;
constexpr NSEventModifierFlags control = 1 << 18;
constexpr NSEventModifierFlags option = 1 << 19;
constexpr NSEventModifierFlags command = 1 << 20;
constexpr NSEventModifierFlags numericPad = 1 << 21;
constexpr NSEventModifierFlags function = 1 << 23;
constexpr NSEventModifierFlags deviceIndependentFlagsMask = 0xffff0000ull;
// Device-dependent bits: which Command key is down (left 0x08, right 0x10).
constexpr NSEventModifierFlags deviceLeftCommand = 0x08;
constexpr NSEventModifierFlags deviceRightCommand = 0x10;
}  // namespace NSEventModifierFlag

struct NSEvent {
  NSEventType type = NSEventType::applicationDefined;
  NSEventModifierFlags modifierFlags = 0;
  double timestamp = 0;              // seconds on the loop's clock
  std::weak_ptr<NSWindow> window;    // none for events outside every window
  int windowNumber = 0;
  CGPoint locationInWindow;          // window coordinates, origin at the lower left

  // Keys.
  uint16_t keyCode = 0;
  std::string characters;
  std::string charactersIgnoringModifiers;
  bool isARepeat = false;

  // Mouse.
  int clickCount = 0;
  int buttonNumber = 0;  // 0 left, 1 right, 2 middle
  // Raw movement since the previous mouse event, in points, x to the right and y downwards; it
  // goes on while the mouse is detached from the cursor (CGAssociateMouseAndMouseCursorPosition).
  double deltaX = 0;
  double deltaY = 0;

  // Where the mouse is now, in screen coordinates (origin at the lower left of the first screen).
  static CGPoint mouseLocation();
  // The mouse buttons held now, a bit each (1 << buttonNumber). On X11 the server's pointer, so a
  // button held on the window manager's frame counts; elsewhere the last mouse event the host
  // delivered.
  static uint32_t pressedMouseButtons();

  // Scroll wheel and trackpad.
  double scrollingDeltaX = 0;
  double scrollingDeltaY = 0;
  bool hasPreciseScrollingDeltas = false;

  // Application-defined events.
  int16_t subtype = 0;
  int64_t data1 = 0;
  int64_t data2 = 0;
};

// The keyboard's physical layout type, which decides the two keys that differ between ANSI and
// ISO keyboards. The host cannot tell it reliably, so it is a setting (ANSI unless set); with
// ANSI the ISO key next to the left Shift still gets a code of its own.
enum class KeyboardLayoutType { ANSI, ISO, JIS };
KeyboardLayoutType currentKeyboardLayoutType();
// The host's type cannot be read: ANSI unless set (tests set the others).
void setKeyboardLayoutType(KeyboardLayoutType type);

// The platform key code of a host physical key given as a Linux input code (KEY_*), or none
// for keys without one.
std::optional<uint16_t> macKeyCodeForLinuxKey(uint16_t linuxCode, KeyboardLayoutType layout);
// The reverse, for synthetic input: the Linux input code that produces `macCode` on `layout`.
std::optional<uint16_t> linuxKeyForMacKeyCode(uint16_t macCode, KeyboardLayoutType layout);
// The modifier bit a modifier key changes (0 for other keys).
NSEventModifierFlags modifierFlagForMacKeyCode(uint16_t macCode);

}  // namespace ui
