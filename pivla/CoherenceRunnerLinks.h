#pragma once
// What seamless mode reaches of the run, over the runner session: the agent through the run's
// bridge slot (empty until the boot thread starts the bridge), the guest's pause, the desktop's
// settings, the display settings and the running front's presenter. Each call looks its part up in
// the session anew, since most of them come after seamless mode is wired. The guest tools' install
// is the run's one installer (toolsInstallerOf), not these links.
//
// Main thread.
#include "pivla/seamless/CoherenceAgent.h"
#include "pivla/seamless/CoherenceDisplay.h"
#include "pivla/seamless/CoherenceHost.h"

namespace pivla {

class RunnerSession;

class CoherenceRunnerLinks : public CoherenceAgent, public CoherenceHost, public CoherenceDisplay {
 public:
  // The session outlives these links.
  explicit CoherenceRunnerLinks(RunnerSession& session) : session_(session) {}

  bool ready() const override;
  std::optional<int64_t> guestVersion() const override;
  bool send(const davoz::AgentMessage& message) override;
  bool requestDisplay(int64_t width, int64_t height, std::optional<int64_t> dpi) override;

  bool paused() const override;
  bool reduceMotion() const override;
  std::optional<int64_t> availableMemoryMiB() const override;
  bool notificationsToMac() const override;

  davoz::DisplayQuality quality() const override;
  double guestScale(double backing) const override;
  std::shared_ptr<davoz::VDisplayPCI> vdisplay() const override;
  std::shared_ptr<davoz::VDisplayPresenter> presenter() const override;

 private:
  RunnerSession& session_;
};

}  // namespace pivla
