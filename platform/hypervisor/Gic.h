#pragma once
// GICv3 register model: distributor, one redistributor per vCPU and the CPU interface of each
// vCPU (the ICC_* system registers), with a single security state (GICD_CTLR.DS = 1) and
// affinity routing always on. Only Group 1 interrupts are signalled (as IRQ). Pure model: no
// threads and no CPU; every mutator returns the set of vCPUs whose IRQ signal may have changed,
// and the caller re-evaluates irqSignalled() for them. All members lock the model's own mutex,
// so any thread may call them.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/hypervisor/Hypervisor.h"

namespace hypervisor {

// One bit per vCPU index.
using CpuMask = uint64_t;

class Gic {
 public:
  static constexpr int kMaxCpus = 16;
  // INTIDs 0..511: SGIs 0..15, PPIs 16..31, SPIs 32..511.
  static constexpr uint32_t kIntidLimit = 512;
  static constexpr uint32_t kSpiBase = 32;
  static constexpr uint64_t kDistributorSize = 0x10000;
  static constexpr uint64_t kRedistributorSize = 0x20000;
  static constexpr uint64_t kRedistributorRegionSize = kRedistributorSize * kMaxCpus;
  static constexpr uint64_t kMsiRegionSize = 0x10000;
  static constexpr uint32_t kVirtualTimerIntid = 27;
  static constexpr uint32_t kSpurious = 1023;

  struct Config {
    hv_ipa_t distributorBase = 0;
    hv_ipa_t redistributorBase = 0;
    std::optional<hv_ipa_t> msiBase;
    uint32_t msiIntidBase = 0;
    uint32_t msiIntidCount = 0;
  };

  explicit Gic(const Config& config);
  const Config& config() const { return config_; }

  void addCpu(int cpu, uint64_t mpidr);
  void removeCpu(int cpu);
  void setAffinity(int cpu, uint64_t mpidr);

  // Guest MMIO, offsets from the distributor base and from the redistributor region base.
  uint64_t readDistributor(uint64_t offset, unsigned size);
  CpuMask writeDistributor(uint64_t offset, unsigned size, uint64_t value);
  uint64_t readRedistributor(uint64_t offset, unsigned size);
  CpuMask writeRedistributor(uint64_t offset, unsigned size, uint64_t value);

  // The guest's ICC_* accesses by system-register encoding; false when enc is not a CPU
  // interface register. Reads may acknowledge interrupts (ICC_IAR1_EL1).
  static bool isCpuInterfaceRegister(uint16_t enc);
  bool guestReadCpuRegister(int cpu, uint16_t enc, uint64_t* value, CpuMask* changed);
  bool guestWriteCpuRegister(int cpu, uint16_t enc, uint64_t value, CpuMask* changed);
  // The monitor's accesses: state registers only, no side effects.
  hv_return_t getCpuRegister(int cpu, uint16_t enc, uint64_t* value);
  hv_return_t setCpuRegister(int cpu, uint16_t enc, uint64_t value, CpuMask* changed);

  hv_return_t setSpi(uint32_t intid, bool level, CpuMask* changed);
  hv_return_t sendMsi(hv_ipa_t address, uint32_t intid, CpuMask* changed);
  uint64_t msiTyper() const;
  // Level of a private peripheral interrupt input (the virtual timer). The vCPUs use the call
  // below; this one and irqSignalled() alone are the model's interface for its fuzzer and tests.
  CpuMask setPrivateLine(int cpu, uint32_t intid, bool level);

  // An enabled Group 1 interrupt is pending for cpu with enough priority to be taken.
  bool irqSignalled(int cpu);
  // setPrivateLine and then irqSignalled under one lock; `generation` receives the generation
  // the answer holds for.
  bool setPrivateLineAndSignalled(int cpu, uint32_t intid, bool level, uint64_t* generation);
  // Changes with every change of the state, so that a caller holding an answer from the two
  // calls above knows without the lock whether it still holds.
  uint64_t generation() const { return generation_.load(); }

  std::vector<uint8_t> saveState();
  // Replaces the whole state; false (nothing changed) when the bytes do not decode or were
  // saved with another configuration or vCPU set.
  bool restoreState(std::span<const uint8_t> bytes, CpuMask* changed);

 private:
  struct Irq {
    bool group1 = false;
    bool enabled = false;
    bool latch = false;  // pending by edge, software or MSI
    bool line = false;   // input level
    bool active = false;
    bool edge = false;
    uint8_t priority = 0;
    uint64_t route = 0;  // GICD_IROUTER for SPIs
    bool operator==(const Irq&) const = default;
  };
  struct Cpu {
    bool present = false;
    uint64_t mpidr = 0;
    std::array<Irq, 32> priv{};
    uint32_t waker = 0x6;  // ProcessorSleep and ChildrenAsleep at reset
    uint64_t pmr = 0;
    uint64_t bpr0 = 2;
    uint64_t bpr1 = 3;
    uint64_t ctlr = 0;  // EOImode (bit 1) and CBPR (bit 0) are writable
    uint64_t igrpen0 = 0;
    uint64_t igrpen1 = 0;
    uint64_t ap0r0 = 0;
    uint64_t ap1r0 = 0;  // one bit per active group priority (priority >> 3)
  };

  Irq* irqLocked(int cpu, uint32_t intid);
  static bool pending(const Irq& irq) { return irq.latch || (!irq.edge && irq.line); }
  int targetCpuLocked(const Irq& spi) const;
  CpuMask spiTargetsLocked(uint32_t intid) const;
  // Highest-priority pending enabled Group 1 interrupt of cpu (not masked by PMR or priority).
  std::optional<uint32_t> highestPendingLocked(int cpu);
  bool signalledLocked(int cpu);
  uint64_t runningPriorityLocked(int cpu) const;
  uint64_t acknowledgeLocked(int cpu);
  void endOfInterruptLocked(int cpu, uint32_t intid);
  void deactivateLocked(int cpu, uint32_t intid);
  CpuMask sendSgiLocked(int cpu, uint64_t value);
  CpuMask presentMaskLocked() const;
  uint64_t readSgiFrameLocked(int cpu, uint64_t offset, unsigned size);
  CpuMask writeSgiFrameLocked(int cpu, uint64_t offset, unsigned size, uint64_t value);
  // Shared by the distributor (SPIs) and the SGI frames (private interrupts): the enable,
  // pending, active, group, priority and configuration registers at their common offsets.
  std::optional<uint64_t> readInterruptRegsLocked(int cpu, uint32_t base, uint32_t limit,
                                                  uint64_t offset, unsigned size);
  std::optional<CpuMask> writeInterruptRegsLocked(int cpu, uint32_t base, uint32_t limit,
                                                  uint64_t offset, unsigned size,
                                                  uint64_t value);
  hv_return_t getCpuRegisterLocked(int cpu, uint16_t enc, uint64_t* value);
  hv_return_t setCpuRegisterLocked(int cpu, uint16_t enc, uint64_t value);
  int firstPresentLocked() const;
  int lastPresentLocked() const;
  bool irqSignalledLocked(int cpu);
  bool setPrivateLineLocked(int cpu, uint32_t intid, bool level);

  Config config_;
  std::mutex mutex_;
  uint32_t ctlr_ = 0;  // EnableGrp0 (bit 0) and EnableGrp1 (bit 1)
  std::array<Irq, kIntidLimit> spis_{};
  std::array<Cpu, kMaxCpus> cpus_{};
  // Bumped by every change; irqSignalled() answers from cached_ while it stays the same.
  // Written under mutex_; read without it by generation().
  std::atomic<uint64_t> generation_{1};
  struct Cached {
    uint64_t generation = 0;
    bool signalled = false;
  };
  std::array<Cached, kMaxCpus> cached_{};
};

}  // namespace hypervisor
