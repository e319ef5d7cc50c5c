#pragma once
// The kernel's dispatcher objects and handles. Events live in the driver's storage; system
// threads are objects of their own, signalled once the thread ends, named by handles (closed
// with ZwClose) and held by object references (ObReferenceObjectByHandle, ObDereferenceObject).
// A thread object lives while its thread runs or any handle or reference holds it. Registry
// keys are handles of the same table. Waits on one or more objects time out on the timers'
// clock: with the manual clock a timed wait ends only when a test moves the clock past it, and
// `advance` returns after every wait it passed has returned.
//
// Threading: every member is safe from any thread. Lock order: this lock, then the timers'.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "guest/harness/KernelTimers.h"
#include "guest/include/kwdm/KernelTypes.h"

namespace guestharness {

class Kernel;

class KernelObjects {
 public:
  KernelObjects(Kernel& kernel, KernelTimers& timers);
  ~KernelObjects();
  KernelObjects(const KernelObjects&) = delete;
  KernelObjects& operator=(const KernelObjects&) = delete;

  // Events.
  void initEvent(KEVENT* e, EVENT_TYPE type, bool signalled);
  LONG setEvent(KEVENT* e);
  void clearEvent(KEVENT* e);

  // System threads.
  NTSTATUS createThread(HANDLE* handle, ACCESS_MASK access, PKSTART_ROUTINE routine, PVOID context);
  // Ends the calling system thread by unwinding its routine; a caller that is no system thread
  // gets STATUS_INVALID_PARAMETER back.
  NTSTATUS terminateCurrentThread(NTSTATUS status);
  static bool onSystemThread();
  // The calling thread's object (the thread's own priority word for callers that are not
  // system threads), and the priority of a thread object or of the caller.
  PKTHREAD currentThread();
  KPRIORITY* priorityOf(PKTHREAD thread);

  // Handles and references.
  HANDLE openKey(void* store);
  void* keyStore(HANDLE key) const;  // null unless `key` is an open key handle
  NTSTATUS close(HANDLE handle);
  NTSTATUS reference(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type, KPROCESSOR_MODE mode, PVOID* object);
  void dereference(PVOID object);
  NTSTATUS waitHandle(HANDLE handle, const LONGLONG* timeout);

  // `timeout`: null waits for ever; negative relative, positive absolute (100 ns units).
  NTSTATUS wait(PVOID object, const LONGLONG* timeout);

  // Test controls from here on: counts, waits and failure switches that tests use to hold and
  // check the drivers' threads. No driver reaches these.
  int liveThreads() const;     // thread objects not freed: running, or held
  int runningThreads() const;  // threads whose routine has not returned
  int openHandles() const;     // thread handles not closed
  int timedWaiters() const;    // threads blocked in a wait with a timeout
  // Waits (at most `seconds` of real time) until `n` threads are blocked in timed waits.
  bool waitForTimedWaiters(int n, int seconds = 10) const;

  // Failure injection: the next `n` calls fail with `status`. For waits, those that include a
  // thread object return `status` at once.
  void failThreadCreation(NTSTATUS status, int n = 1);
  void failReferences(NTSTATUS status, int n = 1);
  void failThreadWaits(NTSTATUS status, int n = 1);

  // Joins every thread, ended or not: a test lets its threads end before the kernel goes.
  void joinAll();

  // The manual clock moved: wakes the timed waits and returns once every one it passed ended.
  void clockMoved();

 private:
  struct Thread;
  struct Handle {
    enum Kind { key, thread } kind;
    void* target;
  };
  struct Failure {
    NTSTATUS status = STATUS_SUCCESS;
    int count = 0;
    bool take(NTSTATUS* out);
  };

  Thread* threadLocked(const void* object) const;
  void releaseLocked(Thread* t, std::vector<std::thread>& join);
  void threadEnded(Thread* t, NTSTATUS status);
  bool signalledLocked(const void* object, bool consume);

  Kernel& kernel_;
  KernelTimers& timers_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_, waitersChanged_;
  std::map<const Thread*, std::unique_ptr<Thread>> threads_;
  std::map<uintptr_t, Handle> handles_;
  uintptr_t nextHandle_ = 0;
  std::multiset<uint64_t> deadlines_;  // of the timed waits in progress
  std::vector<std::thread> finished_;  // threads that freed their own object, joined later
  Failure failCreate_, failReference_, failWait_;
};

}  // namespace guestharness
