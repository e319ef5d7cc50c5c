#pragma once
// VMs that the command-line tool started under its supervisor: gathering the facts from outside
// (who holds the disk, the supervisor record, the FIFO, the suspend folder, the paused marker),
// checking that the run is a clean one, planning and carrying out suspend, stop and restart with
// FIFO lines and signals, and watching until the action is over. Stateless.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cli/CLIStateFolder.h"
#include "core/runner-control/ProcessQueries.h"
#include "core/runner-control/VMStatusLabel.h"

namespace kelto {

namespace ExternalKeltoCore {

enum class Action { suspend, stop, restart };
std::string toString(Action a);
std::optional<Action> parseAction(std::string_view raw);
VMActivity activity(Action a);

struct Facts {
  std::vector<int32_t> diskPids;
  std::map<int32_t, ProcessFacts> processes;
  std::optional<CLISupervisorRecord> supervisor;
  std::string fifoPath;
  bool fifoReady = false;
  std::string suspendDirectory;
  bool suspendDirExists = false;
  std::string pausedMarker;
  bool pausedMarkerExists = false;
  // What the disk's one runner says in its state file beside the FIFO; nothing when it says nothing.
  std::optional<bool> runnerPaused;
  bool operator==(const Facts&) const = default;
};

// Whether the VM's guest stands still: its runner says so, or every holder of the disk is
// stopped by a signal; the tool's own marker stands in only for a runner that says nothing.
bool isPaused(const Facts& facts);

struct Verification {
  bool verified = false;
  int32_t pivla = 0;
  int32_t supervisor = 0;
  std::string reason;
  bool isVerified() const { return verified; }
  bool operator==(const Verification&) const = default;
};

struct Plan {
  enum class Kind { suspend, stop, restart, refused };
  Kind kind = Kind::refused;
  int32_t pivla = 0;
  int32_t supervisor = 0;                     // restart
  std::string fifo;                           // suspend
  std::string directory;                      // suspend
  bool wake = false;                          // SIGCONT first
  std::optional<std::string> softResumeFIFO;  // stop, restart
  std::string reason;                         // refused
  bool operator==(const Plan&) const = default;
};

class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& description) : std::runtime_error(description) {}
  std::string description() const { return what(); }
};

enum class WatchResult { refused, waiting, finished, timedOut };
struct Watch {
  WatchResult result = WatchResult::waiting;
  std::string text;  // refused
  bool operator==(const Watch&) const = default;
};

std::optional<ProcessFacts> processFacts(int32_t pid);
// Blocks on lsof; run it off the main thread.
Facts probe(const VMBundle& bundle, const CLIPaths& paths);
Verification verify(const Facts& facts);
Plan plan(Action action, const Facts& facts);
bool available(Action action, bool verified, bool fifoReady, bool pending);
std::string pausedMarker(const CLIPaths& paths, const VMBundle& bundle);
bool isFIFO(const std::string& path);
// Throws Failure. Never blocks on a FIFO without a reader.
void writeFIFO(const std::string& path, const std::vector<std::string>& lines);
// Throws Failure.
void execute(const Plan& plan, const std::string& pausedMarker);
Watch watchStep(Action action, const std::optional<std::string>& errorText, bool pivlaAlive, double elapsed,
                double limit);
bool isAlive(int32_t pid);
double watchLimit(Action action);

}  // namespace ExternalKeltoCore

namespace VMMenuTarget {
struct Entry {
  std::string url;
  bool active = false;
};
std::optional<std::string> resolve(const std::optional<std::string>& selected, bool windowVisible,
                                   const std::vector<Entry>& vms);
}  // namespace VMMenuTarget

}  // namespace kelto
