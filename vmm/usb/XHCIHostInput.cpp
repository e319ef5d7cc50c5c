// The host input interface: key, pointer, wheel, relative mouse and gamepad input from the runner.
// Each call updates its device and pumps its queued reports into TDs the guest has queued.
#include "vmm/usb/XHCIController.h"

namespace davoz {

std::optional<uint8_t> XHCIController::hidUsage(uint16_t linuxKeyCode) {
  return hidKeyboardUsage(linuxKeyCode);
}

void XHCIController::sendKey(uint16_t code, bool down) {
  auto usage = hidUsage(code);
  if (!usage) return;
  sendHIDKey(*usage, down);
}

void XHCIController::sendHIDKey(uint8_t usage, bool down) {
  if (down && onHostInput_) onHostInput_();
  std::lock_guard guard(lock_);
  keyboard_.key(usage, down);
  pumpLocked(keyboard_);
}

void XHCIController::sendPointer(int x, int y, uint8_t buttons) {
  if (buttons != 0 && onHostInput_) onHostInput_();
  std::lock_guard guard(lock_);
  tablet_.pointer(x, y, buttons);
  pumpLocked(tablet_);
}

void XHCIController::sendWheel(int delta) {
  if (onHostInput_) onHostInput_();
  std::lock_guard guard(lock_);
  tablet_.wheel(delta);
  pumpLocked(tablet_);
}

void XHCIController::sendRelative(int dx, int dy, uint8_t buttons, int wheel) {
  std::lock_guard guard(lock_);
  if (!hasGamepad_) return;  // the mouse is attached exactly with the game devices
  uint8_t b = buttons & 0x1F;
  if (dx == 0 && dy == 0 && wheel == 0 && b == mouse_.buttons) return;
  mouse_.buttons = b;
  auto report = RelativeMouseReport::bytes(dx, dy, b, wheel);
  mouse_.queueReport({report.begin(), report.end()});
  pumpLocked(mouse_);
}

void XHCIController::sendGamepad(const GamepadReport& report) {
  std::lock_guard guard(lock_);
  if (!hasGamepad_) return;
  pad_.gamepad(report);
  pumpLocked(pad_);
}

bool XHCIController::relativeMouseReady() {
  std::lock_guard guard(lock_);
  return hasGamepad_ && mouse_.configuration != 0;
}

}  // namespace davoz
