#pragma once
// The process's event loop: one epoll set over an eventfd (wake-ups and signals), a timerfd
// (the next dispatch deadline), pidfds and inotify descriptors; the main queue's FIFO; the
// dispatch timers behind asyncAfter and timer sources; and the main run loop with its modes.
//
// A host loop keeps its epoll set on an event thread ("kelto.runloop") that only hands work to
// queues; the main thread runs the main run loop. A virtual loop (TestLoop.h) has no event
// thread: the test's thread polls the descriptors, moves the virtual clock and runs the main
// queue, so nothing waits for real time except work running on queue threads.
//
// Threads: dispatch timers, descriptor watches and postMain may be used from any thread; the
// run-loop operations (runMode, run-loop timers) belong to the main thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "base/Thread.h"
#include "platform/runloop/VirtualClock.h"

namespace runloop {

class Timer;

// The modes of the main run loop. A timer added in `common` fires in every mode; one added in
// `defaultMode` waits while a nested loop tracks events (a menu, a live resize).
enum class RunLoopMode { defaultMode, eventTracking, common };

// True on the process's main thread (the thread that ran the static initialisers).
bool isMainThread();

// Producers outside any loop (a bus connection's thread) that may hand the main queue work at
// any time. While one exists, a virtual loop with nothing left on its clock waits for it in real
// time before giving up; without one it moves straight to its deadline.
void retainExternalProducer();
void releaseExternalProducer();

// How busy a queue is; the test loop reads it to tell idle from working.
struct QueueActivity {
  std::string label;
  std::atomic<int64_t> pending{0};        // submitted and not yet finished
  std::atomic<uint64_t> runningSince{0};  // real (host) nanoseconds when the current item began
};

class Loop : public std::enable_shared_from_this<Loop> {
 public:
  // The installed loop; a host loop is made on first use.
  static std::shared_ptr<Loop> current();
  // Makes `loop` current and returns the previous one (the test loop restores it).
  static std::shared_ptr<Loop> install(std::shared_ptr<Loop> loop);

  static std::shared_ptr<Loop> makeHost();
  static std::shared_ptr<Loop> makeVirtual(std::shared_ptr<VirtualClock> clock);
  ~Loop();
  Loop(const Loop&) = delete;
  bool isVirtual() const { return virtual_ != nullptr; }
  Loop& operator=(const Loop&) = delete;

  base::Clock& clock() { return *clock_; }
  uint64_t now() { return clock_->nowNanos(); }
  VirtualClock* virtualClock() const { return virtual_.get(); }

  // Dispatch timers: `fire` runs on the event thread (host) or the test's thread (virtual) and
  // must only hand work on. The loop may fire up to `leeway` late to batch wake-ups.
  uint64_t addTimer(uint64_t due, uint64_t leeway, std::function<void()> fire);
  void cancelTimer(uint64_t id);

  // Calls onReadable (same threads as timers) whenever fd is readable. The caller keeps the
  // descriptor open until unwatch returns.
  uint64_t watch(int fd, std::function<void()> onReadable);
  void unwatch(uint64_t id);

  // The main queue.
  void postMain(std::function<void()> work);

  // The main run loop (main thread).
  void addRunLoopTimer(const std::shared_ptr<Timer>& timer, RunLoopMode mode);
  // Runs the loop in `mode` until stop() or until the clock reaches `until`; returns true when
  // stopped. Nested calls run inside work of an outer one.
  bool runMode(RunLoopMode mode, std::optional<uint64_t> until);
  void stop();
  std::optional<RunLoopMode> currentMode();

  // An outside event loop serving the main queue (the UI toolkit's, which owns the main thread)
  // is told from any thread whenever main-queue work, a run-loop timer or a stop arrives.
  void setMainWakeHook(std::function<void()> hook);
  // Runs the main-queue work present now (at most maxItems of it) and the run-loop timers due
  // in `mode` without waiting; returns the earliest run-loop timer deadline left (main thread).
  std::optional<uint64_t> drainMain(RunLoopMode mode, size_t maxItems = SIZE_MAX);

  // Queues register their activity so the test loop can wait for them.
  void registerQueue(const std::shared_ptr<QueueActivity>& activity);
  // Queue threads call this when an item finishes, so a waiting test loop looks again.
  void noteProgress();

  // The global queues of each class of service belong to the loop.
  std::shared_ptr<class DispatchQueue> globalQueue(base::QoS qos);

  // Virtual-loop steps (TestLoop).
  struct StepLimits {
    // Real time a queue may stay busy: a queue stuck for a minute is stuck, while real work
    // (an external tool, a file scan) takes seconds on a busy machine.
    uint64_t busyBoundNanos = 60'000'000'000;
    uint64_t externalWaitNanos = 10'000'000'000;  // real time to wait for descriptors
  };
  // Runs main-queue work, due timers and ready descriptors until nothing more is ready without
  // moving time; waits in real time for busy queues. Throws StallError naming a queue that stays
  // busy past the bound. `until` stops early once it holds.
  void settle(const StepLimits& limits, const std::function<bool()>& until = nullptr);
  // The earliest virtual deadline of a timer that could fire in the current mode.
  std::optional<uint64_t> nextDeadline();
  // Waits up to `nanos` of real time for a watched descriptor, main-queue work or a new timer
  // from another thread; true when one came.
  bool waitExternal(uint64_t nanos);
  bool hasWatches();
  // Fires the dispatch timers and the run-loop timers due at the virtual now.
  void fireDue();
  // Settles, moving virtual time from deadline to deadline (and waiting for descriptors when
  // none is left), until done() holds or the virtual time passes `deadline`. Main thread of a
  // virtual loop only.
  bool pumpUntil(const std::function<bool()>& done, uint64_t deadline, const StepLimits& limits);

 private:
  Loop(std::shared_ptr<base::Clock> clock, std::shared_ptr<VirtualClock> virtualClock);
  void startEventThread();
  void eventThreadBody();
  // Polls the descriptors for up to timeoutMs; returns the number of callbacks run.
  int pollDescriptors(int timeoutMs, bool* woke = nullptr);
  void wake();
  void fireDueDispatchTimers();
  void armTimerfdLocked();
  bool runOneMainItem();
  bool fireRunLoopTimers(RunLoopMode mode);
  std::optional<uint64_t> nextRunLoopDeadline(RunLoopMode mode, bool withTolerance);
  std::string busyQueueLocked(uint64_t realNow, uint64_t bound, bool* anyBusy);
  RunLoopMode effectiveMode();

  std::shared_ptr<base::Clock> clock_;
  std::shared_ptr<VirtualClock> virtual_;
  int epfd_ = -1;
  int wakefd_ = -1;
  int timerfd_ = -1;
  std::thread eventThread_;
  std::atomic<bool> stopping_{false};

  struct DispatchTimer {
    uint64_t due;
    uint64_t leeway;
    std::function<void()> fire;
  };
  std::mutex timersMutex_;
  std::map<uint64_t, DispatchTimer> timers_;  // by id
  uint64_t nextId_ = 1;

  struct Watch {
    int fd;
    std::shared_ptr<std::function<void()>> onReadable;
  };
  std::mutex watchMutex_;
  std::map<uint64_t, Watch> watches_;

  std::mutex mainMutex_;
  std::condition_variable mainCv_;
  std::deque<std::function<void()>> mainFifo_;

  struct RunLoopTimerEntry {
    std::weak_ptr<Timer> timer;
    RunLoopMode mode;
  };
  std::vector<RunLoopTimerEntry> runLoopTimers_;  // main thread only
  std::vector<RunLoopMode> modeStack_;            // main thread only
  int stopRequests_ = 0;                          // guarded by mainMutex_
  std::shared_ptr<std::function<void()>> mainWakeHook_;  // guarded by mainMutex_

  std::mutex queuesMutex_;
  std::vector<std::weak_ptr<QueueActivity>> queues_;
  std::condition_variable progressCv_;
  std::map<base::QoS, std::shared_ptr<DispatchQueue>> globals_;
};

// A virtual loop found a queue busy in real time past its bound.
class StallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace runloop
