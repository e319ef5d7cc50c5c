#include "vmm/agent/JSONValues.h"

#include <cmath>

namespace davoz::agentjson {
namespace {
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kBound = 9e15;

std::optional<int64_t> truncated(double v) {
  if (!std::isfinite(v) || v >= kTwo63 || v < -kTwo63) return std::nullopt;
  return static_cast<int64_t>(std::trunc(v));
}
}  // namespace

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<int64_t> looseInt(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_float()) return truncated(v->get<double>());
  return std::nullopt;
}

std::optional<bool> looseBool(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_float()) return v->get<double>() != 0.0;
  if (v->is_number()) return v->get<int64_t>() != 0;
  return std::nullopt;
}

std::optional<std::string> string(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<int64_t> wholeInt(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || v->is_boolean() || !v->is_number()) return std::nullopt;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  double d = v->get<double>();
  if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  return truncated(d);
}

std::optional<int64_t> boundedInt(const Json& v, bool allowBool, bool inclusive) {
  if (v.is_boolean()) {
    if (!allowBool) return std::nullopt;
    return v.get<bool>() ? 1 : 0;
  }
  if (!v.is_number()) return std::nullopt;
  double d;
  if (v.is_number_unsigned())
    d = static_cast<double>(v.get<uint64_t>());
  else if (v.is_number_integer())
    d = static_cast<double>(v.get<int64_t>());
  else
    d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  double mag = std::fabs(d);
  if (inclusive ? mag > kBound : mag >= kBound) return std::nullopt;
  // Within the bound every integer is exact in a double; integers keep their own value.
  if (v.is_number_integer()) return v.is_number_unsigned() ? static_cast<int64_t>(v.get<uint64_t>())
                                                           : v.get<int64_t>();
  return static_cast<int64_t>(std::trunc(d));
}

std::optional<int64_t> boundedInt(const Json& object, const char* key, bool allowBool,
                                  bool inclusive) {
  const Json* v = member(object, key);
  if (!v) return std::nullopt;
  return boundedInt(*v, allowBool, inclusive);
}

std::optional<bool> zeroOneBool(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) {
    double d = v->get<double>();
    if (d == 1.0) return true;
    if (d == 0.0) return false;
  }
  return std::nullopt;
}

std::optional<bool> flag(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

}  // namespace davoz::agentjson
