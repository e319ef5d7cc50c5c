#pragma once
// The runner's single link to the guest agent: the host end of the agent channel on the agent
// port, turning the channel's events (port opened or closed, hello, messages) into runner
// actions, log lines and local notifications, and pushing host state to the guest (time,
// clipboard, cursor mode, shared profile folders, guest effects, remote desktop, display mode).
//
// Threads: the session delivers open-change, hello and message events on the port's callback
// queue; those handlers log, decode, update the lock-guarded fields and hand the rest to `q_`
// (serial, "kelto.agent.bridge": timers, clipboard, sends) or to the main queue (notifications,
// window providers, guest effects, the update guard). `infoLock_` guards the guest's IP and the
// last display request and is never held across a send. `lastMonitors_` lives on the delivery
// thread. The parts of the run it reaches (AgentHosts) are set before the bridge starts and read
// on the main queue, except the network's answer (delivery thread).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pivla/log/RunnerNotifications.h"
#include "pivla/agent/AgentCursor.h"
#include "pivla/agent/AgentHosts.h"
#include "pivla/settings/AgentSettings.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/runloop/DispatchSource.h"
#include "vmm/agent/AgentHostSession.h"
#include "vmm/agent/Clipboard.h"
#include "vmm/display/policies/GuestResolutionPolicy.h"
#include "pivla/agent/AgentBridgeSlot.h"

namespace davoz {
class PointerLayoutStore;
}

namespace pivla {

class GuestExecHost;
class HostPasteboard;
class UpdateGuard;

class GuestAgentBridge : public std::enable_shared_from_this<GuestAgentBridge> {
 public:
  using Size = davoz::GuestResolutionPolicy::Size;

  static constexpr const char* agentConnected = RunnerNotifications::agentConnected;
  static constexpr const char* agentDisconnected = RunnerNotifications::agentDisconnected;
  static constexpr const char* userSessionStarted = RunnerNotifications::userSessionStarted;
  static constexpr const char* integrationMessage = RunnerNotifications::integrationMessage;
  static constexpr const char* gpu3DReport = RunnerNotifications::gpu3DReport;
  static constexpr const char* dwmReport = RunnerNotifications::dwmReport;
  // Posted to the workspace centre when the host wakes from sleep.
  static constexpr const char* didWakeNotification = "NSWorkspaceDidWakeNotification";
  static constexpr const char* setupISOName = "kelto-setup-d1.iso";

  using CursorUpdate = AgentCursorUpdate;

  struct Options {
    AgentSettings settings;  // what the runner's settings say of the bridge
    // The Mac side of the clipboard; none leaves both clipboards independent.
    std::shared_ptr<HostPasteboard> pasteboard;
    // The run's guest execution and update guard; none: the bridge makes its own.
    std::shared_ptr<GuestExecHost> exec;
    std::shared_ptr<UpdateGuard> updateGuard;
    notify::NotificationCenter* center = nullptr;           // local notifications
    notify::NotificationCenter* workspaceCenter = nullptr;  // host wake
    // The run's pointer layout store, which the bridge fills from the guest's monitor reports;
    // outlives the bridge. None: the bridge keeps one of its own that nothing else reads.
    davoz::PointerLayoutStore* pointerLayout = nullptr;
    // What the runner's other parts give the bridge (the window, the host cursor, the guest
    // integrations, the network), read when used; the run's session owns it and sets each part
    // as it comes up. Outlives the bridge; none: every part it reaches is absent.
    const AgentHosts* hosts = nullptr;
  };

  // Boot thread: creates the run's bridge once into `slot` (the session's); later calls, or one
  // without a port, change nothing and return the existing bridge (or none).
  static std::shared_ptr<GuestAgentBridge> start(AgentBridgeSlot& slot, std::shared_ptr<davoz::AgentPort> port,
                                                 Options options);
  // A bridge that is not the run's (tests).
  static std::shared_ptr<GuestAgentBridge> create(std::shared_ptr<davoz::AgentPort> port, Options options);
  ~GuestAgentBridge();

  const std::shared_ptr<davoz::AgentHostSession>& session() const { return session_; }
  // Any thread: one message to the agent; false when the port is gone.
  bool send(const davoz::AgentMessage& message) { return session_->send(message); }
  // The two switches as read at creation (tests).
  bool clipboardOn() const { return clipboardOn_; }
  bool timeOn() const { return timeOn_; }
  std::optional<std::string> guestIP() const;
  std::optional<Size> lastRequested() const;

  // Any thread. False for a mode outside 320...16384 × 200...16384 (not remembered), when the
  // agent is not ready (remembered for the next logon resolution) or the send failed.
  bool requestDisplay(int64_t width, int64_t height, std::optional<int64_t> dpi);
  // Hops to the main queue and asks the guest for the mode the session should come up at.
  void sendLogonResolution(const std::string& reason);
  // Hops to the main queue and sends "guest-effects".
  void sendGuestEffects();
  // One second later, on q_, a time sync.
  void scheduleTimeSync();

  // Waits until the work queued on q_ so far has run (tests).
  void drain();

  // A text the guest chose, for one line of the runner's log: its control characters (a line
  // feed above all, which would start a line the runner never wrote) shown as \xNN.
  static std::string guestText(std::string_view text);


 private:
  GuestAgentBridge(std::shared_ptr<davoz::AgentPort> port, Options options);
  // The parts of Options, or none at all.
  const AgentHosts& hosts() const;
  void install();

  // Session events (delivery thread).
  void portOpenChanged(bool open);
  void handleHello(int64_t version);
  void handleMessage(const davoz::AgentMessage& message);

  // q_.
  void agentReady();
  void syncTime();
  void sendCursorMode();
  void sendShareProfile();
  void sendRemoteDesktop();
  void pollClipboard();
  void restartClipboard();
  void pushHostClipboard();
  void applyGuestClipboard(const davoz::ClipboardContent& content);
  void hostDidWake();

  void handleGuestInfo(const davoz::AgentMessage::GuestInfo& info);
  void handleGPUReport(const std::string& raw);
  void handleUserSession(const davoz::AgentMessage::UserSession& session);
  void handleStatus(const davoz::AgentMessage& message);
  void handleMonitors(const davoz::AgentMessage::Monitors& monitors);
  void removeSetupISO();
  void postMain(const std::string& name, const davoz::AgentMessage* object = nullptr,
                notify::UserInfo info = {});
  void mainAsync(std::function<void(GuestAgentBridge&)> work);
  void onQ(std::function<void(GuestAgentBridge&)> work);

  Options options_;
  // The store the bridge keeps when its options name none.
  std::shared_ptr<davoz::PointerLayoutStore> ownPointerLayout_;
  std::shared_ptr<runloop::DispatchQueue> q_;
  std::shared_ptr<davoz::AgentHostSession> session_;
  davoz::ClipboardSyncFilter filter_{0};       // q_
  std::optional<davoz::AgentMessage> lastMonitors_;  // delivery thread
  std::shared_ptr<runloop::DispatchSource> pollTimer_;
  std::shared_ptr<runloop::DispatchSource> timeTimer_;
  std::optional<notify::ObserverToken> wakeObserver_;
  std::vector<davoz::ClipboardFiles::Share> clipboardShares_;  // resolved once
  bool clipboardOn_ = true;
  bool timeOn_ = true;
  mutable std::mutex infoLock_;
  std::optional<std::string> guestIP_;
  std::optional<Size> lastRequested_;
  std::optional<int64_t> lastDpi_;
};

}  // namespace pivla
