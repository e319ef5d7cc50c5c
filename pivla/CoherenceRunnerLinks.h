#pragma once
// What seamless mode reaches of the run, over the runner session: the agent through the run's
// bridge slot (empty until the boot thread starts the bridge), the guest's pause, the desktop's
// settings, the display settings, the guest integration's notification switch, the board's
// paravirtual display and the running front's presenter. The integration and the front are there
// before seamless mode and given here; the bridge, the board and the front's presenter come later
// and are looked up at each call. The guest tools' install is the run's one installer (toolsInstallerOf), not
// these links.
//
// Main thread.
#include "pivla/seamless/CoherenceAgent.h"
#include "pivla/seamless/CoherenceDisplay.h"
#include "pivla/seamless/CoherenceHost.h"

namespace pivla {

class IntegrationHooks;
class RunnerFront;
class RunnerSession;

class CoherenceRunnerLinks : public CoherenceAgent, public CoherenceHost, public CoherenceDisplay {
 public:
  // The session, its integration and its front (none: a run without one, as the demonstration)
  // outlive these links.
  CoherenceRunnerLinks(RunnerSession& session, const IntegrationHooks& integration, const RunnerFront* front)
      : session_(session), integration_(integration), front_(front) {}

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
  const IntegrationHooks& integration_;
  const RunnerFront* front_;
};

}  // namespace pivla
