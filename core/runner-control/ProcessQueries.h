#pragma once
// What the application can learn about other processes: their parent, state and executable
// (from /proc), which of them hold a file open (lsof), whether one is alive, and the executables
// of all running processes.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelto {

struct ProcessFacts {
  int32_t ppid = 0;
  std::string executableName;  // empty when the executable cannot be read (zombies, other users)
  bool stopped = false;        // stopped by a signal ("T")
  bool zombie = false;         // ended, not reaped ("Z")
  bool operator==(const ProcessFacts&) const = default;
};

namespace ProcessQueries {

inline constexpr const char* lsofPath = "/usr/bin/lsof";

// Nothing when the process does not exist.
std::optional<ProcessFacts> processFacts(int32_t pid);
// The fields of a /proc/<pid>/stat line that matter here; nothing when it does not parse.
std::optional<ProcessFacts> parseStat(std::string_view statLine);
// Pids of the processes that have `path` open (a descriptor, a mapping, or as their executable),
// in ascending order, from a scan of /proc: what "lsof -t -- path" answers, without starting it.
std::vector<int32_t> externalUsers(const std::string& path);
// The same question put to lsof; empty when lsof cannot run. The tests and the benchmark hold
// the scan against it.
std::vector<int32_t> externalUsersByLsof(const std::string& path);
// lsof -t output: one pid per line, other lines skipped.
std::vector<int32_t> parsePidLines(std::string_view output);
// kill(pid, 0) succeeds or is refused with EPERM.
bool exists(int32_t pid);
// Exists and is not a zombie.
bool isAlive(int32_t pid);
// The VM bundle a runner process was started for (its HV_BUNDLE, links resolved); nothing for a
// process without one or one that cannot be read.
std::optional<std::string> runnerBundle(int32_t pid);
// Of the processes in `pids`, those that may be the VM at `bundlePath`: a runner started for
// another bundle is left out, since VMs can share one disk image.
std::vector<int32_t> usersOfBundle(const std::vector<int32_t>& pids, const std::string& bundlePath);
// The executable of every process, links resolved, in pid order.
std::vector<std::string> runningExecutablePaths();

}  // namespace ProcessQueries

}  // namespace kelto
