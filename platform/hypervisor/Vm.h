#pragma once
// The VM: its guest mappings, its vCPUs, its GIC, and how its engines share the host: all at
// once (parallel translation), or one at a time, taking turns (VcpuScheme.h).
#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <optional>
#include <vector>

#include "base/Clock.h"
#include "platform/hypervisor/ParallelTranslation.h"
#include "platform/hypervisor/Vcpu.h"

namespace hypervisor {

class Vm {
 public:
  Vm() : parallel_(parallelTranslationAvailable()), vtimerOffset_(base::hostTicks()) {
    watchdog_ = std::thread([this] { watch(); });
  }
  ~Vm() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    watchCv_.notify_all();
    watchdog_.join();
  }

  hv_return_t map(void* addr, hv_ipa_t ipa, size_t size, hv_memory_flags_t flags);
  hv_return_t unmap(hv_ipa_t ipa, size_t size);
  std::pair<std::vector<Mapping>, uint64_t> mappings() {
    std::lock_guard lock(mutex_);
    return {maps_, mapGeneration_.load()};
  }
  uint64_t mapGeneration() const { return mapGeneration_.load(std::memory_order_acquire); }

  hv_return_t createVcpu(hv_vcpu_t* id, hv_vcpu_exit_t** exit);
  hv_return_t destroyVcpu(hv_vcpu_t id);
  std::shared_ptr<Vcpu> vcpu(hv_vcpu_t id) {
    std::lock_guard lock(mutex_);
    if (id >= kMaxVcpus) return nullptr;
    return vcpus_[id];
  }
  bool hasVcpus() {
    std::lock_guard lock(mutex_);
    return std::any_of(vcpus_.begin(), vcpus_.end(), [](auto& v) { return v != nullptr; });
  }

  Gic* gic() { return gic_.get(); }
  hv_return_t createGic(const Gic::Config& config);

  // Whether the engines execute in parallel; chosen while the VM has no vCPUs.
  bool parallel() const { return parallel_; }
  hv_return_t setParallel(bool parallel);

  // Around each engine start. In turns, one engine executes at a time; in parallel, this only
  // records that the vCPU executes guest code (the broadcast maintenance waits for it).
  // `again`: the vCPU starts its engine again right away (no exit to its caller); in turns it
  // then joins the queue before it lets the engine go, so that it never looks absent to a vCPU
  // waiting for it with a hint (WaitHint.h). leaveQueue() takes it out when it exits instead.
  bool acquire(Vcpu& v);
  void release(Vcpu& v, bool again = false);
  void leaveQueue(Vcpu& v);
  void setDeadline(Vcpu& v, uint64_t deadline);
  void requestExit(Vcpu& v);
  // Another vCPU waits for the engine (a hint: it may change at once).
  bool othersWaiting() const { return waiting_.load(std::memory_order_relaxed) != 0; }
  // The GIC changed what these vCPUs should see: stop the executing one if it is among them.
  // and tell the vCPUs' interrupt notifications (InterruptNotify.h).
  void refresh(CpuMask changed);
  hv_return_t setInterruptNotify(hv_vcpu_t id, void (*notify)(void*), void* context);

  // Each engine keeps its own TLB and translated code, which the guest's broadcast
  // maintenance on another vCPU does not reach. What other vCPUs did since vCPU `index` last
  // executed: TLB invalidation for the inner-shareable domain, and code written into
  // guest-physical pages (cleaned or invalidated by address, as a guest does before executing
  // code it wrote).
  struct Maintenance {
    bool tlb = false;      // the whole TLB
    std::vector<uint64_t> tlbPages;  // virtual addresses of single pages, when not the whole TLB
    bool allCode = false;  // an IC IALLUIS with no page cleaned by address before it
    std::vector<uint64_t> codePages;
  };
  // Single pages kept for a vCPU before its whole TLB is emptied instead.
  static constexpr size_t kMaxTlbPages = 64;
  // In parallel, a broadcast TLB invalidation returns once every other vCPU executing guest
  // code has stopped at its next block to take it (the issuer's DSB may follow at once). With
  // `va`, it was of the page at that virtual address only.
  void tlbInvalidated(int by, std::optional<uint64_t> va = std::nullopt);
  void codeWritten(int by, uint64_t page);
  void allCodeWritten(int by);
  bool hasMaintenance(int index) const {
    // Sequentially consistent: after the store of inGuest_ in acquire(), against the issuer's
    // store of the flag and load of inGuest_.
    return maintenancePending_[index].load();
  }
  Maintenance takeMaintenance(int index);

 private:
  void watch();
  void watchParallel(std::unique_lock<std::mutex>& lock);
  void started(Vcpu& v);
  void stopAllLocked() {
    for (auto& v : vcpus_)
      if (v) v->requestStop();
  }
  // Posts maintenance to every vCPU but `by` (under mutex_); in parallel they stop at their
  // next block to take it.
  template <typename Post>
  void postMaintenanceLocked(int by, Post post) {
    for (int i = 0; i < kMaxVcpus; ++i) {
      if (i == by || !vcpus_[i]) continue;
      post(maintenance_[i]);
      maintenancePending_[i].store(true);
      if (parallel_) vcpus_[i]->requestStop();
    }
  }
  // Until every vCPU but `by` has taken its maintenance or executes no guest code.
  void waitForMaintenance(int by);
  // A vCPU took its maintenance or stopped executing guest code: wakes a waiting issuer.
  void noteAck() {
    if (ackWaiters_.load() == 0) return;
    acks_.fetch_add(1);
    acks_.notify_all();
  }

  std::mutex mutex_;
  std::vector<Mapping> maps_;
  std::atomic<uint64_t> mapGeneration_{0};
  std::array<Maintenance, kMaxVcpus> maintenance_{};
  std::array<std::atomic<bool>, kMaxVcpus> maintenancePending_{};
  std::array<std::shared_ptr<Vcpu>, kMaxVcpus> vcpus_{};
  std::unique_ptr<Gic> gic_;
  bool parallel_;  // written under mutex_ while there are no vCPUs
  const uint64_t vtimerOffset_;

  // Parallel: which vCPUs execute guest code, and their timer deadlines (host ticks) while they
  // do; the watchdog stops a vCPU at its deadline. watchWake_ is the watchdog's next wake-up,
  // 0 while it looks at the deadlines.
  std::array<std::atomic<bool>, kMaxVcpus> inGuest_{};
  std::array<std::atomic<uint64_t>, kMaxVcpus> deadlines_{};
  std::atomic<uint64_t> watchWake_{0};
  // Issuers waiting in waitForMaintenance(), and a count each acknowledgement raises (what
  // they sleep on once spinning did not do).
  std::atomic<int> ackWaiters_{0};
  std::atomic<uint32_t> acks_{0};

  std::condition_variable scheduleCv_;
  std::deque<Vcpu*> queue_;
  // Taken by compare-and-swap, by the first waiter under mutex_ or, when nobody waits, by
  // anyone without it; cleared by its holder.
  std::atomic<Vcpu*> executing_{nullptr};
  std::atomic<int> waiting_{0};  // vCPUs in queue_
  // Queued by release(again) and not yet back in acquire(); each only by its own vCPU's thread,
  // under mutex_.
  std::array<bool, kMaxVcpus> requeued_{};
  const Vcpu* lastExecuted_ = nullptr;  // compared, never followed; the holder's
  uint64_t sliceStart_ = 0;
  std::atomic<uint64_t> deadline_{UINT64_MAX};  // reset by a new holder without mutex_
  std::condition_variable watchCv_;
  bool stopping_ = false;
  std::thread watchdog_;
};

// The VM of this process, if one was created.
std::shared_ptr<Vm> currentVm();

// The VM's GIC and, when `vcpu` is given, that vCPU's index.
hv_return_t gicFor(std::shared_ptr<Vm>& vm, Gic*& gic, std::optional<hv_vcpu_t> vcpu,
                   int* index);

}  // namespace hypervisor
