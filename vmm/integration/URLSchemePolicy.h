#pragma once
// Which URL schemes a guest may receive from the host: the scheme grammar, the schemes of the
// web, the host and this system (never routed), those of Windows itself, and the guest commands
// that run parts of Windows rather than applications.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace davoz {

struct URLSchemeHandler {
  std::string scheme;
  std::string command;
  std::optional<std::string> displayName;

  URLSchemeHandler() = default;
  // Stores the scheme in lower case.
  URLSchemeHandler(const std::string& scheme, std::string command,
                   std::optional<std::string> displayName = std::nullopt);
  bool operator==(const URLSchemeHandler&) const = default;

  nlohmann::json toJSON() const;
  // Keeps the scheme as stored.
  static std::optional<URLSchemeHandler> fromJSON(const nlohmann::json& j);
};

struct URLSchemePolicy {
  static constexpr size_t maxURLLength = 8192;

  static bool isValidScheme(const std::string& scheme);
  static bool isReserved(const std::string& scheme);
  static bool isWindowsInternal(const std::string& scheme);
  static bool isRoutable(const std::string& scheme);
  static bool defaultEnabled(const std::string& scheme, const std::optional<std::string>& command,
                             bool hasMacHandler);
  static bool isWindowsComponent(const std::string& command);
};

}  // namespace davoz
