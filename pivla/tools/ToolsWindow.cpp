#include "pivla/tools/ToolsWindow.h"

#include "pivla/agent/AgentBridgeSlot.h"
#include "pivla/tools/ToolsBanner.h"
#include "pivla/tools/ToolsInstallOverlayView.h"
#include "pivla/tools/ToolsUpdater.h"
#include "pivla/window/VMOverlayCoordinator.h"

namespace pivla {

namespace {

// A run without guest execution: every command ends as one without an agent does.
class NoGuestCommands : public GuestCommands {
 public:
  void runCommand(const std::string&, const std::string&, int64_t, Completion completion) override {
    davoz::GuestExecResult result;
    result.error = "agent-not-ready";
    completion(result);
  }
};

// A run without an agent link: the agent never becomes ready.
class NoAgent : public AgentReadiness {
 public:
  bool ready() const override { return false; }
};

// A run without guest notifications: the final word goes nowhere.
class NoToasts : public GuestToastPoster {
 public:
  void postToast(const davoz::GuestToast&) override {}
};

VMBannerView::ButtonStyle styleOf(ToolsBanner::Style style) {
  switch (style) {
    case ToolsBanner::Style::push: return VMBannerView::ButtonStyle::push;
    case ToolsBanner::Style::secondary: return VMBannerView::ButtonStyle::secondary;
    case ToolsBanner::Style::link: return VMBannerView::ButtonStyle::link;
    case ToolsBanner::Style::close: return VMBannerView::ButtonStyle::close;
  }
  return VMBannerView::ButtonStyle::push;
}

// The updater's banners as views in the coordinator's strip; "CD'yi Tak" is the window's own
// offer of the tools CD. Both are held weakly: the updater lives as long as the coordinator's
// policies, which may outlast either in a closing window.
class WindowToolsStrip : public ToolsBannerStrip {
 public:
  WindowToolsStrip(std::weak_ptr<VMOverlayCoordinator> coordinator, std::weak_ptr<GuestWindowController> window,
                   std::shared_ptr<ToolsSlot> tools)
      : coordinator_(std::move(coordinator)), window_(std::move(window)), tools_(std::move(tools)) {}

  std::shared_ptr<void> addBanner(const ToolsBanner& b) override {
    auto c = coordinator_.lock();
    if (!c) return nullptr;
    auto view = VMBannerView::make(b.symbol, b.text, b.warning);
    view->setToolTip(b.toolTip);
    for (const auto& button : b.buttons) view->addButton(button.title, styleOf(button.style), button.action);
    c->addBanner(view);
    return view;
  }
  void removeBanner(const std::shared_ptr<void>& handle) override {
    if (auto c = coordinator_.lock())
      c->removeBanner(std::static_pointer_cast<ui::NSView>(std::static_pointer_cast<VMBannerView>(handle)));
  }
  void offerToolsCD() override {
    if (auto c = window_.lock()) pivla::offerToolsCD(*c, *tools_);
  }

 private:
  std::weak_ptr<VMOverlayCoordinator> coordinator_;
  std::weak_ptr<GuestWindowController> window_;
  std::shared_ptr<ToolsSlot> tools_;
};

// The tools' overlay, banner and updater for each new window, over the run's shared tools parts.
class WindowToolsParts final : public VMOverlayTools {
 public:
  WindowToolsParts(std::shared_ptr<ToolsSlot> tools, GuestToastPoster& toasts, std::shared_ptr<GuestCommands> guest,
                   const AgentReadiness& readiness, const AgentBridgeSlot* agent)
      : tools_(std::move(tools)), toasts_(toasts), guest_(std::move(guest)), readiness_(readiness), agent_(agent) {}

  std::shared_ptr<VMToolsOverlay> makeOverlay() override { return ToolsInstallOverlayView::make(); }
  std::shared_ptr<VMOverlayPolicy> makeBanner(VMOverlayCoordinator& coordinator,
                                              GuestWindowController& controller) override {
    return ToolsBannerController::make(coordinator, controller, tools_, agent_);
  }
  std::shared_ptr<VMOverlayPolicy> makeUpdater(VMOverlayCoordinator& coordinator,
                                               GuestWindowController& controller) override {
    auto strip = std::make_shared<WindowToolsStrip>(
        coordinator.shared_from_this(),
        std::static_pointer_cast<GuestWindowController>(controller.shared_from_this()), tools_);
    auto updater = ToolsUpdater::make(controller.settings(), std::move(strip), readiness_, guest_, toasts_);
    if (!updater) return nullptr;
    tools_->setUpdater(updater);
    return std::make_shared<HeldPolicy<std::shared_ptr<ToolsUpdater>>>(std::move(updater));
  }
  void overlayHiddenByUser() override {
    if (auto driver = tools_->keyboard()) driver->hideOverlay();
  }

 private:
  std::shared_ptr<ToolsSlot> tools_;
  GuestToastPoster& toasts_;
  std::shared_ptr<GuestCommands> guest_;
  const AgentReadiness& readiness_;
  const AgentBridgeSlot* agent_;
};

}  // namespace

void installToolsWindowFactories(GuestWindowHooks& hooks, std::shared_ptr<ToolsSlot> tools,
                                 GuestToastPoster* toasts, std::shared_ptr<GuestCommands> guest,
                                 const AgentBridgeSlot* agent) {
  if (!tools) tools = std::make_shared<ToolsSlot>();
  if (!guest) guest = std::make_shared<NoGuestCommands>();
  static NoAgent noAgent;
  static NoToasts noToasts;
  const AgentReadiness* readiness = agent ? static_cast<const AgentReadiness*>(agent) : &noAgent;
  GuestToastPoster* poster = toasts ? toasts : &noToasts;
  hooks.overlay.tools = std::make_shared<WindowToolsParts>(std::move(tools), *poster, std::move(guest), *readiness, agent);
}

}  // namespace pivla
