// The VM and its memory map: guest mappings, vCPU slots, the GIC's creation, and the
// hv_vm_* calls.
#include "base/Thread.h"
#include "platform/hypervisor/StorePath.h"
#include "platform/hypervisor/Vm.h"

#include "platform/hypervisor/ParallelTranslation.h"
#include "platform/hypervisor/VcpuScheme.h"

#include <algorithm>

namespace hypervisor {

std::mutex gVmMutex;
std::shared_ptr<Vm> gVm;

std::shared_ptr<Vm> currentVm() {
  std::lock_guard lock(gVmMutex);
  return gVm;
}

hv_return_t Vm::map(void* addr, hv_ipa_t ipa, size_t size, hv_memory_flags_t flags) {
  const uint64_t host = reinterpret_cast<uint64_t>(addr);
  if (!addr || size == 0 || host % kPageSize || ipa % kPageSize || size % kPageSize ||
      ipa + size < ipa || (flags & ~(HV_MEMORY_READ | HV_MEMORY_WRITE | HV_MEMORY_EXEC)))
    return HV_BAD_ARGUMENT;
  std::lock_guard lock(mutex_);
  for (const Mapping& m : maps_)
    if (overlaps(m.ipa, m.size, ipa, size)) return HV_BAD_ARGUMENT;
  if (gic_) {
    const auto& c = gic_->config();
    if (overlaps(c.distributorBase, Gic::kDistributorSize, ipa, size) ||
        overlaps(c.redistributorBase, Gic::kRedistributorRegionSize, ipa, size))
      return HV_BAD_ARGUMENT;
  }
  maps_.push_back({addr, ipa, size, flags});
  ++mapGeneration_;
  stopAllLocked();  // running vCPUs pick the change up at their next block
  return HV_SUCCESS;
}

hv_return_t Vm::unmap(hv_ipa_t ipa, size_t size) {
  if (size == 0 || ipa % kPageSize || size % kPageSize || ipa + size < ipa)
    return HV_BAD_ARGUMENT;
  std::lock_guard lock(mutex_);
  // Only whole mappings inside the range can be removed.
  for (const Mapping& m : maps_)
    if (overlaps(m.ipa, m.size, ipa, size) && (m.ipa < ipa || m.ipa + m.size > ipa + size))
      return HV_BAD_ARGUMENT;
  const size_t before = maps_.size();
  std::erase_if(maps_, [&](const Mapping& m) { return overlaps(m.ipa, m.size, ipa, size); });
  if (maps_.size() == before) return HV_BAD_ARGUMENT;
  ++mapGeneration_;
  stopAllLocked();
  return HV_SUCCESS;
}

void Vm::tlbInvalidated(int by, std::optional<uint64_t> va) {
  {
    std::lock_guard lock(mutex_);
    postMaintenanceLocked(by, [va](Maintenance& m) {
      if (m.tlb) return;
      if (va && m.tlbPages.size() < kMaxTlbPages) {
        m.tlbPages.push_back(*va);
      } else {
        m.tlb = true;
        m.tlbPages.clear();
      }
    });
  }
  if (parallel_) waitForMaintenance(by);
}

void Vm::codeWritten(int by, uint64_t page) {
  // No wait: another vCPU checks its stop request at every block's start, and on this host a
  // store the issuer makes after this one (publishing the new code) is not seen before it.
  std::lock_guard lock(mutex_);
  postMaintenanceLocked(by, [page](Maintenance& m) {
    auto& pages = m.codePages;
    if (std::find(pages.begin(), pages.end(), page) == pages.end()) pages.push_back(page);
  });
}

void Vm::allCodeWritten(int by) {
  std::lock_guard lock(mutex_);
  postMaintenanceLocked(by, [](Maintenance& m) { m.allCode = true; });
}

void Vm::waitForMaintenance(int by) {
  // The issuer executes no guest code while it waits: another vCPU waiting for it in turn (a
  // TLB invalidation of its own) goes on, and this one takes that at its next block.
  inGuest_[by].store(false);
  noteAck();
  // Counted before the first look: an acknowledgement made after it is announced.
  ackWaiters_.fetch_add(1);
  for (int i = 0; i < kMaxVcpus; ++i) {
    if (i == by) continue;
    for (unsigned spins = 0;; ++spins) {
      const uint32_t seen = acks_.load();
      if (!inGuest_[i].load() || !maintenancePending_[i].load()) break;
      // A vCPU reaches its next block within microseconds unless the host preempted its
      // thread: then sleep, and leave the core to it.
      if (spins < 512) {
        base::cpuRelax();
        continue;
      }
      // Asked once more before the sleep: a request that met the engine clearing its exit
      // request at the top of its loop is seen only at its next return there (BlockStop.h).
      if (spins == 512) {
        std::lock_guard lock(mutex_);
        if (vcpus_[i]) vcpus_[i]->requestStop();
      }
      acks_.wait(seen);
    }
  }
  ackWaiters_.fetch_sub(1);
  inGuest_[by].store(true);
}

hv_return_t Vm::setParallel(bool parallel) {
  std::lock_guard lock(mutex_);
  for (auto& v : vcpus_)
    if (v) return HV_BUSY;
  parallel_ = parallel;
  watchCv_.notify_all();
  return HV_SUCCESS;
}

Vm::Maintenance Vm::takeMaintenance(int index) {
  std::lock_guard lock(mutex_);
  Maintenance taken = std::exchange(maintenance_[index], {});
  // Cleared last: an issuer waiting for it goes on once the engine can apply what it took.
  maintenancePending_[index].store(false);
  noteAck();
  return taken;
}

hv_return_t Vm::createVcpu(hv_vcpu_t* id, hv_vcpu_exit_t** exit) {
  std::shared_ptr<Vcpu> v;
  {
    std::lock_guard lock(mutex_);
    int slot = -1;
    for (int i = 0; i < kMaxVcpus && slot < 0; ++i)
      if (!vcpus_[i]) slot = i;
    if (slot < 0) return HV_NO_RESOURCES;
    if (auto code = injected("hv_vcpu_create", static_cast<uint64_t>(slot))) return *code;
    v = std::make_shared<Vcpu>(*this, slot);
    vcpus_[slot] = v;
  }
  const hv_return_t r = v->open(vtimerOffset_);
  if (r != HV_SUCCESS) {
    std::lock_guard lock(mutex_);
    vcpus_[v->index()].reset();
    return r;
  }
  *id = static_cast<hv_vcpu_t>(v->index());
  *exit = v->exitRecord();
  return HV_SUCCESS;
}

hv_return_t Vm::destroyVcpu(hv_vcpu_t id) {
  std::shared_ptr<Vcpu> v;
  {
    std::lock_guard lock(mutex_);
    v = std::move(vcpus_[id]);
  }
  if (gic_) gic_->removeCpu(v->index());
  return HV_SUCCESS;
}

hv_return_t Vm::createGic(const Gic::Config& config) {
  std::lock_guard lock(mutex_);
  if (gic_) return HV_BUSY;
  for (auto& v : vcpus_)
    if (v) return HV_BUSY;
  for (const Mapping& m : maps_)
    if (overlaps(config.distributorBase, Gic::kDistributorSize, m.ipa, m.size) ||
        overlaps(config.redistributorBase, Gic::kRedistributorRegionSize, m.ipa, m.size))
      return HV_BAD_ARGUMENT;
  if (overlaps(config.distributorBase, Gic::kDistributorSize, config.redistributorBase,
               Gic::kRedistributorRegionSize))
    return HV_BAD_ARGUMENT;
  gic_ = std::make_unique<Gic>(config);
  return HV_SUCCESS;
}

}  // namespace hypervisor

using hypervisor::Vm;

hv_return_t hv_vm_create(hv_vm_config_t config) {
  HV_INJECT("hv_vm_create");
  if (config) return HV_BAD_ARGUMENT;
  std::lock_guard lock(hypervisor::gVmMutex);
  if (hypervisor::gVm) return HV_BUSY;
  (void)hypervisor::storePathActive();  // links the store path into every program
  hypervisor::gVm = std::make_shared<Vm>();
  return HV_SUCCESS;
}

hv_return_t hv_vm_destroy() {
  HV_INJECT("hv_vm_destroy");
  std::shared_ptr<Vm> vm;
  {
    std::lock_guard lock(hypervisor::gVmMutex);
    if (!hypervisor::gVm) return HV_DENIED;
    if (hypervisor::gVm->hasVcpus()) return HV_BUSY;
    vm = std::move(hypervisor::gVm);
  }
  return HV_SUCCESS;
}

hv_return_t hv_vm_map(void* addr, hv_ipa_t ipa, size_t size, hv_memory_flags_t flags) {
  HV_INJECT("hv_vm_map");
  auto vm = hypervisor::currentVm();
  if (!vm) return HV_DENIED;
  return vm->map(addr, ipa, size, flags);
}

hv_return_t hv_vm_unmap(hv_ipa_t ipa, size_t size) {
  HV_INJECT("hv_vm_unmap");
  auto vm = hypervisor::currentVm();
  if (!vm) return HV_DENIED;
  return vm->unmap(ipa, size);
}

hv_return_t hv_vm_set_vcpu_scheme(hv_vcpu_scheme_t scheme) {
  HV_INJECT("hv_vm_set_vcpu_scheme");
  if (scheme != HV_VCPU_SCHEME_PARALLEL && scheme != HV_VCPU_SCHEME_TURNS)
    return HV_BAD_ARGUMENT;
  auto vm = hypervisor::currentVm();
  if (!vm) return HV_DENIED;
  return vm->setParallel(scheme == HV_VCPU_SCHEME_PARALLEL &&
                         hypervisor::parallelTranslationAvailable());
}

hv_vcpu_scheme_t hv_vm_get_vcpu_scheme() {
  auto vm = hypervisor::currentVm();
  return vm && vm->parallel() ? HV_VCPU_SCHEME_PARALLEL : HV_VCPU_SCHEME_TURNS;
}
