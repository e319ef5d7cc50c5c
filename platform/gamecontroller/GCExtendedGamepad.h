#pragma once
// The extended gamepad profile and its elements: buttons (value 0...1, pressed), axes (−1...1),
// direction pads (the d-pad and both thumbsticks: x and y axes, y up, and four direction
// buttons), and triggers (buttons whose value is analog). Values are filled by the controller
// layer (GCController) on the main thread; the profile's value-changed handler runs there once
// per element that changed, with that element.
#include <functional>
#include <memory>
#include <string>

namespace gamecontroller {

class GCController;

class GCControllerElement {
 public:
  explicit GCControllerElement(std::string name) : name_(std::move(name)) {}
  virtual ~GCControllerElement() = default;
  GCControllerElement(const GCControllerElement&) = delete;
  GCControllerElement& operator=(const GCControllerElement&) = delete;
  // A name for logs ("Button A", "Left Thumbstick", ...).
  const std::string& localizedName() const { return name_; }

 private:
  std::string name_;
};

class GCControllerButtonInput : public GCControllerElement {
 public:
  using GCControllerElement::GCControllerElement;
  float value() const { return value_; }
  bool isPressed() const { return pressed_; }
  // Internal to the layer: false when nothing changed.
  bool update(float value);

 private:
  float value_ = 0;
  bool pressed_ = false;
};

class GCControllerAxisInput : public GCControllerElement {
 public:
  using GCControllerElement::GCControllerElement;
  float value() const { return value_; }
  bool update(float value);

 private:
  float value_ = 0;
};

class GCControllerDirectionPad : public GCControllerElement {
 public:
  explicit GCControllerDirectionPad(std::string name);
  const GCControllerAxisInput& xAxis() const { return x_; }
  const GCControllerAxisInput& yAxis() const { return y_; }
  const GCControllerButtonInput& up() const { return up_; }
  const GCControllerButtonInput& down() const { return down_; }
  const GCControllerButtonInput& left() const { return left_; }
  const GCControllerButtonInput& right() const { return right_; }
  // Internal to the layer. From a stick's axes (y up): the direction buttons follow the axes.
  bool updateAxes(float x, float y);
  // From four buttons (the d-pad): the axes follow the buttons (right − left, up − down).
  bool updateButtons(bool up, bool down, bool left, bool right);

 private:
  GCControllerAxisInput x_, y_;
  GCControllerButtonInput up_, down_, left_, right_;
};

class GCExtendedGamepad {
 public:
  using ValueChangedHandler = std::function<void(GCExtendedGamepad& gamepad, GCControllerElement& element)>;

  // Optional buttons exist only when the controller has them.
  GCExtendedGamepad(bool hasOptions, bool hasHome, bool hasLeftThumbstickButton, bool hasRightThumbstickButton);
  GCExtendedGamepad(const GCExtendedGamepad&) = delete;
  GCExtendedGamepad& operator=(const GCExtendedGamepad&) = delete;

  GCControllerButtonInput& buttonA() { return a_; }
  GCControllerButtonInput& buttonB() { return b_; }
  GCControllerButtonInput& buttonX() { return x_; }
  GCControllerButtonInput& buttonY() { return y_; }
  GCControllerButtonInput& leftShoulder() { return leftShoulder_; }
  GCControllerButtonInput& rightShoulder() { return rightShoulder_; }
  GCControllerButtonInput& leftTrigger() { return leftTrigger_; }
  GCControllerButtonInput& rightTrigger() { return rightTrigger_; }
  GCControllerButtonInput& buttonMenu() { return menu_; }
  // Null when absent.
  GCControllerButtonInput* buttonOptions() { return options_.get(); }
  GCControllerButtonInput* buttonHome() { return home_.get(); }
  GCControllerButtonInput* leftThumbstickButton() { return leftStickButton_.get(); }
  GCControllerButtonInput* rightThumbstickButton() { return rightStickButton_.get(); }
  GCControllerDirectionPad& dpad() { return dpad_; }
  GCControllerDirectionPad& leftThumbstick() { return leftStick_; }
  GCControllerDirectionPad& rightThumbstick() { return rightStick_; }

  // Set to an empty function to clear it.
  ValueChangedHandler valueChangedHandler;
  // The controller this profile belongs to (null once it is gone).
  GCController* controller() const { return controller_; }

 private:
  friend class GCController;
  GCController* controller_ = nullptr;
  GCControllerButtonInput a_{"Button A"}, b_{"Button B"}, x_{"Button X"}, y_{"Button Y"};
  GCControllerButtonInput leftShoulder_{"Left Shoulder"}, rightShoulder_{"Right Shoulder"};
  GCControllerButtonInput leftTrigger_{"Left Trigger"}, rightTrigger_{"Right Trigger"};
  GCControllerButtonInput menu_{"Button Menu"};
  std::unique_ptr<GCControllerButtonInput> options_, home_, leftStickButton_, rightStickButton_;
  GCControllerDirectionPad dpad_{"Direction Pad"}, leftStick_{"Left Thumbstick"}, rightStick_{"Right Thumbstick"};
};

}  // namespace gamecontroller
