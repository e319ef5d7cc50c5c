#pragma once
// Per-VM copies of the runner's application bundle, so that every VM runs as an application of
// its own: where a VM's copy lives (a folder keyed by the bundle path), making or refreshing it
// before a start, the executable to start, and removing copies whose VM went away. Works on the
// file system only; nothing is kept between calls and nothing fails loudly except ensureClone.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/library/VMConfig.h"

namespace kelto {

struct VMDockApp {
  static constexpr const char* rootEnv = "KELTO_VM_APPS_DIR";
  static constexpr const char* disableEnv = "KELTO_VM_DOCK_APP";

  struct LiveVM {
    std::string name;
    std::string path;
    bool operator==(const LiveVM&) const = default;
  };

  std::string root;

  explicit VMDockApp(std::string root) : root(std::move(root)) {}
  static VMDockApp standard(const Environment& env);
  static std::string defaultRoot(const Environment& env);
  static std::string key(const std::string& vmPath);
  static std::string bundleBaseName(const std::string& vmName);
  static bool isKeyDirName(const std::string& name);

  std::string cloneURL(const std::string& vmName, const std::string& vmPath) const;
  // The copy's executable when the copy could be made or is current; else `executable` itself.
  std::string executable(const std::string& executable, const std::string& vmName, const std::string& vmPath) const;
  // Throws std::system_error or std::filesystem::filesystem_error.
  void ensureClone(const std::string& source, const std::string& clone) const;
  static bool isCurrent(const std::string& clone, const std::string& source);
  // `running` absent: the executables of all processes now.
  bool removeClones(const std::string& vmPath, const std::optional<std::vector<std::string>>& running) const;
  std::vector<std::string> sweep(const std::vector<LiveVM>& live, const std::optional<std::vector<std::string>>& running,
                                 std::chrono::system_clock::time_point now, double grace) const;
  static std::vector<std::string> sweepPlan(const std::string& root,
                                            const std::map<std::string, std::vector<std::string>>& keyDirs,
                                            const std::vector<LiveVM>& live, const std::vector<std::string>& running,
                                            const std::set<std::string>& recent);
};

// Copies a tree keeping modes and modification times (symbolic links stay links). Throws
// std::filesystem::filesystem_error.
void copyTreePreserving(const std::string& source, const std::string& destination);

}  // namespace kelto
