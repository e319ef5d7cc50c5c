/*
 * Checks the decisions about entering Coherence at start-up, first the stateless questions and
 * then the decider that runs them through time. The decider takes events such as a greeting, a
 * logon, a tick or a failure, changes phase and returns the actions its caller has to carry out.
 * Times are passed in as numbers, so each run can be replayed exactly. Once the window has been
 * revealed, later events in these runs do not ask for it again.
 */
#include "vmm/seamless/CoherenceStartup.h"

#include <gtest/gtest.h>

#include <functional>

namespace davoz {
namespace {

namespace S = CoherenceStartup;
using D = CoherenceAutoStartDecider;
using A = D::Action;
using Phase = D::Phase;
using Banner = D::Banner;
using Why = D::RevealReason;

TEST(CoherenceStartup, PureQuestions) {
  EXPECT_TRUE(S::wanted("coherence", false));
  // An unset, empty or "last" setting follows the remembered state in the second argument. An
  // explicit other mode, tested below, refuses even when the remembered state is true.
  for (auto v : {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("last")}) {
    EXPECT_TRUE(S::wanted(v, true));
    EXPECT_FALSE(S::wanted(v, false));
  }
  EXPECT_FALSE(S::wanted("window", true));
  EXPECT_FALSE(S::wanted("fullScreen", true));
  EXPECT_EQ(S::remembered(S::ExitReason::user), false);
  // Only an exit by the user yields a value to remember; a lost agent or a failure gives none, so
  // it says nothing about what the user wants.
  EXPECT_EQ(S::remembered(S::ExitReason::agentLost), std::nullopt);
  EXPECT_EQ(S::remembered(S::ExitReason::failed), std::nullopt);

  // The counter proves when the disk is looked at: twice for the two complete pairs of paths, and
  // not again when either path is missing or empty.
  int calls = 0;
  auto partitioned = [&](bool answer) {
    return [&calls, answer](const std::string& path) {
      ++calls;
      EXPECT_EQ(path, "/d.img");
      return answer;
    };
  };
  EXPECT_TRUE(S::installing("/w.iso", "/d.img", partitioned(false)));
  EXPECT_FALSE(S::installing("/w.iso", "/d.img", partitioned(true)));
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(S::installing(std::nullopt, std::nullopt, partitioned(false)));
  EXPECT_FALSE(S::installing("", "/d.img", partitioned(false)));
  EXPECT_FALSE(S::installing("/w.iso", "", partitioned(false)));
  EXPECT_EQ(calls, 2);

  EXPECT_EQ(S::bootPresentation(true, true, false), S::BootPresentation::indicator);
  EXPECT_EQ(S::bootPresentation(true, true, true), S::BootPresentation::window);
  EXPECT_EQ(S::bootPresentation(true, false, false), S::BootPresentation::window);
  EXPECT_EQ(S::support(GuestOSHint::linux, true), S::Support::unsupportedOS);
  // An unknown system is given the benefit of the doubt, while a known unsupported one is refused
  // even with an agent channel.
  EXPECT_EQ(S::support(GuestOSHint::unknown, true), S::Support::supported);
  EXPECT_EQ(S::support(GuestOSHint::windows, false), S::Support::noAgentChannel);
  EXPECT_TRUE(S::effectiveWanted(true, S::Support::supported));
  EXPECT_FALSE(S::effectiveWanted(true, S::Support::noAgentChannel));
  EXPECT_EQ(S::toString(S::Support::unsupportedOS), "unsupportedOS");
  EXPECT_EQ(D::toString(Why::repeatedFailures), "repeatedFailures");
  EXPECT_EQ(D::toString(Phase::waitingLogon), "waitingLogon");
}

// The clock starts at 0, with 120 allowed for the agent to greet and 60 for the logon after that;
// the runs below depend on these numbers.
D armed(S::BootPresentation p = S::BootPresentation::indicator, int64_t maxFailures = 3) {
  return D(true, p, true, 0, 120, 60, maxFailures);
}

TEST(CoherenceAutoStartDecider, Construction) {
  D off(false, S::BootPresentation::window, true, 0, 120, 60, 3);
  EXPECT_EQ(off.phase(), Phase::off);
  EXPECT_TRUE(off.revealed());
  EXPECT_EQ(off.banner(), std::nullopt);
  EXPECT_TRUE(off.initialActions().empty());
  EXPECT_TRUE(off.tick(1e9).empty());
  // Being wanted is not enough without a channel: the decider is off from the start, and the
  // banner is delivered through initialActions because no event has happened yet.
  D noChannel(true, S::BootPresentation::window, false, 0, 120, 60, 3);
  EXPECT_EQ(noChannel.phase(), Phase::off);
  EXPECT_EQ(noChannel.initialActions(), D::Actions{A::showBanner(Banner::missing)});
  D a = armed();
  EXPECT_EQ(a.phase(), Phase::waitingAgent);
  EXPECT_FALSE(a.revealed());
  EXPECT_TRUE(a.showsIndicator());
  // A failure limit below 1 is raised to 1, so the first failure stops the attempts.
  EXPECT_EQ(armed(S::BootPresentation::indicator, -4).maxFailures(), 1);
}

// A run: each step an event applied to the decider, the actions it must return, the phase after.
struct Step {
  std::function<D::Actions(D&)> event;
  D::Actions actions;
  Phase phase;
};

TEST(CoherenceAutoStartDecider, Runs) {
  // Version 4 is accepted in these runs and version 3 is answered as outdated.
  auto hello = [](int64_t v, double t) { return [=](D& d) { return d.agentHello(v, t); }; };
  auto logon = [](double t) { return [=](D& d) { return d.userSession(t); }; };
  auto tick = [](double t) { return [=](D& d) { return d.tick(t); }; };
  auto entered = [](D& d) { return d.entered(); };
  // A failure counts towards the limit when it happens while entering; once the phase is off, a
  // further one returns no actions.
  auto failed = [](double t) { return [=](D& d) { return d.exited(S::ExitReason::failed, t); }; };
  // Losing the agent while waiting for logon only goes back to waiting for a greeting. While
  // entering it also counts as a failure, so with a limit of 2 the second such loss ends the run.
  auto lost = [](double t) { return [=](D& d) { return d.agentLost(t); }; };
  // The flag says whether entering can begin at once. If not, the wait for the agent starts
  // afresh: a retry at 2 times out at 122.
  auto retry = [](bool ready, double t) { return [=](D& d) { return d.retry(ready, t); }; };
  struct Run {
    const char* name;
    D decider;
    std::vector<Step> steps;
  };
  // Deadlines are inclusive and run from the last change of phase. Waiting for the agent ends at
  // 120, not at 119.9, and a greeting at 5 makes the logon grace end at 65. After a late greeting
  // at 130 the grace ends at 190, but that tick is silent because the window is already revealed.
  // A logon that comes before the greeting is kept, so the greeting then leads straight to
  // entering.
  const Run runs[] = {
      {"greeting, then logon",
       armed(),
       {{hello(4, 5), {}, Phase::waitingLogon},
        {logon(6), {A::enter()}, Phase::entering},
        {entered, {}, Phase::active},
        {hello(5, 7), {}, Phase::active}}},
      {"logon before greeting",
       armed(),
       {{logon(1), {}, Phase::waitingAgent}, {hello(4, 2), {A::enter()}, Phase::entering}}},
      {"outdated tools",
       armed(),
       {{hello(3, 1), {A::reveal(Why::outdatedTools), A::showBanner(Banner::outdated)}, Phase::off}}},
      {"agent time-out, then late greeting",
       armed(),
       {{tick(119.9), {}, Phase::waitingAgent},
        {tick(120), {A::reveal(Why::agentTimeout), A::showBanner(Banner::missing)}, Phase::waitingAgent},
        {tick(121), {}, Phase::waitingAgent},
        {hello(4, 130), {A::removeBanner()}, Phase::waitingLogon},
        {tick(190), {}, Phase::waitingLogon}}},
      {"window presentation: time-out only shows the banner",
       armed(S::BootPresentation::window),
       {{tick(120), {A::showBanner(Banner::missing)}, Phase::waitingAgent}}},
      {"logon grace passes",
       armed(),
       {{hello(4, 5), {}, Phase::waitingLogon},
        {tick(65), {A::reveal(Why::logon)}, Phase::waitingLogon},
        {logon(70), {A::enter()}, Phase::entering}}},
      {"failures up to the limit",
       armed(S::BootPresentation::indicator, 2),
       {{hello(4, 1), {}, Phase::waitingLogon},
        {logon(2), {A::enter()}, Phase::entering},
        {failed(3), {A::reveal(Why::failed)}, Phase::waitingLogon},
        {logon(4), {A::enter()}, Phase::entering},
        {failed(5), {A::showBanner(Banner::repeated)}, Phase::off},
        {failed(6), {}, Phase::off},
        {retry(true, 7), {A::removeBanner(), A::enter()}, Phase::entering}}},
      {"max failures 0 stops at the first",
       armed(S::BootPresentation::indicator, 0),
       {{hello(4, 1), {}, Phase::waitingLogon},
        {logon(2), {A::enter()}, Phase::entering},
        {failed(3), {A::reveal(Why::repeatedFailures), A::showBanner(Banner::repeated)}, Phase::off}}},
      {"agent lost while entering counts, elsewhere not",
       armed(S::BootPresentation::indicator, 2),
       {{hello(4, 1), {}, Phase::waitingLogon},
        {lost(2), {}, Phase::waitingAgent},
        {hello(4, 3), {}, Phase::waitingLogon},
        {logon(4), {A::enter()}, Phase::entering},
        {lost(5), {}, Phase::waitingAgent},
        {hello(4, 6), {}, Phase::waitingLogon},
        {logon(7), {A::enter()}, Phase::entering},
        {lost(8), {A::reveal(Why::repeatedFailures), A::showBanner(Banner::repeated)}, Phase::off}}},
      {"retry without agent waits again",
       armed(),
       {{hello(3, 1), {A::reveal(Why::outdatedTools), A::showBanner(Banner::outdated)}, Phase::off},
        {retry(false, 2), {A::removeBanner()}, Phase::waitingAgent},
        {tick(122), {A::showBanner(Banner::missing)}, Phase::waitingAgent}}},
  };
  for (const auto& run : runs) {
    // The events change the decider, so each run works on its own copy and the table stays
    // constant.
    D d = run.decider;
    for (size_t i = 0; i < run.steps.size(); ++i) {
      // The trace adds the run's name and step number to a failure, since the two checks below are
      // shared by the whole table.
      SCOPED_TRACE(::testing::Message() << run.name << " step " << i);
      EXPECT_EQ(run.steps[i].event(d), run.steps[i].actions);
      EXPECT_EQ(d.phase(), run.steps[i].phase);
    }
  }
}

TEST(CoherenceAutoStartDecider, UserExitAndShowWindow) {
  D d = armed();
  // The reveal is requested once; asking again returns nothing because the window is already
  // shown.
  EXPECT_EQ(d.userShowWindow(), D::Actions{A::reveal(Why::user)});
  EXPECT_TRUE(d.userShowWindow().empty());
  D e = armed();
  // An exit by the user switches the decider off as well as revealing the window, so a second exit
  // has nothing left to do.
  EXPECT_EQ(e.exited(S::ExitReason::user, 1), D::Actions{A::reveal(Why::user)});
  EXPECT_EQ(e.phase(), Phase::off);
  EXPECT_TRUE(e.exited(S::ExitReason::user, 2).empty());
  D f = armed();
  f.agentHello(4, 1);
  // The agent's loss was reported while waiting for logon, not while entering, so it resets the
  // wait and leaves the failure count at 0.
  EXPECT_TRUE(f.exited(S::ExitReason::agentLost, 3).empty());
  EXPECT_EQ(f.phase(), Phase::waitingAgent);
  EXPECT_EQ(f.failures(), 0);
}

}  // namespace
}  // namespace davoz
