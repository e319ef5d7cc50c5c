/*
 * Compares the Mac to Linux key tables with the key numbers in the installed kernel header, so a
 * wrong code fails without a second copy of the numbers. kernelKeyCodes() parses the header into
 * names and values, and kExpectedNames links a Mac key to the name it must become. Other tests
 * cover lookup with the ISO keyboard swap, the Caps Lock comparison, and the ordered list of held
 * keys that is released when input has to be let go. The header comparisons need the Linux uapi
 * headers on the machine running the tests.
 */
#include "vmm/input/HostKeyboard.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "vmm/virtio/KeyCodes.h"

namespace davoz {
namespace {

// The kernel's own numbering, read from the installed uapi header.
std::map<std::string, int> kernelKeyCodes() {
  // A missing file raises no error: the loop ends at once and the map stays empty, which the size
  // assertion in the table test reports.
  std::ifstream in("/usr/include/linux/input-event-codes.h");
  std::map<std::string, int> out;
  // Only names defined as a plain number match. A name defined through another name or an
  // expression is left out.
  std::regex define(R"(^#define\s+(KEY_\w+)\s+(0x[0-9a-fA-F]+|\d+)\b)");
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    // Base 0 lets stoi read both decimal and 0x values. The match points into line, so its text is
    // copied out before the next getline.
    if (std::regex_search(line, m, define)) out[m[1]] = std::stoi(m[2], nullptr, 0);
  }
  return out;
}

// Every Mac key the translation knows, with the kernel name of the guest key it must become.
const std::map<uint16_t, std::string> kExpectedNames = {
    {0, "KEY_A"}, {1, "KEY_S"}, {2, "KEY_D"}, {3, "KEY_F"}, {4, "KEY_H"}, {5, "KEY_G"},
    {6, "KEY_Z"}, {7, "KEY_X"}, {8, "KEY_C"}, {9, "KEY_V"}, {11, "KEY_B"}, {12, "KEY_Q"},
    {13, "KEY_W"}, {14, "KEY_E"}, {15, "KEY_R"}, {16, "KEY_Y"}, {17, "KEY_T"}, {31, "KEY_O"},
    {32, "KEY_U"}, {34, "KEY_I"}, {35, "KEY_P"}, {37, "KEY_L"}, {38, "KEY_J"}, {40, "KEY_K"},
    {45, "KEY_N"}, {46, "KEY_M"},
    {18, "KEY_1"}, {19, "KEY_2"}, {20, "KEY_3"}, {21, "KEY_4"}, {23, "KEY_5"}, {22, "KEY_6"},
    {26, "KEY_7"}, {28, "KEY_8"}, {25, "KEY_9"}, {29, "KEY_0"}, {27, "KEY_MINUS"},
    {24, "KEY_EQUAL"},
    {30, "KEY_RIGHTBRACE"}, {33, "KEY_LEFTBRACE"}, {39, "KEY_APOSTROPHE"}, {41, "KEY_SEMICOLON"},
    {42, "KEY_BACKSLASH"}, {43, "KEY_COMMA"}, {44, "KEY_SLASH"}, {47, "KEY_DOT"},
    {50, "KEY_GRAVE"},
    {36, "KEY_ENTER"}, {48, "KEY_TAB"}, {49, "KEY_SPACE"}, {51, "KEY_BACKSPACE"}, {53, "KEY_ESC"},
    {54, "KEY_RIGHTMETA"}, {55, "KEY_LEFTMETA"}, {56, "KEY_LEFTSHIFT"}, {57, "KEY_CAPSLOCK"},
    {58, "KEY_LEFTALT"}, {59, "KEY_LEFTCTRL"}, {60, "KEY_RIGHTSHIFT"}, {61, "KEY_RIGHTALT"},
    {62, "KEY_RIGHTCTRL"},
    {122, "KEY_F1"}, {120, "KEY_F2"}, {99, "KEY_F3"}, {118, "KEY_F4"}, {96, "KEY_F5"},
    {97, "KEY_F6"}, {98, "KEY_F7"}, {100, "KEY_F8"}, {101, "KEY_F9"}, {109, "KEY_F10"},
    {103, "KEY_F11"}, {111, "KEY_F12"},
    {123, "KEY_LEFT"}, {124, "KEY_RIGHT"}, {125, "KEY_DOWN"}, {126, "KEY_UP"},
    // Extra block.
    {65, "KEY_KPDOT"}, {67, "KEY_KPASTERISK"}, {69, "KEY_KPPLUS"}, {71, "KEY_NUMLOCK"},
    {75, "KEY_KPSLASH"}, {76, "KEY_KPENTER"}, {78, "KEY_KPMINUS"}, {82, "KEY_KP0"},
    {83, "KEY_KP1"}, {84, "KEY_KP2"}, {85, "KEY_KP3"}, {86, "KEY_KP4"}, {87, "KEY_KP5"},
    {88, "KEY_KP6"}, {89, "KEY_KP7"}, {91, "KEY_KP8"}, {92, "KEY_KP9"},
    {114, "KEY_INSERT"}, {115, "KEY_HOME"}, {116, "KEY_PAGEUP"}, {117, "KEY_DELETE"},
    {119, "KEY_END"}, {121, "KEY_PAGEDOWN"},
    {105, "KEY_SYSRQ"}, {107, "KEY_SCROLLLOCK"}, {113, "KEY_PAUSE"}, {110, "KEY_COMPOSE"},
};

TEST(KeyCodeTableTest, EveryCodeMatchesTheKernelHeader) {
  auto kernel = kernelKeyCodes();
  ASSERT_GT(kernel.size(), 200u) << "could not read linux/input-event-codes.h";
  // Shared by both check() calls, which is how a Mac key listed in both blocks is noticed.
  std::set<uint16_t> seen;
  auto check = [&](auto& block) {
    // The name linux needs a strict ISO language mode on Linux, where the GNU modes of GCC and
    // Clang predefine it as a macro.
    for (auto [mac, linux] : block) {
      EXPECT_TRUE(seen.insert(mac).second) << "Mac " << mac << " is in both blocks";
      auto name = kExpectedNames.find(mac);
      // A fatal assertion leaves only the lambda, so the second block is still checked after the
      // first one stops.
      ASSERT_NE(name, kExpectedNames.end()) << "Mac " << mac << " is not expected";
      ASSERT_TRUE(kernel.count(name->second)) << name->second;
      EXPECT_EQ(linux, kernel[name->second]) << "Mac " << mac << " " << name->second;
    }
  };
  check(macToLinuxKeyCodes);
  check(macToLinuxExtraKeyCodes);
  // Each key seen was found in the expected map and counted once, so equal sizes mean no expected
  // key is absent from the tables.
  EXPECT_EQ(seen.size(), kExpectedNames.size());
}

TEST(KeyCodeTableTest, ConstantsMatchTheKernelHeader) {
  auto kernel = kernelKeyCodes();
  // operator[] gives 0 for a name the header lacks, which then shows up as a mismatch.
  EXPECT_EQ(HostKeyboard::Linux::grave, kernel["KEY_GRAVE"]);
  EXPECT_EQ(HostKeyboard::Linux::leftCtrl, kernel["KEY_LEFTCTRL"]);
  EXPECT_EQ(HostKeyboard::Linux::capsLock, kernel["KEY_CAPSLOCK"]);
  EXPECT_EQ(HostKeyboard::Linux::key102nd, kernel["KEY_102ND"]);
  EXPECT_EQ(HostKeyboard::Linux::leftMeta, kernel["KEY_LEFTMETA"]);
  EXPECT_EQ(HostKeyboard::Linux::rightMeta, kernel["KEY_RIGHTMETA"]);
  EXPECT_EQ(HostKeyboard::Linux::delete_, kernel["KEY_DELETE"]);
}

TEST(HostKeyboardTest, TranslatesBothBlocksAndTheISOSwap) {
  struct Case {
    uint16_t mac;
    bool iso;
    std::optional<uint16_t> linux;
  };
  // The ISO flag swaps the results of keys 50 and 10 (41 and 86) and leaves others alone, as 0 and
  // 126 show. Mac code 0 is a real key, so "no translation" has to be nullopt and not a zero.
  const Case cases[] = {
      {50, false, 41}, {50, true, 86},  // grave
      {10, false, 86}, {10, true, 41},  // section
      {117, false, 111}, {51, false, 14}, {71, false, 69}, {110, false, 127}, {105, false, 99},
      {0, true, 30}, {126, true, 103}, {92, false, 73},
      {81, false, std::nullopt}, {63, false, std::nullopt}, {64, true, std::nullopt},
      {0xffff, false, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HostKeyboard::linuxKeyCode(c.mac, c.iso), c.linux) << c.mac << " iso " << c.iso;
}

TEST(HostKeyboardTest, VirtioTableStaysTheBaseBlock) {
  // The plain lookup must not know the extra block: 117 is found only by the variant with extras.
  EXPECT_EQ(linuxKeyCode(117), std::nullopt);
  EXPECT_EQ(linuxKeyCodeWithExtras(117), 111);
  EXPECT_EQ(linuxKeyCode(50), 41);
}

TEST(HostKeyboardTest, CapsNeedsToggleComparesTheCapsBit) {
  // Only the bit of value 2 counts. With 3 it is set, so a host state of off needs a toggle; with
  // 1 it is clear and nothing is needed.
  EXPECT_TRUE(HostKeyboard::capsNeedsToggle(true, 0));
  EXPECT_FALSE(HostKeyboard::capsNeedsToggle(true, 2));
  EXPECT_TRUE(HostKeyboard::capsNeedsToggle(false, 3));
  EXPECT_FALSE(HostKeyboard::capsNeedsToggle(false, 1));
  EXPECT_FALSE(HostKeyboard::capsNeedsToggle(true, 0xff));
}

TEST(HeldKeysTest, NoteKeepsOrderWithoutDuplicates) {
  HeldKeys keys;
  keys.note(30, true);
  keys.note(30, true);
  // A single release undoes two presses: keys are held or not, never counted, so key repeat can't
  // leave one stuck.
  keys.note(30, false);
  EXPECT_TRUE(keys.isEmpty());

  keys.note(30, true);
  keys.note(31, true);
  keys.note(32, true);
  keys.note(31, false);
  EXPECT_EQ(keys.codes(), (std::vector<uint16_t>{30, 32}));
  // Releasing a key that isn't held changes nothing.
  keys.note(99, false);
  EXPECT_EQ(keys.codes(), (std::vector<uint16_t>{30, 32}));

  HeldKeys copy = keys;
  EXPECT_EQ(copy, keys);
  // Keys come back last pressed first, and the list is emptied, so a second call releases nothing
  // twice.
  EXPECT_EQ(keys.releaseAll(), (std::vector<uint16_t>{32, 30}));
  EXPECT_TRUE(keys.isEmpty());
  EXPECT_NE(copy, keys);
  EXPECT_TRUE(keys.releaseAll().empty());
}

}  // namespace
}  // namespace davoz
