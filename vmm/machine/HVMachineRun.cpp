// vCPU threads, the exit loop, the kicker and the pause control.
#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/Clock.h"

#include "base/Log.h"
#include "base/Thread.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/SMPState.h"
#include "vmm/machine/VCPU.h"
#include "vmm/machine/VCPUSnapshot.h"
#include "vmm/machine/VCPUExits.h"
#include "vmm/machine/VCPUSet.h"
#include "vmm/machine/VCPUThreads.h"

namespace davoz {

// Lives on the stack of runBootCPU, so its thread must be joined before that function returns. The
// lock guards active.
struct HVMachine::Kicker {
  std::mutex lock;
  std::condition_variable cond;
  bool active = true;
  std::thread thread;
};

namespace {

constexpr uint64_t kCPSRInitial = 0x3C5;  // EL1h with D, A, I and F masked


}  // namespace

// Must run on the thread that owns vCPU 0, as the hypervisor accepts register writes only from
// there.
HVMachine::Stop HVMachine::run(uint64_t entry, uint64_t x0, int64_t maxExits, bool psci) {
  applyVCPUThreadQoS(settings_.vcpuQoS);
  VCPU& v = (*vcpus_)[0];
  setReg(v, HV_REG_PC, entry, "PC");
  setReg(v, static_cast<hv_reg_t>(HV_REG_X0), x0, "X0");
  setReg(v, HV_REG_CPSR, kCPSRInitial, "CPSR");
  return runBootCPU(maxExits, psci, nullptr);
}

// Runs vCPU 0 under a fresh epoch with a kicker beside it. Both ways out pass through endRun,
// since destroying a thread that is still joinable would terminate the process.
HVMachine::Stop HVMachine::runBootCPU(int64_t maxExits, bool psci,
                                      const std::function<void(int64_t)>& started) {
  VCPU& v = (*vcpus_)[0];
  const int64_t epoch = vcpus_->smp().beginBootRun();
  v.epoch = epoch;
  Kicker kicker;
  // Started by the first run that wants it and kept for later ones. The shared blocks stay alive
  // as long as the reporter holds them.
  if (settings_.exitStats && !statsReporter_) {
    std::vector<std::shared_ptr<ExitStats::Block>> blocks;
    for (int i = 0; i < vcpus_->count(); ++i) blocks.push_back((*vcpus_)[i].xs);
    statsReporter_ = exitStats_.startReporter(std::move(blocks), settings_.exitStatsPeriod);
  }
  // The kicker is joined when the run ends, so it may use the machine directly.
  uint32_t maxPeriod = settings_.kickMaxMicros;
  kicker.thread = base::startThread("kelto.kicker", base::QoS::userInteractive,
                                    [this, &kicker, maxPeriod] { kickerMain(kicker, maxPeriod); });
  VCPULoopEnd end;
  try {
    if (started) started(epoch);
    end = exits_->loop(v, maxExits, psci);
  } catch (...) {
    endRun(kicker);
    throw;
  }
  endRun(kicker);
  if (end.kind == VCPULoopEnd::Kind::stop) return end.stop;
  // Any end other than a stop is reported as maxSteps.
  return Stop::of(Stop::Kind::maxSteps);
}

void HVMachine::endRun(Kicker& kicker) {
  {
    // Changing the flag under the lock keeps the kicker from missing the wake-up between its test
    // and its sleep.
    std::lock_guard<std::mutex> lock(kicker.lock);
    kicker.active = false;
  }
  kicker.cond.notify_all();
  if (kicker.thread.joinable()) kicker.thread.join();
  SMPState& smp = vcpus_->smp();
  smp.endBootRun();  // secondaries started in the old epoch now halt
  // At most 200 passes of 5 ms, about one second. The kick is repeated because a vCPU may enter
  // the guest just after one; wakeAll reaches those asleep in WFI.
  for (int pass = 0; pass < 200; ++pass) {
    std::array<hv_vcpu_t, maxCPUs> ids{};
    int n;
    {
      std::lock_guard<std::mutex> lock(smp.lock);
      if (!smp.secondaryRunningLocked()) return;
      n = smp.runningIdsLocked(ids);
    }
    if (n) hv_vcpus_exit(ids.data(), static_cast<uint32_t>(n));
    vcpus_->wakeAll();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void HVMachine::kickerMain(Kicker& kicker, uint32_t maxPeriod) {
  uint32_t period = 10'000;
  // Differs from any count of zero or more, so the first pass already counts as a change and is
  // fast.
  int64_t lastPMU = -1;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(kicker.lock);
      if (!kicker.active) return;
      kicker.cond.wait_for(lock, std::chrono::microseconds(period), [&] { return !kicker.active; });
      if (!kicker.active) return;
    }
    // Done outside the lock, so endRun can clear the flag meanwhile.
    vcpus_->forceRunningOut();
    bool fast = settings_.sample;
    int64_t pmu = pmuFixups();
    if (pmu != lastPMU) {
      lastPMU = pmu;
      fast = true;
    }
    if (settings_.spiRetrigger && interrupts_.anyLineHeld()) fast = true;
    period = KickPolicy::next(period, fast, maxPeriod);
  }
}

// A resume is ignored while the suspend latch is set; a pause is always taken. The gate is set
// first, so that a vCPU forced out or woken finds it already closed.
void HVMachine::setPaused(bool paused) {
  if (!paused && suspendLatch_.isSet()) return;
  pauseGate_.set(paused);
  if (paused) {
    vcpus_->forceRunningOut();
    vcpus_->wakeAll();
  }
}

// Changes the latch alone: clearing it does not resume the vCPUs, which takes a later
// setPaused(false).
void HVMachine::setSuspendLatched(bool latched) { suspendLatch_.set(latched); }

// There is one slot per vCPU, so a job posted before the last one was taken replaces it. An index
// out of range is dropped silently, and nothing is woken here.
void HVMachine::postParkedJob(int vcpu, std::function<void()> job) {
  if (vcpu < 0 || vcpu >= cpuCount_) return;
  VCPU& v = (*vcpus_)[vcpu];
  std::lock_guard<std::mutex> lock(v.parkedJobLock);
  v.parkedJob = std::move(job);
}

int HVMachine::stopVCPUs(double limitSeconds) { return threads_->stop(limitSeconds); }

}  // namespace davoz
