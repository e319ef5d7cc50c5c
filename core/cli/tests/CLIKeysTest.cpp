// Key names against the kernel's event codes, chords and their FIFO lines, and both typing maps
// against the system's keymaps as xkbcli reports them.
#include <gtest/gtest.h>

#include <codecvt>
#include <cstdio>
#include <functional>
#include <locale>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/cli/CLIError.h"
#include "core/cli/CLIKeys.h"
#include "core/cli/tests/CLITestSupport.h"

namespace kelto {
namespace {

using Lines = std::vector<std::string>;

using clitest::run;

std::string usageMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const CLIError& e) {
    EXPECT_EQ(e.code(), CLIExit::usage);
    EXPECT_FALSE(e.command());
    return e.message();
  }
  ADD_FAILURE() << "no error";
  return "";
}

TEST(CLIKeysTest, NamesAreTheKernelsEventCodes) {
  std::map<std::string, int> kernel;
  std::ifstream header("/usr/include/linux/input-event-codes.h");
  ASSERT_TRUE(header) << "linux-libc-dev";
  std::regex define(R"(#define\s+KEY_(\w+)\s+(\d+))");
  for (std::string line; std::getline(header, line);) {
    std::smatch m;
    if (std::regex_search(line, m, define)) kernel[m[1]] = std::stoi(m[2]);
  }
  // Our names whose kernel spelling differs.
  const std::map<std::string, std::string> kernelName{
      {"escape", "ESC"}, {"bs", "BACKSPACE"}, {"return", "ENTER"}, {"ctrl", "LEFTCTRL"},
      {"control", "LEFTCTRL"}, {"lctrl", "LEFTCTRL"}, {"rctrl", "RIGHTCTRL"}, {"shift", "LEFTSHIFT"},
      {"lshift", "LEFTSHIFT"}, {"rshift", "RIGHTSHIFT"}, {"alt", "LEFTALT"}, {"lalt", "LEFTALT"},
      {"option", "LEFTALT"}, {"altgr", "RIGHTALT"}, {"ralt", "RIGHTALT"}, {"period", "DOT"},
      {"lessgreater", "102ND"}, {"printscreen", "SYSRQ"}, {"prtsc", "SYSRQ"}, {"pgup", "PAGEUP"},
      {"pgdn", "PAGEDOWN"}, {"ins", "INSERT"}, {"del", "DELETE"}, {"break", "PAUSE"},
      {"win", "LEFTMETA"}, {"windows", "LEFTMETA"}, {"meta", "LEFTMETA"}, {"super", "LEFTMETA"},
      {"cmd", "LEFTMETA"}, {"lwin", "LEFTMETA"}, {"rwin", "RIGHTMETA"}, {"apps", "COMPOSE"},
      {"menu", "COMPOSE"}};
  EXPECT_EQ(CLIKeys::names().size(), 142u);
  for (const auto& [name, code] : CLIKeys::names()) {
    std::string k;
    if (auto it = kernelName.find(name); it != kernelName.end()) {
      k = it->second;
    } else {
      for (char c : name) k += static_cast<char>(toupper(c));
    }
    ASSERT_TRUE(kernel.count(k)) << name << " -> KEY_" << k;
    EXPECT_EQ(code, kernel[k]) << name;
  }
  EXPECT_EQ(CLIKeys::lmeta, kernel["LEFTMETA"]);
  EXPECT_EQ(CLIKeys::rmeta, kernel["RIGHTMETA"]);
  EXPECT_EQ(CLIKeys::rctrl, kernel["RIGHTCTRL"]);
}

TEST(CLIKeysTest, Chords) {
  EXPECT_EQ(CLIKeys::chord("CTRL+Alt+Del"), (std::vector<uint16_t>{29, 56, 111}));
  EXPECT_EQ(CLIKeys::fifoLines({"CTRL+Alt+Del"}, 50), Lines{"tap 29+56+111"});
  EXPECT_EQ(CLIKeys::chord("+"), (std::vector<uint16_t>{42, 13}));
  EXPECT_EQ(CLIKeys::chord("f24"), std::vector<uint16_t>{194});
  EXPECT_EQ(CLIKeys::chord("767"), std::vector<uint16_t>{767});
  EXPECT_EQ(CLIKeys::chord("0028+1"), (std::vector<uint16_t>{28, 2}));
  // "0" is the name of the digit key, not the number 0.
  EXPECT_EQ(CLIKeys::chord("0"), std::vector<uint16_t>{11});
  EXPECT_EQ(CLIKeys::chord("a+a"), (std::vector<uint16_t>{30, 30}));
  for (const char* bad : {"shift++", "", "+a", "a+", "a++b"})
    EXPECT_EQ(usageMessage([&] { CLIKeys::chord(bad); }), std::string("geçersiz tuş: '") + bad + "'");
  for (const char* bad : {"F25", "768", "00", "00000000000000000000001000", "ş"})
    EXPECT_EQ(usageMessage([&] { CLIKeys::chord(bad); }),
              "bilinmeyen tuş adı: '" + std::string(bad == std::string("F25") ? "f25" : bad) +
                  "' (bkz. dravo send-keys --help)");
  EXPECT_EQ(CLIKeys::fifoLines({"a", "b", "c"}, 100),
            (Lines{"tap 30", "sleep 100", "tap 48", "sleep 100", "tap 46"}));
  EXPECT_TRUE(CLIKeys::fifoLines({}, 100).empty());
  EXPECT_EQ(usageMessage([] { CLIKeys::fifoLines({"a", "nope", "+a"}, 0); }),
            "bilinmeyen tuş adı: 'nope' (bkz. dravo send-keys --help)");
}

TEST(CLIKeysTest, Typing) {
  using L = CLIKeyboardLayout;
  EXPECT_EQ(CLIKeys::fifoLines("Hi!", L::us, 0), (Lines{"tap 42+35", "tap 23", "tap 42+2"}));
  EXPECT_EQ(CLIKeys::fifoLines("i", L::tr, 0), Lines{"tap 40"});
  EXPECT_EQ(CLIKeys::fifoLines("I@^", L::tr, 0), (Lines{"tap 42+23", "tap 100+16", "tap 42+4", "tap 57"}));
  EXPECT_EQ(CLIKeys::fifoLines("^~`", L::us, 0), (Lines{"tap 42+7", "tap 42+41", "tap 41"}));
  EXPECT_EQ(CLIKeys::fifoLines("a\r\nb\t c", L::us, 0),
            (Lines{"tap 30", "tap 28", "tap 48", "tap 15", "tap 57", "tap 46"}));
  EXPECT_EQ(CLIKeys::fifoLines("ab", L::us, 5), (Lines{"tap 30", "sleep 5", "tap 48", "sleep 5"}));
  EXPECT_EQ(usageMessage([] { CLIKeys::fifoLines("aı", L::us, 0); }),
            "'us' düzeninde yazılamayan karakter(ler): 'ı' (Türkçe Q düzeni için --layout tr)");
  EXPECT_EQ(usageMessage([] { CLIKeys::fifoLines("ğüğ€", L::us, 0); }),
            "'us' düzeninde yazılamayan karakter(ler): 'ğ' 'ü' '€' (Türkçe Q düzeni için --layout tr)");
  EXPECT_EQ(usageMessage([] { CLIKeys::fifoLines("ßa", L::tr, 0); }),
            "'tr' düzeninde yazılamayan karakter(ler): 'ß'");
  EXPECT_EQ(cliKeyboardLayoutFromText("tr"), L::tr);
  EXPECT_FALSE(cliKeyboardLayoutFromText("TR"));
}

// Every character of both maps is typed by the same key and level in the system's keymap.
TEST(CLIKeysTest, MapsAgreeWithXkb) {
  for (auto layout : {CLIKeyboardLayout::us, CLIKeyboardLayout::tr}) {
    std::string name = cliKeyboardLayoutText(layout);
    for (const auto& [character, key] : CLIKeys::layoutMap(layout)) {
      std::u32string scalars;
      // Single scalars only: each map entry is one character.
      std::wstring_convert<std::codecvt_utf8<char32_t>, char32_t> conv;
      scalars = conv.from_bytes(character);
      ASSERT_EQ(scalars.size(), 1u) << character;
      char cp[16];
      std::snprintf(cp, sizeof cp, "0x%x", static_cast<unsigned>(scalars[0]));
      std::string out = run("xkbcli how-to-type --layout " + name + " " + cp + " 2>&1");
      int wantLevel = key.mod == CLIKeys::Mod::none ? 1 : key.mod == CLIKeys::Mod::shift ? 2 : 3;
      bool found = false;
      std::istringstream lines(out);
      for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        int keycode = 0, group = 0, level = 0;
        std::string keyName, layoutName;
        if (!(f >> keycode >> keyName >> group)) continue;
        // The layout name may hold spaces; the level is the first number after it.
        std::string word;
        while (f >> word && !std::all_of(word.begin(), word.end(), ::isdigit)) {
        }
        level = word.empty() ? 0 : std::atoi(word.c_str());
        if (keycode - 8 == key.code && level == wantLevel) found = true;
      }
      EXPECT_TRUE(found) << name << " '" << character << "' code " << key.code << " level " << wantLevel << "\n" << out;
    }
  }
}

}  // namespace
}  // namespace kelto
