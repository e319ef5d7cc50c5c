#include "platform/ui/Event.h"

#include <array>
#include <utility>

#include "platform/ui/Application.h"
#include "platform/ui/X11WindowHints.h"

namespace ui {
namespace {

KeyboardLayoutType gLayout = KeyboardLayoutType::ANSI;

// Linux input code → platform key code by physical position (ANSI positions; the grave and
// 102nd keys are decided by the layout type).
constexpr std::pair<uint16_t, uint16_t> kKeys[] = {
    // Letters.
    {30, 0}, {31, 1}, {32, 2}, {33, 3}, {35, 4}, {34, 5}, {44, 6}, {45, 7}, {46, 8}, {47, 9},
    {48, 11}, {16, 12}, {17, 13}, {18, 14}, {19, 15}, {21, 16}, {20, 17}, {24, 31}, {22, 32},
    {23, 34}, {25, 35}, {38, 37}, {36, 38}, {37, 40}, {49, 45}, {50, 46},
    // Digit row.
    {2, 18}, {3, 19}, {4, 20}, {5, 21}, {6, 23}, {7, 22}, {8, 26}, {9, 28}, {10, 25}, {11, 29},
    {12, 27}, {13, 24},
    // Punctuation.
    {27, 30}, {26, 33}, {40, 39}, {39, 41}, {43, 42}, {51, 43}, {53, 44}, {52, 47},
    // Editing and whitespace.
    {28, 36}, {15, 48}, {57, 49}, {14, 51}, {1, 53},
    // Modifiers.
    {126, 54}, {125, 55}, {42, 56}, {58, 57}, {56, 58}, {29, 59}, {54, 60}, {100, 61}, {97, 62},
    // Function keys.
    {59, 122}, {60, 120}, {61, 99}, {62, 118}, {63, 96}, {64, 97}, {65, 98}, {66, 100},
    {67, 101}, {68, 109}, {87, 103}, {88, 111},
    // Arrows.
    {105, 123}, {106, 124}, {108, 125}, {103, 126},
    // Keypad.
    {83, 65}, {55, 67}, {78, 69}, {69, 71}, {98, 75}, {96, 76}, {74, 78}, {117, 81}, {82, 82},
    {79, 83}, {80, 84}, {81, 85}, {75, 86}, {76, 87}, {77, 88}, {71, 89}, {72, 91}, {73, 92},
    // Navigation; PC keys on the F13-F15 positions and the menu key.
    {110, 114}, {102, 115}, {104, 116}, {111, 117}, {107, 119}, {109, 121}, {99, 105},
    {70, 107}, {119, 113}, {127, 110},
    // Volume.
    {113, 74}, {114, 73}, {115, 72},
    // JIS: yen, underscore (ro), kana and eisu.
    {124, 93}, {89, 94}, {92, 104}, {94, 102},
};

constexpr uint16_t kLinuxGrave = 41, kLinux102nd = 86;
constexpr uint16_t kMacGrave = 50, kMacSection = 10;

}  // namespace

KeyboardLayoutType currentKeyboardLayoutType() { return gLayout; }
void setKeyboardLayoutType(KeyboardLayoutType type) { gLayout = type; }

std::optional<uint16_t> macKeyCodeForLinuxKey(uint16_t linuxCode, KeyboardLayoutType layout) {
  // On ISO keyboards the key left of "1" reports the section code and the key next to the left
  // Shift the grave code; ANSI keyboards have no key next to the left Shift, so if one appears
  // it gets the section code.
  bool iso = layout == KeyboardLayoutType::ISO;
  if (linuxCode == kLinuxGrave) return iso ? kMacSection : kMacGrave;
  if (linuxCode == kLinux102nd) return iso ? kMacGrave : kMacSection;
  for (auto [linux, mac] : kKeys)
    if (linux == linuxCode) return mac;
  return std::nullopt;
}

std::optional<uint16_t> linuxKeyForMacKeyCode(uint16_t macCode, KeyboardLayoutType layout) {
  bool iso = layout == KeyboardLayoutType::ISO;
  if (macCode == kMacGrave) return iso ? kLinux102nd : kLinuxGrave;
  if (macCode == kMacSection) return iso ? kLinuxGrave : kLinux102nd;
  for (auto [linux, mac] : kKeys)
    if (mac == macCode) return linux;
  return std::nullopt;
}

NSEventModifierFlags modifierFlagForMacKeyCode(uint16_t macCode) {
  switch (macCode) {
    case 54: case 55: return NSEventModifierFlag::command;
    case 56: case 60: return NSEventModifierFlag::shift;
    case 57: return NSEventModifierFlag::capsLock;
    case 58: case 61: return NSEventModifierFlag::option;
    case 59: case 62: return NSEventModifierFlag::control;
    case 63: return NSEventModifierFlag::function;
    default: return 0;
  }
}

uint32_t NSEvent::pressedMouseButtons() {
  if (auto held = X11WindowHints::pointerButtons()) return *held;
  return NSApplication::shared().hostMouseButtons();
}

}  // namespace ui
