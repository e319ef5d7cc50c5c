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
#include "base/Semaphore.h"
#include "base/Thread.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/SMPState.h"
#include "vmm/machine/VCPU.h"
#include "vmm/machine/VCPUSnapshot.h"

namespace davoz {

struct HVMachine::Kicker {
  std::mutex lock;
  std::condition_variable cond;
  bool active = true;
  std::thread thread;
};

namespace {

constexpr uint64_t kCPSRInitial = 0x3C5;  // EL1h with D, A, I and F masked

// The register calls run on every exit: their failure paths (a thrown error with a built name)
// stay out of line, so that the calls themselves are a few instructions.
[[noreturn, gnu::cold, gnu::noinline]] void throwHV(const char* name, hv_return_t r) {
  throw HVError::hv(name, r);
}

[[noreturn, gnu::cold, gnu::noinline]] void throwHVRegister(const char* prefix, unsigned n,
                                                            hv_return_t r) {
  throw HVError::hv(std::string(prefix) + std::to_string(n), r);
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : " ") + name;
  return out;
}

}  // namespace

uint64_t HVMachine::getReg(VCPU& v, hv_reg_t reg, const char* name) {
  uint64_t value = 0;
  hv_return_t r = hv_vcpu_get_reg(v.id, reg, &value);
  if (r != HV_SUCCESS) [[unlikely]] throwHV(name, r);
  return value;
}

void HVMachine::setReg(VCPU& v, hv_reg_t reg, uint64_t value, const char* name) {
  hv_return_t r = hv_vcpu_set_reg(v.id, reg, value);
  if (r != HV_SUCCESS) [[unlikely]] throwHV(name, r);
}

uint64_t HVMachine::getX(VCPU& v, unsigned n, const char* prefix) {
  uint64_t value = 0;
  hv_return_t r = hv_vcpu_get_reg(v.id, static_cast<hv_reg_t>(HV_REG_X0 + n), &value);
  if (r != HV_SUCCESS) [[unlikely]] throwHVRegister(prefix, n, r);
  return value;
}

void HVMachine::setX(VCPU& v, unsigned n, uint64_t value, const char* prefix) {
  hv_return_t r = hv_vcpu_set_reg(v.id, static_cast<hv_reg_t>(HV_REG_X0 + n), value);
  if (r != HV_SUCCESS) [[unlikely]] throwHVRegister(prefix, n, r);
}

void HVMachine::advancePC(VCPU& v) {
  uint64_t pc = getReg(v, HV_REG_PC, "get PC");
  setReg(v, HV_REG_PC, pc + 4, "set PC");
}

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
  if (xstats_ && !statsReporter_) {
    std::vector<std::shared_ptr<ExitStats::Block>> blocks;
    for (auto& c : vcpus_) blocks.push_back(c->xs);
    statsReporter_ = exitStats_.startReporter(std::move(blocks), settings_.exitStatsPeriod);
  }
  // The kicker is joined when the run ends, so it may use the machine directly.
  uint32_t maxPeriod = settings_.kickMaxMicros;
  kicker.thread = base::startThread("kelto.kicker", base::QoS::userInteractive,
                                    [this, &kicker, maxPeriod] { kickerMain(kicker, maxPeriod); });
  LoopEnd end;
  try {
    if (started) started(epoch);
    end = exitLoop(v, maxExits, psci);
  } catch (...) {
    endRun(kicker);
    throw;
  }
  endRun(kicker);
  if (end.kind == LoopEnd::Kind::stop) return end.stop;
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
    bool fast = sample_;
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

int HVMachine::stopVCPUs(double limitSeconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                           std::clamp(limitSeconds, 0.0, 3600.0)));
  smp_->shutDown();  // every secondary loop ends
  // A thread waiting for its start sees the stop and ends.
  for (auto& s : startSems_) s->signal();
  int left = 0;
  for (size_t k = 0; k < vcpuThreads_.size(); ++k) {
    std::thread& t = vcpuThreads_[k];
    if (!t.joinable()) continue;  // an earlier stop joined it
    if (t.get_id() == std::this_thread::get_id()) {
      ++left;  // never wait for oneself
      continue;
    }
    bool ended = false;
    for (;;) {
      // vCPU 0 too: its run returns at its next exit.
      forceRunningOut();
      wakeAll();
      if ((ended = doneSems_[k]->waitFor(0.005))) break;
      if (Clock::now() >= deadline) break;
    }
    // `done` is the thread's last use of the machine; what is left is its return.
    if (ended) {
      t.join();
    } else {
      ++left;
    }
  }
  // vCPU 0 alone, or every secondary already joined: it still has to leave the guest.
  forceRunningOut();
  wakeAll();
  return left;
}

void HVMachine::vcpuThreadMain(HVMachine* m, std::weak_ptr<HVMachine> weak,
                               std::shared_ptr<VCPU> vcpu, std::shared_ptr<SMPState> smp,
                               std::shared_ptr<base::Semaphore> start,
                               std::shared_ptr<base::Semaphore> ready,
                               std::shared_ptr<base::Semaphore> done,
                               std::shared_ptr<ErrorBox> box) {
  // The machine's destructor waits for `done` before any member goes away, so the raw pointer
  // stays valid for as long as this thread uses it.
  const int i = vcpu->index;
  base::setCurrentThreadName("vcpu" + std::to_string(i));
  m->applyVCPUThreadQoS();
  if (weak.expired()) {
    box->error = HVError::guest("makine yok");
    ready->signal();
    done->signal();
    return;
  }
  try {
    m->setupVCPU(*vcpu);
  } catch (const HVError& e) {
    box->error = e;
    ready->signal();
    done->signal();
    return;
  }
  smp->setId(i, vcpu->id);
  ready->signal();
  const bool trace = m->trace_;

  start->wait();
  std::unique_lock<std::mutex> lock(smp->lock);
  while (!smp->shuttingDown) {
    if (auto taken = smp->takeStartLocked(i)) {
      const SMPState::StartRequest req = *taken;
      vcpu->epoch = req.epoch;
      std::optional<VCPUSnapshot> restore = std::move(vcpu->restoreState);
      vcpu->restoreState.reset();
      lock.unlock();

      LoopEnd end;
      std::optional<HVError> failure;
      if (weak.expired()) {
        failure = HVError::guest("makine serbest bırakıldı");
      } else {
        try {
          end = restore ? m->runRestored(*vcpu, *restore)
                        : m->runSecondary(*vcpu, req.entry, req.context);
        } catch (const HVError& e) {
          failure = e;
        } catch (const std::exception& e) {
          failure = HVError::guest(e.what());
        }
      }
      if (failure) {
        auto err = HVError::guest("vCPU" + std::to_string(i) + ": " + failure->description());
        smp->recordPending(SMPState::Pending{std::nullopt, err});
        m->forceRunningOut();
        m->wakeAll();  // vCPU 0 may sleep in WFI, with no timer to end it
        end = LoopEnd{LoopEnd::Kind::halted, {}};
      }
      smp->finishRun(i);
      if (end.kind == LoopEnd::Kind::stop) {
        smp->recordPending(SMPState::Pending{end.stop, std::nullopt});
        m->forceRunningOut();
        m->wakeAll();
      }
      if (trace)
        base::logDebug(base::LogTag::none,
                       base::format("vCPU%d durdu: %s", i, end.toString().c_str()));
      lock.lock();
      continue;  // a start request may have arrived meanwhile: look again before waiting
    }
    lock.unlock();
    start->wait();
    lock.lock();
  }
  smp->ids[static_cast<size_t>(i)].reset();
  lock.unlock();
  hv_vcpu_destroy(vcpu->id);
  done->signal();
}

HVMachine::LoopEnd HVMachine::runSecondary(VCPU& v, uint64_t entry, uint64_t context) {
  setReg(v, HV_REG_PC, entry, "PC");
  setReg(v, static_cast<hv_reg_t>(HV_REG_X0), context, "X0");
  setReg(v, HV_REG_CPSR, kCPSRInitial, "CPSR");
  hv_return_t r = hv_vcpu_set_sys_reg(v.id, HV_SYS_REG_SCTLR_EL1, v.resetSCTLR);
  if (r != HV_SUCCESS) throw HVError::hv("SCTLR", r);
  if (trace_) {
    base::logDebug(base::LogTag::none, base::format("vCPU%d başladı: pc=0x%s ctx=0x%s", v.index,
                                                    hex(entry).c_str(), hex(context).c_str()));
  }
  return exitLoop(v, INT64_MAX, true);
}

// Quality-of-service class of every vCPU thread.
void HVMachine::applyVCPUThreadQoS() const {
  switch (settings_.vcpuQoS) {
    case MonitorSettings::VCPUQoS::none: break;
    case MonitorSettings::VCPUQoS::userInitiated: base::applyQoS(base::QoS::userInitiated); break;
    case MonitorSettings::VCPUQoS::userInteractive: base::applyQoS(base::QoS::userInteractive); break;
  }
}

std::optional<HVMachine::LoopEnd> HVMachine::checkSMPStop(VCPU& v) {
  std::lock_guard<std::mutex> lock(smp_->lock);
  if (v.index == 0) {
    if (smp_->shuttingDown) return LoopEnd{LoopEnd::Kind::stop, Stop::of(Stop::Kind::stopped)};
    if (!smp_->pending) return std::nullopt;
    SMPState::Pending p = std::move(*smp_->pending);
    smp_->pending.reset();
    if (p.error) throw *p.error;
    return LoopEnd{LoopEnd::Kind::stop, *p.stop};
  }
  if (smp_->shuttingDown || smp_->epoch != v.epoch || smp_->pending) {
    return LoopEnd{LoopEnd::Kind::halted, {}};
  }
  return std::nullopt;
}

HVMachine::LoopEnd HVMachine::exitLoop(VCPU& v, int64_t maxExits, bool psci) {
  if (maxExits <= 0) return LoopEnd{LoopEnd::Kind::stop, Stop::of(Stop::Kind::maxSteps)};
  int64_t handled = 0;
  ExitStats::Block& xs = *v.xs;
  for (;;) {
    bool parked = pauseGate_.waitWhilePaused(0.05, [&] {
      std::function<void()> job;
      {
        std::lock_guard<std::mutex> lock(v.parkedJobLock);
        job.swap(v.parkedJob);
      }
      if (job) job();
      std::lock_guard<std::mutex> lock(smp_->lock);
      return smp_->pending.has_value() || smp_->shuttingDown;
    });
    // Left a closed gate because of a machine stop: handle it instead of entering the guest.
    if (parked && pauseGate_.isPaused()) {
      if (auto end = checkSMPStop(v)) return *end;
    }
    cpuThrottle_->gate(v.throttle);

    if (v.vtimerMasked) {
      uint64_t ctl = 0;
      hv_return_t r = hv_vcpu_get_sys_reg(v.id, HV_SYS_REG_CNTV_CTL_EL0, &ctl);
      if (r != HV_SUCCESS) throw HVError::hv("CNTV_CTL", r);
      // While the timer still fires it stays masked, so the level-triggered timer does not exit
      // again before the guest has handled it.
      if ((ctl & 7) != 0b101) {
        if ((r = hv_vcpu_set_vtimer_mask(v.id, false)) != HV_SUCCESS) {
          throw HVError::hv("vtimer unmask", r);
        }
        v.vtimerMasked = false;
      }
    }

    if (xstats_) v.exits.enter(xs, base::hostTicks(), v.xWakeAt, v.xTimerDl);

    hv_return_t r = hv_vcpu_run(v.id);
    if (r != HV_SUCCESS) throw HVError::hv("hv_vcpu_run", r);
    const hv_vcpu_exit_t& exit = *v.exitInfo;

    if (xstats_) v.exits.left(xs, base::hostTicks(), exit);

    switch (exit.reason) {
      case HV_EXIT_REASON_VTIMER_ACTIVATED:
        v.exits.timer += 1;
        v.vtimerMasked = true;  // the platform masks the timer when it reports this exit
        break;
      case HV_EXIT_REASON_EXCEPTION: {
        uint64_t syndrome = exit.exception.syndrome;
        uint32_t ec = static_cast<uint32_t>((syndrome >> 26) & 0x3F);
        uint32_t iss = static_cast<uint32_t>(syndrome & 0x1FF'FFFF);
        uint64_t ipa = exit.exception.physical_address;
        switch (ec) {
          case 0x01:
            v.exits.wfi += 1;
            if (!(iss & 1)) waitForInterrupt(v);
            advancePC(v);
            break;
          case 0x16:
            v.exits.hvc += 1;
            if (!psci) {
              return LoopEnd{LoopEnd::Kind::stop, Stop::hvc(static_cast<uint16_t>(iss & 0xFFFF))};
            }
            if (auto end = handlePSCI(v)) return *end;
            break;
          case 0x17:
            if (!psci) goto unhandled;
            v.exits.hvc += 1;
            advancePC(v);
            if (auto end = handlePSCI(v)) return *end;
            break;
          case 0x18:
            handleSysreg(v, iss);
            advancePC(v);
            break;
          case 0x24:
            v.exits.mmio += 1;
            handleDataAbort(v, syndrome, ipa);
            break;
          default:
          unhandled:
            throw HVError::guest("işlenmeyen istisna (vCPU" + std::to_string(v.index) + ") EC=0x" +
                                 hex(ec) + " ISS=0x" + hex(iss) + " IPA=0x" + hex(ipa));
        }
        break;
      }
      case HV_EXIT_REASON_CANCELED:
        if (auto end = checkSMPStop(v)) return *end;
        sysregs_.fixPMUUndef(v.id, *this, v.index);
        v.exits.kicks += 1;
        if (v.index == 0) interrupts_.retriggerStuckSPIs();
        if (sample_ && v.exits.kicks % 200 == 0) sampleDump(v);
        break;
      default:
        throw HVError::guest("beklenmeyen çıkış nedeni: " +
                             std::to_string(static_cast<int64_t>(exit.reason)));
    }
    if (++handled >= maxExits) return LoopEnd{LoopEnd::Kind::stop, Stop::of(Stop::Kind::maxSteps)};
  }
}

void HVMachine::restoreVCPU(int index, const VCPUSnapshot& snapshot) {
  VCPU& v = *vcpus_.at(static_cast<size_t>(index));
  const VCPUSnapshot::Written written = snapshot.writeInto(v.id, hasGIC_, base::hostTicks());
  if (!written.refused.empty()) {
    base::logInfo(base::LogTag::suspendImage,
                  base::format("vCPU%d: yazılamayan kayıtlar: %s", index,
                               joined(written.refused).c_str()));
  }
  v.vtimerOffset = written.vtimerOffset;
  v.vtimerMasked = snapshot.softMasked;
  v.sysregStore.assign(snapshot.sysregStore.begin(), snapshot.sysregStore.end());
}

HVMachine::LoopEnd HVMachine::runRestored(VCPU& v, const VCPUSnapshot& snapshot) {
  restoreVCPU(v.index, snapshot);
  return exitLoop(v, INT64_MAX, true);
}

}  // namespace davoz
