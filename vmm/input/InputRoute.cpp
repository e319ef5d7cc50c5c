/*
 * Picks the device for each input event and remembers the pick for held keys and buttons, so a
 * later event follows its press rather than the board's current state.
 */
#include "vmm/input/InputRoute.h"

namespace davoz {

std::optional<InputRoute::Device> InputRoute::choose(const Board& board) {
  if (board.virtio && (board.virtioDriven || !board.usb)) return Device::virtio;
  if (board.usb) return Device::usb;
  return std::nullopt;
}

std::optional<InputRoute::Device> InputRoute::key(uint16_t code, bool down, const Board& board) {
  const auto held = pressed_.find(code);
  if (held != pressed_.end()) {
    const Device device = held->second;
    if (!down) pressed_.erase(held);
    return device;
  }
  const auto device = choose(board);
  if (down && device) pressed_[code] = *device;
  return device;
}

std::optional<InputRoute::Device> InputRoute::pointer(uint8_t buttons, const Board& board) {
  // The mask of the previous report decides, so the report that lifts the last button still
  // reaches the device that saw the press.
  const auto device = buttons_ != 0 && pointerDevice_ ? pointerDevice_ : choose(board);
  pointerDevice_ = device;
  buttons_ = device ? buttons : 0;
  return device;
}

}  // namespace davoz
