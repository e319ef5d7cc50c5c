#pragma once
// The decisions behind auto-pause (a hidden window), sleep-pause (host sleep) and the
// missing-tools banner. Plain values: the caller passes the events and the time in seconds of a
// clock that never goes back, and carries out the returned action itself.
#include <cstdint>
#include <optional>
#include <string>

namespace davoz {

enum class PauseAction { none, pause, resume };

// Reads a whole text as one C-locale floating-point number; a leading blank or anything left
// over makes it unreadable.
std::optional<double> parseWholeDouble(const std::string& text);

struct AutoPausePolicy {
  using Action = PauseAction;
  static constexpr int64_t defaultMinutes = 5;

  double delay = 1;
  std::optional<double> hiddenSince;
  bool autoPaused = false;

  // delay is raised to 1 s.
  explicit AutoPausePolicy(double delay);

  // The setting in minutes; absent when auto-pause is off (unset, unreadable, not above 0).
  static std::optional<AutoPausePolicy> fromEnvironment(const std::optional<std::string>& text);

  Action visibilityChanged(bool visible, double now);
  Action tick(double now, bool vmRunning);
  // The user paused or resumed: a later return to sight must not undo that.
  void manualChange();
  std::optional<double> remaining(double now) const;

  bool operator==(const AutoPausePolicy&) const = default;
};

struct SleepPausePolicy {
  using Action = PauseAction;

  bool pausedForSleep = false;

  // On unless the setting, trimmed of blanks, is "0".
  static bool enabled(const std::optional<std::string>& text);

  Action willSleep(bool vmRunning);
  Action didWake();
  // Someone else changed the pause state during the sleep: the wake leaves the VM alone.
  void externalChange();

  bool operator==(const SleepPausePolicy&) const = default;
};

struct ToolsBannerPolicy {
  static constexpr double defaultGrace = 90;

  double grace = defaultGrace;

  // A negative grace becomes 0.
  explicit ToolsBannerPolicy(double grace);

  // Seconds, read without trimming; unreadable or infinite texts give 90.
  static ToolsBannerPolicy fromEnvironment(const std::optional<std::string>& text);

  bool shouldShow(double elapsed, bool agentConnected, bool dismissedForever, bool paused,
                  bool shuttingDown) const;

  bool operator==(const ToolsBannerPolicy&) const = default;
};

}  // namespace davoz
