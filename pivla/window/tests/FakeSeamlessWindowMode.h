#pragma once
// Seamless mode as the test sets it: its state, its display answers, and the calls it had.
#include <cstdint>
#include <optional>
#include <utility>

#include "pivla/window/SeamlessWindowMode.h"

namespace pivla::windowtest {

class FakeSeamlessWindowMode : public SeamlessWindowMode {
 public:
  bool active() const override { return isActive; }
  void start() override { ++starts; }
  void stop() override { ++stops; }
  std::optional<std::pair<int, int>> targetSize() const override { return size; }
  std::optional<int64_t> targetDpi() const override { return dpi; }
  void displaySettingsChanged() override { ++settingsChanges; }

  bool isActive = false;
  std::optional<std::pair<int, int>> size;
  std::optional<int64_t> dpi;
  int starts = 0, stops = 0, settingsChanges = 0;
};

}  // namespace pivla::windowtest
