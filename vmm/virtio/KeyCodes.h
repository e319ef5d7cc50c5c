#pragma once
// Mac virtual key codes to Linux key codes: the one table the virtio keyboard and the host-side
// input paths share. The base block covers the ANSI letters, digits and punctuation, Return,
// Tab, Space, Delete (as Backspace), Escape, the modifiers, F1 to F12 and the arrows; the virtio
// keyboard uses it alone. The extra block (keypad, navigation, the PC keys on F13 to F15 and the
// menu key) is looked up after it by the host keyboard translation only; no Mac code is in both.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace davoz {

inline constexpr std::array<std::pair<uint16_t, uint16_t>, 77> macToLinuxKeyCodes{{
    {0, 30},   {1, 31},   {2, 32},   {3, 33},   {4, 35},   {5, 34},    {6, 44},    {7, 45},
    {8, 46},   {9, 47},   {11, 48},  {12, 16},  {13, 17},  {14, 18},   {15, 19},   {16, 21},
    {17, 20},  {18, 2},   {19, 3},   {20, 4},   {21, 5},   {22, 7},    {23, 6},    {24, 13},
    {25, 10},  {26, 8},   {27, 12},  {28, 9},   {29, 11},  {30, 27},   {31, 24},   {32, 22},
    {33, 26},  {34, 23},  {35, 25},  {36, 28},  {37, 38},  {38, 36},   {39, 40},   {40, 37},
    {41, 39},  {42, 43},  {43, 51},  {44, 53},  {45, 49},  {46, 50},   {47, 52},   {48, 15},
    {49, 57},  {50, 41},  {51, 14},  {53, 1},   {54, 126}, {55, 125},  {56, 42},   {57, 58},
    {58, 56},  {59, 29},  {60, 54},  {61, 100}, {62, 97},  {122, 59},  {120, 60},  {99, 61},
    {118, 62}, {96, 63},  {97, 64},  {98, 65},  {100, 66}, {101, 67},  {109, 68},  {103, 87},
    {111, 88}, {123, 105}, {124, 106}, {125, 108}, {126, 103},
}};

inline constexpr std::array<std::pair<uint16_t, uint16_t>, 27> macToLinuxExtraKeyCodes{{
    // Keypad; Clear sits where a PC keypad has Num Lock.
    {65, 83}, {67, 55}, {69, 78}, {71, 69}, {75, 98}, {76, 96}, {78, 74}, {82, 82}, {83, 79},
    {84, 80}, {85, 81}, {86, 75}, {87, 76}, {88, 77}, {89, 71}, {91, 72}, {92, 73},
    // Navigation; Help sits where a PC keyboard has Insert.
    {114, 110}, {115, 102}, {116, 104}, {117, 111}, {119, 107}, {121, 109},
    // F13 to F15 sit where a PC keyboard has Print Screen, Scroll Lock and Pause.
    {105, 99}, {107, 70}, {113, 119},
    // The context-menu key.
    {110, 127},
}};

// The Linux key code for a Mac virtual key code from the base block, or nothing for a key
// outside it.
std::optional<uint16_t> linuxKeyCode(uint16_t macKeyCode);
// The base block, then the extra block.
std::optional<uint16_t> linuxKeyCodeWithExtras(uint16_t macKeyCode);

}  // namespace davoz
