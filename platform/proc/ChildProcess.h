#pragma once
// A launched child whose end (exit status or uncaught signal) is delivered once on a dispatch
// queue, seen through its pidfd and reaped there. The object stays alive until the end has been
// delivered, even when the launcher drops it.
//
// Threads: signal() and isRunning() may be called from any thread; the end handler runs on the
// given queue.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>

#include "platform/proc/Process.h"
#include "platform/runloop/DispatchQueue.h"

namespace runloop {
class DispatchSource;
}

namespace proc {

class ChildProcess {
 public:
  using Termination = std::function<void(const proc::Termination& end)>;

  // Throws std::system_error when the child cannot start. Piped streams are not offered here:
  // their parent ends would be closed at once.
  static std::shared_ptr<ChildProcess> launch(const Spec& spec, std::shared_ptr<runloop::DispatchQueue> queue,
                                              Termination onEnd);
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // False once the end has been seen; a child that has exited but not been reaped yet still
  // counts as running (its pid is still ours).
  bool isRunning() const;
  // Through the pidfd; false once reaped or when refused.
  bool signal(int sig) const;

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  mutable std::mutex mutex_;
  Child child_;
  std::shared_ptr<runloop::DispatchSource> source_;
};

}  // namespace proc
