/*
 * Builds one record and one start semaphore per vCPU at matching indexes, and fans a request for
 * the whole set out as forced exits or WFI wake-ups.
 */
#include "vmm/machine/VCPUSet.h"

#include <array>

#include "base/Semaphore.h"
#include "vmm/machine/SMPState.h"
#include "vmm/machine/VCPU.h"

namespace davoz {

VCPUSet::VCPUSet(int count) : smp_(std::make_shared<SMPState>(count)) {
  for (int i = 0; i < count; ++i) {
    records_.push_back(std::make_shared<VCPU>(i));
    starts_.push_back(std::make_shared<base::Semaphore>());
  }
}

VCPUSet::~VCPUSet() = default;

const std::shared_ptr<base::Semaphore>& VCPUSet::startSignal(int index) const {
  // Indexing is unchecked, so the caller must pass 0 to count - 1.
  return starts_[static_cast<size_t>(index)];
}

void VCPUSet::signalStart(int index) const { starts_[static_cast<size_t>(index)]->signal(); }

void VCPUSet::forceRunningOut() const {
  std::array<hv_vcpu_t, HVMachine::maxCPUs> ids{};
  int n = smp_->runningIds(ids);
  // With no running vCPU the platform call is skipped.
  if (n) hv_vcpus_exit(ids.data(), static_cast<uint32_t>(n));
}

void VCPUSet::wakeAll() const {
  for (auto& v : records_) v->wfi.wake();
}

}  // namespace davoz
