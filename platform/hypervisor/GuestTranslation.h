#pragma once
// The guest's stage-1 translation (EL1&0 regime, AArch64, 4, 16 and 64 KiB granules): where a
// virtual address of the guest lies in guest-physical memory, read from its own page tables.
// Used where the emulator only offers physical access (the instruction word behind PC).
#include <cstdint>
#include <functional>
#include <optional>

namespace hypervisor {

struct TranslationRegisters {
  uint64_t sctlr = 0;  // SCTLR_EL1: M (bit 0) turns translation on
  uint64_t tcr = 0;    // TCR_EL1
  uint64_t ttbr0 = 0;  // TTBR0_EL1
  uint64_t ttbr1 = 0;  // TTBR1_EL1
};

// Reads one little-endian descriptor at a guest-physical address; nothing when unreadable.
using ReadDescriptor = std::function<std::optional<uint64_t>(uint64_t gpa)>;

// The guest-physical address of `va`, or nothing for a translation fault (invalid descriptor,
// address outside the table's range, walks disabled by EPDn, unreadable table).
std::optional<uint64_t> translateStage1(const TranslationRegisters& regs, uint64_t va,
                                        const ReadDescriptor& read);

}  // namespace hypervisor
