#pragma once
// The secondary vCPUs' threads of a machine (internal to the machine core): vCPU i > 0 has a
// thread of its own ("vcpu<i>"), parked on its start semaphore until the guest starts it with
// PSCI CPU_ON or a resume restarts it; each run ends at a stop, CPU_OFF or a new epoch, and the
// thread waits again until the machine stops for good. It reaches the parts of the machine it is
// made with (Machine below).
#include <memory>
#include <thread>
#include <vector>

#include "vmm/machine/MonitorSettings.h"

namespace base {
class Semaphore;
}

namespace davoz {

struct SMPState;
struct VCPU;
struct VCPULoopEnd;
struct VCPUSnapshot;
class VCPUExits;
class VCPUSet;

class VCPUThreads {
 public:
  // What the secondary threads reach of their machine; the machine owns every part and joins
  // the threads before any of them goes away.
  struct Machine {
    const MonitorSettings& settings;
    bool gic;
    VCPUSet& vcpus;    // the records, their start signals and the SMP state
    VCPUExits& exits;  // the loop each thread runs
  };

  explicit VCPUThreads(const Machine& machine);
  VCPUThreads(const VCPUThreads&) = delete;
  VCPUThreads& operator=(const VCPUThreads&) = delete;

  // Starts the thread of the secondary vCPU `index` and waits until it has made its vCPU; the
  // thread gives up once `machine` has expired. Throws HVError.
  void spawn(int index, std::weak_ptr<const void> machine);
  // Stops every vCPU for good, from any thread but one at a time: each is forced out of the
  // guest, out of its interrupt wait and out of a closed pause gate; the run on vCPU 0 returns
  // Stop::Kind::stopped (its thread is the caller's to join), and the secondary vCPUs' threads
  // end and are joined here. Waits at most `limitSeconds` in all; a thread that has not ended by
  // then (or the calling thread itself) is left running. Returns how many secondary threads were
  // left. The machine does not run the guest again.
  int stop(double limitSeconds);
  // At the machine's end, after the SMP state is shut down: waits for every thread.
  void join();

 private:
  struct ErrorBox;
  static void threadMain(VCPUThreads* self, std::weak_ptr<const void> weak, std::shared_ptr<VCPU> vcpu,
                         std::shared_ptr<SMPState> smp, std::shared_ptr<base::Semaphore> start,
                         std::shared_ptr<base::Semaphore> ready, std::shared_ptr<base::Semaphore> done,
                         std::shared_ptr<ErrorBox> box);
  VCPULoopEnd runSecondary(VCPU& v, uint64_t entry, uint64_t context);
  VCPULoopEnd runRestored(VCPU& v, const VCPUSnapshot& snapshot);

  const Machine m_;
  std::vector<std::shared_ptr<base::Semaphore>> startSems_;
  std::vector<std::shared_ptr<base::Semaphore>> doneSems_;
  std::vector<std::thread> threads_;
};

}  // namespace davoz
