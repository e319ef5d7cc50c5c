/*
 * Emulates trapped system register accesses by storing written values per register, and steps the
 * guest over PMU instructions it found undefined. Access::decode splits the trap's syndrome into
 * fields and a key, which read and write use in a Store handed in by the caller, along with the
 * current time. fixPMUUndef serves the other case, where the guest has already entered its own
 * exception vector, and works from the instruction word instead. lock_ guards the state the
 * emulator itself changes, the one-time warning flag and the fix-up count.
 */
#include "vmm/machine/SysregEmulator.h"

#include <cstdio>

#include "base/Log.h"
#include "vmm/machine/HVError.h"

namespace davoz {

SysregEmulator::Access SysregEmulator::Access::decode(uint32_t iss) {
  Access a;
  a.op0 = (iss >> 20) & 3;
  a.op1 = (iss >> 14) & 7;
  a.crn = (iss >> 10) & 0xF;
  a.crm = (iss >> 1) & 0xF;
  a.op2 = (iss >> 17) & 7;
  a.rt = (iss >> 5) & 0x1F;
  a.read = (iss & 1) != 0;
  // The mask drops bit 0 (direction) and bits 5 to 9 (Rt), so reads and writes of one register
  // share a key whatever general register they use. An iss of 0x30E45B is a read of S3_3_C9_C13_0
  // into X2 and has the key 0x30E41A.
  a.key = iss & 0xFFFF'FC1E;
  return a;
}

bool SysregEmulator::Access::isPMU() const {
  // With op1 3 and CRn 14, only CRm 8 and up belong to the PMU; the lower values are the generic
  // timer's registers.
  return (op0 == 3 && op1 == 3 && crn == 9) || (op0 == 3 && op1 == 3 && crn == 14 && crm >= 8) ||
         (op0 == 3 && op1 == 0 && crn == 9 && crm == 14);
}

bool SysregEmulator::Access::isSGI() const {
  return op0 == 3 && op1 == 0 && crn == 12 && crm == 11 && op2 >= 5;
}

std::string SysregEmulator::Access::text() const {
  return std::string(read ? "MRS" : "MSR") + " S" + std::to_string(op0) + "_" +
         std::to_string(op1) + "_C" + std::to_string(crn) + "_C" + std::to_string(crm) + "_" +
         std::to_string(op2);
}

// A null result means the register was never written, which is distinct from a stored 0.
const uint64_t* SysregEmulator::Store::find(uint32_t key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Replaces an existing value in place, so each key has one entry and the first match in find is
// the only one.
void SysregEmulator::Store::set(uint32_t key, uint64_t value) {
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v = value;
      return;
    }
  }
  entries_.emplace_back(key, value);
}

namespace {

// The cycle counter's start time is kept under the counter's key with bit 31 flipped: no
// trapped register has that key.
uint32_t sinceKey(uint32_t key) { return key ^ 0x8000'0000; }

}  // namespace

void SysregEmulator::write(Store& store, const Access& access, uint64_t value,
                           uint64_t nowNanos) const {
  const uint32_t key = access.key;
  if (access.isPMCR()) value &= ~0b110ULL;  // P and C reset the counters; nothing to reset here
  // Remembers when the counter was written, so that read can add the time passed since then.
  if (access.isPMCCNTR()) store.set(sinceKey(key), nowNanos);
  store.set(key, value);
}

uint64_t SysregEmulator::read(const Store& store, const Access& access, uint64_t nowNanos) const {
  const uint32_t key = access.key;
  const uint64_t* stored = store.find(key);
  // A register that was never written reads as zero.
  uint64_t value = stored ? *stored : 0;
  if (access.isPMCR()) value &= 0x7F;  // no event counters
  if (access.isPMCCNTR()) {
    // The cycle counter runs at 1 GHz from the last value written.
    const uint64_t* since = store.find(sinceKey(key));
    // Writing 1000 at 5000 ns and reading at 5600 ns gives 1000 + 600 = 1600. Without an earlier
    // write the counter simply equals nowNanos.
    value += nowNanos - (since ? *since : 0);
  }
  return value;
}

void SysregEmulator::note(const Access& access, int vcpu) {
  if (access.isSGI()) {
    // These belong to the in-kernel GIC; trapping here means IPIs are not delivered.
    bool print = trace_;
    {
      // The lock covers just the flag, and the logging happens after it is released. The first
      // such trap is reported even without tracing, later ones only with it.
      std::lock_guard<std::mutex> guard(lock_);
      if (!sgiWarned_) {
        sgiWarned_ = true;
        print = true;
      }
    }
    if (print) {
      base::logWarning(
          base::LogTag::none,
          base::format("UYARI: ICC_SGI*R_EL1 tuzağı vCPU%d'den bize düştü (op2=%u); IPI'ler "
                       "çekirdek içi GIC'e gitmiyor",
                       vcpu, access.op2));
    }
  }
  if (!access.isPMU() && trace_) {
    base::logDebug(base::LogTag::none,
                   base::format("sysreg taklit (RAZ/WI): %s", access.text().c_str()));
  }
}

bool SysregEmulator::isPMUSysregAccess(uint32_t w) {
  // The mask leaves out bit 21, the direction, so both MSR and MRS pass, and bit 19, the low bit
  // of Op0, which the next line checks. For example 0xD53B9D00, MRS X0 from S3_3_C9_C13_0, masks
  // to 0xD5100000.
  if ((w & 0xFFD0'0000) != 0xD510'0000) return false;  // MSR/MRS of a system register
  if (((w >> 19) & 3) != 3) return false;               // Op0 = 3
  unsigned op1 = (w >> 16) & 7, crn = (w >> 12) & 0xF;
  if (op1 == 3 && crn == 9) return true;
  // Bit 11 is the top bit of CRm, so this is the same "CRm 8 and up" test as in isPMU.
  if (op1 == 3 && crn == 14 && (w & (1u << 11))) return true;
  // Compares op1, CRn and CRm in one go: 0x09E is op1 0, CRn 9, CRm 14.
  return ((w >> 8) & 0x7FF) == 0x09E;
}

// Recognises a guest that has just entered its EL1 vector for an undefined PMU access and undoes
// that entry, so its handler never runs. Each false return comes before the first register write
// and leaves the vCPU unchanged. The vCPU must be stopped, at the first instruction of the vector,
// for the PC test to match.
bool SysregEmulator::fixPMUUndef(hv_vcpu_t id, GuestMemory& memory, int vcpu) {
  uint64_t pc = 0, vbar = 0, esr = 0, elr = 0, spsr = 0;
  hv_return_t r;
  if ((r = hv_vcpu_get_reg(id, HV_REG_PC, &pc)) != HV_SUCCESS) throw HVError::hv("get PC", r);
  if ((r = hv_vcpu_get_sys_reg(id, HV_SYS_REG_VBAR_EL1, &vbar)) != HV_SUCCESS) {
    throw HVError::hv("get VBAR", r);
  }
  if (pc != vbar + 0x200) return false;  // synchronous exception from the current level, SP_ELx
  if ((r = hv_vcpu_get_sys_reg(id, HV_SYS_REG_ESR_EL1, &esr)) != HV_SUCCESS) {
    throw HVError::hv("get ESR", r);
  }
  if (((esr >> 26) & 0x3F) != 0) return false;  // not an undefined instruction
  if ((r = hv_vcpu_get_sys_reg(id, HV_SYS_REG_ELR_EL1, &elr)) != HV_SUCCESS) {
    throw HVError::hv("get ELR", r);
  }
  // ELR_EL1 is taken as a guest-physical address: the fix-up serves guests running identity
  // mapped at that point, and anything else simply does not match.
  auto p = memory.hostPointer(elr, 4);
  if (!p) return false;
  // A64 instructions are little-endian in memory: the bytes 00 9D 3B D5 become 0xD53B9D00.
  uint32_t word = static_cast<uint32_t>((*p)[0]) | static_cast<uint32_t>((*p)[1]) << 8 |
                  static_cast<uint32_t>((*p)[2]) << 16 | static_cast<uint32_t>((*p)[3]) << 24;
  if (!isPMUSysregAccess(word)) return false;
  unsigned rt = word & 0x1F;
  // Bit 21 marks a read, which returns 0; a write is dropped. Rt 31 is the zero register, so there
  // is nothing to set.
  if ((word & (1u << 21)) && rt != 31) {
    if ((r = hv_vcpu_set_reg(id, static_cast<hv_reg_t>(HV_REG_X0 + rt), 0)) != HV_SUCCESS) {
      throw HVError::hv("set Xt", r);
    }
  }
  if ((r = hv_vcpu_get_sys_reg(id, HV_SYS_REG_SPSR_EL1, &spsr)) != HV_SUCCESS) {
    throw HVError::hv("get SPSR", r);
  }
  // Does what an exception return would do, restoring the saved processor state, except that PC
  // moves 4 bytes on. Returning to elr itself would raise the same exception again.
  if ((r = hv_vcpu_set_reg(id, HV_REG_CPSR, spsr)) != HV_SUCCESS) throw HVError::hv("set CPSR", r);
  if ((r = hv_vcpu_set_reg(id, HV_REG_PC, elr + 4)) != HV_SUCCESS) throw HVError::hv("set PC", r);
  int64_t n;
  {
    std::lock_guard<std::mutex> guard(lock_);
    n = ++pmuFixCount_;
  }
  // Logging only at these four counts shows that fix-ups happen without flooding the log for a
  // guest that uses the PMU heavily.
  if (n == 1 || n == 10 || n == 100 || n == 1000) {
    base::logInfo(base::LogTag::pmu,
                  base::format("UNDEF düzeltmesi #%lld (vCPU%d)", static_cast<long long>(n), vcpu));
  }
  if (trace_) {
    base::logDebug(base::LogTag::none, base::format("pmu taklit (vCPU%d): insn=%s @%s", vcpu,
                                                    hex(word).c_str(), hex(elr).c_str()));
  }
  return true;
}

int64_t SysregEmulator::pmuFixups() const {
  std::lock_guard<std::mutex> guard(lock_);
  return pmuFixCount_;
}

}  // namespace davoz
