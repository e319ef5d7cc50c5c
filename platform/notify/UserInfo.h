#pragma once
// The user information a notification carries: text keys with typed values. Values keep their
// type across processes (a number stays a number), so receivers can refuse what they do not
// expect.
#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace notify {

using Value = std::variant<std::string, int64_t, double, bool>;
using UserInfo = std::map<std::string, Value>;

// The text of a value when it is one.
inline const std::string* textValue(const UserInfo& info, const std::string& key) {
  auto it = info.find(key);
  if (it == info.end()) return nullptr;
  return std::get_if<std::string>(&it->second);
}

}  // namespace notify
