// The secondary vCPUs' threads: each waits for its start request, runs its exit loop and waits
// again, until the machine stops for good.
#include "vmm/machine/VCPUThreads.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>

#include "base/Log.h"
#include "base/Semaphore.h"
#include "base/Thread.h"
#include "base/Worker.h"
#include "vmm/machine/SMPState.h"
#include "vmm/machine/VCPU.h"
#include "vmm/machine/VCPUExits.h"
#include "vmm/machine/VCPUSet.h"
#include "vmm/machine/VCPUSnapshot.h"

namespace davoz {

namespace {
constexpr uint64_t kCPSRInitial = 0x3C5;  // EL1h with D, A, I and F masked
}  // namespace

// Where a secondary vCPU thread reports a failed set-up to the creating thread.
struct VCPUThreads::ErrorBox {
  std::optional<HVError> error;
};

VCPUThreads::VCPUThreads(const Machine& machine) : m_(machine) {}

void VCPUThreads::spawn(int index, std::weak_ptr<const void> machine) {
  const std::shared_ptr<VCPU>& vcpu = m_.vcpus.record(index);
  const std::shared_ptr<base::Semaphore>& start = m_.vcpus.startSignal(index);
  auto done = std::make_shared<base::Semaphore>();
  startSems_.push_back(start);
  doneSems_.push_back(done);
  auto ready = std::make_shared<base::Semaphore>();
  auto box = std::make_shared<ErrorBox>();
  threads_.emplace_back(threadMain, this, std::move(machine), vcpu, m_.vcpus.sharedSMP(), start,
                        ready, done, box);
  ready->wait();
  if (box->error) {
    throw HVError::guest("vCPU" + std::to_string(index) + " oluşturulamadı: " + box->error->description());
  }
}

void VCPUThreads::join() {
  for (auto& s : startSems_) s->signal();
  // A creation that failed to start a thread has one semaphore pair more than threads.
  for (size_t k = 0; k < doneSems_.size() && k < threads_.size(); ++k) {
    if (!threads_[k].joinable()) continue;  // stopVCPUs joined it
    while (!doneSems_[k]->waitFor(0.05)) m_.vcpus.forceRunningOut();
  }
  // `done` is the thread's last use of the machine; what is left is its return.
  // The calling vCPU thread cannot join itself: the reaper joins it once it returns.
  for (auto& t : threads_) {
    if (t.joinable()) base::joinOrReap(t);
  }
}

int VCPUThreads::stop(double limitSeconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                           std::clamp(limitSeconds, 0.0, 3600.0)));
  m_.vcpus.smp().shutDown();  // every secondary loop ends
  // A thread waiting for its start sees the stop and ends.
  for (auto& s : startSems_) s->signal();
  int left = 0;
  for (size_t k = 0; k < threads_.size(); ++k) {
    std::thread& t = threads_[k];
    if (!t.joinable()) continue;  // an earlier stop joined it
    if (t.get_id() == std::this_thread::get_id()) {
      ++left;  // never wait for oneself
      continue;
    }
    bool ended = false;
    for (;;) {
      // vCPU 0 too: its run returns at its next exit.
      m_.vcpus.forceRunningOut();
      m_.vcpus.wakeAll();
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
  m_.vcpus.forceRunningOut();
  m_.vcpus.wakeAll();
  return left;
}

void VCPUThreads::threadMain(VCPUThreads* self, std::weak_ptr<const void> weak,
                              std::shared_ptr<VCPU> vcpu, std::shared_ptr<SMPState> smp,
                              std::shared_ptr<base::Semaphore> start,
                              std::shared_ptr<base::Semaphore> ready,
                              std::shared_ptr<base::Semaphore> done,
                              std::shared_ptr<ErrorBox> box) {
  // The machine's destructor waits for `done` before any of its parts goes away, so the parts
  // stay valid for as long as this thread uses them.
  const Machine& m = self->m_;
  const int i = vcpu->index;
  base::setCurrentThreadName("vcpu" + std::to_string(i));
  applyVCPUThreadQoS(m.settings.vcpuQoS);
  if (weak.expired()) {
    box->error = HVError::guest("makine yok");
    ready->signal();
    done->signal();
    return;
  }
  try {
    createVCPU(*vcpu, m.settings, m.gic);
  } catch (const HVError& e) {
    box->error = e;
    ready->signal();
    done->signal();
    return;
  }
  smp->setId(i, vcpu->id);
  ready->signal();
  const bool trace = m.settings.trace;

  start->wait();
  std::unique_lock<std::mutex> lock(smp->lock);
  while (!smp->shuttingDown) {
    if (auto taken = smp->takeStartLocked(i)) {
      const SMPState::StartRequest req = *taken;
      vcpu->epoch = req.epoch;
      std::optional<VCPUSnapshot> restore = std::move(vcpu->restoreState);
      vcpu->restoreState.reset();
      lock.unlock();

      VCPULoopEnd end;
      std::optional<HVError> failure;
      if (weak.expired()) {
        failure = HVError::guest("makine serbest bırakıldı");
      } else {
        try {
          end = restore ? self->runRestored(*vcpu, *restore)
                        : self->runSecondary(*vcpu, req.entry, req.context);
        } catch (const HVError& e) {
          failure = e;
        } catch (const std::exception& e) {
          failure = HVError::guest(e.what());
        }
      }
      if (failure) {
        auto err = HVError::guest("vCPU" + std::to_string(i) + ": " + failure->description());
        smp->recordPending(SMPState::Pending{std::nullopt, err});
        m.vcpus.forceRunningOut();
        m.vcpus.wakeAll();  // vCPU 0 may sleep in WFI, with no timer to end it
        end = VCPULoopEnd{VCPULoopEnd::Kind::halted, {}};
      }
      smp->finishRun(i);
      if (end.kind == VCPULoopEnd::Kind::stop) {
        smp->recordPending(SMPState::Pending{end.stop, std::nullopt});
        m.vcpus.forceRunningOut();
        m.vcpus.wakeAll();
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

VCPULoopEnd VCPUThreads::runSecondary(VCPU& v, uint64_t entry, uint64_t context) {
  setReg(v, HV_REG_PC, entry, "PC");
  setReg(v, static_cast<hv_reg_t>(HV_REG_X0), context, "X0");
  setReg(v, HV_REG_CPSR, kCPSRInitial, "CPSR");
  hv_return_t r = hv_vcpu_set_sys_reg(v.id, HV_SYS_REG_SCTLR_EL1, v.resetSCTLR);
  if (r != HV_SUCCESS) throw HVError::hv("SCTLR", r);
  if (m_.settings.trace) {
    base::logDebug(base::LogTag::none, base::format("vCPU%d başladı: pc=0x%s ctx=0x%s", v.index,
                                                    hex(entry).c_str(), hex(context).c_str()));
  }
  return m_.exits.loop(v, INT64_MAX, true);
}

VCPULoopEnd VCPUThreads::runRestored(VCPU& v, const VCPUSnapshot& snapshot) {
  restoreVCPU(v, snapshot, m_.gic);
  return m_.exits.loop(v, INT64_MAX, true);
}

}  // namespace davoz
