#pragma once
// What the guest view needs of an input device: keys as Linux input codes, an absolute pointer
// in 0...32767, wheel steps and, for a keyboard the guest drives, its LED byte. The window's
// devices (the virtio keyboard and tablet, the xHCI controller) stand behind adapters, so the
// view's rules are tested against a recorder.
//
// The devices take their own locks; the view calls from the main thread.
#include <cstdint>
#include <memory>
#include <optional>

namespace davoz {
class VirtioInput;
class XHCIController;
}  // namespace davoz

namespace pivla {

class GuestInputDevice {
 public:
  virtual ~GuestInputDevice() = default;
  virtual void sendKey(uint16_t code, bool down) = 0;
  virtual void sendPointer(int64_t x, int64_t y, uint8_t buttons) = 0;
  virtual void sendWheel(int64_t delta) = 0;
  // The guest's keyboard LEDs (bit 1 Caps Lock), when the device carries them.
  virtual std::optional<uint8_t> keyboardLEDs() const { return std::nullopt; }
  // Whether the guest's driver has the device up (a virtio device: the guest set DRIVER_OK).
  // Where the board has a virtio and a USB device for the same input, the view sends to the
  // virtio one only while this holds, else to the USB one.
  virtual bool driverReady() const { return true; }
};

std::shared_ptr<GuestInputDevice> inputDevice(std::shared_ptr<davoz::VirtioInput> device);
std::shared_ptr<GuestInputDevice> inputDevice(std::shared_ptr<davoz::XHCIController> device);

}  // namespace pivla
