#pragma once
// What game mode uses of the xHCI controller: the USB gamepad and the USB relative mouse. The
// controller stands behind this small interface so the window's tests can run without a machine;
// the runner hands in an adapter that finds its XHCIController at each use.
//
// Any thread; the controller takes its own lock.
#include <cstdint>
#include <memory>

#include "vmm/usb/HIDReports.h"

namespace davoz {
class XHCIController;
}

namespace pivla {

class GameUSB {
 public:
  virtual ~GameUSB() = default;
  // The machine was built with the game devices.
  virtual bool hasGamepad() const = 0;
  // The relative mouse is attached and the guest reads its reports.
  virtual bool relativeMouseReady() = 0;
  virtual void sendRelative(int dx, int dy, uint8_t buttons, int wheel) = 0;
  virtual void sendGamepad(const davoz::GamepadReport& report) = 0;
};

// An adapter over one given controller, for tests that drive a real controller.
std::shared_ptr<GameUSB> gameUSB(std::shared_ptr<davoz::XHCIController> controller);

}  // namespace pivla
