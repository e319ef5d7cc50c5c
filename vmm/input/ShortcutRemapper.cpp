#include "vmm/input/ShortcutRemapper.h"

#include "vmm/input/HostKeyboard.h"

namespace davoz {

namespace Mac = HostKeyboard::Mac;
namespace Linux = HostKeyboard::Linux;

std::vector<MacShortcutRemapper::Event> MacShortcutRemapper::command(uint16_t mac, bool down) {
  uint16_t meta = mac == Mac::rightCommand ? Linux::rightMeta : Linux::leftMeta;
  if (down) {
    if (!held_.insert(mac).second) return {};
    // With remapping on the press is held back until we know whether it is a chord or a tap.
    if (enabled || suppressWindowsKey) return {};
    metaSent_.insert(meta);
    return {{meta, true}};
  }
  if (!held_.erase(mac)) return {};
  if (enabled) {
    if (!held_.empty()) return {};
    bool ctrl = ctrlSent_, chorded = chorded_;
    ctrlSent_ = false;
    chorded_ = false;
    if (ctrl) return {{Linux::leftCtrl, false}};
    if (chorded || suppressWindowsKey) return {};
    // A lone tap is the left Windows key whichever side was used.
    return {{Linux::leftMeta, true}, {Linux::leftMeta, false}};
  }
  if (metaSent_.erase(meta)) return {{meta, false}};
  return {};
}

std::vector<MacShortcutRemapper::Event> MacShortcutRemapper::key(uint16_t mac,
                                                                 std::optional<uint16_t> code,
                                                                 bool down) {
  if (down) {
    if (commandHeld() && mac == Mac::q) {
      // Command+Q quits on the Mac side; the guest must not see half of it.
      swallowed_.insert(mac);
      chorded_ = true;
      return {};
    }
    if (!code) return {};
    if (commandHeld() && enabled) {
      chorded_ = true;
      std::vector<Event> out;
      if (!ctrlSent_) {
        ctrlSent_ = true;
        out.push_back({Linux::leftCtrl, true});
      }
      out.push_back({*code, true});
      return out;
    }
    return {{*code, true}};
  }
  if (swallowed_.erase(mac)) return {};
  if (!code) return {};
  // Ctrl stays down until the last Command key is released.
  return {{*code, false}};
}

std::vector<MacShortcutRemapper::Event> MacShortcutRemapper::click() {
  if (!enabled || !commandHeld()) return {};
  chorded_ = true;
  if (ctrlSent_) return {};
  ctrlSent_ = true;
  return {{Linux::leftCtrl, true}};
}

std::vector<MacShortcutRemapper::Event> MacShortcutRemapper::reset() {
  std::vector<Event> out;
  if (ctrlSent_) out.push_back({Linux::leftCtrl, false});
  for (uint16_t meta : metaSent_) out.push_back({meta, false});  // ascending
  held_.clear();
  metaSent_.clear();
  swallowed_.clear();
  ctrlSent_ = false;
  chorded_ = false;
  return out;
}

bool UncapturedCommandFilter::shouldForward(uint16_t mac, bool down, bool captured,
                                            bool command) {
  if (!down) return swallowed_.erase(mac) == 0;
  if (captured || !command) {
    swallowed_.erase(mac);
    return true;
  }
  swallowed_.insert(mac);
  return false;
}

}  // namespace davoz
