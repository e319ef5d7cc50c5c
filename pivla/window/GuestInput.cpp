/*
 * Lets the view drive a virtio or a USB input device through the one GuestInputDevice interface.
 * Each adapter shares ownership of its device and forwards calls to it. What an adapter does not
 * override keeps the interface's default, so the USB one always counts as ready and the virtio one
 * reports no LEDs.
 */
#include "pivla/window/GuestInput.h"

#include "vmm/usb/XHCIController.h"
#include "vmm/virtio/VirtioInput.h"

namespace pivla {

namespace {

class VirtioInputDevice final : public GuestInputDevice {
 public:
  explicit VirtioInputDevice(std::shared_ptr<davoz::VirtioInput> d) : d_(std::move(d)) {}
  void sendKey(uint16_t code, bool down) override { d_->sendKey(code, down); }
  void sendPointer(int64_t x, int64_t y, uint8_t buttons) override { d_->sendPointer(x, y, buttons); }
  void sendWheel(int64_t delta) override { d_->sendWheel(delta); }
  bool driverReady() const override { return d_->driverReady(); }

 private:
  std::shared_ptr<davoz::VirtioInput> d_;
};

class USBInputDevice final : public GuestInputDevice {
 public:
  explicit USBInputDevice(std::shared_ptr<davoz::XHCIController> d) : d_(std::move(d)) {}
  void sendKey(uint16_t code, bool down) override { d_->sendKey(code, down); }
  void sendPointer(int64_t x, int64_t y, uint8_t buttons) override {
    // The controller takes int; positions in 0...32767 fit without loss.
    d_->sendPointer(int(x), int(y), buttons);
  }
  void sendWheel(int64_t delta) override { d_->sendWheel(int(delta)); }
  std::optional<uint8_t> keyboardLEDs() const override { return d_->keyboardLEDs(); }

 private:
  std::shared_ptr<davoz::XHCIController> d_;
};

}  // namespace

std::shared_ptr<GuestInputDevice> inputDevice(std::shared_ptr<davoz::VirtioInput> device) {
  // No device gives no adapter, so callers test the result and the adapters can use d_ unchecked.
  if (!device) return nullptr;
  return std::make_shared<VirtioInputDevice>(std::move(device));
}

std::shared_ptr<GuestInputDevice> inputDevice(std::shared_ptr<davoz::XHCIController> device) {
  if (!device) return nullptr;
  return std::make_shared<USBInputDevice>(std::move(device));
}

}  // namespace pivla
