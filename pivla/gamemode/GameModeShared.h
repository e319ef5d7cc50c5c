#pragma once
// What the game-mode controller and its menu share: the preference keys in the user defaults and
// the wall clock the decisions take.
#include <ctime>
#include <string>

namespace pivla {

inline const std::string kAutoFullscreen = "pivla.gameMode.autoFullscreen";
inline const std::string kOverlay = "pivla.gameMode.overlay";

inline double secondsSince1970() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace pivla
