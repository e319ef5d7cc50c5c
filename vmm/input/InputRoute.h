#pragma once
// Where one host key, pointer report or wheel step goes when the board offers the guest the same
// input twice: a virtio keyboard and tablet beside the USB ones. Each event goes to exactly one
// device, so a guest that drives both (a Linux guest with both the virtio and the USB input
// drivers) hears every key once and sees one pointer.
//
// The virtio device takes the input while its guest driver is up (the guest set DRIVER_OK);
// otherwise the USB device does, which the firmware and guests without a virtio input driver
// read. A device alone on the board takes everything (the virtio one keeps what comes before its
// driver is up until the driver takes it). A key's release, and a pointer report while buttons
// are held, go where the press went, so nothing stays pressed in the guest when its drivers
// change in between.
//
// Not thread-safe: one route per calling thread (the window's main thread, the control pipe's
// listener); the board facts are asked of the devices for each event.
#include <cstdint>
#include <map>
#include <optional>

namespace davoz {

class InputRoute {
 public:
  enum class Device { virtio, usb };

  // What the board has for one kind of input, and whether the guest drives its virtio device.
  struct Board {
    bool virtio = false;
    bool virtioDriven = false;
    bool usb = false;
  };

  // The device for input that carries no held state; nothing when the board has neither.
  static std::optional<Device> choose(const Board& board);

  // The device for a key press or release of the Linux key code `code`.
  std::optional<Device> key(uint16_t code, bool down, const Board& board);
  // The device for a pointer report with the button mask `buttons`.
  std::optional<Device> pointer(uint8_t buttons, const Board& board);

 private:
  std::map<uint16_t, Device> pressed_;
  std::optional<Device> pointerDevice_;
  uint8_t buttons_ = 0;
};

}  // namespace davoz
