#pragma once
// One VM's folder on disk with the configuration read from it: the fixed names inside the
// folder, the rule that resolves the configuration's paths, the atomic load and save, and the
// runner environment built from it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/library/VMConfig.h"

namespace kelto {

struct ResourceLocator;
struct VMSnapshot;
struct SnapshotEntry;
struct AutomaticSnapshotResult;

struct VMBundle {
  static constexpr const char* configFileName = "config.json";
  // The largest configuration a load reads; a real one is a few KiB.
  static constexpr uint64_t maxConfigBytes = 16 << 20;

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
  // Null puts the default back: the files that exist, warmed on the utility queue. The product
  // keeps the default; tests put in a hook that records the files handed over.
  static void setDiskWarmer(DiskWarmer warmer);
  static DiskWarmer defaultDiskWarmer();
  // Waits up to `timeout` seconds for the background warm-ups of the process.
  static void finishDiskWarmup(double timeout);

  // Snapshots (VMSnapshot.h, SnapshotFolders.cpp, SnapshotInfo.cpp, SnapshotTree.cpp,
  // AutoSnapshot.cpp). None of them checks whether the VM runs: the callers do.
  using Time = std::chrono::system_clock::time_point;
  // The snapshot folders, greatest name (newest) first; empty on any error.
  std::vector<VMSnapshot> snapshots() const;
  // Clones the disk (and the variable store when there is one) into "snapshots/<stamp><suffix>",
  // writes the configuration and the metadata, and makes the new snapshot current. Any failure
  // before the marker moves removes the new folder again.
  VMSnapshot takeSnapshot(Time date, const std::string& suffix, const std::optional<std::string>& displayName,
                          const std::string& notes) const;
  // Only folders directly inside this bundle's "snapshots"; children are re-linked, not deleted.
  void deleteSnapshot(const VMSnapshot& snapshot) const;
  // The snapshot and its descendants, descendants first; returns every name of the subtree.
  std::vector<std::string> deleteSnapshotSubtree(const VMSnapshot& snapshot) const;
  // Replaces the live disk and variable store by clones of the snapshot's, each by a rename;
  // when the second cannot be put in place the first is taken back.
  void revert(const VMSnapshot& snapshot) const;

  std::vector<SnapshotEntry> snapshotEntries() const;
  std::string currentSnapshotMarkerURL() const;
  std::optional<std::string> currentSnapshotName() const;
  void setCurrentSnapshotName(const std::optional<std::string>& name) const;
  // Throws the encoding or write error of "snapshot.json"; a preview that cannot be copied is left out.
  void writeSnapshotInfo(const std::string& folder, Time date, const std::optional<std::string>& parent,
                         const std::optional<std::string>& displayName, const std::string& notes) const;
  void relinkChildren(const VMSnapshot& snapshot) const;
  void updateSnapshot(const VMSnapshot& snapshot, const std::optional<std::string>& displayName,
                      const std::optional<std::string>& notes) const;

  std::optional<Time> lastAutomaticSnapshotDate() const;
  std::optional<Time> lastUpdateGuardSnapshotDate() const;
  // Freezes `runningPid` (SIGSTOP) while the files are flushed and cloned; thaws it whatever
  // the take's outcome.
  VMSnapshot takeCrashConsistentSnapshot(std::optional<int32_t> runningPid, Time date, const std::string& suffix,
                                         const std::optional<std::string>& displayName,
                                         const std::string& notes) const;
  AutomaticSnapshotResult takeAutomaticSnapshot(std::optional<int32_t> runningPid, int64_t keep, Time date) const;

  // The suspend image's folder, and whether it holds a saved state (SuspendState.cpp).
  std::string suspendDirectory() const;
  bool hasSuspendState() const;

  bool operator==(const VMBundle&) const = default;
};

}  // namespace kelto
