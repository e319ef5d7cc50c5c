/*
 * Translates the state of one bound game controller into USB gamepad reports and keeps that
 * binding current. Creation ends in start(), which subscribes to connect, disconnect and
 * resign-active notifications on the main queue and then calls rebind() for a pad that is already
 * attached. rebind() chooses current_ and installs its change handler, which turns the whole
 * profile into a report and hands it to usb_. The observers and the handler hold the bridge
 * weakly, so none of them keeps it alive.
 */
#include "pivla/gamemode/GamepadBridge.h"

#include <cstdio>

#include "base/Log.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Application.h"

namespace pivla {

using davoz::GamepadReport;
using gamecontroller::GCController;
using gamecontroller::GCControllerButtonInput;
using gamecontroller::GCExtendedGamepad;

std::shared_ptr<GamepadBridge> GamepadBridge::make(std::shared_ptr<GameUSB> usb) {
  // The constructor is private, hence the plain new instead of std::make_shared. start() must wait
  // until the shared_ptr exists: weak_from_this() is empty before that, and the callbacks would
  // then do nothing.
  auto bridge = std::shared_ptr<GamepadBridge>(new GamepadBridge(std::move(usb)));
  bridge->start();
  return bridge;
}

void GamepadBridge::start() {
  GCController::setShouldMonitorBackgroundEvents(false);
  auto& center = notify::NotificationCenter::defaultCenter();
  std::weak_ptr<GamepadBridge> weak = weak_from_this();
  auto main = runloop::DispatchQueue::main();
  observers_.push_back(center.addObserver(gamecontroller::GCControllerDidConnectNotification, nullptr, main,
                                          [weak](const notify::Notification&) {
                                            if (auto b = weak.lock()) b->rebind();
                                          }));
  observers_.push_back(center.addObserver(gamecontroller::GCControllerDidDisconnectNotification, nullptr, main,
                                          [weak](const notify::Notification&) {
                                            if (auto b = weak.lock()) b->rebind();
                                          }));
  observers_.push_back(center.addObserver(ui::NSApplicationDidResignActiveNotification, nullptr, main,
                                          [weak](const notify::Notification&) {
                                            if (auto b = weak.lock()) b->releaseAll();
                                          }));
  GCController::startWirelessControllerDiscovery([] {});
  rebind();
}

GamepadBridge::~GamepadBridge() {
  auto& center = notify::NotificationCenter::defaultCenter();
  // The owner count is already zero here, so the callbacks' weak pointers no longer lock. Removing
  // the observers and the handler keeps dead entries from staying in the notification center and
  // on a controller that outlives the bridge.
  for (auto token : observers_) center.removeObserver(token);
  if (current_ && current_->extendedGamepad()) current_->extendedGamepad()->valueChangedHandler = {};
}

GamepadReport GamepadBridge::neutral() { return GamepadReport{}; }

GamepadReport GamepadBridge::report(GCExtendedGamepad& p) {
  GamepadReport r;
  // Takes a pointer because some buttons are optional on a pad: a null one counts as not pressed,
  // so its bit stays 0.
  auto pressed = [](const GCControllerButtonInput* b) { return b != nullptr && b->isPressed(); };
  using B = GamepadReport::Button;
  r.set(B::a, pressed(&p.buttonA()));
  r.set(B::b, pressed(&p.buttonB()));
  r.set(B::x, pressed(&p.buttonX()));
  r.set(B::y, pressed(&p.buttonY()));
  r.set(B::leftShoulder, pressed(&p.leftShoulder()));
  r.set(B::rightShoulder, pressed(&p.rightShoulder()));
  r.set(B::view, pressed(p.buttonOptions()));
  r.set(B::menu, pressed(&p.buttonMenu()));
  r.set(B::leftStick, pressed(p.leftThumbstickButton()));
  r.set(B::rightStick, pressed(p.rightThumbstickButton()));
  r.set(B::home, pressed(p.buttonHome()));
  auto& d = p.dpad();
  r.hat = GamepadReport::hatFor(d.up().isPressed(), d.down().isPressed(), d.left().isPressed(),
                                d.right().isPressed());
  // The platform's y axes grow upwards, the HID ones downwards.
  r.lx = GamepadReport::axis(p.leftThumbstick().xAxis().value(), false);
  r.ly = GamepadReport::axis(p.leftThumbstick().yAxis().value(), true);
  r.rx = GamepadReport::axis(p.rightThumbstick().xAxis().value(), false);
  r.ry = GamepadReport::axis(p.rightThumbstick().yAxis().value(), true);
  r.lt = GamepadReport::trigger(p.leftTrigger().value());
  r.rt = GamepadReport::trigger(p.rightTrigger().value());
  return r;
}

void GamepadBridge::rebind() {
  std::shared_ptr<GCController> candidate;
  for (auto& c : GCController::controllers()) {
    if (c->extendedGamepad()) {
      candidate = c;
      break;
    }
  }
  // An unchanged choice ends here, so plugging in a second pad neither disturbs held input nor
  // sends a report. With no pad at start both pointers are null and nothing is sent either.
  if (candidate == current_) return;
  if (current_ && current_->extendedGamepad()) current_->extendedGamepad()->valueChangedHandler = {};
  current_ = candidate;
  // Lets go of whatever the previous pad held; without it a button that was down when the pad was
  // unplugged would stay down in the guest.
  usb_->sendGamepad(neutral());
  if (!candidate || !candidate->extendedGamepad()) return;
  base::logInfo(base::LogTag::game, base::format("denetleyici: %s → USB gamepad", candidate->vendorName().value_or("?").c_str()));
  std::weak_ptr<GamepadBridge> weak = weak_from_this();
  candidate->extendedGamepad()->valueChangedHandler = [weak](GCExtendedGamepad& profile,
                                                             gamecontroller::GCControllerElement&) {
    // Input that arrives while another application is in front belongs to it.
    if (!ui::NSApplication::shared().isActive()) return;
    if (auto b = weak.lock()) b->usb_->sendGamepad(report(profile));
  };
}

void GamepadBridge::releaseAll() { usb_->sendGamepad(neutral()); }

}  // namespace pivla
