#include "vmm/input/HostKeyboard.h"

#include <algorithm>

#include "vmm/virtio/KeyCodes.h"

namespace davoz {

std::optional<uint16_t> HostKeyboard::linuxKeyCode(uint16_t mac, bool isISO) {
  // Mac reports the two keys swapped on ISO keyboards; the rule goes before the table.
  if (mac == Mac::grave) return isISO ? Linux::key102nd : Linux::grave;
  if (mac == Mac::isoSection) return isISO ? Linux::grave : Linux::key102nd;
  return linuxKeyCodeWithExtras(mac);
}

bool HostKeyboard::capsNeedsToggle(bool hostCapsOn, uint8_t guestLEDs) {
  return hostCapsOn != ((guestLEDs & capsLockLED) != 0);
}

void HeldKeys::note(uint16_t code, bool down) {
  if (down) {
    if (std::find(down_.begin(), down_.end(), code) == down_.end()) down_.push_back(code);
    return;
  }
  std::erase(down_, code);
}

std::vector<uint16_t> HeldKeys::releaseAll() {
  std::vector<uint16_t> out(down_.rbegin(), down_.rend());
  down_.clear();
  return out;
}

}  // namespace davoz
