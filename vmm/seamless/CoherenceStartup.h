#pragma once
// Whether a VM opens straight into seamless mode, how the boot looks meanwhile, and the
// auto-start decider: a state machine that answers each event of one run with the ordered
// actions the runner carries out (show the window, show or remove a banner, enter).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vmm/display/policies/BootSplashRules.h"

namespace davoz {

namespace CoherenceStartup {

enum class ExitReason { user, agentLost, failed };
enum class BootPresentation { window, indicator };
enum class Support { supported, unsupportedOS, noAgentChannel };
std::string toString(ExitReason v);
std::string toString(BootPresentation v);
std::string toString(Support v);

inline constexpr const char* startViewValue = "coherence";

bool wanted(const std::optional<std::string>& startView, bool rememberedCoherence);
std::optional<bool> remembered(ExitReason afterExit);
// A set-up runs: an installer image (HV_ISO) and a disk (HV_DISK), both given and not empty, and
// the disk has no partition table yet.
bool installing(const std::optional<std::string>& iso, const std::optional<std::string>& disk,
                const std::function<bool(const std::string&)>& diskPartitioned);
BootPresentation bootPresentation(bool wanted, bool agentChannel, bool installing);
Support support(GuestOSHint guestOS, bool agentChannel);
bool effectiveWanted(bool requested, Support support);

}  // namespace CoherenceStartup

class CoherenceAutoStartDecider {
 public:
  enum class Phase { off, waitingAgent, waitingLogon, entering, active };
  enum class Banner { missing, outdated, repeated };
  enum class RevealReason { agentTimeout, outdatedTools, logon, failed, user, repeatedFailures };
  struct Action {
    enum class Kind { reveal, showBanner, enter, removeBanner };
    Kind kind;
    std::optional<RevealReason> reason;
    std::optional<Banner> banner;
    static Action reveal(RevealReason r) { return {Kind::reveal, r, std::nullopt}; }
    static Action showBanner(Banner b) { return {Kind::showBanner, std::nullopt, b}; }
    static Action enter() { return {Kind::enter, std::nullopt, std::nullopt}; }
    static Action removeBanner() { return {Kind::removeBanner, std::nullopt, std::nullopt}; }
    bool operator==(const Action&) const = default;
  };
  using Actions = std::vector<Action>;

  static std::string toString(Phase v);
  static std::string toString(Banner v);
  static std::string toString(RevealReason v);

  CoherenceAutoStartDecider(bool wanted, CoherenceStartup::BootPresentation presentation,
                            bool agentChannel, double now, double agentTimeout, double logonGrace,
                            int64_t maxFailures);

  double agentTimeout() const { return agentTimeout_; }
  double logonGrace() const { return logonGrace_; }
  Phase phase() const { return phase_; }
  bool revealed() const { return revealed_; }
  std::optional<Banner> banner() const { return banner_; }
  int64_t maxFailures() const { return maxFailures_; }
  int64_t failures() const { return failures_; }
  bool showsIndicator() const;
  bool armed() const { return phase_ != Phase::off; }
  Actions initialActions() const;

  Actions agentHello(int64_t version, double now);
  Actions userSession(double now);
  Actions entered();
  Actions exited(CoherenceStartup::ExitReason reason, double now);
  Actions agentLost(double now);
  Actions retry(bool agentReady, double now);
  Actions userShowWindow();
  Actions tick(double now);

 private:
  // The shared failure step: nothing to go on, or the actions of the reached limit.
  std::optional<Actions> failureStep();
  void reveal(RevealReason r, Actions& out);
  void show(Banner b, Actions& out);
  void clearBanner(Actions& out);

  double agentTimeout_;
  double logonGrace_;
  Phase phase_;
  bool revealed_;
  std::optional<Banner> banner_;
  std::optional<int64_t> agentVersion_;
  bool sessionSeen_ = false;
  std::optional<double> deadline_;
  int64_t maxFailures_;
  int64_t failures_ = 0;
};

}  // namespace davoz
