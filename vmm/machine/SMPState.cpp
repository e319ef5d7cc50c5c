/*
 * Tracks each vCPU from start request to exit. callPSCI or requestStart marks the target onPending
 * and fills its start slot; the target's thread empties the slot with takeStartLocked and reports
 * the end of its loop with finishRun. The epoch ties a request to one run of vCPU 0: endBootRun
 * and shutDown advance it, which makes requests from earlier runs stale.
 */
#include "vmm/machine/SMPState.h"

#include <utility>

namespace davoz {

SMPState::SMPState(int count)
    : power(static_cast<size_t>(count), PSCI::PowerState::off),
      start(static_cast<size_t>(count)),
      ids(static_cast<size_t>(count)),
      running(static_cast<size_t>(count), false) {
  // Needs a count of at least 1. Power is on here, but running stays false until beginBootRun.
  power[0] = PSCI::PowerState::on;
}

PSCI::Action SMPState::callPSCI(int caller, int64_t callerEpoch, uint64_t x0, uint64_t x1,
                                uint64_t x2, uint64_t x3) {
  std::lock_guard<std::mutex> guard(lock);
  PSCI::Action action = PSCI::dispatch(x0, x1, x2, x3, caller, power);
  if (action.kind == PSCI::Action::Kind::cpuOn) {
    auto t = static_cast<size_t>(action.target);
    power[t] = PSCI::PowerState::onPending;
    // Stamped with the caller's epoch, not the current one, so a CPU_ON from a vCPU still
    // finishing an old run cannot start its target in the next run.
    start[t] = StartRequest{action.entry, action.context, callerEpoch};
  }
  return action;
}

void SMPState::requestStart(int index, int64_t runEpoch) {
  std::lock_guard<std::mutex> guard(lock);
  auto i = static_cast<size_t>(index);
  power[i] = PSCI::PowerState::onPending;
  // Unlike callPSCI, this does not check the current power state, and entry and context are left
  // at zero.
  start[i] = StartRequest{0, 0, runEpoch};
}

std::optional<SMPState::StartRequest> SMPState::takeStartLocked(int index) {
  auto i = static_cast<size_t>(index);
  auto& slot = start[i];
  if (!slot) return std::nullopt;
  StartRequest req = *slot;
  // The slot is emptied before the check, so a request is consumed once whether accepted or
  // dropped.
  slot.reset();
  // For example, a request stamped 4 is dropped once endBootRun has moved the epoch to 5.
  if (req.epoch == epoch && !pending) {
    power[i] = PSCI::PowerState::on;
    running[i] = true;
    return req;
  }
  // Asked for in a run that has ended, or while the machine is stopping.
  power[i] = PSCI::PowerState::off;
  return std::nullopt;
}

void SMPState::finishRun(int index) {
  std::lock_guard<std::mutex> guard(lock);
  running[static_cast<size_t>(index)] = false;
  power[static_cast<size_t>(index)] = PSCI::PowerState::off;
}

void SMPState::recordPending(Pending p) {
  std::lock_guard<std::mutex> guard(lock);
  if (!pending) pending = std::move(p);
}

int64_t SMPState::beginBootRun() {
  std::lock_guard<std::mutex> guard(lock);
  running[0] = true;
  // Cleared on entry rather than in endBootRun, so a recorded stop remains readable after the run
  // ends.
  pending.reset();
  return epoch;
}

void SMPState::endBootRun() {
  std::lock_guard<std::mutex> guard(lock);
  running[0] = false;
  epoch += 1;
}

void SMPState::shutDown() {
  std::lock_guard<std::mutex> guard(lock);
  shuttingDown = true;
  epoch += 1;
}

void SMPState::setId(int index, std::optional<hv_vcpu_t> value) {
  std::lock_guard<std::mutex> guard(lock);
  ids[static_cast<size_t>(index)] = value;
}

std::optional<hv_vcpu_t> SMPState::id(int index) const {
  std::lock_guard<std::mutex> guard(lock);
  return ids[static_cast<size_t>(index)];
}

std::vector<PSCI::PowerState> SMPState::powerStates() const {
  std::lock_guard<std::mutex> guard(lock);
  return power;
}

std::vector<bool> SMPState::runningSet() const {
  std::lock_guard<std::mutex> guard(lock);
  return running;
}

int SMPState::runningIds(std::array<hv_vcpu_t, HVMachine::maxCPUs>& out) const {
  std::lock_guard<std::mutex> guard(lock);
  return runningIdsLocked(out);
}

int SMPState::runningIdsLocked(std::array<hv_vcpu_t, HVMachine::maxCPUs>& out) const {
  int n = 0;
  for (size_t i = 0; i < running.size(); ++i) {
    // Packs the identifiers at the front: with vCPUs 0 and 2 running, n is 2. Entries of out past
    // n are left untouched.
    if (running[i] && ids[i]) out[static_cast<size_t>(n++)] = *ids[i];
  }
  return n;
}

bool SMPState::secondaryRunning() const {
  std::lock_guard<std::mutex> guard(lock);
  return secondaryRunningLocked();
}

bool SMPState::secondaryRunningLocked() const {
  for (size_t i = 1; i < running.size(); ++i) {
    if (running[i]) return true;
  }
  return false;
}

bool SMPState::settled(int& runningCount) const {
  std::lock_guard<std::mutex> guard(lock);
  bool quiet = !pending;
  runningCount = 0;
  for (size_t i = 0; i < running.size(); ++i) {
    // Both are checked because either one alone means a start is still in flight. The loop does
    // not stop early, as it must finish the running count.
    if (start[i] || power[i] == PSCI::PowerState::onPending) quiet = false;
    if (running[i]) ++runningCount;
  }
  return quiet;
}

}  // namespace davoz
