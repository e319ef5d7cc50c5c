#pragma once
// A test fixture's first base: a real X display (Xvfb with a window manager) of W x H pixels,
// started before anything of the window system is touched, and made this process's display, so
// that the fixture's later bases open their windows on it.
#include <stdlib.h>

#include <string>

#include "platform/testkit/RealDisplay.h"

namespace testkit {

template <int W, int H>
class OnRealDisplay {
 protected:
  OnRealDisplay() : display_(W, H) {
    started_ = display_.start(&why_);
    if (started_) {
      ::setenv("DISPLAY", display_.display().c_str(), 1);
      ::unsetenv("QT_QPA_PLATFORM");
      ::unsetenv("WAYLAND_DISPLAY");
    }
  }
  RealDisplay display_;
  bool started_ = false;
  std::string why_;
};

}  // namespace testkit
