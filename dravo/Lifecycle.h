#pragma once
// Starting and stopping a VM, shared by the lifecycle commands, "restart" and "delete --force".
#include <optional>
#include <set>
#include <string>

#include "dravo/GuestChannel.h"

namespace dravo {

// Leaves a supervisor that starts the runner and waits until the runner is up; throws CLIError.
// Returns the facts of the running VM.
VMFacts startVM(const Context& ctx, const kelto::VMBundle& bundle, const std::set<std::string>& startFlags);

struct StopOptions {
  bool force = false;
  bool wait = true;
  double timeout = 120;
};
// How a waited-for stop ended, from the runner's log of the shutdown.
struct StopOutcome {
  bool forced = false;  // the guest did not shut down itself: --force, or the runner's limit ran out
  std::optional<std::string> varsError;  // the runner could not save the variable store: why
};
// Asks the runner to shut down (or ends it, with force) and waits until runner and supervisor are
// gone; throws CLIError (badState when not running, timeout when it does not end in time). A
// runner whose own shutdown limit lies within the wait is given until it has acted on it.
StopOutcome stopVM(const Context& ctx, const kelto::VMBundle& bundle, const StopOptions& options);

}  // namespace dravo
