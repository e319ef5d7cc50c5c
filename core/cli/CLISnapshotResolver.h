#pragma once
// Snapshots for the command-line tool: the word a user typed turned into exactly one snapshot
// of a VM, the JSON object a snapshot is listed with, and the live snapshot of a running VM.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/cli/CLIJSON.h"
#include "core/library/SnapshotInfo.h"
#include "core/library/VMBundle.h"

namespace kelto {

struct CLISnapshotResolver {
  // Exact folder name, then "current", then "latest"/"last" (keywords in any case), then a
  // unique title, then a unique folder-name prefix. Throws CLIError (notFound or usage).
  static SnapshotEntry resolve(const std::string& query, const std::vector<SnapshotEntry>& entries,
                               const std::optional<std::string>& current);
};

// name, title, createdAt, automatic, updateGuard, current, parent, notes, path, in this order.
CLIJSON cliJSON(const SnapshotEntry& entry, const std::optional<std::string>& current,
                const std::optional<std::string>& parent);

// True when `pid` is a runner ("pivla") whose disk is this VM's disk or lies inside its bundle
// (a disposable session's clone), as its environment says.
bool isRunnerOf(int32_t pid, const VMBundle& bundle);

// A crash-consistent snapshot of a VM that may be running: a runner pid that is verified as this
// VM's runner is stopped while the disk and the variable store are flushed and cloned, and
// continued whatever the outcome. Any other pid is left alone and the snapshot is still taken.
VMSnapshot takeLiveSnapshot(const VMBundle& bundle, std::optional<int32_t> runningPid,
                            const std::optional<std::string>& displayName, const std::string& notes,
                            VMBundle::Time now);
VMSnapshot takeLiveSnapshot(const VMBundle& bundle, std::optional<int32_t> runningPid,
                            const std::optional<std::string>& displayName, const std::string& notes);

}  // namespace kelto
