#pragma once
// Starts installing the guest tools (the menu item, the 3D guard's banner, seamless mode's
// offer). The runner's tools part plays it.
//
// Main thread.
namespace pivla {

class GuestToolsInstaller {
 public:
  virtual ~GuestToolsInstaller() = default;
  virtual void startInstall() = 0;
};

}  // namespace pivla
