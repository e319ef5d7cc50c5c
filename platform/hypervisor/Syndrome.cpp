#include "platform/hypervisor/Syndrome.h"

namespace hypervisor {

namespace {

constexpr uint32_t kISV = 1u << 24;
constexpr uint32_t kSSE = 1u << 21;
constexpr uint32_t kSF = 1u << 15;
constexpr uint32_t kAR = 1u << 14;
constexpr uint32_t kWnR = 1u << 6;
// Translation fault, level 2: what a stage-2 walk reports for an IPA with no mapping.
constexpr uint32_t kDFSCTranslation = 0x06;

uint32_t validISS(uint32_t size, uint32_t rt, bool signExtend, bool sixtyFour, bool write,
                  bool acquireRelease) {
  uint32_t iss = kISV | size << 22 | rt << 16 | kDFSCTranslation;
  if (signExtend) iss |= kSSE;
  if (sixtyFour) iss |= kSF;
  if (acquireRelease) iss |= kAR;
  if (write) iss |= kWnR;
  return iss;
}

}  // namespace

uint32_t dataAbortISS(uint32_t insn, bool isWrite) {
  const uint32_t invalid = kDFSCTranslation | (isWrite ? kWnR : 0);
  const uint32_t size = insn >> 30;
  const uint32_t rt = insn & 31;
  // Load/store ordered (LDAR, STLR, LDLAR, STLLR): o2 = 1, o1 = 0. Exclusives and CAS have no
  // valid syndrome.
  if ((insn & 0x3F000000) == 0x08000000) {
    const bool o2 = insn >> 23 & 1, o1 = insn >> 21 & 1, load = insn >> 22 & 1;
    if (!o2 || o1) return invalid;
    return validISS(size, rt, false, size == 3, !load, true);
  }
  const bool unsignedOffset = (insn & 0x3B000000) == 0x39000000;
  const bool otherForms = (insn & 0x3B000000) == 0x38000000;
  if (!unsignedOffset && !otherForms) return invalid;  // pairs, literals, everything else
  if (insn >> 26 & 1) return invalid;                  // SIMD and floating point
  if (otherForms) {
    const uint32_t form = insn >> 10 & 3;
    const bool bit21 = insn >> 21 & 1;
    // Without bit 21: unscaled (00) and unprivileged (10) forms; 01 and 11 write back the base.
    // With bit 21 only the register-offset form (10) is a plain load or store.
    const bool plain = bit21 ? form == 2 : (form == 0 || form == 2);
    if (!plain) return invalid;
  }
  const uint32_t opc = insn >> 22 & 3;
  switch (opc) {
    case 0:  // store
      return validISS(size, rt, false, size == 3, true, false);
    case 1:  // zero-extending load
      return validISS(size, rt, false, size == 3, false, false);
    case 2:  // sign-extending load to 64 bits; size 3 is a prefetch
      if (size == 3) return invalid;
      return validISS(size, rt, true, true, false, false);
    default:  // sign-extending load to 32 bits
      if (size >= 2) return invalid;
      return validISS(size, rt, true, false, false, false);
  }
}

bool isSysregInstruction(uint32_t insn) {
  return (insn & 0xFFD00000) == 0xD5100000 || (insn & 0xFFD80000) == 0xD5080000;
}

uint32_t sysregISS(uint32_t insn) {
  const uint32_t read = insn >> 21 & 1;
  const uint32_t op0 = insn >> 19 & 3;
  const uint32_t op1 = insn >> 16 & 7;
  const uint32_t crn = insn >> 12 & 15;
  const uint32_t crm = insn >> 8 & 15;
  const uint32_t op2 = insn >> 5 & 7;
  const uint32_t rt = insn & 31;
  return read | crm << 1 | rt << 5 | crn << 10 | op1 << 14 | op2 << 17 | op0 << 20;
}

bool isWFI(uint32_t insn) { return insn == 0xD503207F; }
bool isWFE(uint32_t insn) { return insn == 0xD503205F; }

}  // namespace hypervisor
