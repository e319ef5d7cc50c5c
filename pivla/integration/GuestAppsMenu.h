#pragma once
// The runner's view of the Windows applications in the guest: asks the agent for the list and
// the large icons (kept in an icon cache on disk), offers the applications and the guest's open
// windows in the "Windows Uygulamaları" menu and the Dock menu, starts applications, opens Mac
// files in Windows, keeps the application shims in step with the list, and serves the shims'
// launch requests and the guest's requests to open files on the Mac.
//
// Main thread only; shim file work goes to the shim queue, file copies to a global queue.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pivla/integration/RunnerLinks.h"
#include "pivla/integration/AppShimSync.h"
#include "pivla/integration/GuestURLRouter.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/DispatchSource.h"
#include "platform/runloop/Timer.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"
#include "platform/workspace/Workspace.h"
#include "vmm/agent/AgentMessage.h"
#include "vmm/sharedfs/ShareSpec.h"

namespace pivla {

class GuestWindowController;

class GuestAppsMenu : public ui::NSApplicationDelegate, public ui::NSMenuDelegate, public GuestURLRouter::Owner {
 public:
  // The menu's modal questions. Without one given the menu shows the real open panel and alerts.
  class Dialogs {
   public:
    virtual ~Dialogs() = default;
    // Asks the user for a file to open in Windows, starting in `folder`; none when cancelled.
    virtual std::optional<std::string> chooseFile(const std::string& folder) = 0;
    virtual void alert(const std::string& message, const std::string& informative) = 0;
  };
  struct Options {
    IntegrationSettings settings;  // the run's integration settings
    std::string home;      // empty: $HOME
    notify::NotificationCenter* center = nullptr;  // none: the default centre
    AppShimSync::Options shims;                      // home is taken from here when empty
    std::shared_ptr<workspace::Workspace> workspace;  // none: the shared one
    std::shared_ptr<Dialogs> dialogs;  // none: the open panel and modal alerts
    // The VM when there is no window controller (a run without a window): its name and bundle
    // path. With a controller its Info gives them.
    std::string vmName;
    std::optional<std::string> bundlePath;
    // What the menu reads of the runner (no window, seamless mode's Dock list and actions); none:
    // a window and no seamless mode.
    std::shared_ptr<const integration::RunnerLinks> links;
  };
  static constexpr double requestInterval = 60;
  static constexpr double sessionDelay = 5;
  static constexpr double resyncDelay = 2;
  static constexpr double retryInterval = 5;

  // `gwc` may be null in a runner without a window: the list, icons, shims, launch requests, URL
  // router and open-on-host then work as ever, and toasts go nowhere.
  static std::shared_ptr<GuestAppsMenu> make(const std::shared_ptr<GuestWindowController>& gwc, Options options);
  ~GuestAppsMenu() override;

  // The user's toggle in this run, else HV_APP_SHIMS, else the user default "pivla.appStubs".
  bool stubsEnabled() const;

  const std::shared_ptr<ui::NSMenu>& menu() const { return menu_; }
  std::shared_ptr<ui::NSMenu> dockMenu();
  bool shouldHandleReopen();
  AppShimSync& shims();
  GuestURLRouter& urlRouter();

  const std::vector<davoz::GuestApp>& apps() const { return apps_; }
  const std::map<std::string, std::vector<uint8_t>>& bigIcons() const { return bigIcons_; }  // for tests
  bool sessionSeen() const { return sessionSeen_; }
  bool retrying() const { return retryTimer_ != nullptr; }  // for tests

  void requestApps(bool force);
  void userSessionStarted();
  void handleIntegrationMessage(const davoz::AgentMessage& message);
  void resyncShims(std::function<void(AppShimSync::Counts)> completion = nullptr);
  void requestIcons();
  void scheduleShimResync();
  void build(ui::NSMenu& menu, bool dock);
  void launch(const std::string& target, const std::optional<std::string>& file, const std::string& name);
  void openInWindows(const std::string& file, const std::string& target, const std::string& name);
  void toggleShims();
  void revealShims();
  std::string iconCacheFile(const std::string& target) const;
  static std::string iconCacheFile(const std::string& home, const std::string& vm, const std::string& target);

  // Launch requests and file hand-over.
  std::string requestDirectory() const;
  void writeAliveFile();
  void startRequestWatcher();
  void processRequests();
  void perform(const davoz::AppShim::Request& request);
  void sendToWindows(const std::string& file, const std::string& target, const std::string& name,
                     const std::vector<davoz::ShareSpec>& shares);
  void openOnHost(const std::string& guestPath);

  // The URL router's owner: its toasts, the shims' resync and the opener shim's path.
  void urlToast(const std::string& text, const std::string& symbol) override;
  void resyncURLShims(std::function<void()> completion) override;
  std::string openerApp() override;

  // Menu delegate and application delegate.
  void menuNeedsUpdate(ui::NSMenu& menu) override;
  std::shared_ptr<ui::NSMenu> applicationDockMenu() override { return dockMenu(); }
  bool applicationShouldHandleReopen(bool) override { return shouldHandleReopen(); }

  // Applications named b, A, a10, a2 sort as A, a2, a10, b.
  static bool standardLess(const std::string& a, const std::string& b);

 private:
  GuestAppsMenu(const std::shared_ptr<GuestWindowController>& gwc, Options options);
  void install();
  bool agentReady() const;
  bool guestReadyForRequests() const;
  std::string vmName() const;
  std::optional<std::string> bundlePath() const;
  void toast(const std::string& text, const std::string& symbol, double seconds);
  std::vector<davoz::ShareSpec> shares() const;
  void refuseOpenOnHost(const std::string& reason, const std::string& path);
  std::optional<size_t> indexOf(ui::NSObject* sender) const;
  void chooseFileToOpen(const std::string& target, const std::string& name);
  std::shared_ptr<GuestAppsMenu> self() { return std::static_pointer_cast<GuestAppsMenu>(shared_from_this()); }

  std::weak_ptr<GuestWindowController> gwc_;
  Options options_;
  // The user's toggle of the shims in this run, if any.
  std::optional<bool> stubsOverride_;
  std::string home_;
  std::vector<davoz::GuestApp> apps_;
  std::map<std::string, std::shared_ptr<ui::NSImage>> icons_;
  std::optional<double> lastRequest_;
  std::optional<double> lastReceived_;
  std::vector<notify::ObserverToken> observers_;
  std::shared_ptr<runloop::DispatchSource> requestWatcher_;
  std::shared_ptr<AppShimSync> shims_;
  std::shared_ptr<GuestURLRouter> urlRouter_;
  std::map<std::string, std::vector<uint8_t>> bigIcons_;
  std::set<std::string> iconsRequested_;
  std::shared_ptr<base::WorkItem> shimResync_;
  bool sessionSeen_ = false;
  std::shared_ptr<runloop::Timer> retryTimer_;
  std::shared_ptr<ui::NSMenu> menu_;
  std::shared_ptr<ui::NSObject> windowActions_;
};

}  // namespace pivla
