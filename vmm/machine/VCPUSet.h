#pragma once
// A machine's vCPU records with their SMP state and start signals (internal to the machine
// core). The exit loop, the secondary threads and a suspend each reach the vCPUs through it.
//
// Whoever forces vCPUs out copies their identifiers under the SMP lock and calls the platform
// after releasing it (forceRunningOut).
#include <memory>
#include <vector>

namespace base {
class Semaphore;
}

namespace davoz {

struct VCPU;
struct SMPState;

class VCPUSet {
 public:
  // Records for vCPU 0 to count - 1; vCPU 0 on, every other vCPU off.
  explicit VCPUSet(int count);
  ~VCPUSet();
  VCPUSet(const VCPUSet&) = delete;
  VCPUSet& operator=(const VCPUSet&) = delete;

  int count() const { return static_cast<int>(records_.size()); }
  VCPU& operator[](int index) const { return *records_[static_cast<size_t>(index)]; }
  // The record shared with the thread that runs it.
  const std::shared_ptr<VCPU>& record(int index) const { return records_[static_cast<size_t>(index)]; }
  SMPState& smp() const { return *smp_; }
  const std::shared_ptr<SMPState>& sharedSMP() const { return smp_; }

  // The semaphore a secondary vCPU's thread waits on for its start request (index 1 or more).
  const std::shared_ptr<base::Semaphore>& startSignal(int index) const;
  // Lets the secondary vCPU `index` look for its start request.
  void signalStart(int index) const;

  // Forces every vCPU inside the guest out of it.
  void forceRunningOut() const;
  // Ends every vCPU's WFI sleep.
  void wakeAll() const;

 private:
  std::vector<std::shared_ptr<VCPU>> records_;
  std::shared_ptr<SMPState> smp_;
  std::vector<std::shared_ptr<base::Semaphore>> starts_;  // [0] unused: vCPU 0 has no thread
};

}  // namespace davoz
