#pragma once
// What the control pipe, suspend and the resume check ask of the VM window. Held by the run's
// session in window mode only; none means there is no window.
//
// Main queue, except `hostMainScreenPixelSize` (main thread, asked once at start).
#include <optional>
#include <string>
#include <utility>

#include "vmm/display/SuspendDisplayState.h"

namespace pivla {

class WindowControl {
 public:
  virtual ~WindowControl() = default;
  // The host screen's native size in pixels, when known.
  virtual std::optional<std::pair<int, int>> hostMainScreenPixelSize() const = 0;
  virtual void setContentSize(int width, int height) = 0;
  virtual void setViewMode(const std::string& mode) = 0;  // "actual" or "fit"
  virtual void setCaptured(bool captured) = 0;
  virtual void setDisplayQuality(const std::string& quality) = 0;  // a DisplayQuality raw value
  virtual void setReduceEffects(bool reduce) = 0;
  virtual void setFullScreenScale(const std::string& scale) = 0;  // a parsed FullScreenScale text
  // The one-line cursor report; with a path the cursor image goes there too.
  virtual std::string cursorReport(const std::optional<std::string>& path) = 0;
  virtual void application(const std::string& action) = 0;  // "hide", "unhide", "front"
  // Clicks the tools overlay's hide button; the log line, or nothing when there is no button.
  virtual std::optional<std::string> clickToolsOverlayHide() = 0;
  // Shows (or replaces) the resume warning banner with this text.
  virtual void showResumeWarning(const std::string& message) = 0;
  // The window's state for a suspend image (main thread).
  virtual std::optional<davoz::SuspendDisplayState> suspendDisplayState() = 0;
};

}  // namespace pivla
