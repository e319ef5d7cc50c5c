#include "pivla/integration/IntegrationHooks.h"

#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/integration/GuestAppsMenu.h"
#include "pivla/integration/GuestIntegrations.h"

namespace pivla {
namespace {

IntegrationSetup& setupSlot() {
  static IntegrationSetup setup;
  return setup;
}

std::shared_ptr<GuestAppsMenu>& appsSlot() {
  static std::shared_ptr<GuestAppsMenu> apps;
  return apps;
}

GuestAppsMenu::Options appsOptions() {
  GuestAppsMenu::Options options;
  options.env = setupSlot().env;
  options.home = setupSlot().home;
  options.shims.appIcon = setupSlot().appIcon;
  return options;
}

}  // namespace

namespace {

// The agent bridge's start-up makes the integrations with the kept setup's environment.
class StartedIntegrations final : public AgentIntegrations {
 public:
  void create() override {
    GuestIntegrations::Options options;
    options.env = setupSlot().env;
    GuestIntegrations::start(options);
  }
};

}  // namespace

std::shared_ptr<AgentIntegrations> installIntegrationHooks(IntegrationSetup setup) {
  setupSlot() = std::move(setup);
  return std::make_shared<StartedIntegrations>();
}

std::shared_ptr<GuestAppsMenu> attachGuestApps(const std::shared_ptr<GuestWindowController>& gwc,
                                               const std::shared_ptr<ui::NSMenu>& mainMenu) {
  if (appsSlot()) return appsSlot();
  appsSlot() = GuestAppsMenu::make(gwc, appsOptions());
  if (mainMenu) {
    // The window's menu bar has the item already, waiting for this menu: one item, not two.
    if (auto item = mainMenu->itemWithTitle("Windows Uygulamaları")) {
      item->setSubmenu(appsSlot()->menu());
    } else {
      auto added = ui::NSMenuItem::make("Windows Uygulamaları");
      added->setSubmenu(appsSlot()->menu());
      int at = mainMenu->numberOfItems();
      for (int i = 0; i < mainMenu->numberOfItems(); ++i)
        if (mainMenu->itemAtIndex(i)->title == "Görünüm") at = i + 1;
      mainMenu->insertItem(added, at);
    }
  }
  return appsSlot();
}

std::shared_ptr<GuestAppsMenu> startGuestAppsWithoutWindow(const std::string& vm,
                                                           const std::optional<std::string>& bundlePath) {
  if (appsSlot()) return appsSlot();
  auto options = appsOptions();
  options.vmName = vm;
  options.bundlePath = bundlePath;
  appsSlot() = GuestAppsMenu::make(nullptr, std::move(options));
  return appsSlot();
}

std::shared_ptr<GuestAppsMenu> guestApps() { return appsSlot(); }

void integrationTestCommand(std::vector<std::string> words) { GuestIntegrations::testCommand(std::move(words)); }

}  // namespace pivla
