// System threads as dispatcher objects: handles, references, waits and their timeouts.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "guest/harness/Kernel.h"
#include "vmm/testsupport/GuestRAM.h"

namespace objecttest {
namespace {

using guestharness::BugCheck;
using guestharness::Kernel;

// Runs real system threads on the fake kernel and follows their objects through handles,
// references and waits. Most tests start a thread that blocks on a Gate, take a reference, close
// the handle, then signal the gate and wait for the thread to end. Handles, references and running
// threads are counted apart, so each can be seen to drop by itself. Timed waits run against a
// manual clock, so they don't depend on real time.
constexpr uint64_t kBase = 0x4000'0000;
constexpr LONGLONG kSecond = 10'000'000;  // in 100 ns units

struct World {
  davoz::testsupport::FakeGuestRAM ram{kBase, 4 << 20};
  Kernel kernel{ram, kBase + (1 << 20), 2 << 20};
};

// A thread that waits for `go`, then returns or ends itself with PsTerminateSystemThread.
struct Gate {
  KEVENT go;
  bool terminate = false;
  bool ranOn = false;  // set after PsTerminateSystemThread: must stay false
};

// Runs as the system thread and blocks until the test sets `go`, so the test decides when the
// thread ends. Returning and terminating are the two ways out.
void gated(PVOID context) {
  auto* g = static_cast<Gate*>(context);
  KeWaitForSingleObject(&g->go, Executive, KernelMode, FALSE, nullptr);
  if (g->terminate) {
    PsTerminateSystemThread(STATUS_UNSUCCESSFUL);
    g->ranOn = true;
  }
}

// The event is initialized before the thread exists, as the thread waits on it at once. A
// NotificationEvent stays signalled, so a set that comes before the wait isn't lost. The caller
// must close the handle and keep `g` alive until the thread has ended.
HANDLE start(Gate& g) {
  KeInitializeEvent(&g.go, NotificationEvent, FALSE);
  HANDLE h = nullptr;
  EXPECT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, gated, &g), STATUS_SUCCESS);
  return h;
}

// Turns a handle into an object pointer with a reference of its own, which outlives the handle.
// The caller gives it back with ObDereferenceObject.
PVOID referenced(HANDLE h) {
  PVOID object = nullptr;
  EXPECT_EQ(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, nullptr), STATUS_SUCCESS);
  return object;
}

// A zero timeout never blocks: the answer is STATUS_SUCCESS if the object is signalled and
// STATUS_TIMEOUT if not.
NTSTATUS poll(PVOID object) {
  LONGLONG zero = 0;
  return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero);
}

TEST(HarnessThreads, AThreadObjectIsSignalledOnceTheThreadEndsAndLivesWhileHeld) {
  for (bool terminate : {false, true}) {
    SCOPED_TRACE(terminate ? "PsTerminateSystemThread" : "return");
    World w;
    Gate g;
    g.terminate = terminate;
    HANDLE h = start(g);
    PVOID thread = referenced(h);
    EXPECT_EQ(w.kernel.objects().openHandles(), 1);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    EXPECT_EQ(w.kernel.objects().openHandles(), 0);
    EXPECT_EQ(poll(thread), STATUS_TIMEOUT) << "still running";
    EXPECT_EQ(w.kernel.objects().runningThreads(), 1);

    KeSetEvent(&g.go, 0, FALSE);
    // Returns only when the thread has ended, so `ranOn` can be read below without a race.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(poll(thread), STATUS_SUCCESS) << "an ended thread stays signalled";
    EXPECT_FALSE(g.ranOn) << "PsTerminateSystemThread does not return";
    EXPECT_EQ(w.kernel.objects().runningThreads(), 0);
    // The handle is closed and the thread has ended, so only the reference from `referenced` is
    // left.
    EXPECT_EQ(w.kernel.liveThreads(), 1) << "the reference keeps the object";
    ObDereferenceObject(thread);
    EXPECT_EQ(w.kernel.liveThreads(), 0);
    EXPECT_TRUE(w.kernel.assertions().empty());
  }
}

TEST(HarnessThreads, HandlesAndReferencesAreCheckedAsTheKernelChecksThem) {
  World w;
  Gate g;
  HANDLE h = start(g);
  PVOID object = nullptr;
  // No object type is asked for, so only the caller's mode can be the reason for the refusal.
  EXPECT_EQ(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, nullptr, UserMode, &object, nullptr), STATUS_INVALID_HANDLE)
      << "a kernel handle is no user-mode caller's";
  HANDLE key = nullptr;
  ASSERT_EQ(IoOpenDeviceRegistryKey(nullptr, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_SUCCESS);
  // The handle is open and valid, but names a registry key where a thread is asked for.
  EXPECT_EQ(ObReferenceObjectByHandle(key, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, nullptr),
            STATUS_OBJECT_TYPE_MISMATCH);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"Any");
  ULONG size = 0;
  EXPECT_EQ(ZwQueryValueKey(h, &name, KeyValuePartialInformation, nullptr, 0, &size), STATUS_INVALID_HANDLE)
      << "a thread handle is no key";
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
  EXPECT_EQ(w.kernel.openKeys, 0);
  EXPECT_EQ(PsTerminateSystemThread(STATUS_SUCCESS), STATUS_INVALID_PARAMETER) << "the test's thread is no system thread";
  EXPECT_TRUE(w.kernel.assertions().empty());

  PVOID thread = referenced(h);
  EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
  // Closing twice answers an error and is also recorded as an assertion, while the failed
  // reference below answers only the error: two assertions are expected in all, and the second
  // comes from the extra dereference.
  EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);
  EXPECT_EQ(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, nullptr, KernelMode, &object, nullptr), STATUS_INVALID_HANDLE);
  KeSetEvent(&g.go, 0, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ObDereferenceObject(thread);
  // The first dereference gave back the only reference; this one has nothing left to give.
  ObDereferenceObject(thread);
  auto a = w.kernel.assertions();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0], "ZwClose of a handle that is not open");
  EXPECT_EQ(a[1], "ObDereferenceObject of an object without a reference");
  EXPECT_EQ(w.kernel.liveThreads(), 0);
}

// The waiter is another thread: the test moves the clock and sees when the wait gave up.
TEST(HarnessWaits, TimedWaitsEndOnlyWhenTheManualClockPassesThem) {
  for (bool absolute : {false, true}) {
    SCOPED_TRACE(absolute ? "absolute" : "relative");
    World w;
    w.kernel.timers().useManualClock(1'000'000);
    Gate g;
    HANDLE h = start(g);
    PVOID thread = referenced(h);
    ZwClose(h);
    EXPECT_EQ(poll(thread), STATUS_TIMEOUT);
    EXPECT_EQ(w.kernel.objects().timedWaiters(), 0) << "a zero timeout only polls";

    // Both forms fall due at the same moment. With the clock at 1,000,000, the absolute one is
    // 1,000,000 + 50,000,000 = 51,000,000, and the relative one is 50,000,000 from now, written as
    // a negative number.
    const LONGLONG timeout = absolute ? LONGLONG(w.kernel.timers().now()) + 5 * kSecond : -5 * kSecond;
    // Neither outcome of the wait, so a result seen after the join was written by the waiter.
    NTSTATUS result = STATUS_PENDING;
    std::thread waiter([&] { result = KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &timeout); });
    // The clock may move only once the wait has begun, since a relative timeout counts from its
    // start.
    ASSERT_TRUE(w.kernel.objects().waitForTimedWaiters(1));
    // Stops one unit of 100 ns short of the deadline.
    w.kernel.timers().advance(5 * kSecond - 1);
    EXPECT_EQ(w.kernel.objects().timedWaiters(), 1) << "not due yet";
    w.kernel.timers().advance(1);
    EXPECT_EQ(w.kernel.objects().timedWaiters(), 0) << "the clock passed it: the wait has returned";
    waiter.join();
    EXPECT_EQ(result, STATUS_TIMEOUT);

    // A wait that the thread's end satisfies answers success before its time.
    const LONGLONG later = -5 * kSecond;
    std::thread second([&] { result = KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &later); });
    // The clock stands still from here on, so only the thread's end can finish this wait.
    ASSERT_TRUE(w.kernel.objects().waitForTimedWaiters(1));
    KeSetEvent(&g.go, 0, FALSE);
    second.join();
    EXPECT_EQ(result, STATUS_SUCCESS);
    ObDereferenceObject(thread);
    EXPECT_EQ(w.kernel.liveThreads(), 0);
  }
}

TEST(HarnessThreads, CreationReferencesAndThreadWaitsCanBeMadeToFail) {
  World w;
  // Holds for one creation: `start` below succeeds.
  w.kernel.objects().failThreadCreation(STATUS_INSUFFICIENT_RESOURCES);
  HANDLE h = nullptr;
  Gate g;
  KeInitializeEvent(&g.go, NotificationEvent, FALSE);
  EXPECT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, gated, &g),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(w.kernel.liveThreads(), 0);

  h = start(g);
  // Also holds for one call; the next reference, through `referenced`, succeeds.
  w.kernel.objects().failReferences(STATUS_ACCESS_DENIED);
  PVOID object = nullptr;
  EXPECT_EQ(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, nullptr, KernelMode, &object, nullptr), STATUS_ACCESS_DENIED);
  PVOID thread = referenced(h);
  ZwClose(h);

  KEVENT e;
  // Signalled from the start, so the wait on it can succeed at once.
  KeInitializeEvent(&e, NotificationEvent, TRUE);
  w.kernel.objects().failThreadWaits(STATUS_UNSUCCESSFUL);
  // A wait on an event alone doesn't use up the injected failure, which is still there for the
  // thread wait that follows.
  EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS)
      << "only waits that include a thread fail";
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_UNSUCCESSFUL)
      << "at once, though the thread runs";
  KeSetEvent(&g.go, 0, FALSE);
  // The failure is spent, so this wait runs until the thread really ends.
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ObDereferenceObject(thread);
  EXPECT_EQ(w.kernel.liveThreads(), 0);
}

TEST(HarnessWaits, OnlyAWaitThatCannotBlockIsAllowedAtDispatchLevel) {
  World w;
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, TRUE);
  LONGLONG zero = 0, second = -kSecond;
  guestharness::setCurrentIrql(DISPATCH_LEVEL);
  EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_TRUE(w.kernel.assertions().empty());
  // The event is signalled, so the wait wouldn't block in fact. It is recorded anyway because its
  // timeout would allow it to, and it still answers success.
  EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &second), STATUS_SUCCESS);
  // Lowered before the checks that follow, so that the poll further down runs at PASSIVE_LEVEL and
  // can't fail over its IRQL.
  guestharness::setCurrentIrql(PASSIVE_LEVEL);
  auto a = w.kernel.assertions();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], "a wait that may block above APC_LEVEL");

  KEVENT never;  // storage that KeInitializeEvent never saw
  // Zeroing gives the storage a definite content, so the refusal doesn't hang on whatever was on
  // the stack.
  RtlZeroMemory(&never, sizeof never);
  EXPECT_EQ(poll(&never), STATUS_INVALID_PARAMETER);
  // The uninitialized object adds its own assertion to the one from the wait at DISPATCH_LEVEL.
  EXPECT_EQ(w.kernel.assertions().size(), 2u);
}

}  // namespace
}  // namespace objecttest
