#pragma once
// Mac virtual key codes to the Linux input key codes the guest keyboards take, the ANSI/ISO swap
// of the grave and section keys, the Caps Lock check against the guest's LED byte, and the keys
// held down in the guest. Pure; called from the guest view's main thread (the table lookup from
// any thread).
#include <cstdint>
#include <optional>
#include <vector>

namespace davoz {

namespace HostKeyboard {

namespace Mac {
inline constexpr uint16_t isoSection = 10;
inline constexpr uint16_t q = 12;
inline constexpr uint16_t tab = 48;
inline constexpr uint16_t grave = 50;
inline constexpr uint16_t rightCommand = 54;
inline constexpr uint16_t command = 55;
inline constexpr uint16_t capsLock = 57;
inline constexpr uint16_t forwardDelete = 117;
}  // namespace Mac

namespace Linux {
inline constexpr uint16_t grave = 41;
inline constexpr uint16_t leftCtrl = 29;
inline constexpr uint16_t capsLock = 58;
inline constexpr uint16_t key102nd = 86;
inline constexpr uint16_t leftMeta = 125;
inline constexpr uint16_t rightMeta = 126;
inline constexpr uint16_t delete_ = 111;
}  // namespace Linux

// Caps Lock bit of the HID keyboard output report (bit 0 Num Lock, 1 Caps Lock, 2 Scroll Lock).
inline constexpr uint8_t capsLockLED = 2;

// The Linux code for a Mac key, or nothing. `isISO` puts the ISO keyboard's section key (left of
// "1") on the guest's grave key and the key beside the left Shift on the guest's 102nd key.
std::optional<uint16_t> linuxKeyCode(uint16_t mac, bool isISO);

// True when the Mac's Caps Lock and the guest's Caps Lock LED disagree.
bool capsNeedsToggle(bool hostCapsOn, uint8_t guestLEDs);

}  // namespace HostKeyboard

// The Linux key codes down in the guest, oldest first, without duplicates.
class HeldKeys {
 public:
  HeldKeys() = default;

  const std::vector<uint16_t>& codes() const { return down_; }
  bool isEmpty() const { return down_.empty(); }

  void note(uint16_t code, bool down);
  // Every held code, newest first, so the last key pressed is released first; empties the list.
  std::vector<uint16_t> releaseAll();

  bool operator==(const HeldKeys&) const = default;

 private:
  std::vector<uint16_t> down_;
};

}  // namespace davoz
