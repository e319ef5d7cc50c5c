#pragma once
// Dispatch sources: a timer with leeway, a signal (SIGTERM and friends), the exit of a process
// (pidfd) and changes to the entries of a folder (inotify: files created, deleted or renamed in
// it). Events that arrive while the handler is queued are merged; data() tells how many. A
// source does nothing until resumed; after cancel() its handler never runs again and the cancel
// handler runs once on the queue.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/runloop/DispatchQueue.h"

namespace runloop {

class DispatchSource : public std::enable_shared_from_this<DispatchSource> {
 public:
  static std::shared_ptr<DispatchSource> makeTimerSource(std::shared_ptr<DispatchQueue> queue);
  // The signal's default action is replaced while the process has a source for it.
  static std::shared_ptr<DispatchSource> makeSignalSource(int signal,
                                                          std::shared_ptr<DispatchQueue> queue);
  // Fires once when the process exits. A process that does not exist gives a source that
  // fires at once.
  static std::shared_ptr<DispatchSource> makeProcessSource(pid_t pid,
                                                           std::shared_ptr<DispatchQueue> queue);
  // What a folder source fires for, combinable: `write` an entry added, removed or renamed
  // inside it; `rename` the folder itself renamed or moved (the source follows it); `link` its
  // link count changed (a subfolder made or removed, the folder itself removed).
  enum FileSystemEvent : unsigned { write = 1u << 0, rename = 1u << 1, link = 1u << 2 };
  // Absent when the folder cannot be watched.
  static std::shared_ptr<DispatchSource> makeFileSystemObjectSource(
      const std::string& folder, std::shared_ptr<DispatchQueue> queue, unsigned events = write);
  ~DispatchSource();

  void setEventHandler(std::function<void()> handler);
  void setCancelHandler(std::function<void()> handler);
  // Timer sources: first firing `deadline` seconds from now, then every `repeating` seconds.
  void schedule(double deadline, std::optional<double> repeating = std::nullopt,
                double leeway = 0);
  void resume();
  void cancel();
  bool isCancelled() const;
  // The merged event count delivered to the running handler.
  uint64_t data() const;

  enum class Kind { timer, signal, process, fileSystem };

 private:
  DispatchSource(Kind kind, std::shared_ptr<DispatchQueue> queue);
  void event(uint64_t count);
  void deliver();
  void armTimerLocked(uint64_t due);
  void releaseLocked();

  Kind kind_;
  std::shared_ptr<DispatchQueue> queue_;
  std::weak_ptr<Loop> loop_;
  mutable std::mutex mutex_;
  std::function<void()> handler_;
  std::function<void()> cancelHandler_;
  bool resumed_ = false;
  bool cancelled_ = false;
  bool queued_ = false;
  uint64_t pendingData_ = 0;
  uint64_t data_ = 0;
  // timer
  uint64_t timerId_ = 0;
  std::optional<uint64_t> interval_;
  uint64_t leeway_ = 0;
  uint64_t due_ = 0;
  // descriptor sources
  int fd_ = -1;
  uint64_t watchId_ = 0;
  int signal_ = 0;
};

}  // namespace runloop
