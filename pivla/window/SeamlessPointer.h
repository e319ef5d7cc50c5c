#pragma once
// Whether the host pointer is over one of seamless mode's guest windows: the guest cursor's
// animation plays there too. Seamless mode plays it; its controller comes with the window, and
// before it there is no seamless window to be over.
//
// Main thread.
namespace pivla {

class SeamlessPointer {
 public:
  virtual ~SeamlessPointer() = default;
  virtual bool pointerOverSeamlessWindow() const = 0;
};

}  // namespace pivla
