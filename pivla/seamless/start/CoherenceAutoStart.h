#pragma once
// The seamless auto-start: a VM whose start view asks for seamless mode keeps its window hidden
// at launch, shows the start indicator, waits for the guest agent's hello and the user's logon,
// then enters seamless mode by itself. When the guest cannot get there (no agent in time, tools
// too old, no logon, repeated failures) the VM window is revealed and, where the user can act, a
// banner says why. The decisions are the engine's CoherenceAutoStartDecider; this object feeds
// it the runner's events with the current uptime and carries out the actions it returns.
//
// Main thread only. Every closure it hands out (observers, timer, delayed entry, indicator and
// banner buttons, the controller's hidden-window query) holds it weakly.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/SerialQueue.h"
#include "pivla/seamless/start/CoherenceStartIndicator.h"
#include "pivla/seamless/start/HiddenWindowKeeper.h"
#include "pivla/seamless/start/SeamlessStartHost.h"
#include "pivla/settings/WindowSettings.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/Timer.h"
#include "vmm/seamless/CoherenceStartup.h"

namespace pivla::seamless {

// Free plus inactive host memory in MiB; none when the statistics cannot be read.
std::optional<int64_t> availableMemoryMiB();
// The same from the text of /proc/meminfo ("MemFree" and "Inactive" in KiB) and a page size.
std::optional<int64_t> availableMemoryMiBFromMeminfo(const std::string& meminfo, uint64_t pageSize);

class CoherenceAutoStart : public HiddenWindowKeeper, public std::enable_shared_from_this<CoherenceAutoStart> {
 public:
  using Decider = davoz::CoherenceAutoStartDecider;

  // `settings`: the start view, the guest, the disk, the view-settings key, the demonstration
  // and the seamless block's start values.
  static std::shared_ptr<CoherenceAutoStart> make(std::shared_ptr<SeamlessStartHost> host,
                                                  const WindowSettings& settings);
  ~CoherenceAutoStart();
  CoherenceAutoStart(const CoherenceAutoStart&) = delete;
  CoherenceAutoStart& operator=(const CoherenceAutoStart&) = delete;

  // Once, right after the window controller exists.
  void start();
  // An automatic start is armed and the VM window has not been revealed: an invisible VM window
  // then does not count as one the user has put away.
  bool pending() const { return pending_; }
  // The guest size to ask for while the start is pending; none when nothing is pending.
  std::optional<std::pair<int, int>> bootResolution() const;
  // The user wants the normal VM window (indicator button, menu, Dock icon).
  void showWindowRequested();
  bool keepsWindowHidden() const override;
  void showBanner(Decider::Banner banner);
  void showDemoIndicator(const std::string& status);

  davoz::CoherenceStartup::BootPresentation presentation() const { return presentation_; }
  const Decider& decider() const { return decider_; }
  const std::string& viewSettingsKey() const { return key_; }  // for tests
  std::shared_ptr<CoherenceStartIndicator> indicator() const { return indicator_; }
  std::shared_ptr<ui::NSView> banner() const { return banner_; }
  bool shuttingDown() const { return shuttingDown_; }

 private:
  CoherenceAutoStart(std::shared_ptr<SeamlessStartHost> host, const WindowSettings& settings);

  void perform(const Decider::Actions& actions);
  void noteAgentHello();
  void noteUserSession();
  void noteAgentLost();
  void noteSeamlessChanged();
  void noteGuestShuttingDown();
  void tick();
  void syncIndicator();
  void revealWindow(const std::string& reason);
  void enterSeamless();
  std::string statusText() const;
  void retryFromBanner();
  void closeBanner();
  void removeOwnBanner();
  bool agentReadyAt(int64_t version) const;
  bool windowVisible() const;
  double now() const;

  std::shared_ptr<SeamlessStartHost> host_;
  davoz::CoherenceStartup::BootPresentation presentation_;
  Decider decider_;
  bool pending_ = false;
  std::shared_ptr<CoherenceStartIndicator> indicator_;
  std::shared_ptr<ui::NSView> banner_;
  std::shared_ptr<runloop::Timer> timer_;
  std::shared_ptr<base::WorkItem> enterWork_;
  std::vector<notify::ObserverToken> observers_;
  bool shuttingDown_ = false;
  std::string key_;
};

}  // namespace pivla::seamless
