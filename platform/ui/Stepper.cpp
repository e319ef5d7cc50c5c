/*
 * Steps a bounded value and shows it in a Qt spin box. value_ holds the current number; edits in
 * the box arrive through valueChanged, while step() and setDoubleValue() write to the box.
 */
#include "platform/ui/Stepper.h"

#include <QDoubleSpinBox>
#include <algorithm>

#include "platform/ui/Backing.h"
#include "platform/ui/ControlBacking.h"

namespace ui {

NSStepper::NSStepper(double minValue, double maxValue, double increment)
    : NSControl(controlBacking<QDoubleSpinBox>()),
      min_(minValue),
      max_(std::max(minValue, maxValue)),
      increment_(increment),
      value_(minValue) {}

std::shared_ptr<NSStepper> NSStepper::make(double minValue, double maxValue, double increment) {
  auto s = std::shared_ptr<NSStepper>(new NSStepper(minValue, maxValue, increment));
  auto* box = controlWidget<QDoubleSpinBox>(*s);
  box->setRange(s->min_, s->max_);
  box->setSingleStep(increment);
  box->setValue(s->value_);
  // A weak reference, so the connection does not keep the stepper alive.
  std::weak_ptr<NSStepper> weak = s;
  QObject::connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), [weak](double v) {
    auto self = weak.lock();
    if (!self || v == self->value_) return;
    self->value_ = v;
    self->sendAction();
  });
  s->init(CGRect(0, 0, 60, 24));
  return s;
}

void NSStepper::setDoubleValue(double value) {
  value_ = std::clamp(value, min_, max_);
  if (auto* box = controlWidget<QDoubleSpinBox>(*this)) {
    // Without the block, valueChanged could send the action for a change made by code.
    QSignalBlocker block(box);
    box->setValue(value_);
  }
}

void NSStepper::step(bool up) {
  if (!isEnabled()) return;
  double next = value_ + (up ? increment_ : -increment_);
  // From 9 with a maximum of 10 and an increment of 3, next is 12: it becomes the minimum when
  // wrapping, else 10.
  if (next > max_) next = valueWraps ? min_ : max_;
  if (next < min_) next = valueWraps ? max_ : min_;
  if (next == value_) return;
  setDoubleValue(next);
  sendAction();
}

}  // namespace ui
