#pragma once
// The switchboard of the agent's two version-5 integrations: the guest's toast notifications
// mirrored on the Mac (GuestNotifications) and its notification-area icons as a menu-bar item
// (GuestTrayMenu). From the two settings and whether seamless mode runs it decides what the
// agent should report, tells the agent with subscription messages (re-sent after every agent
// event, retried every second until a send succeeds), forwards the reports, and answers the
// control FIFO's "notif" and "tray" test commands.
//
// Main thread only, except testCommand (any thread; hops to the main queue).
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pivla/integration/GuestNotifications.h"
#include "pivla/integration/RunnerLinks.h"
#include "pivla/integration/GuestTrayMenu.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/Timer.h"
#include "vmm/agent/AgentMessage.h"
#include "vmm/agent/NotifyTrayPolicy.h"

namespace pivla {

class GuestIntegrations : public std::enable_shared_from_this<GuestIntegrations> {
 public:
  struct Options {
    // The notification and tray switches.
    davoz::GuestIntegrationSetting notifySetting = davoz::GuestIntegrationSetting::coherenceOnly;
    davoz::GuestIntegrationSetting traySetting = davoz::GuestIntegrationSetting::coherenceOnly;
    // None: the default centre.
    notify::NotificationCenter* center = nullptr;
    // Its `links` are taken from below.
    GuestNotifications::Options notifications;
    // What the integrations read of the runner; none: a window and no seamless mode.
    std::shared_ptr<const integration::RunnerLinks> links;
  };

  // Main queue: makes the switchboard and starts listening to the agent bridge.
  static std::shared_ptr<GuestIntegrations> start(Options options);

  // Main queue: a "notif"/"tray" command line (its words, command included).
  void handleTestCommand(const std::vector<std::string>& words);

  ~GuestIntegrations();

  bool notificationsEnabled() const;
  bool trayEnabled() const;
  const integration::RunnerLinks& links() const { return *options_.links; }
  davoz::GuestIntegrationSetting notifySetting() const { return notifySetting_; }  // for tests
  davoz::GuestIntegrationSetting traySetting() const { return traySetting_; }
  const std::shared_ptr<GuestNotifications>& notifications() const { return notifications_; }
  // Made at first use.
  GuestTrayMenu& tray();
  bool trayMade() const { return tray_ != nullptr; }  // for tests
  std::optional<bool> sentNotify() const { return sentNotify_; }  // for tests
  std::optional<bool> sentTray() const { return sentTray_; }

  void handleIntegrationMessage(const davoz::AgentMessage& message);
  void agentDisconnected();
  void agentEvent(const std::string& name);
  void syncSubscriptions();

  static std::string toString(davoz::GuestIntegrationSetting setting);

 private:
  explicit GuestIntegrations(Options options);
  void install();
  void emptyTray();

  Options options_;
  davoz::GuestIntegrationSetting notifySetting_;
  davoz::GuestIntegrationSetting traySetting_;
  std::shared_ptr<GuestNotifications> notifications_;
  std::shared_ptr<GuestTrayMenu> tray_;
  std::optional<bool> sentNotify_;
  std::optional<bool> sentTray_;
  std::shared_ptr<runloop::Timer> timer_;
  std::vector<notify::ObserverToken> observers_;
};

}  // namespace pivla
