#pragma once
// The runner's own word on whether its guest is paused, kept in a file beside its control pipe
// and rewritten on every change, whoever made it (the window, the pipe, the idle policy, host
// sleep, the control centre). Tools that did not make the pause read it here instead of guessing
// from what they did themselves.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelto {

struct RunnerPauseState {
  int32_t pid = 0;
  bool paused = false;

  // The file of the runner listening on `controlPipe`.
  static std::string path(const std::string& controlPipe) { return controlPipe + ".state"; }
  // One JSON object: {"pid": N, "paused": true|false}.
  std::string text() const;
  // Nothing for anything but such an object with a positive pid.
  static std::optional<RunnerPauseState> parse(std::string_view text);
  // The state at `path` when it is that of the runner `pid`.
  static std::optional<RunnerPauseState> read(const std::string& path, int32_t pid);

  bool operator==(const RunnerPauseState&) const = default;
};

}  // namespace kelto
