/*
 * Turns a runner's state, a saved-state flag and a pending action into the text and tone to show.
 * Raw action names and display texts are kept apart: parsing reverses the raw names, while resolve
 * takes its busy text from the display ones.
 */
#include "core/runner-control/VMStatusLabel.h"

#include "core/library/SuspendState.h"

namespace kelto {

std::string toString(VMActivity a) {
  switch (a) {
    case VMActivity::suspending: return "suspending";
    case VMActivity::stopping: return "stopping";
    case VMActivity::restarting: return "restarting";
  }
  return "";
}

std::optional<VMActivity> parseVMActivity(std::string_view raw) {
  // The match is exact, so "Stopping" gives nullopt. An enumerator left out of this list would not
  // parse even if toString knew it.
  for (auto a : {VMActivity::suspending, VMActivity::stopping, VMActivity::restarting})
    if (toString(a) == raw) return a;
  return std::nullopt;
}

std::string activityText(VMActivity a) {
  switch (a) {
    case VMActivity::suspending: return "Askıya alınıyor…";
    case VMActivity::stopping: return "Durduruluyor…";
    case VMActivity::restarting: return "Yeniden başlatılıyor…";
  }
  return "";
}

namespace VMStatusLabel {

Label resolve(RunnerProcessState state, bool hasSavedState, std::optional<VMActivity> activity) {
  // The order is the priority: a suspended or stopped VM drops a leftover action, so stopped with
  // stopping gives "Durdu", while running with stopping gives "Durduruluyor…".
  if (SuspendState::isSuspended(state, hasSavedState)) return {"Askıda", Tone::suspended};
  if (state == RunnerProcessState::stopped) return {"Durdu", Tone::stopped};
  if (activity) return {activityText(*activity), Tone::busy};
  switch (state) {
    case RunnerProcessState::running: return {"Çalışıyor", Tone::running};
    case RunnerProcessState::external: return {"Çalışıyor (başka süreç)", Tone::external};
    case RunnerProcessState::paused: return {"Duraklatıldı", Tone::paused};
    case RunnerProcessState::shuttingDown: return {"Kapanıyor…", Tone::busy};
    case RunnerProcessState::restarting: return {"Yeniden başlatılıyor…", Tone::busy};
    case RunnerProcessState::stopped: break;
  }
  return {"Durdu", Tone::stopped};
}

}  // namespace VMStatusLabel

}  // namespace kelto
