#pragma once
// The fixed catalog of prebuilt packages a user may install: Wine runtimes and components (DXVK).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace gamelauncher {

struct DownloadSpec {
  std::string id;
  std::string displayName;
  std::string url;
  // 64 hexadecimal digits, compared case-insensitively. Empty when no trustworthy digest is
  // known: such an entry cannot be installed.
  std::string sha256;
  bool checksumPublished = false;
  int64_t sizeBytes = 0;
  std::string license;
  std::string sourceURL;
  std::string rootInArchive;

  // True when `sha256` is 64 hexadecimal digits.
  bool hasDigest() const;

  // Requires all nine keys; throws nlohmann::json::exception otherwise.
  static DownloadSpec fromJSON(const nlohmann::json& j);
  nlohmann::json toJSON() const;

  bool operator==(const DownloadSpec&) const = default;
};

namespace RuntimeCatalog {
inline const std::string defaultRuntimeID = "wine-staging-11.18";
inline const std::string dxvkComponentID = "dxvk-macos-1.10.3";

const std::vector<DownloadSpec>& runtimes();
const std::vector<DownloadSpec>& components();
std::optional<DownloadSpec> runtime(const std::string& id);
std::optional<DownloadSpec> component(const std::string& id);
}  // namespace RuntimeCatalog

}  // namespace gamelauncher
