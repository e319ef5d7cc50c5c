/*
 * Turns loop timers, signals, process exits and folder changes into calls of a handler on a
 * dispatch queue. Each kind except the timer is reduced to a readable descriptor that the loop
 * watches; the loop's callback passes a count to event(), which adds it up and keeps one deliver()
 * queued at a time. Nothing is delivered before resume(), and cancel() or destruction gives back
 * the timer, watch and descriptor. Loop callbacks and queued deliveries hold the source weakly,
 * and mutex_ guards the shared state but is released before a handler runs.
 */
#include "platform/runloop/DispatchSource.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>

#include "platform/runloop/Nanos.h"

namespace runloop {

namespace {

// Signal delivery: the handler writes to the eventfd of every source of that signal. A handler
// (rather than signalfd) works whatever threads exist and whichever of them the kernel picks.
constexpr int kSlots = 8;
std::array<std::array<std::atomic<int>, kSlots>, NSIG> gSignalFds;
std::mutex gSignalMutex;

void onSignal(int sig) {
  // write() may change errno, which the interrupted code may be about to read.
  int saved = errno;
  uint64_t one = 1;
  for (auto& slot : gSignalFds[size_t(sig)]) {
    int fd = slot.load();
    if (fd >= 0 && ::write(fd, &one, sizeof one) < 0) {
    }
  }
  errno = saved;
}

bool addSignalFd(int sig, int fd) {
  std::lock_guard lock(gSignalMutex);
  static bool initialised = [] {
    // Static storage starts at zero, which is a valid descriptor number, so the slots must be set
    // to -1 before the handler can first be installed.
    for (auto& row : gSignalFds)
      for (auto& slot : row) slot.store(-1);
    return true;
  }();
  (void)initialised;
  bool installed = false;
  for (auto& slot : gSignalFds[size_t(sig)]) {
    if (slot.load() >= 0) installed = true;
  }
  for (auto& slot : gSignalFds[size_t(sig)]) {
    if (slot.load() < 0) {
      slot.store(fd);
      // A taken slot means the handler is already in place, so a further source just adds its
      // eventfd. With all eight slots taken the result is false and makeSignalSource() returns
      // null.
      if (!installed) {
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, nullptr);
      }
      return true;
    }
  }
  return false;
}

void removeSignalFd(int sig, int fd) {
  std::lock_guard lock(gSignalMutex);
  for (auto& slot : gSignalFds[size_t(sig)])
    if (slot.load() == fd) slot.store(-1);
  // The handler stays: a signal arriving later is dropped rather than killing the process.
}

// Reading an eventfd returns its counter and resets it to zero: three signals since the last read
// give 3, and the next read fails on the non-blocking descriptor and ends the loop.
uint64_t readCounter(int fd) {
  uint64_t v = 0, total = 0;
  while (::read(fd, &v, sizeof v) == sizeof v) total += v;
  return total;
}

}  // namespace

DispatchSource::DispatchSource(Kind kind, std::shared_ptr<DispatchQueue> queue)
    : kind_(kind), queue_(std::move(queue)), loop_(Loop::current()) {}

// Dropping the last reference releases the same resources as cancel(), but the cancel handler is
// not called.
DispatchSource::~DispatchSource() {
  std::lock_guard lock(mutex_);
  releaseLocked();
}

std::shared_ptr<DispatchSource> DispatchSource::makeTimerSource(
    std::shared_ptr<DispatchQueue> queue) {
  return std::shared_ptr<DispatchSource>(new DispatchSource(Kind::timer, std::move(queue)));
}

std::shared_ptr<DispatchSource> DispatchSource::makeSignalSource(
    int signal, std::shared_ptr<DispatchQueue> queue) {
  std::shared_ptr<DispatchSource> s(new DispatchSource(Kind::signal, std::move(queue)));
  if (signal <= 0 || signal >= NSIG) return nullptr;
  // Set before the descriptor is registered, because releaseLocked() uses it to find the slot to
  // clear.
  s->signal_ = signal;
  s->fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->fd_ < 0 || !addSignalFd(signal, s->fd_)) return nullptr;
  return s;
}

std::shared_ptr<DispatchSource> DispatchSource::makeProcessSource(
    pid_t pid, std::shared_ptr<DispatchQueue> queue) {
  std::shared_ptr<DispatchSource> s(new DispatchSource(Kind::process, std::move(queue)));
  s->fd_ = int(::syscall(SYS_pidfd_open, pid, 0));
  if (s->fd_ < 0) {
    // Gone already: an eventfd that is readable at once stands in for the exit.
    s->fd_ = ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return s;
}

std::shared_ptr<DispatchSource> DispatchSource::makeFileSystemObjectSource(
    const std::string& folder, std::shared_ptr<DispatchQueue> queue, unsigned events) {
  std::shared_ptr<DispatchSource> s(new DispatchSource(Kind::fileSystem, std::move(queue)));
  s->fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (s->fd_ < 0) return nullptr;
  // Makes the watch fail, and the result null, when the path is not a folder.
  uint32_t mask = IN_ONLYDIR;
  if (events & write) mask |= IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
  if (events & rename) mask |= IN_MOVE_SELF;
  if (events & link) mask |= IN_CREATE | IN_DELETE | IN_DELETE_SELF;
  if (::inotify_add_watch(s->fd_, folder.c_str(), mask) < 0) return nullptr;
  return s;
}

void DispatchSource::setEventHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void DispatchSource::setCancelHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  cancelHandler_ = std::move(handler);
}

void DispatchSource::schedule(double deadline, std::optional<double> repeating, double leeway) {
  std::lock_guard lock(mutex_);
  if (kind_ != Kind::timer || cancelled_) return;
  auto loop = loop_.lock();
  if (!loop) return;
  interval_.reset();
  // An absent, zero or negative period leaves a one-shot timer; a shorter period than 100,000 ns
  // is raised to that.
  if (repeating && *repeating > 0) interval_ = std::max<uint64_t>(toNanos(*repeating), 100'000);
  leeway_ = toNanos(leeway);
  // The delay counts from this call, not from resume(), which arms the timer with the due time
  // kept here.
  due_ = loop->now() + toNanos(deadline);
  if (resumed_) armTimerLocked(due_);
}

void DispatchSource::armTimerLocked(uint64_t due) {
  auto loop = loop_.lock();
  if (!loop) return;
  if (timerId_) loop->cancelTimer(timerId_);
  std::weak_ptr<DispatchSource> weak = weak_from_this();
  timerId_ = loop->addTimer(due, leeway_, [weak] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mutex_);
      // The loop has already removed this timer, so the id is cleared before armTimerLocked()
      // looks for one to cancel.
      self->timerId_ = 0;
      if (self->cancelled_) return;
      if (self->interval_) {
        auto l = self->loop_.lock();
        uint64_t now = l ? l->now() : self->due_;
        // Missed periods are merged into one event.
        uint64_t next = self->due_ + *self->interval_;
        // Moves to the first period strictly after now, keeping the original phase. With due 100,
        // interval 10 and now 135, next starts at 110 and gains (25 / 10 + 1) * 10 = 30, giving
        // 140.
        if (next <= now) next += ((now - next) / *self->interval_ + 1) * *self->interval_;
        self->due_ = next;
        self->armTimerLocked(next);
      }
    }
    self->event(1);
  });
}

void DispatchSource::resume() {
  std::lock_guard lock(mutex_);
  if (resumed_ || cancelled_) return;
  resumed_ = true;
  auto loop = loop_.lock();
  if (!loop) return;
  if (kind_ == Kind::timer) {
    // Zero means schedule() has not been called yet; it will arm the timer itself, as resumed_ is
    // now set.
    if (due_) armTimerLocked(due_);
    return;
  }
  std::weak_ptr<DispatchSource> weak = weak_from_this();
  Kind kind = kind_;
  int fd = fd_;
  watchId_ = loop->watch(fd, [weak, kind, fd] {
    auto self = weak.lock();
    if (!self) return;
    uint64_t count = 1;
    if (kind == Kind::signal) {
      count = readCounter(fd);
    } else if (kind == Kind::fileSystem) {
      alignas(inotify_event) char buf[4096];
      count = 0;
      ssize_t n;
      // Reads until the descriptor is empty, or epoll would report it again at once. Records vary
      // in length: a fixed header followed by `len` bytes of name.
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        for (ssize_t off = 0; off < n;) {
          auto* ev = reinterpret_cast<inotify_event*>(buf + off);
          ++count;
          off += ssize_t(sizeof(inotify_event) + ev->len);
        }
      }
    } else {
      // A process exits once; stop watching its (now always readable) descriptor.
      std::lock_guard lock(self->mutex_);
      // resume() holds the mutex until watchId_ is stored, so a callback that runs at once waits
      // above and then sees the id. The lock ends with this branch because event() takes it again.
      if (auto l = self->loop_.lock(); l && self->watchId_) l->unwatch(self->watchId_);
      self->watchId_ = 0;
    }
    if (count) self->event(count);
  });
}

void DispatchSource::event(uint64_t count) {
  std::lock_guard lock(mutex_);
  if (cancelled_ || !resumed_) return;
  // Events of 1, 2 and 1 before the delivery runs give a single handler call with data() equal to
  // 4.
  pendingData_ += count;
  if (queued_) return;
  queued_ = true;
  std::weak_ptr<DispatchSource> weak = weak_from_this();
  queue_->async([weak] {
    if (auto self = weak.lock()) self->deliver();
  });
}

void DispatchSource::deliver() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    // Cleared before the handler runs, so an event that arrives during the handler queues another
    // delivery.
    queued_ = false;
    if (cancelled_) return;
    data_ = pendingData_;
    pendingData_ = 0;
    // Called from a copy outside the lock, so the handler can call data(), cancel() or
    // setEventHandler() without deadlock, and cancel() does not destroy the function being run.
    handler = handler_;
  }
  if (handler) handler();
}

void DispatchSource::releaseLocked() {
  auto loop = loop_.lock();
  if (loop && timerId_) loop->cancelTimer(timerId_);
  timerId_ = 0;
  if (loop && watchId_) loop->unwatch(watchId_);
  watchId_ = 0;
  if (fd_ >= 0) {
    // The slot is cleared before the close; otherwise later signals would write to a descriptor
    // number that may have been given out again.
    if (kind_ == Kind::signal) removeSignalFd(signal_, fd_);
    ::close(fd_);
    fd_ = -1;
  }
}

void DispatchSource::cancel() {
  std::function<void()> onCancel;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    releaseLocked();
    onCancel = std::move(cancelHandler_);
    // Drops what the handler captured, which may include a reference to this source.
    handler_ = nullptr;
  }
  if (onCancel) queue_->async(std::move(onCancel));
}

bool DispatchSource::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

uint64_t DispatchSource::data() const {
  std::lock_guard lock(mutex_);
  return data_;
}

}  // namespace runloop
