#pragma once
// One vCPU: a Unicorn engine over the shared guest memory, its exit record, and the registers
// the engine does not hold itself (MPIDR, the timers, the ID registers we adjust).
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "platform/hypervisor/BlockStop.h"
#include "platform/hypervisor/ExceptionEntry.h"
#include "platform/hypervisor/Internal.h"
#include "platform/hypervisor/StorePath.h"
#include "platform/hypervisor/Syndrome.h"

namespace hypervisor {

class Vm;

class Vcpu {
 public:
  Vcpu(Vm& vm, int index) : vm_(vm), index_(index) {}
  ~Vcpu() {
    if (!uc_) return;
    storePathDetach(uc_);
    uc_close(uc_);
  }
  Vcpu(const Vcpu&) = delete;
  Vcpu& operator=(const Vcpu&) = delete;

  hv_return_t open(uint64_t vtimerOffset);
  hv_return_t run();
  // The guest executed WFE or YIELD (WaitHint.h): hands the engine over when another vCPU
  // waits for it. Called from the engine's execution.
  void waitHint();

  int index() const { return index_; }
  Vm& vm() { return vm_; }
  hv_vcpu_exit_t* exitRecord() { return &exit_; }
  uc_engine* engine() { return uc_; }

  // PC and X0..X30, which every device exit reads and writes, inline; the rest out of line.
  hv_return_t getReg(hv_reg_t reg, uint64_t* value) {
    if (reg == HV_REG_PC && pc_) {
      *value = *pc_;
      return HV_SUCCESS;
    }
    if (reg <= HV_REG_X30 && xregs_) {
      std::memcpy(value, xregs_ + 8 * reg, 8);
      return HV_SUCCESS;
    }
    return getOtherReg(reg, value);
  }
  hv_return_t setReg(hv_reg_t reg, uint64_t value) {
    if (reg == HV_REG_PC) {
      pc_ = value;  // the next start sets the engine's PC
      return HV_SUCCESS;
    }
    if (reg <= HV_REG_X30 && xregs_) {
      std::memcpy(xregs_ + 8 * reg, &value, 8);
      return HV_SUCCESS;
    }
    return setOtherReg(reg, value);
  }
  hv_return_t getSimd(hv_simd_fp_reg_t reg, hv_simd_fp_uchar16_t* value);
  hv_return_t setSimd(hv_simd_fp_reg_t reg, hv_simd_fp_uchar16_t value);
  hv_return_t getSysReg(hv_sys_reg_t reg, uint64_t* value);
  hv_return_t setSysReg(hv_sys_reg_t reg, uint64_t value);

  bool vtimerMasked() const { return vtimerMasked_; }
  void setVtimerMasked(bool masked) { vtimerMasked_ = masked; }
  uint64_t vtimerOffset() const { return vtimerOffset_; }
  void setVtimerOffset(uint64_t offset) {
    vtimerOffset_ = offset;
    timerChanged();
  }
  uint64_t instructions() const { return instructions_.load(std::memory_order_relaxed); }

  std::atomic<bool> cancelRequested{false};
  // The GIC or the timer changed what this vCPU should see: re-evaluate before running on.
  std::atomic<bool> refreshRequested{false};
  // Stop the engine at the start of the next block (requestStop() sets it).
  std::atomic<bool> stopWanted{false};
  // Asks the engine to stop at the start of its next block. From the vCPU's own thread, or
  // from another one under the VM's lock (which destroys a vCPU only under it).
  void requestStop() {
    stopWanted.store(true);
    if (uc_engine* uc = kickable_.load(std::memory_order_acquire)) uc_emu_stop(uc);
  }
  // The library's execution loop starts or restarts (BlockStop.h): a stop asked for since the
  // library last reset its own request is asked for again. On the engine's own thread.
  void enteringExecution() {
    // After the library's reset, before the look at the request: a request made meanwhile then
    // sees the reset done and its own uc_emu_stop holds.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (pendingExit_ || stopWanted.load(std::memory_order_relaxed)) uc_emu_stop(uc_);
  }
  // Another vCPU executed since this one last did (set by the scheduler on this vCPU's thread).
  bool othersRan = false;
  // hv_vcpu_set_interrupt_notify: written and called under the VM's lock only.
  void (*interruptNotify)(void*) = nullptr;
  void* interruptNotifyContext = nullptr;

 private:
  static bool onUnmapped(uc_engine* uc, uc_mem_type type, uint64_t address, int size,
                         int64_t value, void* self);
  static void onMemoryAccess(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void*) {}
  static void onBlock(uc_engine* uc, uint64_t address, uint32_t size, void* self) {
    auto* v = static_cast<Vcpu*>(self);
    v->blockStart_ = address;
    v->blockSize_ = size;
    // An exit recorded by an exception hook must also hold here: the stop that hook asked for
    // is dropped when a later register hook moves PC, and the guest would run on.
    if (v->pendingExit_ ||
        (v->stopWanted.load(std::memory_order_relaxed) && v->stopWanted.exchange(false)))
      uc_emu_stop(uc);
  }
  static void onInterrupt(uc_engine* uc, uint32_t intno, void* self);
  static uint32_t onMrs(uc_engine* uc, uc_arm64_reg reg, const uc_arm64_cp_reg* cp, void* self);
  static uint32_t onMsr(uc_engine* uc, uc_arm64_reg reg, const uc_arm64_cp_reg* cp, void* self);
  static uint32_t onSys(uc_engine* uc, uc_arm64_reg reg, const uc_arm64_cp_reg* cp, void* self);
  // After a guest TLB invalidation by address (its operand in `reg`): the engine's jump cache
  // forgets the whole guest page, not only the part the engine itself forgets.
  void forgetJumpsOfTlbi(uc_arm64_reg reg);
  // The virtual address a TLB invalidation by address (its operand in `reg`) names.
  uint64_t tlbiAddress(uc_arm64_reg reg);
  // The engine's CPU state (needs the located entry).
  void* engineCpu() const;
  // Applies the TLB and instruction-cache maintenance other vCPUs did to this engine.
  void catchUpMaintenance();
  // Drops this engine's translations of guest-physical pages (all of them when `all`).
  void dropCode(const std::vector<uint64_t>& pages, bool all);
  // The same by the engine's RAM offsets only, which is safe while the engine executes (from a
  // hook); false when some page could not be dropped that way.
  bool dropCodeInPlace(const std::vector<uint64_t>& pages, bool all);
  // Pages dropped since they were last cleaned, kept to drop them once per cleaning.
  void noteDropped(const std::vector<uint64_t>& pages, bool all);
  // Whether the block executing was translated from one of these guest-physical pages.
  bool executingFrom(const std::vector<uint64_t>& pages);
  // The guest-physical address of an address the guest cleans: translated once per page.
  std::optional<uint64_t> cleanedPhysical(uint64_t va);
  void flushTlb();
  static void onCode(uc_engine*, uint64_t, uint32_t, void* self) {
    static_cast<Vcpu*>(self)->instructions_.fetch_add(1, std::memory_order_relaxed);
  }
  static uint64_t onDistributorRead(uc_engine*, uint64_t offset, unsigned size, void* self);
  static void onDistributorWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value,
                                 void* self);
  // Guest-physical space that is neither memory nor the GIC: a device window whose accesses
  // become exits. Every address the guest may use is covered, because the emulator checks a
  // load's virtual address against its physical regions before translating it. A window over
  // a read-only mapping serves its reads from `host` instead.
  struct Window {
    Vcpu* vcpu;
    uint64_t base;
    uint64_t size;
    const uint8_t* host = nullptr;
  };
  static uint64_t onWindowRead(uc_engine*, uint64_t offset, unsigned size, void* window);
  static void onWindowWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value,
                            void* window);
  // A read from a window over a read-only mapping: served from the mapping, or an exit.
  uint64_t readServed(const Window& w, uint64_t offset, unsigned size);
  // A load or store of a device: abandoned, and a data abort exit at its instruction.
  [[noreturn]] void deviceAccess(uint64_t ipa, bool write);
  hv_return_t coverAddressSpace();
  bool servedThroughWindow(const Mapping& m) const;
  Window* windowAt(uint64_t base, uint64_t size);
  bool mapWindow(uint64_t base, uint64_t size, const uint8_t* host);
  void releaseWindows(const std::vector<std::pair<uint64_t, uint64_t>>& ranges);
  std::optional<uint64_t> guestPhysical(uint64_t va);
  static uint64_t onRedistributorRead(uc_engine*, uint64_t offset, unsigned size, void* self);
  static void onRedistributorWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value,
                                   void* self);

  hv_return_t getOtherReg(hv_reg_t reg, uint64_t* value);
  hv_return_t setOtherReg(hv_reg_t reg, uint64_t value);
  bool readEmulated(uint16_t enc, uint64_t* value);
  bool writeEmulated(uint16_t enc, uint64_t value);
  void skipInstruction();
  // Moves PC past a system-register access a hook served and leaves the translated block.
  void leaveServedInstruction();
  hv_return_t setPstate(uint64_t value);
  // Whether the exception the engine raises is taken by the guest itself.
  bool deliversToGuest(uint32_t intno, uint64_t pc);
  uint32_t instructionAt(uint64_t pc);
  // The little-endian word at a guest-physical address in RAM; 0 when there is none.
  uint32_t wordAt(std::optional<uint64_t> pa);
  // The one instruction of a block that may access memory, as last found.
  // The access found for a device exit, kept under the host return address it came from: each
  // load or store of translated code calls the library's slow path from a return address of
  // its own, and the library never reuses translated code's place until its buffer is emptied
  // (translationChanged() then). A device loop exits from the same instructions over and over,
  // and finding them again costs a page-table walk or the library's search of its translation.
  struct KeptAccess {
    uintptr_t hostPc = 0;       // 0: nothing kept
    uint64_t translation = 0;   // translationGeneration_ when found
    uint64_t pc = 0;
    uint64_t syndrome[2] = {};  // the data abort's syndrome for a load and for a store
  };
  // The one instruction of the block being executed that may access memory, when there is
  // exactly one (PC and its instruction word); nothing when it cannot say.
  struct SoleAccess {
    uint64_t pc = 0;
    uint32_t insn = 0;
  };
  std::optional<SoleAccess> soleAccessOfBlock();
  bool keptAccessFor(uintptr_t hostPc) const {
    return keptAccess_.hostPc == hostPc && keptAccess_.translation == translationGeneration_;
  }
  void keepAccess(uintptr_t hostPc, uint64_t pc, uint32_t insn);
  // The guest's translation may have changed (its tables, their registers, a TLB
  // invalidation, the VM's mappings): what was derived from it is looked up again.
  void translationChanged() {
    ++translationGeneration_;
  }
  // The exit the engine's stop reports: an exception with this syndrome and fault addresses.
  void setPendingExit(uint64_t syndrome, uint64_t va, uint64_t ipa);
  void setPendingException(uint32_t ec, uint32_t iss, uint64_t va, uint64_t ipa) {
    setPendingExit(makeSyndrome(ec, iss), va, ipa);
  }

  uint64_t virtualCount(uint64_t now) const { return now - vtimerOffset_; }
  uint64_t timerControl(uint64_t ctl, uint64_t cval, uint64_t count) const;
  bool timerFires(uint64_t now) const;
  uint64_t timerDeadline() const {
    if ((cntvCtl_ & 3) != 1) return UINT64_MAX;
    const uint64_t deadline = cntvCval_ + vtimerOffset_;
    return deadline < cntvCval_ ? UINT64_MAX : deadline;
  }
  void timerChanged();
  void setVirq(bool raise) {
    if (raise != virqRaised_) changeVirq(raise);
  }
  void changeVirq(bool raise);
  void afterGicChange(CpuMask changed);
  // The VM's mappings or GIC changed since this engine last took them over (every entry asks).
  [[gnu::always_inline]] inline bool memoryChanged();
  hv_return_t syncMemory();
  hv_return_t readCp(uint16_t enc, uint64_t* value);
  hv_return_t writeCp(uint16_t enc, uint64_t value);

  Vm& vm_;
  const int index_;
  uc_engine* uc_ = nullptr;
  hv_vcpu_exit_t exit_{};

  uint64_t mpidr_ = 0;
  uint64_t dfr0_ = 0;
  uint64_t pfr0_ = 0;
  uint64_t cntvCtl_ = 0, cntvCval_ = 0, cntpCtl_ = 0, cntpCval_ = 0;
  bool vtimerMasked_ = false;
  uint64_t vtimerOffset_ = 0;
  bool virqRaised_ = false;
  bool gicSignalled_ = false;  // the GIC's answer at the last look
  // The virtual timer's line as last given to the GIC, and the GIC generation seen then: while
  // neither changes, an entry needs no GIC call.
  bool timerLine_ = false;
  uint64_t gicSeen_ = 0;

  std::vector<Mapping> mapped_;
  uint64_t mapGeneration_ = ~uint64_t{0};
  bool gicMapped_ = false;

  std::vector<std::unique_ptr<Window>> windows_;

  const ExceptionEntry* entry_ = nullptr;
  // Stops honoured at block starts by the library itself: no block hook, and other threads stop
  // the engine through kickable_ (set once the engine is open).
  const BlockStop* blockStop_ = nullptr;
  std::atomic<uc_engine*> kickable_{nullptr};
  // The engine's page (4 KiB where EnginePage could set it, else the library's own).
  uint64_t enginePage_ = 0;
  // X0 of the engine's CPU state (which stays where it is for the engine's life), when the
  // entry located it: the exit path's register calls use it without the library's dispatch.
  uint8_t* xregs_ = nullptr;

  // The guest-physical page this slice last reported written code in (once per slice). In
  // parallel, once per run of cleaning steps of one kind (the CRm of DC CVAU or IC IVAU, kept
  // in cleaningKind_): the others execute meanwhile, and may translate the page again between
  // two cleanings of it.
  std::optional<uint64_t> codePageReported_;
  uint32_t cleaningKind_ = 0;
  // This engine's own view of code written behind its back (a device's DMA): the engine sees
  // the guest's own stores, not the host's. Pages cleaned to the point of unification since
  // the last instruction-cache invalidation; pages (or everything) to drop before the engine
  // runs again; pages dropped since they were last cleaned (an IC IVAU loop over them stops
  // the engine once, not once per line).
  std::vector<uint64_t> cleanedCode_;
  bool cleanedTooMany_ = false;
  std::vector<uint64_t> dropCode_;
  bool dropAllCode_ = false;
  std::unordered_set<uint64_t> droppedCode_;
  std::optional<uint64_t> lastDroppedPage_;  // the latest of droppedCode_, looked at first
  // The page cleanedPhysical() translated last, and the translation it was found in.
  uint64_t cleanedVaPage_ = 0, cleanedPaPage_ = 0, cleanedTranslation_ = 0;
  static constexpr size_t kMaxCleanedPages = 16384;  // beyond: drop everything instead

  std::optional<hv_vcpu_exit_t> pendingExit_;
  std::optional<uint64_t> pcAfterStop_;
  // PC between runs, as the host last wrote it or as the exit left it. A host write is kept
  // here only: the next start passes it to the engine, which sets PC itself.
  std::optional<uint64_t> pc_;
  std::optional<uint64_t> pcAtStop_;  // the PC a device access stopped at
  uint64_t blockStart_ = 0;  // the translated block executing, from the block hook (if any)
  uint32_t blockSize_ = 0;
  // SCTLR_EL1 as last read from the engine; every exit asks whether the MMU is on. Any write
  // to it (the guest's MSR, the host's) drops the copy.
  uint64_t sctlr_ = 0;
  bool sctlrKnown_ = false;
  std::atomic<uint64_t> instructions_{0};
  uint64_t translationGeneration_ = 1;
  KeptAccess keptAccess_;
};

// The vCPUs the calling thread created, by identifier. Initial-exec: the library is linked
// into programs only, and a register call then reaches the array without a call of its own
// (which would make every register call save registers first).
extern constinit thread_local std::array<Vcpu*, kMaxVcpus> tOwnedVcpus
    [[gnu::tls_model("initial-exec")]];

// Why the calling thread may not use vCPU `id`.
hv_return_t notOwnedVcpu(hv_vcpu_t id);

// The vCPU `id` when the calling thread created it: its owner reaches it without a lock (only
// the owner destroys a vCPU, and the VM outlives its vCPUs). Otherwise why the thread may not
// use it. Inline: every register call of an exit passes here.
inline hv_return_t ownedVcpu(hv_vcpu_t id, Vcpu*& v) {
  if (id < kMaxVcpus && tOwnedVcpus[id]) [[likely]] {
    v = tOwnedVcpus[id];
    return HV_SUCCESS;
  }
  return notOwnedVcpu(id);
}

#define HV_OWNED_VCPU(id)                                                          \
  Vcpu* v = nullptr;                                                               \
  if (auto ownedResult = hypervisor::ownedVcpu(id, v); ownedResult != HV_SUCCESS) \
  return ownedResult

}  // namespace hypervisor
