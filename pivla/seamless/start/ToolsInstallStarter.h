#pragma once
// Installs or updates the guest tools, as the seamless banners' first button asks. The runner's
// seamless links play it over the tools the run wired; before they are wired it does nothing.
//
// Main thread.
namespace pivla::seamless {

class ToolsInstallStarter {
 public:
  virtual ~ToolsInstallStarter() = default;
  virtual void startToolsInstall() = 0;
};

}  // namespace pivla::seamless
