#pragma once
// Builds exception syndromes (ESR_EL2 format) from the instruction that caused an exit, as the
// hardware reports them to a hypervisor.
#include <cstdint>

namespace hypervisor {

// Exception classes (ESR_EL2.EC).
inline constexpr uint32_t kECUnknown = 0x00;
inline constexpr uint32_t kECWFx = 0x01;
inline constexpr uint32_t kECSVC = 0x15;
inline constexpr uint32_t kECHVC = 0x16;
inline constexpr uint32_t kECSMC = 0x17;
inline constexpr uint32_t kECSysreg = 0x18;
inline constexpr uint32_t kECInstructionAbortLower = 0x20;
inline constexpr uint32_t kECInstructionAbortSame = 0x21;
inline constexpr uint32_t kECDataAbortLower = 0x24;
inline constexpr uint32_t kECDataAbortSame = 0x25;
inline constexpr uint32_t kECBreakpoint = 0x3C;

// EC, IL (32-bit instruction) and ISS in one syndrome.
constexpr uint64_t makeSyndrome(uint32_t ec, uint32_t iss) {
  return static_cast<uint64_t>(ec) << 26 | 1u << 25 | (iss & 0x1FFFFFF);
}

// ISS of a stage-2 data abort caused by the load or store `insn`. ISV is set only for a single
// general-purpose register access without writeback (including load-acquire/store-release);
// WnR comes from the access the emulator saw.
uint32_t dataAbortISS(uint32_t insn, bool isWrite);

// Whether `insn` is an MSR/MRS of a system register (Op0 2 or 3) or a SYS/SYSL (Op0 1).
bool isSysregInstruction(uint32_t insn);
// ISS of a trapped MSR/MRS/SYS: direction, CRm, Rt, CRn, Op1, Op2, Op0.
uint32_t sysregISS(uint32_t insn);

// Whether `insn` may read or write data memory: the load and store group, SVE (whose loads
// and stores live in its own group) and the system instructions (DC ZVA writes, AT walks).
constexpr bool mayAccessMemory(uint32_t insn) {
  return (insn & 0x0A00'0000) == 0x0800'0000 || (insn & 0x1E00'0000) == 0x0400'0000 ||
         (insn & 0xFFC0'0000) == 0xD500'0000;
}

bool isWFI(uint32_t insn);
bool isWFE(uint32_t insn);
// The 16-bit immediate of HVC, SMC, SVC and BRK.
constexpr uint32_t exceptionImmediate(uint32_t insn) { return (insn >> 5) & 0xFFFF; }

}  // namespace hypervisor
