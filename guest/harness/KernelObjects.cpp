/*
 * Implements events, system threads, handles and waits on host threads, with one mutex and one
 * condition variable for state changes. A thread object is counted by its run, its handles and its
 * references; whoever drops the last one frees it, and the host thread is joined outside the lock.
 * A wait loops over signalledLocked and is woken by setEvent, by a thread's end or by clockMoved.
 * Timed waits also enter their deadline in deadlines_, which lets clockMoved hold its caller until
 * the waits it passed have returned.
 */
#include "guest/harness/KernelObjects.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <new>
#include <optional>

#include "guest/harness/Kernel.h"

// The one object type drivers name here; its address is all that matters.
struct _OBJECT_TYPE {
  const char* name;
};

namespace {

_OBJECT_TYPE g_threadType{"Thread"};
// PsThreadType points at this pointer, so a driver passes *PsThreadType, which is the address of
// g_threadType.
POBJECT_TYPE g_threadTypePointer = &g_threadType;

// Kernel handles have the top bit set; values are never reused, so a stale handle stays stale.
constexpr uintptr_t kHandleBase = 0xFFFFFFFF80000000ull;

// Wait accepts an object that is not a thread only if its first word holds this, so initEvent must
// have run on it.
constexpr uint32_t kEventMagic = 0x5456454B;  // "KEVT"

struct EventState {
  uint32_t magic;
  int32_t type;
  int32_t signalled;
};
// The state is laid over the driver's own KEVENT storage, so it has to fit.
static_assert(sizeof(EventState) <= sizeof(KEVENT));

EventState* eventOf(const void* e) { return reinterpret_cast<EventState*>(const_cast<void*>(e)); }

// Thrown by PsTerminateSystemThread through the driver's frames to the thread's start.
struct ThreadExit {
  NTSTATUS status;
};

thread_local void* tThread = nullptr;  // the calling system thread's object
// Its address also serves as the thread pointer of such a caller: thread_local gives each host
// thread a different one.
thread_local KPRIORITY tPriority = 8;  // callers that are not system threads

}  // namespace

// C linkage from its declaration.
POBJECT_TYPE* PsThreadType = &g_threadTypePointer;

namespace guestharness {

struct KernelObjects::Thread {
  // Must be moved out and joined before the object is freed, since destroying a joinable
  // std::thread terminates the process.
  std::thread thread;
  int refs = 0;  // one while it runs, one per handle, one per object reference
  int handles = 0;
  bool ended = false;
  NTSTATUS exitStatus = STATUS_SUCCESS;
  KPRIORITY priority = 8;
  // References taken through `reference` alone. A running thread with one handle and one reference
  // has refs 3, so 3 - 1 - 1 = 1; after it ends, 2 - 1 - 0 = 1.
  int objectRefs() const { return refs - handles - (ended ? 0 : 1); }
};

// Uses up one injected failure; with a count of 2, two calls fail and the third goes through. Call
// it under lock_.
bool KernelObjects::Failure::take(NTSTATUS* out) {
  if (count <= 0) return false;
  --count;
  *out = status;
  return true;
}

KernelObjects::KernelObjects(Kernel& kernel, KernelTimers& timers) : kernel_(kernel), timers_(timers) {}

KernelObjects::~KernelObjects() { joinAll(); }

// Moves the host threads out under the lock but joins them after releasing it, because an ending
// thread needs lock_ in threadEnded. Not for a system thread to call, as it cannot join itself.
void KernelObjects::joinAll() {
  std::vector<std::thread> join;
  int running = 0;
  {
    std::lock_guard guard(lock_);
    for (auto& [key, t] : threads_) {
      if (!t->ended) ++running;
      if (t->thread.joinable()) join.push_back(std::move(t->thread));
    }
    for (auto& f : finished_) join.push_back(std::move(f));
    finished_.clear();
  }
  if (running) std::fprintf(stderr, "guest harness: waiting for %d system threads still running\n", running);
  for (auto& j : join) j.join();
}

// Takes no lock, so it must finish before another thread uses the event.
void KernelObjects::initEvent(KEVENT* e, EVENT_TYPE type, bool signalled) {
  RtlZeroMemory(e, sizeof *e);
  new (e) EventState{kEventMagic, type, signalled ? 1 : 0};
}

LONG KernelObjects::setEvent(KEVENT* e) {
  std::lock_guard guard(lock_);
  LONG old = eventOf(e)->signalled;
  eventOf(e)->signalled = 1;
  // All waits share changed_, so every waiter wakes and tests its own object again. With a
  // synchronization event, the first to get the lock consumes the signal and the others go on
  // waiting.
  changed_.notify_all();
  return old;
}

void KernelObjects::clearEvent(KEVENT* e) {
  std::lock_guard guard(lock_);
  eventOf(e)->signalled = 0;
}

NTSTATUS KernelObjects::createThread(HANDLE* handle, ACCESS_MASK, PKSTART_ROUTINE routine, PVOID context) {
  if (!handle || !routine) return STATUS_INVALID_PARAMETER;
  std::vector<std::thread> done;
  {
    std::lock_guard guard(lock_);
    done.swap(finished_);
    NTSTATUS injected;
    if (failCreate_.take(&injected)) {
      // Nothing is joined on this path, so the threads go back for a later call to join.
      for (auto& d : done) finished_.push_back(std::move(d));
      return injected;
    }
    auto owned = std::make_unique<Thread>();
    Thread* t = owned.get();
    t->refs = 2;  // running, and the handle
    t->handles = 1;
    // The counter is raised first, so the first handle is base + 4, the next base + 8, and none
    // equals the base.
    uintptr_t h = kHandleBase + 4 * ++nextHandle_;
    handles_[h] = {Handle::thread, t};
    threads_[t] = std::move(owned);
    *handle = reinterpret_cast<HANDLE>(h);
    // Started under the lock: the thread cannot end (and free its object) before it is stored.
    t->thread = std::thread([this, t, routine, context] {
      tThread = t;
      NTSTATUS status = STATUS_SUCCESS;
      // An exception that leaves a std::thread's function terminates the process, so both ways of
      // ending a routine early are caught here. A routine that simply returns ends with
      // STATUS_SUCCESS.
      try {
        routine(context);
      } catch (const ThreadExit& e) {
        status = e.status;
      } catch (const BugCheck&) {
        // KeBugCheckEx recorded it; the thread goes no further.
      }
      // Must be the last use of t: it drops the running reference and may free the object.
      threadEnded(t, status);
    });
  }
  // Threads that freed their own object have returned by now, or are about to.
  for (auto& d : done) d.join();
  return STATUS_SUCCESS;
}

// Returns only to a caller that is no system thread. For the others the throw runs the destructors
// in the routine's frames on the way out.
NTSTATUS KernelObjects::terminateCurrentThread(NTSTATUS status) {
  if (!tThread) return STATUS_INVALID_PARAMETER;
  throw ThreadExit{status};
}

bool KernelObjects::onSystemThread() { return tThread != nullptr; }

PKTHREAD KernelObjects::currentThread() {
  return static_cast<PKTHREAD>(tThread ? tThread : static_cast<void*>(&tPriority));
}

KPRIORITY* KernelObjects::priorityOf(PKTHREAD thread) {
  // Tested first because this address is not a Thread and is not in threads_. The priority word of
  // another non-system thread is not found and gives null.
  if (static_cast<void*>(thread) == &tPriority) return &tPriority;
  std::lock_guard guard(lock_);
  Thread* t = threadLocked(thread);
  return t ? &t->priority : nullptr;
}

void KernelObjects::threadEnded(Thread* t, NTSTATUS status) {
  std::vector<std::thread> join;
  std::lock_guard guard(lock_);
  t->ended = true;
  t->exitStatus = status;
  changed_.notify_all();
  // Runs on the ending thread itself, so a last release puts its std::thread in finished_ and
  // `join` stays empty.
  releaseLocked(t, join);
}

// Only compares the address, so a pointer to an event may be passed too; it gives null.
KernelObjects::Thread* KernelObjects::threadLocked(const void* object) const {
  auto it = threads_.find(static_cast<const Thread*>(object));
  return it == threads_.end() ? nullptr : it->second.get();
}

// The caller must join what lands in `join` after it releases lock_. The count reaches zero only
// after threadEnded gave up the running reference, so such a join is short. Do not use t
// afterwards, as it may be gone.
void KernelObjects::releaseLocked(Thread* t, std::vector<std::thread>& join) {
  if (--t->refs > 0) return;
  if (t->thread.joinable()) {
    // A thread that drops the last reference to its own object cannot join itself.
    if (t->thread.get_id() == std::this_thread::get_id())
      finished_.push_back(std::move(t->thread));
    else
      join.push_back(std::move(t->thread));
  }
  threads_.erase(t);
}

HANDLE KernelObjects::openKey(void* store) {
  std::lock_guard guard(lock_);
  uintptr_t h = kHandleBase + 4 * ++nextHandle_;
  // The store is not owned: closing the handle just drops the entry.
  handles_[h] = {Handle::key, store};
  return reinterpret_cast<HANDLE>(h);
}

void* KernelObjects::keyStore(HANDLE key) const {
  std::lock_guard guard(lock_);
  auto it = handles_.find(reinterpret_cast<uintptr_t>(key));
  return it != handles_.end() && it->second.kind == Handle::key ? it->second.target : nullptr;
}

NTSTATUS KernelObjects::close(HANDLE handle) {
  std::vector<std::thread> join;
  {
    std::lock_guard guard(lock_);
    auto it = handles_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == handles_.end()) {
      kernel_.assertion("ZwClose of a handle that is not open");
      return STATUS_INVALID_HANDLE;
    }
    Handle h = it->second;
    handles_.erase(it);
    if (h.kind == Handle::thread) {
      auto* t = static_cast<Thread*>(h.target);
      // Lowered before releaseLocked, which may free t. Closing the handle of a running thread
      // leaves its running reference, so the thread goes on.
      --t->handles;
      releaseLocked(t, join);
    }
  }
  for (auto& j : join) j.join();
  return STATUS_SUCCESS;
}

NTSTATUS KernelObjects::reference(HANDLE handle, ACCESS_MASK, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                                  PVOID* object) {
  if (!object) return STATUS_INVALID_PARAMETER;
  std::lock_guard guard(lock_);
  NTSTATUS injected;
  if (failReference_.take(&injected)) return injected;
  auto it = handles_.find(reinterpret_cast<uintptr_t>(handle));
  // Every handle here is a kernel handle, which no user-mode caller may name.
  if (it == handles_.end() || mode != KernelMode) return STATUS_INVALID_HANDLE;
  // Only thread objects are handed out; keys are reached through their handles alone.
  if (it->second.kind != Handle::thread || (type && type != *PsThreadType)) return STATUS_OBJECT_TYPE_MISMATCH;
  auto* t = static_cast<Thread*>(it->second.target);
  // Counted in refs but not in handles, so the object outlives the closing of the handle.
  ++t->refs;
  *object = t;
  return STATUS_SUCCESS;
}

void KernelObjects::dereference(PVOID object) {
  std::vector<std::thread> join;
  {
    std::lock_guard guard(lock_);
    Thread* t = threadLocked(object);
    // Keeps a caller from dropping a reference that belongs to a handle or to the running thread:
    // refs 2 with one handle while running leaves 2 - 1 - 1 = 0 to give back.
    if (!t || t->objectRefs() <= 0) {
      kernel_.assertion("ObDereferenceObject of an object without a reference");
      return;
    }
    releaseLocked(t, join);
  }
  for (auto& j : join) j.join();
}

NTSTATUS KernelObjects::waitHandle(HANDLE handle, const LONGLONG* timeout) {
  Thread* t = nullptr;
  {
    std::lock_guard guard(lock_);
    auto it = handles_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == handles_.end()) return STATUS_INVALID_HANDLE;
    if (it->second.kind != Handle::thread) return STATUS_OBJECT_TYPE_MISMATCH;
    t = static_cast<Thread*>(it->second.target);
    ++t->refs;  // held for the wait, as the kernel does
  }
  PVOID object = t;
  NTSTATUS s = wait(object, timeout);
  dereference(object);
  return s;
}

bool KernelObjects::signalledLocked(const void* object, bool consume) {
  if (Thread* t = threadLocked(object)) return t->ended;
  EventState* e = eventOf(object);
  if (!e->signalled) return false;
  // Only a synchronization event resets when a wait takes it; other events and ended threads stay
  // signalled.
  if (consume && e->type == SynchronizationEvent) e->signalled = 0;
  return true;
}

// The object must stay alive for the whole wait; waitHandle holds a reference for that reason.
NTSTATUS KernelObjects::wait(PVOID object, const LONGLONG* timeout) {
  // Only a wait that cannot block is allowed at DISPATCH_LEVEL and above.
  if (KeGetCurrentIrql() > APC_LEVEL && !(timeout && *timeout == 0))
    kernel_.assertion("a wait that may block above APC_LEVEL");
  std::unique_lock guard(lock_);
  const bool thread = threadLocked(object) != nullptr;
  if (!thread && (!object || eventOf(object)->magic != kEventMagic)) {
    kernel_.assertion("a wait on an object that is neither an initialised event nor a thread");
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS injected;
  if (thread && failWait_.take(&injected)) return injected;

  std::optional<uint64_t> deadline;
  if (timeout) {
    uint64_t now = timers_.now();
    if (*timeout >= 0) {
      deadline = static_cast<uint64_t>(*timeout);
    } else {
      // The lowest LONGLONG cannot be negated without overflow, so it becomes the longest span.
      uint64_t span = *timeout == std::numeric_limits<LONGLONG>::min() ? std::numeric_limits<uint64_t>::max()
                                                                       : static_cast<uint64_t>(-*timeout);
      // At now = 1000, a timeout of -500 gives 1500, the same as an absolute 1500. A sum that
      // would overflow is capped at the maximum.
      deadline = span > std::numeric_limits<uint64_t>::max() - now ? std::numeric_limits<uint64_t>::max() : now + span;
    }
  }
  std::optional<std::multiset<uint64_t>::iterator> registered;
  auto leave = [&](NTSTATUS s) {
    if (registered) {
      // Erases by iterator, so another wait with the same deadline keeps its entry.
      deadlines_.erase(*registered);
      waitersChanged_.notify_all();
    }
    return s;
  };
  for (;;) {
    // Tested before the deadline, so a zero timeout still succeeds on a signalled object.
    if (signalledLocked(object, true)) return leave(STATUS_SUCCESS);
    if (!deadline) {
      changed_.wait(guard);
      continue;
    }
    uint64_t now = timers_.now();
    if (now >= *deadline) return leave(STATUS_TIMEOUT);
    // Registered only when about to block, so a poll is never counted. The lock is held until the
    // wait releases it, so a waiter that is counted is really blocked.
    if (!registered) {
      registered = deadlines_.insert(*deadline);
      waitersChanged_.notify_all();
    }
    if (timers_.manual()) {
      changed_.wait(guard);
    } else {
      // In slices, so that a clock switched to manual meanwhile is noticed.
      uint64_t left = std::min<uint64_t>(*deadline - now, 1'000'000);
      // At most 1,000,000 units of 100 ns, which is 0.1 s.
      changed_.wait_for(guard, std::chrono::nanoseconds(left * 100));
    }
  }
}

int KernelObjects::liveThreads() const {
  std::lock_guard guard(lock_);
  return static_cast<int>(threads_.size());
}

int KernelObjects::runningThreads() const {
  std::lock_guard guard(lock_);
  int n = 0;
  for (auto& [key, t] : threads_) n += t->ended ? 0 : 1;
  return n;
}

int KernelObjects::openHandles() const {
  std::lock_guard guard(lock_);
  int n = 0;
  for (auto& [h, entry] : handles_) n += entry.kind == Handle::thread ? 1 : 0;
  return n;
}

int KernelObjects::timedWaiters() const {
  std::lock_guard guard(lock_);
  return static_cast<int>(deadlines_.size());
}

bool KernelObjects::waitForTimedWaiters(int n, int seconds) const {
  std::unique_lock guard(lock_);
  return waitersChanged_.wait_for(guard, std::chrono::seconds(seconds),
                                  [&] { return static_cast<int>(deadlines_.size()) >= n; });
}

void KernelObjects::failThreadCreation(NTSTATUS status, int n) {
  std::lock_guard guard(lock_);
  failCreate_ = {status, n};
}

void KernelObjects::failReferences(NTSTATUS status, int n) {
  std::lock_guard guard(lock_);
  failReference_ = {status, n};
}

void KernelObjects::failThreadWaits(NTSTATUS status, int n) {
  std::lock_guard guard(lock_);
  failWait_ = {status, n};
}

void KernelObjects::clockMoved() {
  std::unique_lock guard(lock_);
  changed_.notify_all();
  const uint64_t now = timers_.now();
  // The set is sorted, so its first entry is enough: with deadlines 100 and 200 and the clock at
  // 150, this returns once 100 is erased. Waiting releases lock_, which the woken waits need to
  // leave.
  waitersChanged_.wait(guard, [&] { return deadlines_.empty() || *deadlines_.begin() > now; });
}

}  // namespace guestharness
