/*
 * Decides when game mode is on and suggests vCPU and memory sizes for it. The state is a set of
 * reasons, active while the set is not empty, plus an opt-out flag that blocks automatic reasons.
 * The sizing and the USB switch depend on their arguments alone and share nothing with that state.
 */
#include "vmm/input/GameMode.h"

#include <algorithm>
#include <cctype>

namespace davoz {

std::string_view GameModeState::rawValue(Reason reason) {
  switch (reason) {
    case Reason::manual: return "manual";
    case Reason::gameLaunch: return "gameLaunch";
    case Reason::fullscreenApp: return "fullscreenApp";
  }
  return {};
}

std::optional<GameModeState::Reason> GameModeState::reason(std::string_view raw) {
  for (Reason r : allReasons)
    if (rawValue(r) == raw) return r;
  return std::nullopt;
}

bool GameModeState::set(Reason reason, bool on) {
  bool wasActive = active();
  if (reason == Reason::manual) {
    if (on) {
      reasons_.insert(Reason::manual);
      userOptedOut_ = false;
    } else {
      // Must be read before the clear. With manual and gameLaunch set the flag becomes true; with
      // manual alone it stays false.
      userOptedOut_ = std::any_of(reasons_.begin(), reasons_.end(),
                                  [](Reason r) { return r != Reason::manual; });
      reasons_.clear();
    }
  } else if (on) {
    if (!enabledForVM || userOptedOut_) return false;
    if (reason == Reason::fullscreenApp && !autoOnFullscreen) return false;
    reasons_.insert(reason);
  } else {
    reasons_.erase(reason);
    // Manual off has emptied the set, so the first automatic switch-off lifts the opt-out even
    // though its reason is no longer there.
    if (!reasons_.count(Reason::gameLaunch) && !reasons_.count(Reason::fullscreenApp))
      userOptedOut_ = false;
  }
  // Adding a second reason returns false, since the mode was already active.
  return wasActive != active();
}

GamePreset GamePreset::suggest(int64_t h, int64_t M, int64_t c, int64_t m) {
  // Leaves two host CPUs free but asks for at least four where the host has them, and at most
  // eight: 16 gives 8, 6 gives 4, 2 gives 2.
  int64_t cpuTarget = std::clamp<int64_t>(std::max(h - 2, std::min<int64_t>(h, 4)), 1, 8);
  int64_t cpus = std::min(std::max(cpuTarget, c), std::max<int64_t>(h, 1));
  // Half the host's memory in whole GiB. Dividing first does the rounding: 20000 / 2048 = 9,
  // giving 9216 MiB.
  int64_t memTarget = std::clamp<int64_t>(M / 2048 * 1024, 4096, 16384);
  return {cpus, std::max(memTarget, m), memTarget > m || cpus != c};
}

bool GameModeConfig::extraUSBDevices(const std::optional<std::string>& setting, bool vmPreference) {
  if (!setting) return vmPreference;
  std::string v = *setting;
  // tolower is undefined for negative values, hence unsigned char.
  std::transform(v.begin(), v.end(), v.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "off" || v == "no" || v == "false") return false;
  return vmPreference;
}

}  // namespace davoz
