#pragma once
// Hands one game controller of the host to the guest as the xHCI controller's USB gamepad. The
// first controller in the platform's list that has an extended profile is bound; every change of
// the profile sends a fresh report, every change of binding and every resign-active sends the
// neutral one, and input is dropped while the runner is not the active application. Whether game
// mode is on does not matter.
//
// Main thread only (the controller layer delivers its changes there); the USB side takes the
// xHCI controller's lock.
#include <memory>
#include <vector>

#include "pivla/gamemode/GameUSB.h"
#include "platform/gamecontroller/GCController.h"
#include "platform/notify/NotificationCenter.h"
#include "vmm/usb/HIDReports.h"

namespace pivla {

class GamepadBridge : public std::enable_shared_from_this<GamepadBridge> {
 public:
  static std::shared_ptr<GamepadBridge> make(std::shared_ptr<GameUSB> usb);
  ~GamepadBridge();
  GamepadBridge(const GamepadBridge&) = delete;
  GamepadBridge& operator=(const GamepadBridge&) = delete;

  // Buttons 0, hat centred, axes and triggers 0.
  static davoz::GamepadReport neutral();
  // The report of a profile as it stands now.
  static davoz::GamepadReport report(gamecontroller::GCExtendedGamepad& profile);

  void rebind();
  void releaseAll();
  // The bound controller, or null.
  const std::shared_ptr<gamecontroller::GCController>& current() const { return current_; }

 private:
  explicit GamepadBridge(std::shared_ptr<GameUSB> usb) : usb_(std::move(usb)) {}
  void start();

  std::shared_ptr<GameUSB> usb_;
  std::vector<notify::ObserverToken> observers_;
  std::shared_ptr<gamecontroller::GCController> current_;
};

}  // namespace pivla
