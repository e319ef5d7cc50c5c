#pragma once
// A progress bar, or a spinning indicator.
//
// Main thread only.
#include <memory>

#include "platform/ui/Control.h"

namespace ui {

class NSProgressIndicator : public NSView {
 public:
  static std::shared_ptr<NSProgressIndicator> make();
  double minValue = 0, maxValue = 100;
  double doubleValue() const { return value_; }
  void setDoubleValue(double value);
  // Whether it shows no amount and whether it turns now: read back by tests.
  bool isIndeterminate() const { return indeterminate_; }
  void setIndeterminate(bool indeterminate);
  void startAnimation();
  void stopAnimation();
  bool isAnimating() const { return animating_; }
  // A bar, or the small round spinner of twelve fading spokes that turns while animating.
  enum class Style { bar, spinning };
  Style style() const { return style_; }
  void setStyle(Style style);
  // A spinner draws at its size's diameter (32, 16 or 10 points) centred in a larger frame;
  // sizeToFit gives a spinner that square and a bar its size's thickness, keeping its width.
  NSControlSize controlSize() const { return controlSize_; }
  void setControlSize(NSControlSize size);
  void sizeToFit();

 private:
  NSProgressIndicator();
  void sync();
  NSControlSize controlSize_ = NSControlSize::regular;
  double value_ = 0;
  bool indeterminate_ = true;
  bool animating_ = false;
  Style style_ = Style::bar;
};

}  // namespace ui
