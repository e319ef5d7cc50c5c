#pragma once
// The per-user table of URL routes into guests, shared by every runner as
// "~/Library/Application Support/kelto/url-schemes.json". Every change is a read-modify-write
// under an exclusive lock on the file's ".lock" beside it; readers rely on the atomic replace.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vmm/integration/URLSchemePolicy.h"
#include "vmm/integration/WindowsCommandLine.h"

namespace davoz {

struct URLSchemeRoute {
  std::string scheme;
  std::string vm;
  std::string command;
  std::optional<std::string> displayName;
  bool enabled = false;
  std::optional<bool> userSet;

  URLSchemeRoute() = default;
  // Stores the scheme in lower case.
  URLSchemeRoute(const std::string& scheme, std::string vm, std::string command,
                 std::optional<std::string> displayName, bool enabled, std::optional<bool> userSet = std::nullopt);
  bool operator==(const URLSchemeRoute&) const = default;

  std::string title() const;
  nlohmann::json toJSON() const;
  static std::optional<URLSchemeRoute> fromJSON(const nlohmann::json& j);
};

struct URLShimType {
  std::string scheme;
  std::string title;
  bool operator==(const URLShimType&) const = default;
  nlohmann::json toJSON() const { return {{"scheme", scheme}, {"title", title}}; }
  static std::optional<URLShimType> fromJSON(const nlohmann::json& j);
};

struct URLRouteResult {
  struct Launch {
    GuestURLLaunch launch;
    bool operator==(const Launch&) const = default;
  };
  struct Rejected {
    std::string reason;
    bool operator==(const Rejected&) const = default;
  };
  struct NoRoute {
    bool operator==(const NoRoute&) const = default;
  };
  std::variant<Launch, Rejected, NoRoute> value;
  bool operator==(const URLRouteResult&) const = default;
};

struct URLSchemeRoutingTable {
  static inline const std::string fileName = "url-schemes.json";

  int64_t version = 1;
  std::vector<URLSchemeRoute> routes;

  URLSchemeRoutingTable() = default;
  explicit URLSchemeRoutingTable(std::vector<URLSchemeRoute> routes) : routes(std::move(routes)) {}
  bool operator==(const URLSchemeRoutingTable&) const = default;

  void merge(const std::vector<URLSchemeHandler>& discovered, const std::string& vm,
             const std::function<bool(const std::string& scheme)>& hasMacHandler);
  void setEnabled(bool enabled, const std::string& scheme, const std::string& vm);
  // Queries of the table's contract; no runner path reads them yet (tests check the table
  // with them).
  std::vector<std::string> enabledSchemes() const;
  std::vector<std::string> conflicts() const;
  URLRouteResult route(const std::string& url) const;
  std::vector<URLShimType> shimURLTypes(const std::string& vm) const;
  nlohmann::json bundleURLTypes(const std::string& vm) const;
  static nlohmann::json bundleURLTypes(const std::vector<URLShimType>& types, const std::string& vm);

  nlohmann::json toJSON() const;
  // Throws std::runtime_error when a required key is missing or mistyped. Routes whose scheme
  // is not routable are left out.
  static URLSchemeRoutingTable fromJSON(const nlohmann::json& j);

  // Throws std::system_error (write) or std::runtime_error (encoding).
  void save(const std::string& path) const;
  // A missing file is an empty table; an unreadable or undecodable one throws.
  static URLSchemeRoutingTable load(const std::string& path);
  // Load, edit and save (only when changed) under the exclusive lock on `path` + ".lock".
  static URLSchemeRoutingTable update(const std::string& path,
                                      const std::function<void(URLSchemeRoutingTable&)>& edit);
  static std::string sharedURL(const std::string& home);
};

}  // namespace davoz
