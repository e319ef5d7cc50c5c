#pragma once
// Report formats of the USB HID devices that the host side builds directly: the gamepad and the
// relative mouse, and the Linux key code to HID keyboard usage table.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace davoz {

struct GamepadReport {
  enum class Button : int {
    a = 0, b = 1, x = 2, y = 3, leftShoulder = 4, rightShoulder = 5, view = 6, menu = 7,
    leftStick = 8, rightStick = 9, home = 10,
  };
  static constexpr std::array<Button, 11> allButtons{
      Button::a,    Button::b,    Button::x,        Button::y,          Button::leftShoulder,
      Button::rightShoulder, Button::view, Button::menu, Button::leftStick, Button::rightStick,
      Button::home};
  // Button for a raw value; nothing above 10.
  static std::optional<Button> button(int rawValue);

  uint16_t buttons = 0;  // bit n = button with raw value n
  uint8_t hat = 8;       // 0 north, clockwise to 7 north-west; 8 centred
  int16_t lx = 0, ly = 0, rx = 0, ry = 0;
  uint8_t lt = 0, rt = 0;

  bool operator==(const GamepadReport&) const = default;

  void set(Button button, bool pressed);

  // The hat value of four direction buttons (the field `hat` takes the name).
  static uint8_t hatFor(bool up, bool down, bool left, bool right);
  static int16_t axis(float value, bool invert);
  static uint8_t trigger(float value);

  static constexpr int size = 13;
  std::array<uint8_t, size> bytes() const;
  static std::span<const uint8_t> reportDescriptor();
};

namespace RelativeMouseReport {
// buttons & 0x1F, then dx, dy and wheel clamped to -127...127 as signed bytes.
std::array<uint8_t, 4> bytes(int dx, int dy, uint8_t buttons, int wheel);
std::span<const uint8_t> reportDescriptor();
}  // namespace RelativeMouseReport

// HID keyboard usage of a Linux input key code; nothing for an unmapped code.
std::optional<uint8_t> hidKeyboardUsage(uint16_t linuxKeyCode);

}  // namespace davoz
