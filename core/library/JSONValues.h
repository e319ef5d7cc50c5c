#pragma once
// Typed reads of single JSON values, shared by the configuration readers: each answers nothing
// when the value is not of the wanted type, and the caller decides whether that refuses the
// file or gives a default.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kelto::jsonvalue {

// Integers, and numbers written with a fraction of zero (3.0), within signed 64 bits.
inline std::optional<int64_t> integer(const nlohmann::json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 2^63 is the first double past the signed range.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 ||
        d >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

inline std::optional<bool> boolean(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::nullopt;
}

inline std::optional<std::string> string(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

}  // namespace kelto::jsonvalue
