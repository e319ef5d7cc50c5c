// Kernel timers and DPCs on the manual clock, rundown protection, and the VidPN objects.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "guest/harness/Kernel.h"
#include "guest/harness/VidPn.h"
#include "vmm/testsupport/GuestRAM.h"

namespace {

using guestharness::Kernel;
using guestharness::MonitorModeSet;
using guestharness::VidPn;

// Each TimerWorld places its guest memory here. The kernel's share begins 1 MiB higher, at
// 0x4010'0000, and its 2 MiB end at 0x4030'0000, inside the 4 MiB that stop at 0x4040'0000.
constexpr uint64_t kTimerRAMBase = 0x4000'0000;

struct TimerWorld {
  davoz::testsupport::FakeGuestRAM ram{kTimerRAMBase, 4 << 20};
  // Must stay declared after `ram`: members are built in declaration order, and this one is
  // constructed from it. Destruction runs the other way, so the kernel goes first.
  Kernel kernel{ram, kTimerRAMBase + (1 << 20), 2 << 20};
};

// A periodic tick made of a one-shot timer its own DPC re-arms, as drivers build them.
struct Ticker {
  KTIMER timer;
  KDPC dpc;
  std::vector<uint64_t> at;
  std::vector<KIRQL> irql;
  LONGLONG period = 100;
  // When false, `run` records one expiry and leaves the timer idle; set it before the timer is
  // armed, because `run` reads it on another thread.
  bool rearm = true;
  // The context pointer is the Ticker given to KeInitializeDpc. Time and IRQL are recorded before
  // the timer is armed again, so an entry describes the expiry that caused it.
  static void run(KDPC*, PVOID c, PVOID, PVOID) {
    auto* t = static_cast<Ticker*>(c);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    t->at.push_back(static_cast<uint64_t>(now.QuadPart));
    t->irql.push_back(KeGetCurrentIrql());
    if (t->rearm) {
      LARGE_INTEGER due;
      // A negative due time is relative to now. An expiry that runs at 1100 with a period of 100
      // therefore asks for 1200.
      due.QuadPart = -t->period;
      KeSetTimer(&t->timer, due, &t->dpc);
    }
  }
};

TEST(HarnessTimers, ManualClockFiresEachExpiryAtItsDueTimeOnTheDpcThread) {
  TimerWorld w;
  // The manual clock starts at 1000, so the relative due time of 100 below means 1100.
  w.kernel.timers().useManualClock(1000);
  Ticker t;
  KeInitializeTimerEx(&t.timer, SynchronizationTimer);
  KeInitializeDpc(&t.dpc, Ticker::run, &t);
  LARGE_INTEGER due;
  due.QuadPart = -100;
  // KeSetTimer returns whether the timer was already queued, and this one was not.
  EXPECT_FALSE(KeSetTimer(&t.timer, due, &t.dpc));
  w.kernel.timers().advance(99);
  EXPECT_TRUE(t.at.empty()) << "not due yet";
  // The clock goes from 1099 to 1400. Timers armed by the DPC during the step also fire within it,
  // and the one due exactly at 1400 is included.
  w.kernel.timers().advance(301);
  EXPECT_EQ(t.at, (std::vector<uint64_t>{1100, 1200, 1300, 1400}));
  EXPECT_EQ(t.irql, std::vector<KIRQL>(4, DISPATCH_LEVEL));
  // The expiry at 1400 has already armed the timer for 1500.
  EXPECT_EQ(w.kernel.timers().armedTimers(), 1);

  // Late: the clock jumps first, so the expiry runs at the end of the step.
  w.kernel.timers().advance(250, true);
  // 1400 + 250 = 1650. The timer due at 1500 fires once and sees 1650, instead of firing at 1500
  // and 1600; it is then armed for 1750.
  EXPECT_EQ(t.at.back(), 1650u);
  EXPECT_TRUE(KeCancelTimer(&t.timer));
  // The first cancel removed the expiry due at 1750, so the second finds nothing queued.
  EXPECT_FALSE(KeCancelTimer(&t.timer));
  w.kernel.timers().advance(1000);
  EXPECT_EQ(t.at.size(), 5u) << "a cancelled timer never fires";
  EXPECT_EQ(w.kernel.timers().armedTimers(), 0);
}

TEST(HarnessTimers, HostClockTimerFiresAndResolutionIsCounted) {
  TimerWorld w;
  Ticker t;
  t.rearm = false;
  KeInitializeTimerEx(&t.timer, SynchronizationTimer);
  KeInitializeDpc(&t.dpc, Ticker::run, &t);
  LARGE_INTEGER due;
  due.QuadPart = -10'000;  // 1 ms
  KeSetTimer(&t.timer, due, &t.dpc);
  // Real time passes here, so the test polls, giving up after 10'000 sleeps of at least 1 ms each;
  // a timer that never fired then shows up in the size check.
  for (int i = 0; i < 10'000 && w.kernel.timers().dpcsRun() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // `at` has no lock and is written on the DPC thread, so the DPC must have finished before the
  // vector is read.
  KeFlushQueuedDpcs();
  EXPECT_EQ(t.at.size(), 1u);
  EXPECT_EQ(ExSetTimerResolution(10'000, TRUE), 10'000u);
  // The call with TRUE takes a hold and the one with FALSE gives it back, so the count goes from 1
  // to 0.
  EXPECT_EQ(w.kernel.timers().resolutionHolds(), 1);
  ExSetTimerResolution(0, FALSE);
  EXPECT_EQ(w.kernel.timers().resolutionHolds(), 0);
}

TEST(HarnessRundown, WaitRefusesNewHoldersAndReturnsOnceTheLastReleases) {
  TimerWorld w;
  EX_RUNDOWN_REF ref;
  ExInitializeRundownProtection(&ref);
  ASSERT_TRUE(ExAcquireRundownProtection(&ref));
  // Two holders are needed to show that the first release does not end the wait.
  ASSERT_TRUE(ExAcquireRundownProtection(&ref));
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    ExWaitForRundownProtectionRelease(&ref);
    done = true;
  });
  while (!(__atomic_load_n(&ref.Count, __ATOMIC_SEQ_CST) & 1)) std::this_thread::yield();
  // The loop above waits until bit 0 of Count marks the rundown as begun. Without it this acquire
  // could succeed and add a third holder, which nothing releases, and the join would hang.
  EXPECT_FALSE(ExAcquireRundownProtection(&ref)) << "rundown has begun";
  ExReleaseRundownProtection(&ref);
  EXPECT_FALSE(done.load());
  ExReleaseRundownProtection(&ref);
  waiter.join();
  EXPECT_TRUE(done.load());
  // This is the third release for two successful acquires, and it leaves one recorded assertion.
  ExReleaseRundownProtection(&ref);
  ASSERT_EQ(w.kernel.assertions().size(), 1u) << "an unbalanced release is reported";
}

// Creates a mode, fills it and offers it to the set. The mode is returned even when refused,
// because the caller must then release it; `status` tells the two cases apart.
D3DKMDT_VIDPN_SOURCE_MODE* addSourceMode(const DXGK_VIDPNSOURCEMODESET_INTERFACE* i, D3DKMDT_HVIDPNSOURCEMODESET s,
                                         UINT w, UINT h, NTSTATUS* status) {
  D3DKMDT_VIDPN_SOURCE_MODE* m = nullptr;
  EXPECT_EQ(i->pfnCreateNewModeInfo(s, &m), STATUS_SUCCESS);
  m->Type = D3DKMDT_RMT_GRAPHICS;
  m->Format.Graphics.PrimSurfSize = {w, h};
  m->Format.Graphics.PixelFormat = D3DDDIFMT_A8R8G8B8;
  *status = i->pfnAddMode(s, m);
  return m;
}

TEST(HarnessVidPn, ModeSetsCountWhatIsHeldAndRefuseDuplicates) {
  VidPn v;
  v.addPath(0, 0);
  const auto* vi = VidPn::interface();
  D3DKMDT_HVIDPNSOURCEMODESET set;
  const DXGK_VIDPNSOURCEMODESET_INTERFACE* si;
  ASSERT_EQ(vi->pfnCreateNewSourceModeSet(v.handle(), 0, &set, &si), STATUS_SUCCESS);
  EXPECT_EQ(v.outstanding(), 1) << "a created set is held until assigned";
  NTSTATUS s;
  addSourceMode(si, set, 800, 600, &s);
  EXPECT_EQ(s, STATUS_SUCCESS);
  // Same size and format as the first mode, hence a duplicate. The count of 2 below is the
  // unassigned set plus this refused mode.
  auto* dup = addSourceMode(si, set, 800, 600, &s);
  EXPECT_EQ(s, STATUS_GRAPHICS_MODE_ALREADY_IN_MODESET);
  EXPECT_EQ(v.outstanding(), 2) << "the refused mode is still the driver's";
  EXPECT_EQ(si->pfnReleaseModeInfo(set, dup), STATUS_SUCCESS);
  ASSERT_EQ(vi->pfnAssignSourceModeSet(v.handle(), 0, set), STATUS_SUCCESS);
  EXPECT_EQ(v.outstanding(), 0);
  ASSERT_EQ(v.sourceModes(0).size(), 1u);

  // Pinned mode: none yet, then the one the test pins, held until released.
  D3DKMDT_HVIDPNSOURCEMODESET held;
  ASSERT_EQ(vi->pfnAcquireSourceModeSet(v.handle(), 0, &held, &si), STATUS_SUCCESS);
  const D3DKMDT_VIDPN_SOURCE_MODE* pinned = nullptr;
  EXPECT_EQ(si->pfnAcquirePinnedModeInfo(held, &pinned), STATUS_GRAPHICS_MODE_NOT_PINNED);
  EXPECT_EQ(pinned, nullptr);
  // The mode is pinned after `held` was acquired, and `held` still sees it. The count of 2 below
  // is the acquired set plus the pinned mode's record.
  ASSERT_TRUE(v.pinSourceMode(0, 800, 600, D3DDDIFMT_A8R8G8B8));
  ASSERT_EQ(si->pfnAcquirePinnedModeInfo(held, &pinned), STATUS_SUCCESS);
  EXPECT_EQ(pinned->Format.Graphics.PrimSurfSize.cx, 800u);
  EXPECT_EQ(v.outstanding(), 2);
  EXPECT_EQ(si->pfnReleaseModeInfo(held, pinned), STATUS_SUCCESS);
  EXPECT_EQ(vi->pfnReleaseSourceModeSet(v.handle(), held), STATUS_SUCCESS);
  EXPECT_EQ(v.outstanding(), 0);
  EXPECT_EQ(vi->pfnReleaseSourceModeSet(v.handle(), held), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(v.misuse().size(), 1u) << "a second release is a breach of the contract";
}

TEST(HarnessVidPn, TopologyWalksPathsAndUpdatesSupportOnly) {
  VidPn v;
  v.addPath(0, 0);
  // Source 0 now drives targets 0 and 1. Source 1 has no path, which is reported as its own status
  // and not as a count of zero.
  v.addPath(0, 1);
  D3DKMDT_HVIDPNTOPOLOGY t;
  const DXGK_VIDPNTOPOLOGY_INTERFACE* ti;
  ASSERT_EQ(VidPn::interface()->pfnGetTopology(v.handle(), &t, &ti), STATUS_SUCCESS);
  SIZE_T n = 0;
  EXPECT_EQ(ti->pfnGetNumPathsFromSource(t, 0, &n), STATUS_SUCCESS);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(ti->pfnGetNumPathsFromSource(t, 1, &n), STATUS_GRAPHICS_SOURCE_NOT_IN_TOPOLOGY);
  const D3DKMDT_VIDPN_PRESENT_PATH* first = nullptr;
  const D3DKMDT_VIDPN_PRESENT_PATH* next = nullptr;
  ASSERT_EQ(ti->pfnAcquireFirstPathInfo(t, &first), STATUS_SUCCESS);
  // The walk uses `first` as its cursor but does not release it, so both records are held until
  // their own release calls.
  ASSERT_EQ(ti->pfnAcquireNextPathInfo(t, first, &next), STATUS_SUCCESS);
  EXPECT_EQ(next->VidPnTargetId, 1u);
  const D3DKMDT_VIDPN_PRESENT_PATH* none = nullptr;
  EXPECT_EQ(ti->pfnAcquireNextPathInfo(t, next, &none), STATUS_GRAPHICS_NO_MORE_ELEMENTS_IN_DATASET);
  D3DKMDT_VIDPN_PRESENT_PATH copy = *first;
  copy.ContentTransformation.ScalingSupport.Identity = 1;
  // The copy changes a support bit and the scaling itself, so a single update shows which of the
  // two is taken over.
  copy.ContentTransformation.Scaling = D3DKMDT_VPPS_STRETCHED;
  EXPECT_EQ(ti->pfnUpdatePathSupportInfo(t, &copy), STATUS_SUCCESS);
  // These are `first` and `next`; the acquire that ran off the end added nothing.
  EXPECT_EQ(v.outstanding(), 2);
  EXPECT_EQ(ti->pfnReleasePathInfo(t, first), STATUS_SUCCESS);
  EXPECT_EQ(ti->pfnReleasePathInfo(t, next), STATUS_SUCCESS);
  EXPECT_EQ(v.outstanding(), 0);
  auto p = v.paths()[0];
  EXPECT_EQ(p.ContentTransformation.ScalingSupport.Identity, 1u);
  EXPECT_EQ(p.ContentTransformation.Scaling, D3DKMDT_VPPS_UNPINNED) << "only support fields are updated";

  v.failNext("pfnAcquireFirstPathInfo", STATUS_NO_MEMORY);
  EXPECT_EQ(ti->pfnAcquireFirstPathInfo(t, &first), STATUS_NO_MEMORY);
  EXPECT_EQ(ti->pfnAcquireFirstPathInfo(t, &first), STATUS_SUCCESS) << "one failure only";
  ti->pfnReleasePathInfo(t, first);
}

TEST(HarnessVidPn, MonitorModesKeyedBySignal) {
  MonitorModeSet set;
  const auto* mi = MonitorModeSet::interface();
  D3DKMDT_MONITOR_SOURCE_MODE* a = nullptr;
  D3DKMDT_MONITOR_SOURCE_MODE* b = nullptr;
  ASSERT_EQ(mi->pfnCreateNewModeInfo(set.handle(), &a), STATUS_SUCCESS);
  a->VideoSignalInfo.ActiveSize = {1920, 1080};
  a->Preference = D3DKMDT_MP_PREFERRED;
  EXPECT_EQ(mi->pfnAddMode(set.handle(), a), STATUS_SUCCESS);
  ASSERT_EQ(mi->pfnCreateNewModeInfo(set.handle(), &b), STATUS_SUCCESS);
  // `b` repeats the signal of `a` and differs in preference, which does not make it a new mode.
  b->VideoSignalInfo.ActiveSize = {1920, 1080};
  b->Preference = D3DKMDT_MP_NOTPREFERRED;
  EXPECT_EQ(mi->pfnAddMode(set.handle(), b), STATUS_GRAPHICS_MODE_ALREADY_IN_MODESET);
  // Only the refused `b` is still held, since `a` passed to the set when it was added.
  EXPECT_EQ(set.outstanding(), 1);
  EXPECT_EQ(mi->pfnReleaseModeInfo(set.handle(), b), STATUS_SUCCESS);
  EXPECT_EQ(set.outstanding(), 0);
  EXPECT_EQ(set.modes().size(), 1u);
}

}  // namespace
