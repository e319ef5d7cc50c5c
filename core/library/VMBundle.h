#pragma once
// One VM's folder on disk with the configuration read from it: the fixed names inside the
// folder, the rule that resolves the configuration's paths, the atomic load and save, and the
// runner environment built from it.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/library/VMConfig.h"

namespace kelto {

struct ResourceLocator;

struct VMBundle {
  static constexpr const char* configFileName = "config.json";

  std::string url;  // the bundle folder
  VMConfig config;

  VMBundle() = default;
  VMBundle(std::string url, VMConfig config) : url(std::move(url)), config(std::move(config)) {}

  std::string configURL() const;
  std::string logURL() const;
  std::string previewURL() const;
  std::string snapshotsURL() const;

  // "/..." unchanged; "~..." tilde-expanded; anything else relative to the bundle folder, with
  // "." and ".." left in place.
  std::string resolve(const std::string& path) const;
  std::string diskURL() const { return resolve(config.diskPath); }
  std::string varsURL() const { return resolve(config.varsPath); }

  // Throws std::system_error when "config.json" cannot be read, VMConfigReadError when it does
  // not decode. Nothing is validated.
  static VMBundle load(const std::string& folder);
  // Creates the folder with its parents, then replaces "config.json" atomically. Throws the file
  // system's error.
  void save() const;

  // The runner's environment: `base` without its HV_ entries, the variables derived from the
  // configuration, and last `extraEnv` (without dynamic-loader variables).
  Environment pivlaEnvironment(const Environment& base) const;
  Environment pivlaEnvironment(const Environment& base, const ResourceLocator& locator) const;
  // The helper-missing text when starting would need the network helper daemon and it is not
  // installed; otherwise nothing.
  std::optional<std::string> networkPreflightMessage(bool helperInstalled) const;

  // The process-wide hook that receives the disk files an operation has just made into clones,
  // so that their first write happens off the user's path. Replaceable at run time.
  using DiskWarmer = std::function<void(const std::vector<std::string>&)>;
  static DiskWarmer diskWarmer();
  static void setDiskWarmer(DiskWarmer warmer);

  bool operator==(const VMBundle&) const = default;
};

}  // namespace kelto
