#pragma once
// A stepper: up and down arrows stepping a value within its bounds.
//
// Main thread only.
#include <memory>

#include "platform/ui/Control.h"

namespace ui {

class NSStepper : public NSControl {
 public:
  static std::shared_ptr<NSStepper> make(double minValue, double maxValue, double increment);
  double doubleValue() const { return value_; }
  void setDoubleValue(double value);
  bool valueWraps = false;
  // A user click on the up or down arrow.
  void step(bool up);

 private:
  NSStepper(double minValue, double maxValue, double increment);
  double min_, max_, increment_, value_;
};

}  // namespace ui
