#pragma once
// The virtual machine: guest RAM, the hypervisor VM with its GICv3 and optional MSI frame, up to
// eight vCPUs with their threads, the device list, the pause gate and the CPU throttle.
//
// Threads: vCPU 0 runs on the thread that created the machine and calls run(); the others have
// threads of their own (VCPUThreads.h); one kicker thread per run forces running vCPUs out
// periodically; with exit statistics on, the machine owns their reporter. The destructor forces
// the vCPUs out and joins every one of these threads. The machine must be released on the thread
// that created it (vCPU 0 is destroyed there). The vCPU records with their SMP state
// (VCPUSet.h), the exit loop (VCPUExits.h), the secondary threads (VCPUThreads.h) and each vCPU's
// exit counters (ExitCounters.h) are types of their own; the exit loop and the threads are made
// with the parts of the machine they reach, a suspend reaches its parts through suspendAccess().
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/hypervisor/Hypervisor.h"
#include "vmm/machine/CPUThrottle.h"
#include "vmm/machine/ExitStats.h"
#include "vmm/machine/GuestRAM.h"
#include "vmm/machine/HVError.h"
#include "vmm/machine/InterruptLines.h"
#include "vmm/machine/MachineStop.h"
#include "vmm/machine/MMIODevice.h"
#include "vmm/machine/MMIODeviceList.h"
#include "vmm/machine/MonitorSettings.h"
#include "vmm/machine/PSCI.h"
#include "vmm/machine/PauseGate.h"
#include "vmm/machine/SuspendLatch.h"
#include "vmm/machine/VirtMap.h"
#include "vmm/machine/WFIPolicy.h"
#include "vmm/machine/WFITuning.h"

namespace davoz {

class VCPUExits;
class VCPUSet;
class VCPUThreads;

class HVMachine : public GuestMemory, public std::enable_shared_from_this<HVMachine> {
 public:
  static constexpr int maxCPUs = 8;

  using Stop = MachineStop;

  // Creates the machine on the calling thread, which becomes vCPU 0, with the monitor's switches
  // it keeps for its life. Throws HVError.
  static std::shared_ptr<HVMachine> create(uint64_t ramBase, int ramMiB, bool gic, int cpus,
                                           MonitorSettings settings = {});
  ~HVMachine() override;
  HVMachine(const HVMachine&) = delete;
  HVMachine& operator=(const HVMachine&) = delete;

  // A CPU count (trimmed, optional sign) or the default, clamped to 1...8.
  static int cpuCountFromText(const char* text, int defaultCount);
  static uint64_t redistributorStride();

  // Devices and memory.
  void attach(std::shared_ptr<MMIODevice> device);
  // The attached devices in attach order, copied under the device lock.
  std::vector<std::shared_ptr<MMIODevice>> devices() const;
  std::optional<uint8_t*> hostPointer(uint64_t gpa, int64_t length) override;
  void load(std::span<const uint8_t> bytes, uint64_t gpa);
  void loadWords(std::span<const uint32_t> words, uint64_t gpa);
  // The memfd behind guest RAM, so that other views of guest pages can be mapped.
  int ramFileDescriptor() const { return ram_.fileDescriptor(); }

  // Queries.
  // The switches the machine was made with; the boards hand the devices theirs from here.
  const MonitorSettings& settings() const { return settings_; }
  uint64_t ramBase() const { return ram_.base(); }
  int64_t ramSize() const { return ram_.size(); }
  int cpuCount() const { return cpuCount_; }
  PauseGate& pauseGate() { return pauseGate_; }  // tests watch the parked count through it
  CPUThrottle& cpuThrottle() { return *cpuThrottle_; }
  // The WFI wait's spin and slice times, from the settings; the control pipe tunes them.
  WFITuning& wfiTuning() { return wfiTuning_; }
  // The exit statistics' tables (recorded only with "HV_EXITSTATS" on); the board hands them to
  // the PCI windows, whose accesses are counted with the machine's own.
  ExitStats& exitStats() { return exitStats_; }
  bool hasGIC() const { return hasGIC_; }
  bool hasMSI() const { return interrupts_.hasMSI(); }
  std::string gicInfo() const;
  std::vector<uint64_t> redistributorBases() const;
  std::vector<PSCI::PowerState> powerStates() const;
  int64_t pmuFixups() const;
  // A vCPU's WFI sleeps so far and how they ended (the dump shows them; tests read them here).
  WFICounts wfiCounts(int vcpu) const;

  // Run control. run() must be called on the creating thread.
  Stop run(uint64_t entry, uint64_t x0, int64_t maxExits, bool psci);
  Stop runBootCPU(int64_t maxExits, bool psci, const std::function<void(int64_t)>& started);
  void setPaused(bool paused);
  bool isPaused() const { return pauseGate_.isPaused(); }
  // While latched (a suspend in progress) the pause gate cannot be reopened.
  void setSuspendLatched(bool latched);
  // Work to run on a vCPU's own thread while it is parked in the pause gate.
  void postParkedJob(int vcpu, std::function<void()> job);
  // Stops every vCPU for good (VCPUThreads::stop); returns how many threads were left running.
  int stopVCPUs(double limitSeconds);

  // The shared peripheral interrupts and MSIs into the GIC.
  InterruptLines& interrupts() { return interrupts_; }

  // What a suspend and a resume reach beyond the calls above (MachineSuspend.h): the vCPU
  // records with their SMP state and start signals, the latch that keeps the gate closed, and
  // guest RAM as a whole.
  struct SuspendAccess {
    VCPUSet& vcpus;
    SuspendLatch& latch;
    const GuestRAM& ram;
  };
  SuspendAccess suspendAccess();

 private:
  struct Kicker;
  HVMachine(uint64_t ramBase, int ramMiB, bool gic, int cpus, MonitorSettings settings);
  void init();

  void kickerMain(Kicker& kicker, uint32_t maxPeriod);
  void endRun(Kicker& kicker);

  const MonitorSettings settings_;
  const GuestRAM ram_;
  bool vmCreated_ = false;
  const int cpuCount_;
  const std::unique_ptr<VCPUSet> vcpus_;  // the records and the SMP state
  // Started by the first run with statistics on; touched only on the creating thread. The
  // destructor releases it first, before the tables it reports (exitStats_).
  std::unique_ptr<ExitStats::Reporter> statsReporter_;
  MMIODeviceList devices_;
  PauseGate pauseGate_;
  std::unique_ptr<CPUThrottle> cpuThrottle_;
  const bool hasGIC_;
  InterruptLines interrupts_;
  SuspendLatch suspendLatch_;
  // Last, so that the members the exit path reads keep their places.
  WFITuning wfiTuning_;
  ExitStats exitStats_;
  std::unique_ptr<VCPUExits> exits_;  // the exit loop; after every member it reads
  std::unique_ptr<VCPUThreads> threads_;  // the secondary vCPUs
};

}  // namespace davoz
