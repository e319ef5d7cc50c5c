#pragma once
// What /proc tells about a process: its parent and state letter (from stat), its executable
// (the link /proc/<pid>/exe), its environment at exec time, and the pids there are.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proc/Process.h"

namespace proc {

struct StatLine {
  char state = '?';  // R, S, D, T (stopped), t (traced), Z (zombie), X, ...
  int32_t ppid = 0;
  // In clock ticks, when the line goes that far: user plus system time of all the process's
  // threads so far (fields 14 and 15), and the start after the host's boot (field 22).
  std::optional<uint64_t> cpuTicks;
  std::optional<uint64_t> startTicks;
  bool stopped() const { return state == 'T' || state == 't'; }
  bool zombie() const { return state == 'Z'; }
  bool operator==(const StatLine&) const = default;
};

// "pid (comm) S ppid ...": nothing when the line does not parse. The command may hold blanks
// and parentheses.
std::optional<StatLine> parseStat(std::string_view line);
// Nothing when the process does not exist (or its stat cannot be read).
std::optional<StatLine> stat(pid_t pid);
// Clock ticks in seconds.
double tickSeconds(uint64_t ticks);
// The processor time the process has used so far, and when it started after the host's boot,
// in seconds; nothing when the process or the field is not there.
std::optional<double> cpuSeconds(pid_t pid);
std::optional<double> startedAfterBoot(pid_t pid);
// The executable's path; nothing for zombies, kernel threads and processes we may not inspect.
std::optional<std::string> executablePath(pid_t pid);
// The environment the process was started with; nothing when it cannot be read.
std::optional<Environment> environment(pid_t pid);
// "NAME=value" entries separated by NUL bytes; entries without '=' are skipped.
Environment parseEnvironBlock(std::string_view block);
// kill(pid, 0) succeeds or is refused for lack of permission.
bool exists(pid_t pid);
// Every pid listed in /proc, ascending.
std::vector<pid_t> processIDs();

}  // namespace proc
