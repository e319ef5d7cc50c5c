/*
 * Forwards game mode's gamepad and relative mouse calls unchanged to one xHCI controller, which
 * the adapter keeps alive through shared ownership.
 */
#include "pivla/gamemode/GameUSB.h"

#include "vmm/usb/XHCIController.h"

namespace pivla {

namespace {

class XHCIGameUSB : public GameUSB {
 public:
  explicit XHCIGameUSB(std::shared_ptr<davoz::XHCIController> c) : c_(std::move(c)) {}
  bool hasGamepad() const override { return c_->hasGamepad(); }
  bool relativeMouseReady() override { return c_->relativeMouseReady(); }
  void sendRelative(int dx, int dy, uint8_t buttons, int wheel) override { c_->sendRelative(dx, dy, buttons, wheel); }
  void sendGamepad(const davoz::GamepadReport& report) override { c_->sendGamepad(report); }

 private:
  std::shared_ptr<davoz::XHCIController> c_;
};

}  // namespace

std::shared_ptr<GameUSB> gameUSB(std::shared_ptr<davoz::XHCIController> controller) {
  // Null in gives null out, so an adapter made here has a controller and its methods can use it
  // without checking.
  if (!controller) return nullptr;
  return std::make_shared<XHCIGameUSB>(std::move(controller));
}

}  // namespace pivla
