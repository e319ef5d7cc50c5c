/*
 * Decides whether a start should lead into seamless mode and follows it there. The free functions
 * turn settings and guest facts into plain answers, and the decider is a state machine that moves
 * from waiting for the agent through waiting for a logon and entering to active, or to off. It
 * carries nothing out itself: its events return actions in the order they should happen. Time
 * comes in with the calls, so deadlines take effect only when tick is called.
 */
#include "vmm/seamless/CoherenceStartup.h"

namespace davoz {

namespace CoherenceStartup {

std::string toString(ExitReason v) {
  switch (v) {
    case ExitReason::user: return "user";
    case ExitReason::agentLost: return "agentLost";
    case ExitReason::failed: return "failed";
  }
  return "";
}

std::string toString(BootPresentation v) {
  return v == BootPresentation::window ? "window" : "indicator";
}

std::string toString(Support v) {
  switch (v) {
    case Support::supported: return "supported";
    case Support::unsupportedOS: return "unsupportedOS";
    case Support::noAgentChannel: return "noAgentChannel";
  }
  return "";
}

bool wanted(const std::optional<std::string>& startView, bool rememberedCoherence) {
  if (startView && *startView == startViewValue) return true;
  // A missing, empty or "last" setting follows the remembered state; a value that is neither this
  // nor startViewValue refuses seamless mode even if it was remembered.
  if (!startView || startView->empty() || *startView == "last") return rememberedCoherence;
  return false;
}

// Only an exit by the user yields something to remember; after a lost agent or a failure there is
// no new value.
std::optional<bool> remembered(ExitReason afterExit) {
  if (afterExit == ExitReason::user) return false;
  return std::nullopt;
}

bool installing(const std::optional<std::string>& iso, const std::optional<std::string>& disk,
                const std::function<bool(const std::string&)>& diskPartitioned) {
  // Returns before the disk is probed, so the callback is called only with a path that isn't
  // empty.
  if (!iso || iso->empty() || !disk || disk->empty()) return false;
  return !diskPartitioned(*disk);
}

BootPresentation bootPresentation(bool wanted, bool agentChannel, bool installing) {
  return wanted && agentChannel && !installing ? BootPresentation::indicator
                                               : BootPresentation::window;
}

Support support(GuestOSHint guestOS, bool agentChannel) {
  // Tested before the channel, so a Linux guest without one is reported as an unsupported system.
  if (guestOS == GuestOSHint::linux) return Support::unsupportedOS;
  return agentChannel ? Support::supported : Support::noAgentChannel;
}

bool effectiveWanted(bool requested, Support support) {
  return requested && support == Support::supported;
}

}  // namespace CoherenceStartup

using D = CoherenceAutoStartDecider;

std::string D::toString(Phase v) {
  switch (v) {
    case Phase::off: return "off";
    case Phase::waitingAgent: return "waitingAgent";
    case Phase::waitingLogon: return "waitingLogon";
    case Phase::entering: return "entering";
    case Phase::active: return "active";
  }
  return "";
}

std::string D::toString(Banner v) {
  switch (v) {
    case Banner::missing: return "missing";
    case Banner::outdated: return "outdated";
    case Banner::repeated: return "repeated";
  }
  return "";
}

std::string D::toString(RevealReason v) {
  switch (v) {
    case RevealReason::agentTimeout: return "agentTimeout";
    case RevealReason::outdatedTools: return "outdatedTools";
    case RevealReason::logon: return "logon";
    case RevealReason::failed: return "failed";
    case RevealReason::user: return "user";
    case RevealReason::repeatedFailures: return "repeatedFailures";
  }
  return "";
}

// The window counts as revealed from the start unless the indicator stands in for it, so later
// reveals then add no action. The failure limit is at least 1.
D::CoherenceAutoStartDecider(bool wanted, CoherenceStartup::BootPresentation presentation,
                             bool agentChannel, double now, double agentTimeout,
                             double logonGrace, int64_t maxFailures)
    : agentTimeout_(agentTimeout),
      logonGrace_(logonGrace),
      phase_(wanted && agentChannel ? Phase::waitingAgent : Phase::off),
      revealed_(!(wanted && agentChannel &&
                  presentation == CoherenceStartup::BootPresentation::indicator)),
      maxFailures_(maxFailures < 1 ? 1 : maxFailures) {
  // Set without an action, since a constructor can't return one; initialActions hands it out.
  if (wanted && !agentChannel) banner_ = Banner::missing;
  if (wanted && agentChannel) deadline_ = now + agentTimeout;
}

bool D::showsIndicator() const {
  return !revealed_ &&
         (phase_ == Phase::waitingAgent || phase_ == Phase::waitingLogon || phase_ == Phase::entering);
}

D::Actions D::initialActions() const {
  if (banner_) return {Action::showBanner(*banner_)};
  return {};
}

// Yields an action at most once: nothing here sets the flag back, so the first reason is the one
// reported.
void D::reveal(RevealReason r, Actions& out) {
  if (revealed_) return;
  revealed_ = true;
  out.push_back(Action::reveal(r));
}

// The same banner isn't announced twice, while a different one replaces it with no removal in
// between.
void D::show(Banner b, Actions& out) {
  if (banner_ == b) return;
  banner_ = b;
  out.push_back(Action::showBanner(b));
}

void D::clearBanner(Actions& out) {
  if (!banner_) return;
  banner_.reset();
  out.push_back(Action::removeBanner());
}

// Returns nothing below the limit, and the caller goes on with its own recovery. With a limit of
// 3, the third failure in a row turns the phase off, reveals the window and shows the banner.
std::optional<D::Actions> D::failureStep() {
  failures_ += 1;
  if (failures_ < maxFailures_) return std::nullopt;
  phase_ = Phase::off;
  deadline_.reset();
  Actions out;
  reveal(RevealReason::repeatedFailures, out);
  show(Banner::repeated, out);
  return out;
}

D::Actions D::agentHello(int64_t version, double now) {
  // Kept even when the phase ignores the greeting, because userSession looks at it later.
  agentVersion_ = version;
  Actions out;
  if (phase_ != Phase::waitingAgent) return out;
  if (version >= 4) {
    clearBanner(out);
    // The session may have been reported before the agent's greeting; then there is no logon to
    // wait for.
    if (sessionSeen_) {
      phase_ = Phase::entering;
      deadline_.reset();
      out.push_back(Action::enter());
    } else {
      phase_ = Phase::waitingLogon;
      deadline_ = now + logonGrace_;
    }
  } else {
    // A version below 4 ends the automatic start; a later greeting is then ignored until retry is
    // called.
    phase_ = Phase::off;
    reveal(RevealReason::outdatedTools, out);
    show(Banner::outdated, out);
  }
  return out;
}

D::Actions D::userSession(double) {
  // Recorded in any phase, so that a greeting arriving later can enter at once.
  sessionSeen_ = true;
  Actions out;
  // The second case arises after retry without a ready agent, which returns to waitingAgent but
  // keeps a version already known.
  if (phase_ == Phase::waitingLogon ||
      (phase_ == Phase::waitingAgent && agentVersion_ && *agentVersion_ >= 4)) {
    phase_ = Phase::entering;
    deadline_.reset();
    clearBanner(out);
    out.push_back(Action::enter());
  }
  return out;
}

D::Actions D::entered() {
  if (phase_ != Phase::off) {
    phase_ = Phase::active;
    deadline_.reset();
    // A successful entry clears the count, so only failures without an entry between them add up
    // to the limit.
    failures_ = 0;
  }
  return {};
}

D::Actions D::exited(CoherenceStartup::ExitReason reason, double now) {
  Actions out;
  // While off, exits are ignored and neither count as failures nor reveal anything.
  if (phase_ == Phase::off) return out;
  switch (reason) {
    case CoherenceStartup::ExitReason::user:
      phase_ = Phase::off;
      deadline_.reset();
      reveal(RevealReason::user, out);
      return out;
    case CoherenceStartup::ExitReason::agentLost:
      return agentLost(now);
    case CoherenceStartup::ExitReason::failed:
      if (auto limit = failureStep()) return *limit;
      phase_ = Phase::waitingLogon;
      // Another session report is needed before the next attempt. No deadline is set, as the
      // window is revealed right here.
      sessionSeen_ = false;
      deadline_.reset();
      reveal(RevealReason::failed, out);
      return out;
  }
  return out;
}

D::Actions D::agentLost(double now) {
  if (phase_ == Phase::off) return {};
  // Losing the agent counts as a failure only during entry; from another phase it just starts the
  // wait again.
  if (phase_ == Phase::entering) {
    auto limit = failureStep();
    // Cleared before the limit is returned, so that path leaves no stale version or session behind
    // either.
    agentVersion_.reset();
    sessionSeen_ = false;
    if (limit) return *limit;
  } else {
    agentVersion_.reset();
    sessionSeen_ = false;
  }
  phase_ = Phase::waitingAgent;
  deadline_ = now + agentTimeout_;
  return {};
}

// Works from any phase and is the way back from off, with a fresh failure count. A window already
// revealed stays so, and the indicator doesn't return.
D::Actions D::retry(bool agentReady, double now) {
  failures_ = 0;
  Actions out;
  clearBanner(out);
  if (agentReady) {
    phase_ = Phase::entering;
    deadline_.reset();
    out.push_back(Action::enter());
  } else {
    phase_ = Phase::waitingAgent;
    deadline_ = now + agentTimeout_;
  }
  return out;
}

// Leaves the phase and deadline alone, so the start goes on behind the visible window.
D::Actions D::userShowWindow() {
  Actions out;
  reveal(RevealReason::user, out);
  return out;
}

// The deadline is dropped before acting, so it fires once, at the exact time or later: set to 70,
// it does nothing at 69.9 and fires at 70. The phase stays, so a late agent or logon can still
// lead to entry.
D::Actions D::tick(double now) {
  Actions out;
  if (!deadline_ || now < *deadline_) return out;
  deadline_.reset();
  if (phase_ == Phase::waitingLogon) {
    reveal(RevealReason::logon, out);
  } else if (phase_ == Phase::waitingAgent) {
    reveal(RevealReason::agentTimeout, out);
    // A banner already up is kept, as it may give a more exact reason.
    if (!banner_) show(Banner::missing, out);
  }
  return out;
}

}  // namespace davoz
