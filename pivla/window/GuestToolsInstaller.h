#pragma once
// Starts installing or updating the guest tools: the window's menu item, the 3D guard's banner,
// and seamless mode's failure banner and its start's banners. The runner's tools part plays it;
// before the run's tools are wired it does nothing.
//
// Main thread.
namespace pivla {

class GuestToolsInstaller {
 public:
  virtual ~GuestToolsInstaller() = default;
  virtual void startInstall() = 0;
};

}  // namespace pivla
