/*
 * Keeps the values of gamepad elements consistent and reports whether an update changed anything.
 * Buttons and axes clamp their input and compare it with the stored value. A direction pad works
 * in two directions: a stick's axes set its four buttons, or four buttons set its axes. The
 * profile creates its optional buttons only on request.
 */
#include "platform/gamecontroller/GCExtendedGamepad.h"

#include <algorithm>
#include <cmath>

namespace gamecontroller {

namespace {
// NaN and infinities become 0, the rest position, so a stored value is always finite and comparing
// it with == works.
float sane(float v, float lo, float hi) { return std::isfinite(v) ? std::clamp(v, lo, hi) : 0.0f; }
}  // namespace

bool GCControllerButtonInput::update(float value) {
  value = sane(value, 0, 1);
  bool pressed = value > 0;
  if (value == value_ && pressed == pressed_) return false;
  value_ = value;
  pressed_ = pressed;
  return true;
}

bool GCControllerAxisInput::update(float value) {
  value = sane(value, -1, 1);
  if (value == value_) return false;
  value_ = value;
  return true;
}

GCControllerDirectionPad::GCControllerDirectionPad(std::string name)
    : GCControllerElement(name), x_(name + " X Axis"), y_(name + " Y Axis"), up_(name + " Up"),
      down_(name + " Down"), left_(name + " Left"), right_(name + " Right") {}

// update stands left of || so that it always runs; the other way round, a changed x would skip y.
// For (-0.25, 0.5), left becomes 0.25, up 0.5, and the others 0.
bool GCControllerDirectionPad::updateAxes(float x, float y) {
  bool changed = x_.update(x);
  changed = y_.update(y) || changed;
  float cx = x_.value(), cy = y_.value();
  up_.update(std::max(0.0f, cy));
  down_.update(std::max(0.0f, -cy));
  left_.update(std::max(0.0f, -cx));
  right_.update(std::max(0.0f, cx));
  return changed;
}

// The result comes from the buttons because opposite ones cancel: up and down together leave y at
// 0.
bool GCControllerDirectionPad::updateButtons(bool up, bool down, bool left, bool right) {
  bool changed = up_.update(up ? 1 : 0);
  changed = down_.update(down ? 1 : 0) || changed;
  changed = left_.update(left ? 1 : 0) || changed;
  changed = right_.update(right ? 1 : 0) || changed;
  x_.update(static_cast<float>(right) - static_cast<float>(left));
  y_.update(static_cast<float>(up) - static_cast<float>(down));
  return changed;
}

GCExtendedGamepad::GCExtendedGamepad(bool hasOptions, bool hasHome, bool hasLeftThumbstickButton,
                                     bool hasRightThumbstickButton) {
  if (hasOptions) options_ = std::make_unique<GCControllerButtonInput>("Button Options");
  if (hasHome) home_ = std::make_unique<GCControllerButtonInput>("Button Home");
  if (hasLeftThumbstickButton) leftStickButton_ = std::make_unique<GCControllerButtonInput>("Left Thumbstick Button");
  if (hasRightThumbstickButton)
    rightStickButton_ = std::make_unique<GCControllerButtonInput>("Right Thumbstick Button");
}

}  // namespace gamecontroller
