#pragma once
// The user's seamless-mode options, which the runner reads once from its environment, the names
// it reads them under (the control centre writes the same names), and the duration of the fade
// of seamless windows.
#include <cstdint>

namespace davoz {

struct CoherenceOptions {
  struct Key {
    static constexpr const char* showTaskbar = "HV_COHERENCE_TASKBAR";
    static constexpr const char* trayInMenuBar = "HV_COHERENCE_TRAY_MENU";
    static constexpr const char* autoFullscreen = "HV_COHERENCE_AUTO_FULLSCREEN";
    static constexpr const char* windowShadow = "HV_COHERENCE_SHADOW";
    static constexpr const char* windowBorder = "HV_COHERENCE_BORDER";
    static constexpr const char* animation = "HV_COHERENCE_ANIMATION";
    static constexpr const char* dockAppIcons = "HV_COHERENCE_DOCK_ICONS";
    static constexpr const char* groupDockWindows = "HV_COHERENCE_DOCK_GROUP";
    static constexpr const char* bounceOnFlash = "HV_COHERENCE_BOUNCE";
    static constexpr const char* reserveMacBars = "HV_COHERENCE_WORKAREA";
    static constexpr const char* maxStartFailures = "HV_COHERENCE_MAX_FAILURES";
  };

  bool showTaskbar = false;
  bool trayInMenuBar = true;
  bool autoFullscreen = true;
  bool windowShadow = true;
  bool windowBorder = false;
  bool animation = true;
  bool dockAppIcons = true;
  bool groupDockWindows = true;
  bool bounceOnFlash = true;
  bool reserveMacBars = true;
  int64_t maxStartFailures = 3;

  bool operator==(const CoherenceOptions&) const = default;
};

namespace CoherenceTransition {
inline constexpr double defaultDuration = 0.22;
double duration(bool enabled, bool reduceMotion);
}  // namespace CoherenceTransition

}  // namespace davoz
