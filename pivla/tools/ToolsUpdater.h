#pragma once
// Keeps the guest tools of a Windows guest installed and current while the guest agent is
// connected: probes the guest through the agent's program execution, lets the update policy
// decide, starts the installer on the tools CD, follows its state file until Windows has
// restarted, and tells the user in a banner above the guest view and, at the end, in a toast.
// Also answers the control pipe's "tools" command and takes install requests from the window and
// from the control-center application ("com.kelto.toolsInstall").
//
// Main thread only. Guest commands run on the exec host's queue; their results are brought back
// to the main queue before anything here runs. Everything that may outlive the updater holds it
// weakly.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pivla/agent/AgentReadiness.h"
#include "pivla/agent/GuestCommands.h"
#include "pivla/agent/GuestToastPoster.h"
#include "pivla/tools/ToolsBannerStrip.h"
#include "pivla/settings/WindowSettings.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/runloop/Timer.h"
#include "vmm/agent/GuestExecMessages.h"
#include "vmm/agent/NotifyTrayMessages.h"
#include "vmm/integration/ToolsProbe.h"
#include "vmm/runner/decisions/RunnerDecisions.h"

namespace pivla {

struct ToolsStatusReport {
  bool agent = false;
  std::optional<davoz::ToolsProbe> probe;
  std::string action;
  std::string message;
  bool operator==(const ToolsStatusReport&) const = default;
};

// A banner as the updater asks for it; the window's banner strip builds the view.
struct ToolsBanner {
  enum class Style { push, secondary, link, close };
  struct Button {
    std::string title;
    Style style = Style::push;
    std::function<void()> action;
  };
  bool warning = false;
  std::string symbol;
  std::string text;
  std::string toolTip;
  std::vector<Button> buttons;
};

class ToolsUpdater : public std::enable_shared_from_this<ToolsUpdater> {
 public:
  using ExecCompletion = GuestCommands::Completion;

  struct State {
    std::optional<std::string> cdVersion;
    int64_t attempts = 0;
    bool pending = false;
    bool operator==(const State&) const = default;
  };

  static constexpr const char* stateFileName = "tools-auto.json";
  // Far above any state the updater writes.
  static constexpr size_t maxStateBytes = 65535;
  static constexpr const char* requestFileName = "tools-install-request";
  static constexpr const char* installToolsNotification = "com.kelto.toolsInstall";
  static constexpr int64_t toastID = 7630703;

  // Null when no agent is expected in this guest or in a demonstration; `settings` are the
  // window's (what the run wants of the tools, the bundle). The banners go to `strip`, the guest
  // commands to `guest` (their completions arrive on its queue), the final word to `toasts`;
  // `agent` and `toasts` outlive the updater. `distributed` is the session bus's centre when null.
  static std::shared_ptr<ToolsUpdater> make(const WindowSettings& settings, std::shared_ptr<ToolsBannerStrip> strip,
                                            const AgentReadiness& agent, std::shared_ptr<GuestCommands> guest,
                                            GuestToastPoster& toasts,
                                            notify::DistributedNotificationCenter* distributed = nullptr);
  ~ToolsUpdater();
  ToolsUpdater(const ToolsUpdater&) = delete;
  ToolsUpdater& operator=(const ToolsUpdater&) = delete;

  void install(std::function<void(const ToolsStatusReport&)> completion = nullptr);
  // The control pipe's "status": parse on the main queue, then report without acting.
  void handleProbeResult(const davoz::GuestExecResult& result,
                         std::function<void(std::optional<davoz::ToolsProbe>, std::optional<std::string>)> then);
  void statusReport(const std::optional<davoz::ToolsProbe>& probe, const std::optional<std::string>& error,
                    const std::function<void(const ToolsStatusReport&)>& completion);
  static void writeStatus(const ToolsStatusReport& report, const std::string& path);
  static std::string actionName(const davoz::ToolsAction& action);

  const std::optional<davoz::ToolsProbe>& last() const { return last_; }
  const davoz::ToolsWants& wants() const { return wants_; }
  bool busy() const { return busy_; }
  bool polling() const { return poll_ != nullptr; }  // for tests
  // The banner last shown, for tests.
  const std::optional<std::string>& bannerText() const { return lastBannerText_; }
  bool bannerShown() const { return banner_ != nullptr; }
  // The buttons of the banner shown now; tests press them.
  const std::vector<ToolsBanner::Button>& bannerButtons() const { return bannerButtons_; }
  State loadState() const;
  GuestCommands& guest() { return *guest_; }

 private:
  ToolsUpdater(std::shared_ptr<ToolsBannerStrip> strip, const AgentReadiness& agent,
               std::shared_ptr<GuestCommands> guest, GuestToastPoster& toasts,
               notify::DistributedNotificationCenter* distributed);
  void start(const WindowSettings& settings);
  bool agentReady() const;
  void scheduleCheck(double seconds);
  void check();
  void agentDisconnected();
  void probe(bool requested, std::function<void(const ToolsStatusReport&)> completion);
  void runProbe(bool requested, std::function<void(const ToolsStatusReport&)> completion);
  void probeFinished(const std::optional<davoz::ToolsProbe>& probe, const std::optional<std::string>& error,
                     bool requested, const std::function<void(const ToolsStatusReport&)>& completion);
  void evaluate(const davoz::ToolsProbe& probe, bool requested,
                const std::function<void(const ToolsStatusReport&)>& completion);
  std::string message(const davoz::ToolsAction& action) const;
  int64_t attempts(const std::optional<std::string>& cdVersion) const;
  // The stored count as the policy takes it.
  static int policyCount(int64_t attempts);
  void saveState(const std::optional<std::string>& cdVersion, int64_t attempts, bool pending);
  void writeInstallRequest();
  bool consumeInstallRequest();
  void installFinished(const davoz::GuestExecResult& result);
  void startStatePoll();
  void stopStatePoll();
  void pollTick();
  void pollFinished(const davoz::GuestExecResult& result);
  void showPhase(const davoz::ToolsProbe::Phase& phase);
  void showBanner(bool warning, const std::string& symbol, const std::string& text, bool retry,
                  std::vector<std::pair<std::string, std::function<void()>>> actions, double hideAfter, bool sticky);
  void hideBanner();
  void notify(const std::string& title, const std::string& body);
  // Runs `body` on the main queue with the updater, when it still exists.
  std::function<void(const davoz::GuestExecResult&)> onMain(std::function<void(ToolsUpdater&, const davoz::GuestExecResult&)> body);

  std::shared_ptr<ToolsBannerStrip> strip_;
  const AgentReadiness& agent_;
  std::shared_ptr<GuestCommands> guest_;
  GuestToastPoster& toasts_;
  notify::DistributedNotificationCenter* distributed_;
  davoz::ToolsWants wants_;
  std::optional<std::string> bundle_;
  std::shared_ptr<void> banner_;        // the banner shown now (an identity token)
  std::shared_ptr<void> bannerHandle_;  // the window's handle of it, when it has one
  std::vector<ToolsBanner::Button> bannerButtons_;
  std::vector<notify::ObserverToken> observers_;
  std::optional<uint64_t> distObserver_;
  std::shared_ptr<runloop::WorkItem> checkWork_;
  std::shared_ptr<runloop::Timer> poll_;
  bool busy_ = false;
  davoz::ToolsStatePoll statePoll_;
  bool requestedPending_ = false;
  std::optional<davoz::ToolsProbe> last_;
  std::optional<std::string> lastBannerText_;
  State memoryState_;
};

}  // namespace pivla
