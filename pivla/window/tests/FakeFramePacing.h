#pragma once
// A battery saver's frame cap fixed by the test.
#include "pivla/window/FramePacing.h"

namespace pivla::windowtest {

class FakeFramePacing : public FramePacing {
 public:
  explicit FakeFramePacing(double interval) : interval_(interval) {}
  double frameInterval() const override { return interval_; }

 private:
  double interval_;
};

}  // namespace pivla::windowtest
