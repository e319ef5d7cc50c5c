#include "pivla/tools/ToolsWindow.h"

#include "pivla/agent/AgentBridgeSlot.h"
#include "pivla/tools/ToolsBanner.h"
#include "pivla/tools/ToolsInstallOverlayView.h"
#include "pivla/tools/ToolsUpdater.h"
#include "pivla/window/VMOverlayCoordinator.h"

namespace pivla {

namespace {

// Keeps the updater alive as long as the coordinator keeps its policies.
class ToolsUpdaterPolicy : public VMOverlayPolicy {
 public:
  explicit ToolsUpdaterPolicy(std::shared_ptr<ToolsUpdater> updater) : updater(std::move(updater)) {}
  std::shared_ptr<ToolsUpdater> updater;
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

}  // namespace

void installToolsWindowFactories(GuestWindowHooks& hooks, std::shared_ptr<ToolsSlot> tools,
                                 std::function<void(const davoz::GuestToast&)> postToast, ToolsUpdater::Exec exec,
                                 const AgentBridgeSlot* agent) {
  if (!tools) tools = std::make_shared<ToolsSlot>();
  hooks.overlayFactories.tools = [tools, agent](VMOverlayCoordinator& coordinator, GuestWindowController& controller) {
    return std::shared_ptr<VMOverlayPolicy>(ToolsBannerController::make(coordinator, controller, tools, agent));
  };
  hooks.overlayFactories.toolsOverlay = []() -> std::shared_ptr<VMToolsOverlay> {
    return ToolsInstallOverlayView::make();
  };
  hooks.overlay.toolsOverlayHiddenByUser = [tools] {
    if (auto driver = tools->keyboard()) driver->hideOverlay();
  };
  hooks.overlayFactories.toolsUpdater =
      [tools, postToast, exec, agent](VMOverlayCoordinator& coordinator,
                                      GuestWindowController& controller) -> std::shared_ptr<VMOverlayPolicy> {
    std::weak_ptr<VMOverlayCoordinator> weak = coordinator.shared_from_this();
    ToolsUpdater::Links links;
    // "CD'yi Tak" on the updater's banners: the window's own offer of the tools CD.
    std::weak_ptr<GuestWindowController> window =
        std::static_pointer_cast<GuestWindowController>(controller.shared_from_this());
    links.offerToolsCD = [window, tools] {
      if (auto c = window.lock()) offerToolsCD(*c, *tools);
    };
    links.addBanner = [weak](const ToolsBanner& b) -> std::shared_ptr<void> {
      auto c = weak.lock();
      if (!c) return nullptr;
      auto view = VMBannerView::make(b.symbol, b.text, b.warning);
      view->setToolTip(b.toolTip);
      for (const auto& button : b.buttons) view->addButton(button.title, styleOf(button.style), button.action);
      c->addBanner(view);
      return view;
    };
    links.removeBanner = [weak](const std::shared_ptr<void>& handle) {
      if (auto c = weak.lock()) c->removeBanner(std::static_pointer_cast<ui::NSView>(std::static_pointer_cast<VMBannerView>(handle)));
    };
    links.postToast = postToast;
    links.exec = exec;
    if (agent) links.agentReady = [agent] { return agent->ready(); };
    auto updater = ToolsUpdater::make(std::move(links), controller.settings());
    if (!updater) return nullptr;
    tools->setUpdater(updater);
    return std::make_shared<ToolsUpdaterPolicy>(std::move(updater));
  };
}

}  // namespace pivla
