#pragma once
// Synchronous guest exceptions (SVC, UNDEF, BRK, data and instruction aborts) taken into the
// guest's own vectors. Unicorn 2.0.1 computes syndrome, fault address and target level and then
// only calls the interrupt hook; the architectural entry is the library's own routine
// (exported, but not part of its interface), which needs the engine's CPU state. That state is
// located once per process by planting known register values and known exceptions in a scratch
// engine and finding them again in the engine's memory; when any step disagrees the entry stays
// unavailable (and synchronous exceptions remain exits).
#include <unicorn/unicorn.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace hypervisor {

class ExceptionEntry {
 public:
  // The located entry, or nullptr when it could not be located or verified.
  static const ExceptionEntry* get();
  // Why get() is nullptr (empty when it is not).
  static std::string problem();

  // The exception level the exception being raised in `uc` targets.
  uint32_t targetEl(uc_engine* uc) const;
  // Takes the exception being raised: sets ESR/FAR/ELR/SPSR of the target level and moves the
  // CPU to its vector. Only from the interrupt hook.
  void enter(uc_engine* uc) const;
  // Recomputes the engine's cached execution state after PSTATE was written from outside.
  void rebuildState(uc_engine* uc) const;
  // Leaves the instruction being executed without completing it (its registers unchanged),
  // back to the engine's run loop. Only from a hook or memory callback, after uc_emu_stop.
  [[noreturn]] void abandonInstruction(uc_engine* uc) const;
  // Clears the CPU's exclusive monitor, so that its next store-exclusive fails.
  void clearExclusive(uc_engine* uc) const;
  // PC and X0..X30 straight from the CPU state, without the library's register dispatch (the
  // device-exit path uses them on every exit). Only with hasRegisters(), from the engine's own
  // thread: its hooks, or while it is stopped.
  bool hasRegisters() const { return pcOffset != 0; }
  uint64_t pc(uc_engine* uc) const { return load(env(uc) + pcOffset); }
  uint64_t x(uc_engine* uc, unsigned n) const { return load(env(uc) + xregsOffset + 8 * n); }
  void setX(uc_engine* uc, unsigned n, uint64_t value) const {
    store(env(uc) + xregsOffset + 8 * n, value);
  }
  // Where X0 lives in the CPU state (which an engine keeps in one place for its life).
  uint8_t* xregs(uc_engine* uc) const { return env(uc) + xregsOffset; }

  // Whether the engine's PC can be moved to the instruction making a memory access (below).
  // Without it, PC is exact at accesses only while a memory-access hook is installed, which
  // sends every load through the engine's slow path.
  bool findsAccessPc() const { return ioReturnOffset != 0; }
  // From a device (MMIO) callback: moves PC to the instruction making the access. False for an
  // instruction fetch, where PC is exact already.
  bool restoreDeviceAccessPc(uc_engine* uc) const;
  // From a device callback: the host return address into translated code of the load or store
  // being served, forgotten at once (see below); 0 when the access comes from no such
  // instruction (the page-table walker, an instruction fetch).
  uintptr_t takeDeviceAccessReturn(uc_engine* uc) const {
    if (!ioReturnOffset) return 0;
    uint8_t* at = cpu(uc) + ioReturnOffset;
    const uintptr_t hostPc = load(at);
    store(at, 0);
    return hostPc;
  }
  // Moves PC to the instruction of such a return address through the library's search of
  // its translations; false when the address is not in translated code.
  bool restorePcFrom(uc_engine* uc, uintptr_t hostPc) const;
  void setPc(uc_engine* uc, uint64_t pc) const { store(env(uc) + pcOffset, pc); }
  // From a device callback that does not need PC: forgets the access, so that a later callback
  // that does not come from a load or store (the page-table walker reading device space) is
  // not taken for it.
  void forgetDeviceAccess(uc_engine* uc) const {
    if (ioReturnOffset) store(cpu(uc) + ioReturnOffset, 0);
  }
  // The same from a memory hook (an unmapped or refused access).
  bool restoreHookPc(uc_engine* uc) const;

  size_t cpuOffset = 0;        // uc_struct -> CPUState*
  size_t envOffset = 0;        // CPUState -> CPUARMState
  size_t exceptionOffset = 0;  // CPUARMState -> exception {syndrome, fsr, vaddress, target_el}
  size_t exclusiveOffset = 0;  // CPUARMState -> exclusive_addr
  size_t ioReturnOffset = 0;   // CPUState -> host return address of the device access served
  size_t xregsOffset = 0;      // CPUARMState -> X0..X31
  size_t pcOffset = 0;         // CPUARMState -> PC; 0 when not located

 private:
  // The accessors above run on every device exit: inline, a load or two each.
  uint8_t* cpu(uc_engine* uc) const {
    uint8_t* c = nullptr;
    std::memcpy(&c, reinterpret_cast<uint8_t*>(uc) + cpuOffset, sizeof c);
    return c;
  }
  uint8_t* env(uc_engine* uc) const { return cpu(uc) + envOffset; }
  static uint64_t load(const uint8_t* at) {
    uint64_t v = 0;
    std::memcpy(&v, at, 8);
    return v;
  }
  static void store(uint8_t* at, uint64_t v) { std::memcpy(at, &v, 8); }
};

}  // namespace hypervisor
