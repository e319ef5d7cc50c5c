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
#include "vmm/machine/VCPUThreads.h"

namespace davoz {

struct HVMachine::Kicker {
  std::mutex lock;
  std::condition_variable cond;
  bool active = true;
  std::thread thread;
};

namespace {

constexpr uint64_t kCPSRInitial = 0x3C5;  // EL1h with D, A, I and F masked


}  // namespace

void HVMachine::forceRunningOut() {
  std::array<hv_vcpu_t, maxCPUs> ids{};
  int n = smp_->runningIds(ids);
  if (n) hv_vcpus_exit(ids.data(), static_cast<uint32_t>(n));
}

void HVMachine::wakeAll() {
  for (auto& v : vcpus_) v->wfi.wake();
}

HVMachine::Stop HVMachine::run(uint64_t entry, uint64_t x0, int64_t maxExits, bool psci) {
  applyVCPUThreadQoS();
  VCPU& v = *vcpus_[0];
  setReg(v, HV_REG_PC, entry, "PC");
  setReg(v, static_cast<hv_reg_t>(HV_REG_X0), x0, "X0");
  setReg(v, HV_REG_CPSR, kCPSRInitial, "CPSR");
  return runBootCPU(maxExits, psci, nullptr);
}

HVMachine::Stop HVMachine::runBootCPU(int64_t maxExits, bool psci,
                                      const std::function<void(int64_t)>& started) {
  VCPU& v = *vcpus_[0];
  const int64_t epoch = smp_->beginBootRun();
  v.epoch = epoch;
  Kicker kicker;
  if (settings_.exitStats && !statsReporter_) {
    std::vector<std::shared_ptr<ExitStats::Block>> blocks;
    for (auto& c : vcpus_) blocks.push_back(c->xs);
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
  return Stop::of(Stop::Kind::maxSteps);
}

void HVMachine::endRun(Kicker& kicker) {
  {
    std::lock_guard<std::mutex> lock(kicker.lock);
    kicker.active = false;
  }
  kicker.cond.notify_all();
  if (kicker.thread.joinable()) kicker.thread.join();
  smp_->endBootRun();  // secondaries started in the old epoch now halt
  for (int pass = 0; pass < 200; ++pass) {
    std::array<hv_vcpu_t, maxCPUs> ids{};
    int n;
    {
      std::lock_guard<std::mutex> lock(smp_->lock);
      if (!smp_->secondaryRunningLocked()) return;
      n = smp_->runningIdsLocked(ids);
    }
    if (n) hv_vcpus_exit(ids.data(), static_cast<uint32_t>(n));
    wakeAll();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void HVMachine::kickerMain(Kicker& kicker, uint32_t maxPeriod) {
  uint32_t period = 10'000;
  int64_t lastPMU = -1;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(kicker.lock);
      if (!kicker.active) return;
      kicker.cond.wait_for(lock, std::chrono::microseconds(period), [&] { return !kicker.active; });
      if (!kicker.active) return;
    }
    forceRunningOut();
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

void HVMachine::setPaused(bool paused) {
  if (!paused) {
    std::lock_guard<std::mutex> lock(suspendLatchLock_);
    if (suspendLatched_) return;
  }
  pauseGate_.set(paused);
  if (paused) {
    forceRunningOut();
    wakeAll();
  }
}

void HVMachine::setSuspendLatched(bool latched) {
  std::lock_guard<std::mutex> lock(suspendLatchLock_);
  suspendLatched_ = latched;
}

void HVMachine::postParkedJob(int vcpu, std::function<void()> job) {
  if (vcpu < 0 || vcpu >= cpuCount_) return;
  VCPU& v = *vcpus_[static_cast<size_t>(vcpu)];
  std::lock_guard<std::mutex> lock(v.parkedJobLock);
  v.parkedJob = std::move(job);
}

int HVMachine::stopVCPUs(double limitSeconds) { return threads_->stop(limitSeconds); }

// Quality-of-service class of every vCPU thread.
void HVMachine::applyVCPUThreadQoS() const {
  switch (settings_.vcpuQoS) {
    case MonitorSettings::VCPUQoS::none: break;
    case MonitorSettings::VCPUQoS::userInitiated: base::applyQoS(base::QoS::userInitiated); break;
    case MonitorSettings::VCPUQoS::userInteractive: base::applyQoS(base::QoS::userInteractive); break;
  }
}

}  // namespace davoz
