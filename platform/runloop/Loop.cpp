/*
 * Runs main-queue work, run loop timers, dispatch timers and descriptor callbacks, in one of two
 * ways. A host loop has an event thread that waits in epoll and fires dispatch timers, while the
 * main thread takes main work and run loop timers through runMode() or drainMain(). A virtual loop
 * has no thread: runMode(), settle() and pumpUntil() do everything on the caller's thread and move
 * the clock when nothing is ready. Main work, timers, watches and queues each have their own
 * mutex, and callbacks are taken out under it and called after it is released.
 */
#include "platform/runloop/Loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/Log.h"
#include "base/Worker.h"
#include "platform/runloop/Nanos.h"
#include "platform/runloop/Timer.h"

namespace runloop {

namespace {

// Set during static initialisation, which in a normally started program runs on the main thread.
const std::thread::id gMainThread = std::this_thread::get_id();

std::mutex gCurrentMutex;
std::shared_ptr<Loop> gCurrent;

constexpr uint64_t kWakeTag = 0;
constexpr uint64_t kTimerTag = 1;
// Watch ids double as epoll tags, so they start above the two tags reserved for the loop's own
// descriptors.
constexpr uint64_t kFirstWatchTag = 2;

// epoll is level-triggered here: a descriptor left readable would end every following wait at
// once.
void drainFd(int fd) {
  uint64_t v;
  while (::read(fd, &v, sizeof v) > 0) {
  }
}

// A timer added for the common modes fires whatever mode is running; any other timer needs an
// exact match.
bool modeMatches(RunLoopMode added, RunLoopMode running) {
  return added == RunLoopMode::common || added == running;
}

}  // namespace

bool isMainThread() { return std::this_thread::get_id() == gMainThread; }

namespace {
std::atomic<int> gExternalProducers{0};
}  // namespace

// While the count is above zero, a virtual loop with nothing scheduled waits in real time for
// outside work instead of giving up. Each retain needs a matching release.
void retainExternalProducer() { gExternalProducers.fetch_add(1); }
void releaseExternalProducer() { gExternalProducers.fetch_sub(1); }

std::shared_ptr<Loop> Loop::current() {
  std::lock_guard lock(gCurrentMutex);
  // Runs with gCurrentMutex held, so makeHost() must not call current() or install().
  if (!gCurrent) gCurrent = makeHost();
  return gCurrent;
}

// Returns the loop that was current, so the caller can put it back and it is not destroyed under
// the lock. Installing null makes the next current() create a host loop.
std::shared_ptr<Loop> Loop::install(std::shared_ptr<Loop> loop) {
  std::lock_guard lock(gCurrentMutex);
  std::swap(gCurrent, loop);
  return loop;
}

std::shared_ptr<Loop> Loop::makeHost() {
  // Work on the event thread may drop the last reference (a timer's block that held the loop):
  // the loop then ends on a thread of its own, which waits for the event thread to leave that
  // work, instead of being freed under it.
  auto release = [](Loop* loop) {
    if (loop->eventThread_.get_id() == std::this_thread::get_id()) {
      base::Worker::reaper().async([loop] { delete loop; });
    } else {
      delete loop;
    }
  };
  // The clock is shared by the process, so its deleter does nothing and it outlives the loop.
  std::shared_ptr<Loop> loop(new Loop(std::shared_ptr<base::Clock>(&base::HostClock::shared(),
                                                                   [](base::Clock*) {}),
                                      nullptr),
                             release);
  loop->startEventThread();
  return loop;
}

// The clock is passed twice: a non-null virtual_ is what selects virtual behaviour in the other
// methods.
std::shared_ptr<Loop> Loop::makeVirtual(std::shared_ptr<VirtualClock> clock) {
  return std::shared_ptr<Loop>(new Loop(clock, clock));
}

Loop::Loop(std::shared_ptr<base::Clock> clock, std::shared_ptr<VirtualClock> virtualClock)
    : clock_(std::move(clock)), virtual_(std::move(virtualClock)) {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakefd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  timerfd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (epfd_ < 0 || wakefd_ < 0 || timerfd_ < 0) {
    base::logError(base::LogTag::runloop,
                   std::string("cannot create the event descriptors: ") + std::strerror(errno));
    std::abort();
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev);
  ev.data.u64 = kTimerTag;
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, timerfd_, &ev);
}

Loop::~Loop() {
  // Must precede wake(): the event thread sleeps without a timeout and checks the flag only after
  // epoll returns. The descriptors stay open until the thread has been dealt with.
  stopping_ = true;
  wake();
  base::joinOrReap(eventThread_);
  ::close(epfd_);
  ::close(wakefd_);
  ::close(timerfd_);
}

void Loop::startEventThread() {
  eventThread_ = base::startThread("kelto.runloop", base::QoS::userInteractive,
                                   [this] { eventThreadBody(); });
}

void Loop::eventThreadBody() {
  while (!stopping_) {
    pollDescriptors(-1);
    fireDueDispatchTimers();
  }
}

// Returns how many watch callbacks ran; wake-ups and timer expiries are not counted, and a failed
// or interrupted wait gives 0. Events beyond the 16 taken here stay pending for the next call.
int Loop::pollDescriptors(int timeoutMs, bool* woke) {
  epoll_event events[16];
  int n = ::epoll_wait(epfd_, events, 16, timeoutMs);
  int ran = 0;
  for (int i = 0; i < n; ++i) {
    uint64_t tag = events[i].data.u64;
    if (tag == kWakeTag) {
      drainFd(wakefd_);
      if (woke) *woke = true;
    } else if (tag == kTimerTag) {
      drainFd(timerfd_);
    } else {
      std::shared_ptr<std::function<void()>> cb;
      {
        std::lock_guard lock(watchMutex_);
        auto it = watches_.find(tag);
        // Sharing the callback keeps it alive if it calls unwatch() on itself. A watch removed
        // since epoll_wait returned is no longer found and is skipped.
        if (it != watches_.end()) cb = it->second.onReadable;
      }
      if (cb) {
        (*cb)();
        ++ran;
      }
    }
  }
  return ran;
}

uint64_t Loop::addTimer(uint64_t due, uint64_t leeway, std::function<void()> fire) {
  std::lock_guard lock(timersMutex_);
  uint64_t id = nextId_++;
  timers_.emplace(id, DispatchTimer{due, leeway, std::move(fire)});
  armTimerfdLocked();
  // No timerfd is armed for virtual time, so anything waiting in epoll or on the clock is woken to
  // look at the deadlines again.
  if (virtual_) {
    wake();
    virtual_->notifyAll();
  }
  return id;
}

void Loop::cancelTimer(uint64_t id) {
  // Declared before the lock so that it is destroyed after the unlock; destroying the block may
  // run code that calls back into the loop.
  std::function<void()> drop;
  std::lock_guard lock(timersMutex_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  drop = std::move(it->second.fire);
  timers_.erase(it);
}

void Loop::armTimerfdLocked() {
  if (virtual_) return;
  // Wake at the earliest latest-acceptable time; everything due by then fires together.
  std::optional<uint64_t> at;
  for (auto& [id, t] : timers_) {
    // With one timer due at 100 with leeway 50 and another due at 120 with none, the latest times
    // are 150 and 120. The loop wakes at 120 and fires both.
    uint64_t latest = t.due + t.leeway;
    if (!at || latest < *at) at = latest;
  }
  itimerspec spec{};
  if (at) {
    // A zero it_value disarms a timerfd, so a time of 0 becomes 1 ns, which is already past and
    // fires at once. With no timers the spec stays zero and disarms it on purpose.
    uint64_t ns = std::max<uint64_t>(*at, 1);
    spec.it_value.tv_sec = time_t(ns / 1'000'000'000);
    spec.it_value.tv_nsec = long(ns % 1'000'000'000);
  }
  ::timerfd_settime(timerfd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void Loop::fireDueDispatchTimers() {
  // Takes one timer per pass, earliest due first, and searches again afterwards because the block
  // may add or cancel timers. The entry is erased before its block runs, so cancelTimer() can no
  // longer stop it.
  for (;;) {
    std::function<void()> fire;
    {
      std::lock_guard lock(timersMutex_);
      uint64_t now = clock_->nowNanos();
      auto best = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it)
        if (it->second.due <= now && (best == timers_.end() || it->second.due < best->second.due))
          best = it;
      if (best == timers_.end()) {
        armTimerfdLocked();
        return;
      }
      fire = std::move(best->second.fire);
      timers_.erase(best);
    }
    if (fire) fire();
  }
}

uint64_t Loop::watch(int fd, std::function<void()> onReadable) {
  uint64_t id;
  {
    std::lock_guard lock(watchMutex_);
    // The entry is stored before epoll learns of the descriptor, so an event that arrives at once
    // finds its callback.
    id = kFirstWatchTag + nextId_++;
    watches_.emplace(id, Watch{fd, std::make_shared<std::function<void()>>(std::move(onReadable))});
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = id;
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
  if (virtual_) virtual_->notifyAll();
  return id;
}

void Loop::unwatch(uint64_t id) {
  // Outlives the lock for the same reason as in cancelTimer(). The descriptor must still be open
  // here, so callers unwatch before they close it.
  std::shared_ptr<std::function<void()>> drop;
  std::lock_guard lock(watchMutex_);
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  drop = std::move(it->second.onReadable);
  watches_.erase(it);
}

bool Loop::hasWatches() {
  std::lock_guard lock(watchMutex_);
  return !watches_.empty();
}

void Loop::postMain(std::function<void()> work) {
  std::shared_ptr<std::function<void()>> hook;
  {
    std::lock_guard lock(mainMutex_);
    mainFifo_.push_back(std::move(work));
    // The hook is copied under the lock and called outside it, so it may use the loop itself, and
    // replacing it meanwhile does not destroy the one being called.
    hook = mainWakeHook_;
  }
  mainCv_.notify_all();
  if (hook) (*hook)();
  // A virtual loop may be waiting in epoll for something from another thread.
  if (virtual_) wake();
  noteProgress();
}

void Loop::wake() {
  uint64_t one = 1;
  if (::write(wakefd_, &one, sizeof one) < 0) {
  }
}

void Loop::addRunLoopTimer(const std::shared_ptr<Timer>& timer, RunLoopMode mode) {
  if (!timer->isValid()) return;
  // A fire date of zero means not set yet; the first firing is then one interval from now.
  if (timer->fireDateNanos() == 0) timer->setFireDateNanos(now() + timer->intervalNanos_);
  std::shared_ptr<std::function<void()>> hook;
  {
    std::lock_guard lock(mainMutex_);
    // The list holds timers weakly, so the caller must keep the timer alive. A timer added for two
    // modes has two entries.
    runLoopTimers_.push_back({timer, mode});
    hook = mainWakeHook_;
  }
  mainCv_.notify_all();
  if (hook) (*hook)();
  noteProgress();
}

void Loop::setMainWakeHook(std::function<void()> hook) {
  std::lock_guard lock(mainMutex_);
  mainWakeHook_ = hook ? std::make_shared<std::function<void()>>(std::move(hook)) : nullptr;
}

// One bounded turn for an outer loop that does its own waiting. The deadline is computed last,
// after timers have fired, and is empty when no timer is waiting in this mode.
std::optional<uint64_t> Loop::drainMain(RunLoopMode mode, size_t maxItems) {
  modeStack_.push_back(mode);
  // Work that throws leaves the mode it ran in as well.
  struct PopMode {
    std::vector<RunLoopMode>& stack;
    ~PopMode() { stack.pop_back(); }
  } popMode{modeStack_};
  size_t n;
  {
    std::lock_guard lock(mainMutex_);
    n = std::min(mainFifo_.size(), maxItems);
  }
  // Only the work present on entry: work that posts more yields to the outer loop's events.
  for (size_t i = 0; i < n && runOneMainItem(); ++i) {
  }
  fireRunLoopTimers(mode);
  return nextRunLoopDeadline(mode, true);
}

bool Loop::runOneMainItem() {
  std::function<void()> work;
  {
    std::lock_guard lock(mainMutex_);
    if (mainFifo_.empty()) return false;
    work = std::move(mainFifo_.front());
    mainFifo_.pop_front();
  }
  // Runs without the lock, so the work can post more or call stop().
  work();
  return true;
}

RunLoopMode Loop::effectiveMode() {
  return modeStack_.empty() ? RunLoopMode::defaultMode : modeStack_.back();
}

bool Loop::fireRunLoopTimers(RunLoopMode mode) {
  std::vector<std::shared_ptr<Timer>> due;
  // One time is used for the whole batch, and due timers are collected under the lock but fired
  // after it, so they can add timers. The search in `due` keeps a timer registered for several
  // modes from firing twice.
  uint64_t t = now();
  {
    std::lock_guard lock(mainMutex_);
    for (size_t i = 0; i < runLoopTimers_.size();) {
      auto timer = runLoopTimers_[i].timer.lock();
      if (!timer || !timer->isValid()) {
        runLoopTimers_.erase(runLoopTimers_.begin() + long(i));
        continue;
      }
      if (modeMatches(runLoopTimers_[i].mode, mode) && timer->fireDateNanos() <= t &&
          std::find(due.begin(), due.end(), timer) == due.end())
        due.push_back(timer);
      ++i;
    }
  }
  for (auto& timer : due) timer->fireDue(t);
  return !due.empty();
}

std::optional<uint64_t> Loop::nextRunLoopDeadline(RunLoopMode mode, bool withTolerance) {
  std::lock_guard lock(mainMutex_);
  std::optional<uint64_t> at;
  for (size_t i = 0; i < runLoopTimers_.size(); ++i) {
    auto timer = runLoopTimers_[i].timer.lock();
    if (!timer || !timer->isValid() || !modeMatches(runLoopTimers_[i].mode, mode)) continue;
    uint64_t d = timer->fireDateNanos() + (withTolerance ? timer->toleranceNanos() : 0);
    if (!at || d < *at) at = d;
  }
  return at;
}

// Returns true when stop() ended the run, and false when `until` was reached or a virtual loop had
// nothing left to wait for. Each turn checks stop requests, then the time limit, then runs one
// main item or the due timers. An `until` already past therefore returns before any work runs.
bool Loop::runMode(RunLoopMode mode, std::optional<uint64_t> until) {
  modeStack_.push_back(mode);
  bool stopped = false;
  StepLimits limits;
  for (;;) {
    {
      std::lock_guard lock(mainMutex_);
      if (stopRequests_ > 0) {
        // One request ends one run, so nested runs need a stop() each. A request made while
        // nothing runs ends the next run.
        --stopRequests_;
        stopped = true;
        break;
      }
    }
    if (until && now() >= *until) break;
    if (runOneMainItem()) continue;
    if (fireRunLoopTimers(mode)) continue;
    if (virtual_) {
      // Nothing ready: let queues and descriptors make progress, then move virtual time to
      // the next deadline (or to `until`).
      bool ran = false;
      settle(limits, [&] {
        std::lock_guard lock(mainMutex_);
        ran = !mainFifo_.empty() || stopRequests_ > 0;
        return ran;
      });
      if (ran) continue;
      fireDueDispatchTimers();
      std::optional<uint64_t> next = nextDeadline();
      // With the next deadline at 500 and `until` at 300, the clock moves to 300 and the check
      // above ends the run there.
      if (until && (!next || *next > *until)) next = until;
      if (next && *next > now()) {
        virtual_->advanceTo(*next);
        continue;
      }
      if (next) continue;
      if ((hasWatches() || gExternalProducers.load() > 0) &&
          waitExternal(limits.externalWaitNanos))
        continue;
      break;  // nothing can happen, or nothing did for a long time
    }
    auto next = nextRunLoopDeadline(mode, true);
    if (until && (!next || *until < *next)) next = until;
    std::unique_lock lock(mainMutex_);
    // postMain() and stop() change this state under mainMutex_, so a call made between the checks
    // above and the wait is still noticed.
    auto ready = [&] { return !mainFifo_.empty() || stopRequests_ > 0; };
    if (next) {
      uint64_t t = now();
      if (*next > t) mainCv_.wait_for(lock, std::chrono::nanoseconds(*next - t), ready);
    } else {
      mainCv_.wait(lock, ready);
    }
  }
  modeStack_.pop_back();
  return stopped;
}

void Loop::stop() {
  std::shared_ptr<std::function<void()>> hook;
  {
    std::lock_guard lock(mainMutex_);
    ++stopRequests_;
    hook = mainWakeHook_;
  }
  mainCv_.notify_all();
  if (hook) (*hook)();
  noteProgress();
}

std::optional<RunLoopMode> Loop::currentMode() {
  if (modeStack_.empty()) return std::nullopt;
  return modeStack_.back();
}

void Loop::registerQueue(const std::shared_ptr<QueueActivity>& activity) {
  std::lock_guard lock(queuesMutex_);
  queues_.erase(std::remove_if(queues_.begin(), queues_.end(),
                               [](auto& w) { return w.expired(); }),
                queues_.end());
  queues_.push_back(activity);
}

void Loop::noteProgress() {
  { std::lock_guard lock(queuesMutex_); }
  progressCv_.notify_all();
  if (virtual_) virtual_->notifyAll();
}

std::string Loop::busyQueueLocked(uint64_t realNowNanos, uint64_t bound, bool* anyBusy) {
  *anyBusy = false;
  for (auto& w : queues_) {
    auto q = w.lock();
    if (!q || q->pending.load() == 0) continue;
    *anyBusy = true;
    uint64_t since = q->runningSince.load();
    // Zero means no item is running, so a queue with waiting work is busy but not stalled. The `>`
    // test protects the unsigned subtraction when an item starts after the time was read. A start
    // of 1,000, a time of 5,000 and a bound of 3,000 give 4,000, which is stalled.
    if (since != 0 && realNowNanos > since && realNowNanos - since > bound) return q->label;
  }
  return "";
}

// Runs whatever is ready at the present time, without moving the clock, until `until` holds or no
// registered queue has pending work. Each piece of work restarts the loop, since it may have made
// more ready. A queue item running beyond the real-time bound throws StallError.
void Loop::settle(const StepLimits& limits, const std::function<bool()>& until) {
  for (;;) {
    if (until && until()) return;
    bool progressed = pollDescriptors(0) > 0;
    fireDueDispatchTimers();
    if (runOneMainItem()) continue;
    if (fireRunLoopTimers(effectiveMode())) continue;
    if (progressed) continue;
    std::unique_lock lock(queuesMutex_);
    bool busy = false;
    std::string stalled = busyQueueLocked(realNow(), limits.busyBoundNanos, &busy);
    if (!stalled.empty())
      throw StallError("queue \"" + stalled + "\" stayed busy for more than " +
                       std::to_string(limits.busyBoundNanos / 1'000'000) + " ms of real time");
    if (!busy) return;
    // Wait for a queue to finish an item or for main work; look again at least every 10 ms so
    // descriptors and the busy bound are noticed.
    progressCv_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

std::optional<uint64_t> Loop::nextDeadline() {
  // Tolerance and leeway are left out, so virtual time stops exactly at each due time.
  std::optional<uint64_t> at = nextRunLoopDeadline(effectiveMode(), false);
  std::lock_guard lock(timersMutex_);
  for (auto& [id, t] : timers_)
    if (!at || t.due < *at) at = t.due;
  return at;
}

// Waits in real time for a callback, a wake-up or main work. True means the caller should look
// again; false means the time ran out.
bool Loop::waitExternal(uint64_t nanos) {
  uint64_t end = realNow() + nanos;
  for (;;) {
    uint64_t t = realNow();
    if (t >= end) return false;
    // Rounded up so that 0.4 ms left waits 1 ms rather than spinning at 0, and cut to 100 ms so
    // the main queue is checked regularly.
    int ms = int(std::min<uint64_t>((end - t) / 1'000'000 + 1, 100));
    bool woke = false;
    if (pollDescriptors(ms, &woke) > 0 || woke) return true;
    {
      std::lock_guard lock(mainMutex_);
      if (!mainFifo_.empty()) return true;
    }
  }
}

// Needs a virtual loop, as it moves virtual_ directly. With a deadline of 1,000 and timers at 400
// and 1,500, the clock goes to 400, then to 1,000, and the later timer stays unfired. `done` is
// called many times, so it should just test a condition.
bool Loop::pumpUntil(const std::function<bool()>& done, uint64_t deadline,
                     const StepLimits& limits) {
  for (;;) {
    settle(limits, done);
    if (done()) return true;
    std::optional<uint64_t> next = nextDeadline();
    if (next && *next <= deadline) {
      virtual_->advanceTo(*next);
      continue;
    }
    // Nothing left on the clock: wait (in real time) for another thread or process.
    if ((hasWatches() || gExternalProducers.load() > 0) &&
        waitExternal(limits.externalWaitNanos))
      continue;
    if (deadline == UINT64_MAX) return done();  // nothing left that could make it hold
    virtual_->advanceTo(deadline);
    settle(limits, done);
    return done();
  }
}

// Fires what is due at the present time in both timer lists, without running main work or moving
// the clock.
void Loop::fireDue() {
  fireDueDispatchTimers();
  fireRunLoopTimers(effectiveMode());
}

}  // namespace runloop
