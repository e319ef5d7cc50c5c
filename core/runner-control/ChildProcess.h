#pragma once
// Child processes of the application: a launched process whose end (exit status or uncaught
// signal) is delivered once on a queue, reaped through its pidfd so its pid cannot be reused
// while we still signal it; and a run-and-wait that drains standard output and error together.
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/library/VMConfig.h"
#include "platform/runloop/DispatchQueue.h"

namespace runloop {
class DispatchSource;
}

namespace kelto {

enum class TerminationReason { exit, uncaughtSignal };

class ChildProcess : public std::enable_shared_from_this<ChildProcess> {
 public:
  using Termination = std::function<void(int status, TerminationReason reason)>;

  struct Spec {
    std::string executable;
    std::vector<std::string> arguments;  // without argv[0], which is the executable's path
    Environment environment;             // the whole environment
    int stdinFD = -1;                    // -1: the null device
    int stdoutFD = -1;                   // -1: inherited
    int stderrFD = -1;                   // -1: inherited
  };

  // Throws std::system_error when the process cannot be started. `onEnd` runs once, on
  // `queue`, after the process has been reaped; the process object stays alive until then.
  static std::shared_ptr<ChildProcess> launch(const Spec& spec, std::shared_ptr<runloop::DispatchQueue> queue,
                                              Termination onEnd);
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // False once the end has been seen; a process that has exited but not been reaped yet still
  // counts as running (its pid is still ours).
  bool isRunning() const { return running_.load(); }
  // kill(2) on the pid while it is ours; false when it has been reaped or kill fails.
  bool signal(int sig) const;

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  std::atomic<bool> running_{true};
  std::shared_ptr<runloop::DispatchSource> source_;
};

struct ProcessRunResult {
  int status = 0;  // exit status, or the negated signal number
  std::string out;
  std::string err;
};

struct RunOptions {
  bool captureOut = false;  // else the null device
  bool captureErr = false;  // else the null device, unless inheritErr
  bool inheritErr = false;
  std::optional<Environment> environment;  // absent: this process's environment
};

// Starts the program, waits for it and returns its status and output; nothing when it cannot be
// started. Both pipes are read together so neither can fill up and stall the child.
std::optional<ProcessRunResult> runAndWait(const std::string& executable, const std::vector<std::string>& arguments,
                                           const RunOptions& options = {});

// This process's environment as a map.
Environment processEnvironment();

}  // namespace kelto
