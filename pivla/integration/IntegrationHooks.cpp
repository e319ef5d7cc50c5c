/*
 * Connects the run's settings and links to the two long-lived integration objects, the switchboard
 * and the applications menu. The setup is stored first; the switchboard is made later, when the
 * agent bridge calls the object that install returned, and the menu is made when a window exists
 * or a windowless run asks for it. Each is created at most once and then kept, so toasts and test
 * commands check whether the switchboard exists yet.
 */
#include "pivla/integration/IntegrationHooks.h"

#include "base/Log.h"
#include "pivla/log/RunnerLog.h"
#include "platform/runloop/DispatchQueue.h"

namespace pivla {

// Reads the stored setup at the moment of the call, so install has to run before either function
// that makes the menu; otherwise the menu gets default settings, an empty home and no icon source.
GuestAppsMenu::Options IntegrationHooks::appsOptions() const {
  GuestAppsMenu::Options options;
  options.settings = setup_.settings;
  options.home = setup_.home;
  options.shims.appIcon = setup_.appIcon;
  options.links = links_;
  return options;
}

namespace {

// The agent bridge's start-up makes the switchboard with the kept setup's settings.
class StartedIntegrations final : public AgentIntegrations {
 public:
  explicit StartedIntegrations(std::function<void()> create) : create_(std::move(create)) {}
  void create() override { create_(); }

 private:
  std::function<void()> create_;
};

}  // namespace

std::shared_ptr<AgentIntegrations> IntegrationHooks::install(IntegrationSetup setup) {
  setup_ = std::move(setup);
  return std::make_shared<StartedIntegrations>([this] {
    // A repeated create call keeps the first switchboard, so the state it has gathered is not
    // replaced.
    if (integrations_) return;
    GuestIntegrations::Options options;
    options.notifySetting = setup_.settings.notifications;
    options.traySetting = setup_.settings.tray;
    options.links = links_;
    options.notifications.guestSystem = setup_.settings.guestSystem;
    integrations_ = GuestIntegrations::start(options);
  });
}

std::shared_ptr<GuestAppsMenu> IntegrationHooks::attachGuestApps(const std::shared_ptr<GuestWindowController>& gwc,
                                                                 const std::shared_ptr<ui::NSMenu>& mainMenu) {
  if (apps_) return apps_;
  apps_ = GuestAppsMenu::make(gwc, appsOptions());
  if (mainMenu) {
    // The window's menu bar has the item already, waiting for this menu: one item, not two.
    if (auto item = mainMenu->itemWithTitle("Windows Uygulamaları")) {
      item->setSubmenu(apps_->menu());
    } else {
      auto added = ui::NSMenuItem::make("Windows Uygulamaları");
      added->setSubmenu(apps_->menu());
      // Starts as the end position and moves to just after the matching item. With three items and
      // the match at index 1, the new item goes in at 2; without a match it is appended at 3.
      int at = mainMenu->numberOfItems();
      for (int i = 0; i < mainMenu->numberOfItems(); ++i)
        if (mainMenu->itemAtIndex(i)->title == "Görünüm") at = i + 1;
      mainMenu->insertItem(added, at);
    }
  }
  return apps_;
}

std::shared_ptr<GuestAppsMenu> IntegrationHooks::startGuestAppsWithoutWindow(const std::string& vm,
                                                                             const std::optional<std::string>& bundlePath) {
  if (apps_) return apps_;
  auto options = appsOptions();
  options.vmName = vm;
  options.bundlePath = bundlePath;
  // The null controller marks a run without a window, so the VM name and bundle path have to come
  // in through the options.
  apps_ = GuestAppsMenu::make(nullptr, std::move(options));
  return apps_;
}

void IntegrationHooks::postToast(const davoz::GuestToast& toast) {
  if (integrations_ && integrations_->notifications()) integrations_->notifications()->post(toast);
}

void IntegrationHooks::testCommand(std::vector<std::string> words) {
  // The words are moved into the closure because the caller's thread may be gone from this call
  // before the main queue runs it; integrations_ is read only there, on the main thread.
  runloop::DispatchQueue::main()->async([this, words = std::move(words)] {
    if (!integrations_) {
      base::logInfo(base::LogTag::v5Test, "tümleşme başlamadı");
      return;
    }
    integrations_->handleTestCommand(words);
  });
}

}  // namespace pivla
