#pragma once
// What the guest sees of the Mac's two Command keys. With remapping on, Command held with a key
// or a click becomes Ctrl held with it and Command tapped alone becomes a tap of the Windows key;
// with it off each Command key is the Windows key of its side. Q is never forwarded while Command
// is held. Values owned by the guest view (main thread); every operation returns the guest key
// events to send, in order.
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace davoz {

class MacShortcutRemapper {
 public:
  struct Event {
    uint16_t code = 0;  // Linux input key code
    bool down = false;
    bool operator==(const Event&) const = default;
  };

  explicit MacShortcutRemapper(bool enabled) : enabled(enabled) {}

  bool enabled;
  bool suppressWindowsKey = false;

  bool commandHeld() const { return !held_.empty(); }

  // A Command key (Mac 54 or 55) went down or up.
  std::vector<Event> command(uint16_t mac, bool down);
  // Any other key; `code` is its Linux code, or nothing when it has none.
  std::vector<Event> key(uint16_t mac, std::optional<uint16_t> code, bool down);
  // A mouse button went down in the guest view; the events go before the button press.
  std::vector<Event> click();
  // Releases everything pressed on the guest's side and forgets the key state.
  std::vector<Event> reset();

 private:
  std::set<uint16_t> held_;       // Mac Command keys down
  std::set<uint16_t> metaSent_;   // Linux Windows keys pressed and not yet released
  bool ctrlSent_ = false;         // Ctrl pressed on Command's behalf, release due
  bool chorded_ = false;          // Command was used with something since it went down
  std::set<uint16_t> swallowed_;  // Mac keys whose press was swallowed, so their release is too
};

// While the guest window does not capture input, Command shortcuts stay with the Mac: neither
// their key-downs nor their key-ups reach the guest, even when Command is let go first.
class UncapturedCommandFilter {
 public:
  UncapturedCommandFilter() = default;

  bool shouldForward(uint16_t mac, bool down, bool captured, bool command);
  void reset() { swallowed_.clear(); }
  const std::set<uint16_t>& swallowed() const { return swallowed_; }

 private:
  std::set<uint16_t> swallowed_;
};

}  // namespace davoz
