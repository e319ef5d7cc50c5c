#pragma once
// Game controllers over SDL2's game-controller layer, which maps real pads by its own database:
// the list of connected controllers, each with its vendor name and, when it has the buttons,
// sticks, d-pad and triggers of one, the extended gamepad profile; connect and disconnect
// notifications on the default notification centre with the controller as the object.
//
// Threading: everything here runs on the main thread. SDL's events are taken in by
// `pumpEvents`, which a repeating timer on the main run loop calls while the layer is started
// (the first use of `controllers()` starts it): fast while a controller is connected, slow
// otherwise. Tests call it directly.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gamecontroller/GCExtendedGamepad.h"

namespace gamecontroller {

inline constexpr const char* GCControllerDidConnectNotification = "GCControllerDidConnectNotification";
inline constexpr const char* GCControllerDidDisconnectNotification = "GCControllerDidDisconnectNotification";

class GCController : public std::enable_shared_from_this<GCController> {
 public:
  ~GCController();
  GCController(const GCController&) = delete;
  GCController& operator=(const GCController&) = delete;

  // The connected controllers, in the order they connected (those present at start first, in
  // the system's device order). Starts the layer when needed; empty when SDL cannot start.
  static std::vector<std::shared_ptr<GCController>> controllers();
  // Takes in SDL's pending events: connects, disconnects and element changes, each delivered
  // before the next is read.
  static void pumpEvents();
  // Whether input may arrive while the application is in the background. Kept for the callers
  // that turn it off; this layer does not know the application's state (see the README).
  static bool shouldMonitorBackgroundEvents();
  static void setShouldMonitorBackgroundEvents(bool monitor);
  // Pads paired by the system's Bluetooth service appear as connected controllers by
  // themselves; the completion runs on the main queue.
  static void startWirelessControllerDiscovery(std::function<void()> completion);
  static void stopWirelessControllerDiscovery();
  // Stops the polling timer and closes every controller (SDL stays initialised). The next
  // `controllers()` starts again.
  static void shutdown();

  // The name from SDL's mapping database (or the device's own), absent when it has none.
  const std::optional<std::string>& vendorName() const { return vendorName_; }
  // Null unless the controller has A, B, X, Y, both shoulders, the d-pad, both sticks and both
  // triggers.
  GCExtendedGamepad* extendedGamepad() const { return extended_.get(); }

 private:
  struct Service;
  GCController() = default;
  // Element changes from SDL's events.
  void buttonChanged(int sdlButton, bool pressed);
  void axisChanged(int sdlAxis, int16_t value);
  void notify(GCControllerElement& element);

  void* handle_ = nullptr;  // SDL_GameController*
  int32_t instanceID_ = -1;
  std::optional<std::string> vendorName_;
  std::unique_ptr<GCExtendedGamepad> extended_;
  bool dpad_[4] = {false, false, false, false};  // up, down, left, right
  float sticks_[4] = {0, 0, 0, 0};               // left x, left y, right x, right y (y up)
};

}  // namespace gamecontroller
