/*
 * Packs input state into fixed-size HID reports for a gamepad and a relative mouse, and maps Linux
 * key codes to keyboard usages. The static gamepad helpers convert raw input to the values held in
 * the report's fields, which bytes then serialises. The host parses that output by the matching
 * report descriptor, so a report layout and its descriptor have to change together.
 */
#include "vmm/usb/HIDReports.h"

#include <algorithm>
#include <cmath>

namespace davoz {

namespace {

constexpr std::array<uint8_t, 87> kGamepadDescriptor{
    0x05, 0x01, 0x09, 0x05, 0xA1, 0x01, 0x05, 0x09, 0x19, 0x01, 0x29, 0x10, 0x15, 0x00, 0x25,
    0x01, 0x75, 0x01, 0x95, 0x10, 0x81, 0x02, 0x05, 0x01, 0x09, 0x39, 0x15, 0x00, 0x25, 0x07,
    0x35, 0x00, 0x46, 0x3B, 0x01, 0x65, 0x14, 0x75, 0x04, 0x95, 0x01, 0x81, 0x42, 0x65, 0x00,
    0x75, 0x04, 0x95, 0x01, 0x81, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x33, 0x09, 0x34, 0x16,
    0x01, 0x80, 0x26, 0xFF, 0x7F, 0x75, 0x10, 0x95, 0x04, 0x81, 0x02, 0x09, 0x32, 0x09, 0x35,
    0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02, 0xC0};

constexpr std::array<uint8_t, 52> kMouseDescriptor{
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19,
    0x01, 0x29, 0x05, 0x15, 0x00, 0x25, 0x01, 0x95, 0x05, 0x75, 0x01, 0x81, 0x02,
    0x95, 0x01, 0x75, 0x03, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09,
    0x38, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x03, 0x81, 0x06, 0xC0, 0xC0};

// Keeps the range symmetric, so -128 is not produced. An input of 300 becomes 127 and the excess
// motion is dropped.
int8_t clampSigned(int v) { return static_cast<int8_t>(std::clamp(v, -127, 127)); }

// Rounds to nearest, halves away from zero (std::lround).
long roundHalfAway(double v) { return std::lround(v); }

}  // namespace

std::optional<GamepadReport::Button> GamepadReport::button(int rawValue) {
  // The range check comes before the cast, so only 0 to 10 become a Button, whose value set uses
  // as a bit number.
  if (rawValue < 0 || rawValue > 10) return std::nullopt;
  return static_cast<Button>(rawValue);
}

void GamepadReport::set(Button b, bool pressed) {
  uint16_t bit = static_cast<uint16_t>(1u << static_cast<int>(b));
  buttons = pressed ? static_cast<uint16_t>(buttons | bit) : static_cast<uint16_t>(buttons & ~bit);
}

// Opposite directions cancel, and 8 stands for centred. Up with right gives v = 1 and h = 1, so 1;
// up, down and left together give v = 0 and h = -1, so 6.
uint8_t GamepadReport::hatFor(bool up, bool down, bool left, bool right) {
  int v = (up ? 1 : 0) - (down ? 1 : 0);    // north positive
  int h = (right ? 1 : 0) - (left ? 1 : 0);  // east positive
  static constexpr uint8_t table[3][3] = {
      // h = -1, 0, 1
      {5, 4, 3},  // v = -1 (south)
      {6, 8, 2},  // v = 0
      {7, 0, 1},  // v = 1 (north)
  };
  return table[v + 1][h + 1];
}

int16_t GamepadReport::axis(float value, bool invert) {
  // Infinities count as centred, not as full deflection. NaN has to be caught here because
  // clamping does not remove it and it has no integer value to round to.
  if (!std::isfinite(value)) return 0;
  double v = invert ? -static_cast<double>(value) : static_cast<double>(value);
  v = std::clamp(v, -1.0, 1.0);
  // Scaling by 32767 keeps both ends symmetric: -1 gives -32767, and 0.5 gives 16383.5, which
  // rounds to 16384.
  return static_cast<int16_t>(roundHalfAway(v * 32767.0));
}

uint8_t GamepadReport::trigger(float value) {
  if (!std::isfinite(value)) return 0;
  double v = std::clamp(static_cast<double>(value), 0.0, 1.0);
  return static_cast<uint8_t>(roundHalfAway(v * 255.0));
}

std::array<uint8_t, GamepadReport::size> GamepadReport::bytes() const {
  auto le16 = [](uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
  };
  std::array<uint8_t, size> b{};
  le16(&b[0], buttons);
  // The upper four bits stay zero. The 16-bit axes that follow start at the odd offset 3, so each
  // is stored byte by byte, low byte first.
  b[2] = hat & 0x0F;
  le16(&b[3], static_cast<uint16_t>(lx));
  le16(&b[5], static_cast<uint16_t>(ly));
  le16(&b[7], static_cast<uint16_t>(rx));
  le16(&b[9], static_cast<uint16_t>(ry));
  b[11] = lt;
  b[12] = rt;
  return b;
}

std::span<const uint8_t> GamepadReport::reportDescriptor() { return kGamepadDescriptor; }

namespace RelativeMouseReport {

std::array<uint8_t, 4> bytes(int dx, int dy, uint8_t buttons, int wheel) {
  return {static_cast<uint8_t>(buttons & 0x1F), static_cast<uint8_t>(clampSigned(dx)),
          static_cast<uint8_t>(clampSigned(dy)), static_cast<uint8_t>(clampSigned(wheel))};
}

std::span<const uint8_t> reportDescriptor() { return kMouseDescriptor; }

}  // namespace RelativeMouseReport

std::optional<uint8_t> hidKeyboardUsage(uint16_t linuxKeyCode) {
  // Indexed by Linux key code; 0 = unmapped. Built once (thread-safe static initialisation).
  static const std::array<uint8_t, 128> table = [] {
    std::array<uint8_t, 128> t{};
    // Stores the usages at consecutive key codes from first: run(12, ...) puts 0x2D at 12 and 0x2E
    // at 13. Codes that no run covers, such as 84 and 85, stay 0.
    auto run = [&t](int first, std::initializer_list<uint8_t> usages) {
      int code = first;
      for (uint8_t u : usages) t[static_cast<size_t>(code++)] = u;
    };
    run(1, {0x29});
    run(2, {0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27});
    run(12, {0x2D, 0x2E, 0x2A, 0x2B});
    run(16, {0x14, 0x1A, 0x08, 0x15, 0x17, 0x1C, 0x18, 0x0C, 0x12, 0x13});
    run(26, {0x2F, 0x30, 0x28, 0xE0});
    run(30, {0x04, 0x16, 0x07, 0x09, 0x0A, 0x0B, 0x0D, 0x0E, 0x0F});
    run(39, {0x33, 0x34, 0x35, 0xE1, 0x31});
    run(44, {0x1D, 0x1B, 0x06, 0x19, 0x05, 0x11, 0x10});
    run(51, {0x36, 0x37, 0x38, 0xE5, 0x55, 0xE2, 0x2C, 0x39});
    run(59, {0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43});
    run(69, {0x53, 0x47});
    run(71, {0x5F, 0x60, 0x61, 0x56, 0x5C, 0x5D, 0x5E, 0x57, 0x59, 0x5A, 0x5B, 0x62, 0x63});
    run(86, {0x64, 0x44, 0x45});
    run(96, {0x58, 0xE4, 0x54, 0x46, 0xE6});
    run(102, {0x4A, 0x52, 0x4B, 0x50, 0x4F, 0x4D, 0x51, 0x4E, 0x49, 0x4C});
    run(119, {0x48});
    run(125, {0xE3, 0xE7, 0x65});
    return t;
  }();
  // The bound is tested first, so a code of 128 or more never indexes the table.
  if (linuxKeyCode >= table.size() || table[linuxKeyCode] == 0) return std::nullopt;
  return table[linuxKeyCode];
}

}  // namespace davoz
