#pragma once
// What the tool observes about the runners of its VMs: one scan of the process table finds every
// "pivla" with the bundle and disk it was started for; per VM the supervisor and application
// records, the paused marker and the automation FIFO are read, and the state is derived.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/cli/CLIStateFolder.h"
#include "core/cli/CLIVMStatus.h"
#include "core/library/VMBundle.h"

namespace dravo {

struct RunnerProcess {
  int32_t pid = 0;
  int32_t ppid = 0;
  bool stopped = false;  // stopped by a signal
  std::string bundle;    // HV_BUNDLE, canonical when it exists
  std::string disk;      // HV_DISK, canonical when it exists
  double uptimeSeconds = 0;
  // HV_SHUTDOWN_TIMEOUT as the runner reads it: after this many seconds of a shutdown it stops
  // the guest itself; zero or less when it stops at once.
  double shutdownLimit = 60;
};

// The runner's shutdown limit from the text of HV_SHUTDOWN_TIMEOUT (unset or not a number: 60).
double runnerShutdownLimit(const char* text);

// Every live runner process of this user, ascending by pid.
std::vector<RunnerProcess> scanRunners();

struct VMFacts {
  std::string root;  // the store root the records were read under
  std::vector<RunnerProcess> runners;                  // the VM's runners
  std::optional<kelto::CLISupervisorRecord> supervisor;  // only when its process is alive
  std::optional<kelto::CLIAppOwnerRecord> app;           // only when the record verifies
  std::string fifo;
  bool fifoReady = false;  // a named pipe that a process reads
  std::string pausedMarker;
  bool pausedMarkerExists = false;
  // What the runner's own state file says about a soft pause; nothing when it says nothing.
  std::optional<bool> runnerPaused;
  kelto::CLIVMState state = kelto::CLIVMState::stopped;

  std::optional<int32_t> pid() const {
    return runners.empty() ? std::nullopt : std::optional<int32_t>(runners.front().pid);
  }
  bool active() const { return state != kelto::CLIVMState::stopped; }
  // Started by this tool's supervisor (the runner is its child).
  bool startedByCLI() const;
};

// `runners` from scanRunners(); the VM's runners are those started for its bundle or its disk.
VMFacts gatherFacts(const kelto::VMBundle& bundle, const kelto::CLIPaths& paths,
                    const std::vector<RunnerProcess>& runners);
kelto::CLIVMStatus makeStatus(const kelto::VMBundle& bundle, const VMFacts& facts);

// True when the process has the file open (compared by canonical path).
bool holdsFile(int32_t pid, const std::string& path);
// A named pipe at `path` whose read end some process holds open.
bool fifoListened(const std::string& path);
// True for a live process that is not a zombie.
bool alive(int32_t pid);
// Canonical path when the item exists, the path unchanged otherwise.
std::string canonical(const std::string& path);
// A small file's text; nothing when missing or unreadable.
std::optional<std::string> readSmallFile(const std::string& path);
// Written under a temporary name and renamed, so a reader never sees half a record.
bool writeFileAtomically(const std::string& path, const std::string& text);

}  // namespace dravo
