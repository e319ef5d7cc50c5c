#pragma once
// Starting and stopping a VM, shared by the lifecycle commands, "restart" and "delete --force".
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
// Asks the runner to shut down (or ends it, with force) and waits until runner and supervisor are
// gone; throws CLIError (badState when not running, timeout when it does not end in time).
void stopVM(const Context& ctx, const kelto::VMBundle& bundle, const StopOptions& options);

}  // namespace dravo
