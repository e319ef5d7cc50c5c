// The interrupt routine's message numbers, vertical sync as the display kernel switches it, the
// interrupt synchronisation before close, and the configuration worker's priority.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "guest/sorvan3d/tests/SorvanMachine.h"

namespace {

using namespace sorvantest;

size_t vsyncs(DisplayKernel& d) {
  size_t n = 0;
  for (auto& i : d.interrupts()) n += i.InterruptType == DXGK_INTERRUPT_CRTC_VSYNC;
  return n;
}

// One vertical-sync period passes; returns once the DPC of the interrupt it raised has run.
bool period(Machine& m) {
  // A DPC still finishing (the start's last one) would be counted as the period's own.
  m.kernel.flushDpcs();
  int before = m.display->notifiedDpcs();
  m.kernel.timers().advance(m.adapter().VidPN().VSyncPeriod());
  for (int i = 0; i < 60000 && m.display->notifiedDpcs() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return m.display->notifiedDpcs() != before;
}

NTSTATUS controlVsync(Machine& m, bool on) {
  return m.display->ddi().DxgkDdiControlInterrupt(m.display->context(), DXGK_INTERRUPT_CRTC_VSYNC, on);
}

TEST(SorvanInterrupt, VerticalSyncIsReportedOnlyWhileTheDisplayKernelWantsIt) {
  Machine m(kLoopback);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  ASSERT_TRUE(period(m));
  EXPECT_EQ(vsyncs(*m.display), 1u);
  ASSERT_EQ(controlVsync(m, false), STATUS_SUCCESS);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(period(m));
  EXPECT_EQ(vsyncs(*m.display), 1u) << "interrupts go on, vertical sync is not reported";
  ASSERT_EQ(controlVsync(m, true), STATUS_SUCCESS);
  ASSERT_TRUE(period(m));
  EXPECT_EQ(vsyncs(*m.display), 2u);
  EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
  m.removeAndCheckClean();
}

TEST(SorvanInterrupt, OnlyTheThreeMessagesOfTheDeviceAreClaimed) {
  Machine m(kLoopback, true);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  struct Call {
    SorvanAdapter* adapter;
    ULONG message;
    BOOLEAN claimed;
  };
  for (ULONG message : {0u, 1u, 2u, 3u, 7u}) {
    Call call{&m.adapter(), message, FALSE};
    // As the display kernel calls it: at device level, under the interrupt lock.
    ASSERT_TRUE(m.adapter().SynchronizeExecution(
        [](PVOID p) -> BOOLEAN {
          auto* c = static_cast<Call*>(p);
          c->claimed = c->adapter->InterruptRoutine(c->message);
          return TRUE;
        },
        &call));
    EXPECT_EQ(call.claimed, message <= 2) << message;
  }
  EXPECT_TRUE(m.kernel.sawLine("Unknown Interrupt Reason MessageNumber3"));
  EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
  m.removeAndCheckClean();
}

TEST(SorvanInterrupt, CloseWaitsOutTheInterruptRoutineOnEveryMessage) {
  for (bool msix : {false, true}) {
    SCOPED_TRACE(msix ? "message-signalled" : "line");
    Machine m(kLoopback, msix);
    ASSERT_EQ(m.boot(), STATUS_SUCCESS);
    size_t before = m.display->synchronizedMessages().size();
    EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
    auto messages = m.display->synchronizedMessages();
    messages.erase(messages.begin(), messages.begin() + long(before));
    // The close waits on messages 0, 1 and 2 in turn; the control ring's own synchronisation
    // (message 1 when message-signalled) may come before and after it, and nothing else is used.
    const ULONG last = msix ? 2 : 0;
    for (ULONG n : messages) EXPECT_LE(n, last);
    if (msix) {
      ASSERT_EQ(std::count(messages.begin(), messages.end(), 2u), 1) << "only the close waits on the cursor ring";
      const auto two = std::find(messages.begin(), messages.end(), 2u);
      ASSERT_GE(two - messages.begin(), 2);
      EXPECT_EQ(*(two - 1), 1u);
      EXPECT_EQ(*(two - 2), 0u);
    } else {
      EXPECT_FALSE(messages.empty());
    }
    m.removeAndCheckClean();
  }
}

// The interrupt routine takes control buffers without the queue lock, so every add to that ring
// must exclude the interrupt of the control ring itself: message 1 when message-signalled.
TEST(SorvanInterrupt, ControlRingAddsExcludeTheControlRingInterrupt) {
  for (bool msix : {true, false}) {
    SCOPED_TRACE(msix ? "message-signalled" : "line");
    Machine m(kLoopback, msix);
    ASSERT_EQ(m.boot(), STATUS_SUCCESS);
    SorvanAdapter& a = m.adapter();
    m.display->clearRecords();
    SorvanBufEntry* info = nullptr;
    ASSERT_TRUE(a.Ctrl().AskDisplayInfo(&info));
    a.Ctrl().ReleaseBuffer(info);
    const auto messages = m.display->synchronizedMessages();
    EXPECT_FALSE(messages.empty());
    for (ULONG n : messages) EXPECT_EQ(n, msix ? 1u : 0u);
    EXPECT_FALSE(a.SynchronizeExecution(nullptr, nullptr)) << "no routine, nothing run";
    EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
    m.removeAndCheckClean();
  }
}

// The synchroniser answers what the routine answered, and FALSE without running it when there is
// no routine or the display kernel could not synchronise; a failure there stops nothing.
TEST(SorvanInterrupt, TheSynchroniserAnswersTheRoutineOrFalse) {
  Machine m(kLoopback, true);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  SorvanAdapter& a = m.adapter();
  struct Case {
    const char* name;
    NTSTATUS injected;
    BOOLEAN routineAnswer;
    bool ran;
    BOOLEAN answer;
  };
  const Case cases[] = {
      {"true", STATUS_SUCCESS, TRUE, true, TRUE},
      {"false", STATUS_SUCCESS, FALSE, true, FALSE},
      {"not synchronised", STATUS_UNSUCCESSFUL, TRUE, false, FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.display->failSynchronize(1, c.injected);
    struct Probe {
      BOOLEAN answer;
      bool ran = false;
    } probe{c.routineAnswer};
    EXPECT_EQ(a.SynchronizeExecution(
                  [](PVOID p) -> BOOLEAN {
                    auto* pr = static_cast<Probe*>(p);
                    pr->ran = true;
                    return pr->answer;
                  },
                  &probe),
              c.answer);
    EXPECT_EQ(probe.ran, c.ran);
  }
  EXPECT_TRUE(m.kernel.bugChecks().empty());
  m.display->failSynchronize(0, STATUS_SUCCESS);
  EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
  m.removeAndCheckClean();
}

TEST(SorvanInterrupt, AnInterruptAlreadyDisconnectedAtCloseIsAccepted) {
  for (NTSTATUS status : {STATUS_DELETE_PENDING, STATUS_DEVICE_REMOVED}) {
    Machine m(kLoopback, true);
    ASSERT_EQ(m.boot(), STATUS_SUCCESS);
    m.display->failSynchronize(2, status);
    EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
    EXPECT_TRUE(m.kernel.sawLine("message=2 interrupt already disconnected"));
    m.display->failSynchronize(0, STATUS_SUCCESS);
    m.removeAndCheckClean();
  }
}

TEST(SorvanInterrupt, AFailedSynchronisationAtCloseStopsTheSystem) {
  Machine m(kLoopback, true);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  m.display->failSynchronize(1, STATUS_UNSUCCESSFUL);
  try {
    m.adapter().SynchronizeInterruptsForClose();
    ADD_FAILURE() << "no bug check";
  } catch (const guestharness::BugCheck& b) {
    EXPECT_EQ(b.code, uint32_t(MANUALLY_INITIATED_CRASH));
    EXPECT_EQ(b.p[0], guestharness::tag4("kSRS"));
    EXPECT_EQ(b.p[1], 1u);
    EXPECT_EQ(b.p[2], uint64_t(ULONG(STATUS_UNSUCCESSFUL)));
  }
  EXPECT_TRUE(m.kernel.sawLine("failed message=1"));
  // The rest of the stop runs as usual once the interrupt can be synchronised again.
  m.display->failSynchronize(0, STATUS_SUCCESS);
  EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
  EXPECT_EQ(m.kernel.bugChecks().size(), 1u);
}

TEST(SorvanInterrupt, TheConfigurationWorkerRunsAtPriority16) {
  Machine m(kLoopback);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  bool raised = false;
  for (int i = 0; i < 60000 && !raised; ++i) {
    for (auto& p : m.kernel.prioritiesSet()) raised = raised || (p.priority == 16 && p.systemThread);
    if (!raised) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(raised);
  EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
  m.removeAndCheckClean();
}

// The DPC reads a response only as far as the device wrote it: the boot's answers are all
// successes, and an error the host gives is logged with the response and command types.
TEST(SorvanInterrupt, TheDpcLogsErrorResponsesOfControlCommands) {
  Machine m(kLoopback);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  EXPECT_FALSE(m.kernel.sawLine("!!!!! Command failed"));
  ASSERT_EQ(m.adapter().Ctrl().DestroyResource(0xDEAD), 0);
  bool logged = false;
  for (int i = 0; i < 60000 && !logged; ++i) {
    logged = m.kernel.sawLine("!!!!! Command failed resp->type=1203 pcmd->type=102");
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(logged);
  EXPECT_FALSE(m.kernel.sawLine("resp_buf == NULL"));
  EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
  m.removeAndCheckClean();
}

}  // namespace
