#pragma once
// The values that policies must survive as measured sizes and scales.
#include <limits>

namespace davoz::policytest {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace davoz::policytest
