#pragma once
// A window for tests of the parts that talk to it: every command does nothing and every question
// has no answer, so a test overrides only what it looks at.
#include <optional>
#include <string>
#include <utility>

#include "pivla/window/WindowControl.h"

namespace pivla::controltest {

class QuietWindow : public WindowControl {
 public:
  std::optional<std::pair<int, int>> hostMainScreenPixelSize() const override { return std::nullopt; }
  void setContentSize(int, int) override {}
  void setViewMode(const std::string&) override {}
  void setCaptured(bool) override {}
  void setDisplayQuality(const std::string&) override {}
  void setReduceEffects(bool) override {}
  void setFullScreenScale(const std::string&) override {}
  std::string cursorReport(const std::optional<std::string>&) override { return ""; }
  void application(const std::string&) override {}
  std::optional<std::string> clickToolsOverlayHide() override { return std::nullopt; }
  void showResumeWarning(const std::string&) override {}
  std::optional<davoz::SuspendDisplayState> suspendDisplayState() override { return std::nullopt; }
};

}  // namespace pivla::controltest
