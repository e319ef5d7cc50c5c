#pragma once
// Seamless mode as the VM window drives it: whether it runs, starting and stopping it from the
// window's menu, and its own answers for the guest's display while it runs (its windows' target
// size and DPI, a display-setting change). The runner's seamless hooks play it.
//
// Main thread.
#include <cstdint>
#include <optional>
#include <utility>

namespace pivla {

class SeamlessWindowMode {
 public:
  virtual ~SeamlessWindowMode() = default;
  virtual bool active() const = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  // The guest display size its windows need; none: no answer of its own.
  virtual std::optional<std::pair<int, int>> targetSize() const = 0;
  virtual std::optional<int64_t> targetDpi() const = 0;
  virtual void displaySettingsChanged() = 0;
};

}  // namespace pivla
