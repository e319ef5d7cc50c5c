#pragma once
// How long to hold a frame so presents are at least a minimum interval apart.
#include <optional>

namespace davoz::FramePacer {

// Seconds to wait before presenting at `now`; 0 without pacing, without a previous present, or
// when the clock went back past it.
double delay(double now, std::optional<double> lastPresent, double minInterval);

}  // namespace davoz::FramePacer
