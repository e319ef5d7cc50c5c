#pragma once
// One VM's status as the command-line tool reports it: the state rule over what was observed of
// the runner processes, and the table, detail block and JSON made from it. Pure formatting; the
// caller gathers the facts.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/cli/CLIJSON.h"

namespace kelto {

enum class CLIVMState { stopped, running, paused, starting };

const char* cliVMStateText(CLIVMState state);
std::optional<CLIVMState> cliVMStateFromText(std::string_view text);
// Derives the state from the runner pids found, those stopped by a signal, an in-guest pause
// when known, and whether the tool's supervisor is alive.
CLIVMState resolveCLIVMState(const std::vector<int32_t>& pivlaPids, const std::set<int32_t>& stoppedPids,
                             std::optional<bool> softPaused, bool supervisorAlive);

struct CLIAgentInfo {
  bool ready = false;
  std::optional<int64_t> version;
  bool operator==(const CLIAgentInfo&) const = default;
};

struct CLIVMStatus {
  std::string name;
  std::string path;
  CLIVMState state = CLIVMState::stopped;
  std::optional<int32_t> pid;
  std::optional<std::string> owner;  // "cli", "app" or another starter
  std::optional<int64_t> uptimeSeconds;
  int64_t cpus = 0;
  int64_t memoryMB = 0;
  // What the runner runs the VM with when it cannot take memoryMB (filled by who reads the VM);
  // nothing when it takes it as configured.
  std::optional<int64_t> memoryUsedMB;
  std::string diskPath;
  std::string startupView;
  bool automation = false;
  std::optional<CLIAgentInfo> agent;
  int64_t snapshotCount = 0;
  std::optional<std::string> currentSnapshot;
  bool suspended = false;
  // How the last run ended, for a stopped VM whose runner ended without being asked to.
  std::optional<std::string> crash;

  // "suspended" for a stopped VM with a saved image; the state's text otherwise.
  std::string stateLabel() const;
  CLIJSON json(bool detailed) const;
  std::string detailText() const;
  static std::string table(const std::vector<CLIVMStatus>& statuses);
  bool operator==(const CLIVMStatus&) const = default;
};

// "1g 1sa", "1sa 1dk", "2dk 5sn", "0sn": the two largest units.
std::string formatDuration(int64_t seconds);

struct CLITable {
  // Columns as wide as their widest cell in user-perceived characters, joined by two spaces;
  // one line per row, each ending in a line feed.
  static std::string render(const std::vector<std::string>& header,
                            const std::vector<std::vector<std::string>>& rows);
};

}  // namespace kelto
