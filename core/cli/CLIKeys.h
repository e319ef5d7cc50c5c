#pragma once
// Key chords by name and text typed on a guest keyboard layout, turned into the lines of the
// runner's control FIFO ("tap 29+56+111", "sleep 50"). Keys are Linux input event codes, which
// the runner hands to the guest keyboards unchanged.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelto {

enum class CLIKeyboardLayout { us, tr };
const char* cliKeyboardLayoutText(CLIKeyboardLayout layout);
std::optional<CLIKeyboardLayout> cliKeyboardLayoutFromText(std::string_view text);

struct CLIKeys {
  enum class Mod { none, shift, altGr };
  struct K {
    uint16_t code;
    Mod mod;
    bool operator==(const K&) const = default;
  };

  static constexpr uint16_t lctrl = 29, lshift = 42, lalt = 56, ralt = 100, lmeta = 125, rctrl = 97,
                            rshift = 54, rmeta = 126, enter = 28, tab = 15, space = 57;

  // Lower-case key name to key code.
  static const std::map<std::string, uint16_t>& names();
  // One character (a grapheme) to the key that types it on the layout.
  static const std::map<std::string, K>& layoutMap(CLIKeyboardLayout layout);

  // Throws CLIError (usage) for an empty piece or an unknown name.
  static std::vector<uint16_t> chord(const std::string& text);
  static std::vector<std::string> fifoLines(const std::vector<std::string>& keys, int64_t delayMs);
  static std::optional<std::vector<uint16_t>> chord(const std::string& character, CLIKeyboardLayout layout);
  // Throws CLIError (usage) naming every character the layout cannot type; then no line is made.
  static std::vector<std::string> fifoLines(const std::string& text, CLIKeyboardLayout layout, int64_t delayMs);
};

}  // namespace kelto
