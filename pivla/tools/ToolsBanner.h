#pragma once
// The runner's entry into the guest tools: the banner that says the tools are missing, the
// progress banner of the keyboard installation and when the input-blocking install overlay is
// up; and the install action with its fallbacks (the updater, the keyboard installer, manual
// instructions with the tools CD in a drive, asking the control-center application to insert
// the tools CD).
//
// Main thread only.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pivla/tools/ToolsKeyboardDriver.h"
#include "pivla/tools/ToolsSlot.h"
#include "pivla/window/VMBannerView.h"
#include "pivla/window/VMOverlayCoordinator.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/runloop/Timer.h"
#include "vmm/runner/PausePolicies.h"

namespace pivla {

class AgentBridgeSlot;
class GuestWindowController;

class ToolsBannerController : public VMOverlayPolicy, public std::enable_shared_from_this<ToolsBannerController> {
 public:
  // It reads the window's settings (`controller.settings()`). `tools`: the run's tools parts (the keyboard installer's USB controller; the banner enters
  // its installer there). `agent` is the run's agent bridge (it outlives the banner); none: no
  // agent.
  static std::shared_ptr<ToolsBannerController> make(VMOverlayCoordinator& coordinator,
                                                     GuestWindowController& controller,
                                                     std::shared_ptr<ToolsSlot> tools,
                                                     const AgentBridgeSlot* agent = nullptr);
  ~ToolsBannerController() override;

  void update() override;

  // For tests.
  bool bannerShown() const { return banner_ != nullptr; }
  const std::shared_ptr<VMBannerView>& banner() const { return banner_; }
  const std::shared_ptr<VMBannerView>& statusBanner() const { return statusBanner_; }
  const std::shared_ptr<ToolsKeyboardDriver>& keyboard() const { return keyboard_; }
  bool timerRunning() const { return timer_ != nullptr; }
  // The per-VM flag that keeps the banner away, for the VM's view-settings key.
  static std::string flagKey(const std::string& viewKey);

 private:
  ToolsBannerController() = default;
  void statusStep(ToolsKeyboardDriver::State state);
  void showBanner();
  void removeBanner();
  bool agentReady() const;

  std::weak_ptr<VMOverlayCoordinator> coordinator_;
  std::shared_ptr<ToolsSlot> tools_;
  const AgentBridgeSlot* agent_ = nullptr;
  bool agentExpected_ = false;  // a guest agent should answer: not a Linux guest, HV_AGENT not 0
  std::weak_ptr<GuestWindowController> controller_;
  davoz::ToolsBannerPolicy policy_{davoz::ToolsBannerPolicy::defaultGrace};
  double started_ = 0;
  bool demo_ = false;
  std::shared_ptr<VMBannerView> banner_;
  bool dismissed_ = false;
  std::shared_ptr<runloop::Timer> timer_;
  std::optional<notify::ObserverToken> observer_;
  std::shared_ptr<ToolsKeyboardDriver> keyboard_;
  std::shared_ptr<VMBannerView> statusBanner_;
  std::string key_;
};

// The one entry point for installing the guest tools (the banner, the window's menu action), with
// the run's tools parts and agent bridge (none: no agent).
void startToolsInstall(GuestWindowController& controller, ToolsSlot& tools, const AgentBridgeSlot* agent);
// How to get the tools CD into the VM, or the request to the control-center application.
void offerToolsCD(GuestWindowController& controller, ToolsSlot& tools);
// Asks the control-center application to insert the tools CD; the answer comes later as a sheet
// on the window. The request is kept in `tools` and replaces an earlier one. `center` null: the
// session bus.
void requestToolsISOAttach(ToolsSlot& tools, const std::string& bundlePath, const std::shared_ptr<ui::NSWindow>& window,
                           notify::DistributedNotificationCenter* center = nullptr);

}  // namespace pivla
