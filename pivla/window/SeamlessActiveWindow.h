#pragma once
// In seamless mode the active window is the guest's: the window menu's minimise and zoom become a
// command ("minimize", "maximize") for it. Without one the VM window minimises and zooms itself.
//
// Main thread.
#include <string>

namespace pivla {

class SeamlessActiveWindow {
 public:
  virtual ~SeamlessActiveWindow() = default;
  virtual void command(const std::string& command) = 0;
};

}  // namespace pivla
