#pragma once
// The Turkish status text and colour tone of a VM row or card, from the runner's state, a pending
// action and whether a suspended state is saved.
#include <optional>
#include <string>
#include <string_view>

#include "core/library/RunnerProcessState.h"

namespace kelto {

enum class VMActivity { suspending, stopping, restarting };

std::string toString(VMActivity a);
std::optional<VMActivity> parseVMActivity(std::string_view raw);
std::string activityText(VMActivity a);

namespace VMStatusLabel {

enum class Tone { stopped, running, paused, busy, external, suspended };

struct Label {
  std::string text;
  Tone tone = Tone::stopped;
  bool operator==(const Label&) const = default;
};

Label resolve(RunnerProcessState state, bool hasSavedState, std::optional<VMActivity> activity);

}  // namespace VMStatusLabel

}  // namespace kelto
