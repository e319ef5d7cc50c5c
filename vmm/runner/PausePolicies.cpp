/*
 * Small state machines that turn window visibility, host sleep and elapsed time into pause, resume
 * or banner decisions. Both pause policies remember whether the pause was their own and return
 * resume only for that one, so manualChange and externalChange must be called when someone else
 * changes the state. The fromEnvironment functions fall back to off or to a default when the text
 * is unreadable.
 */
#include "vmm/runner/PausePolicies.h"

#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace davoz {

namespace {

std::string trimBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Created once and kept for the life of the process, so that "2.5" parses the same whatever
// decimal separator the process locale uses.
locale_t cLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return loc;
}

}  // namespace

std::optional<double> parseWholeDouble(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char c = text[0];
  // strtod skips leading white space; the setting must not start with any.
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\0')
    return std::nullopt;
  char* end = nullptr;
  double v = strtod_l(text.c_str(), &end, cLocale());
  // The end must match the full size, which rejects "5x", "5 " and text after an embedded null
  // character.
  if (end == text.c_str() || end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

AutoPausePolicy::AutoPausePolicy(double delay) : delay(std::max(delay, 1.0)) {}

std::optional<AutoPausePolicy> AutoPausePolicy::fromEnvironment(
    const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto minutes = parseWholeDouble(trimBlanks(*text));
  if (!minutes || !std::isfinite(*minutes) || !(*minutes > 0)) return std::nullopt;
  // Minutes become seconds, which the constructor raises to at least 1: "0.01" gives 0.6 s and so
  // ends up as 1.
  return AutoPausePolicy(*minutes * 60);
}

PauseAction AutoPausePolicy::visibilityChanged(bool visible, double now) {
  if (visible) {
    // Coming into sight always restarts the hidden time, but resumes only a VM this policy paused.
    hiddenSince.reset();
    if (autoPaused) {
      autoPaused = false;
      return Action::resume;
    }
    return Action::none;
  }
  // Repeated hidden events keep the first time, so they cannot postpone the pause.
  if (!hiddenSince) hiddenSince = now;
  return Action::none;
}

PauseAction AutoPausePolicy::tick(double now, bool vmRunning) {
  // autoPaused makes the pause fire once per hidden period, unless manualChange clears it while
  // the window stays hidden; a running VM is then paused again at the next tick.
  if (hiddenSince && vmRunning && !autoPaused && now - *hiddenSince >= delay) {
    autoPaused = true;
    return Action::pause;
  }
  return Action::none;
}

void AutoPausePolicy::manualChange() { autoPaused = false; }

std::optional<double> AutoPausePolicy::remaining(double now) const {
  if (!hiddenSince || autoPaused) return std::nullopt;
  return std::max(delay - (now - *hiddenSince), 0.0);
}

bool SleepPausePolicy::enabled(const std::optional<std::string>& text) {
  if (!text) return true;
  return trimBlanks(*text) != "0";
}

PauseAction SleepPausePolicy::willSleep(bool vmRunning) {
  // A VM that was not running at sleep is not marked, so didWake leaves it paused.
  if (vmRunning && !pausedForSleep) {
    pausedForSleep = true;
    return Action::pause;
  }
  return Action::none;
}

PauseAction SleepPausePolicy::didWake() {
  if (!pausedForSleep) return Action::none;
  // Cleared before returning, so a second wake notice yields none.
  pausedForSleep = false;
  return Action::resume;
}

void SleepPausePolicy::externalChange() { pausedForSleep = false; }

ToolsBannerPolicy::ToolsBannerPolicy(double grace) : grace(grace < 0 ? 0 : grace) {}

ToolsBannerPolicy ToolsBannerPolicy::fromEnvironment(const std::optional<std::string>& text) {
  if (!text) return ToolsBannerPolicy(defaultGrace);
  auto v = parseWholeDouble(*text);
  if (!v || !std::isfinite(*v)) return ToolsBannerPolicy(defaultGrace);
  return ToolsBannerPolicy(*v);
}

bool ToolsBannerPolicy::shouldShow(double elapsed, bool agentConnected, bool dismissedForever,
                                   bool paused, bool shuttingDown) const {
  // A connected agent hides the banner whatever the other inputs say; otherwise it appears from
  // exactly grace seconds on.
  if (agentConnected) return false;
  return elapsed >= grace && !dismissedForever && !paused && !shuttingDown;
}

}  // namespace davoz
