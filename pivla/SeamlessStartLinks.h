#pragma once
// The runner window as the seamless start sees it: the window controller (held weakly: once it
// is gone there is no VM window and nothing happens), the run's agent bridge slot, and the
// system's settings. Whether the run has a bridge at all is read once, when the start is made.
//
// Main thread.
#include <memory>

#include "pivla/seamless/start/StartAgent.h"
#include "pivla/seamless/start/StartSystem.h"
#include "pivla/seamless/start/StartWindow.h"

namespace pivla {

class AgentBridgeSlot;
class GuestWindowController;

class SeamlessStartLinks : public seamless::StartWindow, public seamless::StartAgent, public seamless::StartSystem {
 public:
  // `agent` outlives these links (the session owns it).
  SeamlessStartLinks(const std::shared_ptr<GuestWindowController>& controller, const AgentBridgeSlot& agent);

  std::shared_ptr<ui::NSWindow> vmWindow() const override;
  std::string vmName() const override;
  std::shared_ptr<ui::NSObject> menuTarget() const override;
  void focusGuestView() override;
  void applyViewMode(bool resetRestore) override;
  void scheduleUserDisplayResolution() override;

  bool bridge() const override { return bridge_; }
  bool ready() const override;
  std::optional<int64_t> guestVersion() const override;

  davoz::DisplayQuality displayQuality() const override;
  bool diskPartitioned(const std::string& path) const override;
  bool reduceMotion() const override;

 private:
  std::weak_ptr<GuestWindowController> controller_;
  const AgentBridgeSlot& agent_;
  const bool bridge_;
};

}  // namespace pivla
