#include "vmm/integration/JSONFields.h"

#include <cmath>

namespace davoz::jsonfields {

namespace {
const Json* find(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::optional<double> number(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<int64_t> integer(const Json& v, int64_t min, int64_t max) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    int64_t x = v.get<int64_t>();
    if (x < min || x > max) return std::nullopt;
    return x;
  }
  if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    if (x > static_cast<uint64_t>(max) || max < 0) return std::nullopt;
    return static_cast<int64_t>(x);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // double(INT64_MAX) rounds up to 2^63, which no int64_t holds: the upper bound is exclusive
    // there, or the conversion below would overflow.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (!std::isfinite(d) || std::trunc(d) != d || d < double(min) || d > double(max) || d >= kTwoTo63)
      return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> strings(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

template <class T, class F>
std::optional<std::optional<T>> optional(const Json& j, const char* key, F read) {
  const Json* v = find(j, key);
  std::optional<std::optional<T>> out(std::in_place);
  if (!v || v->is_null()) return out;
  auto got = read(*v);
  if (!got) return std::nullopt;
  *out = std::move(*got);
  return out;
}
}  // namespace

std::optional<std::string> requiredString(const Json& j, const char* key) {
  const Json* v = find(j, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}
std::optional<bool> requiredBool(const Json& j, const char* key) {
  const Json* v = find(j, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}
std::optional<double> requiredNumber(const Json& j, const char* key) {
  const Json* v = find(j, key);
  return v ? number(*v) : std::nullopt;
}
std::optional<int64_t> requiredInt(const Json& j, const char* key, int64_t min, int64_t max) {
  const Json* v = find(j, key);
  return v ? integer(*v, min, max) : std::nullopt;
}
std::optional<std::vector<std::string>> requiredStrings(const Json& j, const char* key) {
  const Json* v = find(j, key);
  return v ? strings(*v) : std::nullopt;
}

std::optional<std::optional<std::string>> optionalString(const Json& j, const char* key) {
  return optional<std::string>(j, key, [](const Json& v) -> std::optional<std::string> {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
  });
}
std::optional<std::optional<bool>> optionalBool(const Json& j, const char* key) {
  return optional<bool>(j, key, [](const Json& v) -> std::optional<bool> {
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
  });
}
std::optional<std::optional<double>> optionalNumber(const Json& j, const char* key) {
  return optional<double>(j, key, number);
}
std::optional<std::optional<std::vector<std::string>>> optionalStrings(const Json& j, const char* key) {
  return optional<std::vector<std::string>>(j, key, strings);
}

}  // namespace davoz::jsonfields
