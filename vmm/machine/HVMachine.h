#pragma once
// The virtual machine: guest RAM, the hypervisor VM with its GICv3 and optional MSI frame, up to
// eight vCPUs with their threads, the device list, the pause gate and the CPU throttle.
//
// Threads: vCPU 0 runs on the thread that created the machine and calls run(); every other vCPU
// has a thread of its own ("vcpu<i>") parked until the guest starts it with PSCI CPU_ON; one
// kicker thread per run forces running vCPUs out periodically; with exit statistics on, the
// machine owns their reporter. The destructor forces the vCPUs out and joins every one of these
// threads. The machine must be released on the thread that created it (vCPU 0 is destroyed
// there).
//
// The SMP state (SMPState.h), the system-register emulation (SysregEmulator.h) and each vCPU's
// exit counters (ExitCounters.h) are types of their own, owned here.
//
// Locks: the SMP lock guards the SMP state; devLock the device list; the pause gate, each WFI
// waiter, parkedJobLock, the emulator's lock, the interrupt lines' locks (InterruptLines.h) and
// suspendLatchLock their own fields.
// They are not nested, except that an MSI posts wake tokens under the MSI lock and the route
// rebuild runs under devLock. Whoever forces vCPUs out copies their identifiers under the SMP
// lock and calls the platform after releasing it. devLock is never held while a device runs.
#include <cstdint>
#include <functional>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/hypervisor/Hypervisor.h"
#include "vmm/machine/CPUThrottle.h"
#include "vmm/machine/ExitStats.h"
#include "vmm/machine/HVError.h"
#include "vmm/machine/InterruptLines.h"
#include "vmm/machine/MachineStop.h"
#include "vmm/machine/MMIOAccessLog.h"
#include "vmm/machine/MMIODevice.h"
#include "vmm/machine/MonitorSettings.h"
#include "vmm/machine/PSCI.h"
#include "vmm/machine/PauseGate.h"
#include "vmm/machine/SysregEmulator.h"
#include "vmm/machine/VirtMap.h"
#include "vmm/machine/WFITuning.h"

namespace base {
class Semaphore;
}

namespace davoz {

struct VCPU;
struct VCPUSnapshot;
struct SMPState;

class HVMachine : public GuestMemory, public std::enable_shared_from_this<HVMachine> {
 public:
  static constexpr int maxCPUs = 8;

  using Stop = MachineStop;

  // How one exit loop ended.
  struct LoopEnd {
    enum class Kind { stop, cpuOff, halted };
    Kind kind = Kind::halted;
    Stop stop;
    bool operator==(const LoopEnd&) const = default;
    std::string toString() const;
  };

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
  int ramFileDescriptor() const { return ramFD_; }

  // Queries.
  // The switches the machine was made with; the boards hand the devices theirs from here.
  const MonitorSettings& settings() const { return settings_; }
  uint64_t ramBase() const { return ramBase_; }
  int64_t ramSize() const { return ramSize_; }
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
  // A vCPU's WFI sleeps so far and how they ended (the diagnostic dump shows them; tests read
  // them here).
  struct WFICounts {
    int64_t sleeps = 0, wakes = 0, nudges = 0, polls = 0;
    bool operator==(const WFICounts&) const = default;
  };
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
  // Stops every vCPU for good, from any thread but one at a time: each is forced out of the
  // guest, out of its interrupt wait and out of a closed pause gate; the run on vCPU 0 returns
  // Stop::Kind::stopped (its thread is the caller's to join), and the secondary vCPUs' threads
  // end and are joined here. Waits at most `limitSeconds` in all; a thread that has not ended by
  // then (or the calling thread itself) is left running. Returns how many secondary threads were
  // left. The machine does not run the guest again.
  int stopVCPUs(double limitSeconds);

  // The shared peripheral interrupts and MSIs into the GIC.
  InterruptLines& interrupts() { return interrupts_; }

 private:
  friend class MachineSuspend;
  struct Kicker;
  struct ErrorBox;
  HVMachine(uint64_t ramBase, int ramMiB, bool gic, int cpus, MonitorSettings settings);
  void init();

  // Creation and threads.
  void setupVCPU(VCPU& v);
  void configureVCPU(VCPU& v);
  static void vcpuThreadMain(HVMachine* machine, std::weak_ptr<HVMachine> weak,
                             std::shared_ptr<VCPU> vcpu, std::shared_ptr<SMPState> smp,
                             std::shared_ptr<base::Semaphore> start,
                             std::shared_ptr<base::Semaphore> ready,
                             std::shared_ptr<base::Semaphore> done,
                             std::shared_ptr<ErrorBox> box);
  LoopEnd runSecondary(VCPU& v, uint64_t entry, uint64_t context);
  LoopEnd runRestored(VCPU& v, const VCPUSnapshot& snapshot);
  void applyVCPUThreadQoS() const;
  // Writes a snapshot into a vCPU; must run on that vCPU's own thread. Throws HVError.
  void restoreVCPU(int vcpu, const VCPUSnapshot& snapshot);
  void kickerMain(Kicker& kicker, uint32_t maxPeriod);
  void endRun(Kicker& kicker);
  // Copies the identifiers of running vCPUs under the SMP lock and forces them out after.
  void forceRunningOut();
  void wakeAll();

  // The exit loop and its handlers (all on the vCPU's own thread).
  LoopEnd exitLoop(VCPU& v, int64_t maxExits, bool psci);
  std::optional<LoopEnd> checkSMPStop(VCPU& v);
  std::optional<LoopEnd> handlePSCI(VCPU& v);
  void handleSysreg(VCPU& v, uint32_t iss);
  void handleDataAbort(VCPU& v, uint64_t syndrome, uint64_t ipa);
  MMIODevice* findDevice(VCPU& v, uint64_t address);
  void advancePC(VCPU& v);
  void waitForInterrupt(VCPU& v);
  void sampleDump(VCPU& v);
  bool readPrivatePending(VCPU& v, bool& pending);
  // Before the first vCPU: parallel engines for more than one vCPU unless the settings ask for
  // turns; logs which.
  void chooseVCPUScheme();

  uint64_t getReg(VCPU& v, hv_reg_t reg, const char* name);
  void setReg(VCPU& v, hv_reg_t reg, uint64_t value, const char* name);
  uint64_t getX(VCPU& v, unsigned n, const char* prefix);
  void setX(VCPU& v, unsigned n, uint64_t value, const char* prefix);

  const MonitorSettings settings_;
  const uint64_t ramBase_;
  const int64_t ramSize_;
  const int ramMiB_;
  uint8_t* ram_ = nullptr;
  int ramFD_ = -1;
  bool ramMapped_ = false;
  bool vmCreated_ = false;
  const int cpuCount_;
  std::vector<std::shared_ptr<VCPU>> vcpus_;
  std::shared_ptr<SMPState> smp_;
  std::vector<std::shared_ptr<base::Semaphore>> startSems_;
  std::vector<std::shared_ptr<base::Semaphore>> doneSems_;
  std::vector<std::thread> vcpuThreads_;
  // Started by the first run with statistics on; touched only on the creating thread. The
  // destructor releases it first, before the tables it reports (exitStats_).
  std::unique_ptr<ExitStats::Reporter> statsReporter_;
  mutable std::mutex devLock_;
  std::vector<std::shared_ptr<MMIODevice>> deviceList_;
  const bool sample_;
  const bool xstats_;
  const bool trace_;
  // Only with "HV_MMIOLOG" on; read once: the data-abort path runs on every device access.
  const std::unique_ptr<MMIOAccessLog> mmioLog_;
  SysregEmulator sysregs_;
  PauseGate pauseGate_;
  std::unique_ptr<CPUThrottle> cpuThrottle_;
  const bool hasGIC_;
  InterruptLines interrupts_;
  // Set for the rest of the run the first time a redistributor register cannot be read: every
  // later WFI then takes the short wait.
  std::atomic<bool> wfiFallback_{false};
  std::once_flag wfiFallbackWarning_;
  std::mutex suspendLatchLock_;
  bool suspendLatched_ = false;
  // Last, so that the members the exit path reads keep their places.
  WFITuning wfiTuning_;
  ExitStats exitStats_;
};

}  // namespace davoz
