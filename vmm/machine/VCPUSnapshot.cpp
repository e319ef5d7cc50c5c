/*
 * Saves one vCPU's registers, turns them into suspend-image bytes and back, and writes them into a
 * platform vCPU on resume. The path is capture, encode, decode, writeInto; encode and decode must
 * name the fields in the same order. General and SIMD registers and the timer calls are mandatory
 * and throw on failure, while system and GIC registers may be absent or refused. Guest time
 * travels as a counter value instead of a host offset, so it can continue under a different host
 * clock.
 */
#include "vmm/machine/VCPUSnapshot.h"

#include <algorithm>

#include "vmm/machine/HVError.h"

namespace davoz {

namespace {

// The total is 38 listed registers, 6 breakpoint pairs (12), 4 watchpoint pairs (8) and 2 physical
// timer registers: 60. Adding or removing one means changing the array size here, at the return
// type and in the header, since a short list would leave zero entries at the end.
constexpr std::array<hv_sys_reg_t, 60> makeSystemRegisters() {
  std::array<hv_sys_reg_t, 60> out{};
  size_t n = 0;
  for (hv_sys_reg_t r :
       {HV_SYS_REG_SCTLR_EL1, HV_SYS_REG_ACTLR_EL1, HV_SYS_REG_CPACR_EL1, HV_SYS_REG_TTBR0_EL1,
        HV_SYS_REG_TTBR1_EL1, HV_SYS_REG_TCR_EL1, HV_SYS_REG_APIAKEYLO_EL1,
        HV_SYS_REG_APIAKEYHI_EL1, HV_SYS_REG_APIBKEYLO_EL1, HV_SYS_REG_APIBKEYHI_EL1,
        HV_SYS_REG_APDAKEYLO_EL1, HV_SYS_REG_APDAKEYHI_EL1, HV_SYS_REG_APDBKEYLO_EL1,
        HV_SYS_REG_APDBKEYHI_EL1, HV_SYS_REG_APGAKEYLO_EL1, HV_SYS_REG_APGAKEYHI_EL1,
        HV_SYS_REG_SPSR_EL1, HV_SYS_REG_ELR_EL1, HV_SYS_REG_SP_EL0, HV_SYS_REG_SP_EL1,
        HV_SYS_REG_AFSR0_EL1, HV_SYS_REG_AFSR1_EL1, HV_SYS_REG_ESR_EL1, HV_SYS_REG_FAR_EL1,
        HV_SYS_REG_PAR_EL1, HV_SYS_REG_MAIR_EL1, HV_SYS_REG_AMAIR_EL1, HV_SYS_REG_VBAR_EL1,
        HV_SYS_REG_CONTEXTIDR_EL1, HV_SYS_REG_TPIDR_EL1, HV_SYS_REG_TPIDR_EL0,
        HV_SYS_REG_TPIDRRO_EL0, HV_SYS_REG_CNTKCTL_EL1, HV_SYS_REG_CSSELR_EL1,
        HV_SYS_REG_CNTV_CTL_EL0, HV_SYS_REG_CNTV_CVAL_EL0, HV_SYS_REG_MDSCR_EL1,
        HV_SYS_REG_MDCCINT_EL1})
    out[n++] = r;
  // Register n of a debug family differs from register 0 only in the CRm field, which starts at
  // bit 3 of the encoding, hence 8 * k: breakpoint 5 is at base + 40.
  for (unsigned k = 0; k < 6; ++k) {
    out[n++] = static_cast<hv_sys_reg_t>(HV_SYS_REG_DBGBVR0_EL1 + 8 * k);
    out[n++] = static_cast<hv_sys_reg_t>(HV_SYS_REG_DBGBCR0_EL1 + 8 * k);
  }
  for (unsigned k = 0; k < 4; ++k) {
    out[n++] = static_cast<hv_sys_reg_t>(HV_SYS_REG_DBGWVR0_EL1 + 8 * k);
    out[n++] = static_cast<hv_sys_reg_t>(HV_SYS_REG_DBGWCR0_EL1 + 8 * k);
  }
  out[n++] = HV_SYS_REG_CNTP_CTL_EL0;
  out[n++] = HV_SYS_REG_CNTP_CVAL_EL0;
  return out;
}

// Writes a map as two parallel arrays, keys then values. The key width picks the array type, so
// decode must read the keys with the matching u16s or u32s call.
template <typename K>
void encodeMap16or32(StateWriter& w, const std::map<K, uint64_t>& m) {
  std::vector<K> keys;
  std::vector<uint64_t> values;
  for (auto& [k, v] : m) {  // std::map iterates in ascending key order
    keys.push_back(k);
    values.push_back(v);
  }
  if constexpr (sizeof(K) == 2) {
    w.u16s(keys);
  } else {
    w.u32s(keys);
  }
  w.u64s(values);
}

// The caller has already read the keys, whose width varies; this reads the values that follow them
// and pairs the two by position, hence the length check first.
template <typename K>
std::map<K, uint64_t> decodeMap(StateReader& r, const std::vector<K>& keys, const char* label) {
  std::vector<uint64_t> values = r.u64s();
  StateReader::expect(values.size(), keys.size(), label);
  std::map<K, uint64_t> out;
  for (size_t i = 0; i < keys.size(); ++i) {
    // The writer stores keys in ascending order, each once; a crafted image with a key twice
    // (or out of order) is refused rather than merged.
    if (i > 0 && keys[i] <= keys[i - 1]) {
      throw SuspendError::corrupt(r.context() + ": " + label + " anahtarları artan sırada değil (0x" +
                                  hex(keys[i]) + ")");
    }
    out.emplace(keys[i], values[i]);
  }
  return out;
}

}  // namespace

const std::array<hv_sys_reg_t, 60> VCPUSnapshot::systemRegisters = makeSystemRegisters();

const std::array<hv_gic_icc_reg_t, 9> VCPUSnapshot::iccRegisters = {
    HV_GIC_ICC_REG_SRE_EL1,    HV_GIC_ICC_REG_CTLR_EL1,    HV_GIC_ICC_REG_PMR_EL1,
    HV_GIC_ICC_REG_BPR0_EL1,   HV_GIC_ICC_REG_BPR1_EL1,    HV_GIC_ICC_REG_AP0R0_EL1,
    HV_GIC_ICC_REG_AP1R0_EL1,  HV_GIC_ICC_REG_IGRPEN0_EL1, HV_GIC_ICC_REG_IGRPEN1_EL1,
};

void VCPUSnapshot::encode(StateWriter& w) const {
  w.u64s(regs);
  w.u64s(simd);
  encodeMap16or32(w, sys);
  encodeMap16or32(w, icc);
  w.boolean(vtimerMasked);
  w.boolean(softMasked);
  w.u64(guestVirtual);
  encodeMap16or32(w, sysregStore);
}

VCPUSnapshot VCPUSnapshot::decode(StateReader& r) {
  VCPUSnapshot s;
  s.regs = r.u64s();
  s.simd = r.u64s();
  // writeInto uses positions as register numbers, so the counts must be exactly 35 and 64.
  if (s.regs.size() != generalCount || s.simd.size() != simdCount) {
    throw SuspendError::corrupt("vCPU kayıt sayısı " + std::to_string(s.regs.size()) + "/" +
                                std::to_string(s.simd.size()));
  }
  std::vector<uint16_t> sysKeys = r.u16s();
  s.sys = decodeMap(r, sysKeys, "sistem kaydı değerleri");
  std::vector<uint16_t> iccKeys = r.u16s();
  s.icc = decodeMap(r, iccKeys, "ICC kayıtları");
  s.vtimerMasked = r.boolean();
  s.softMasked = r.boolean();
  s.guestVirtual = r.u64();
  std::vector<uint32_t> storeKeys = r.u32s();
  s.sysregStore = decodeMap(r, storeKeys, "sysregStore");
  return s;
}

// The result is complete except for softMasked, sysregStore and resumeOffset, which keep their
// defaults.
VCPUSnapshot VCPUSnapshot::capture(hv_vcpu_t id, bool gic, uint64_t now) {
  VCPUSnapshot s;
  s.regs.resize(generalCount);
  for (uint32_t j = 0; j < generalCount; ++j) {
    hv_return_t r = hv_vcpu_get_reg(id, static_cast<hv_reg_t>(j), &s.regs[j]);
    if (r != HV_SUCCESS) throw HVError::hv("get reg " + std::to_string(j), r);
  }
  s.simd.reserve(simdCount);
  for (hv_simd_fp_reg_t i = 0; i < 32; ++i) {
    hv_simd_fp_uchar16_t q{};
    hv_return_t r = hv_vcpu_get_simd_fp_reg(id, i, &q);
    if (r != HV_SUCCESS) throw HVError::hv("get q" + std::to_string(i), r);
    // Register i lands at simd[2 * i] and simd[2 * i + 1], so Q3 is at 6 and 7; writeInto relies
    // on this layout.
    s.simd.push_back(q.low);
    s.simd.push_back(q.high);
  }
  // Registers this host cannot read are simply not saved.
  for (hv_sys_reg_t reg : systemRegisters) {
    uint64_t value = 0;
    if (hv_vcpu_get_sys_reg(id, reg, &value) == HV_SUCCESS) s.sys[reg] = value;
  }
  if (gic) {
    for (hv_gic_icc_reg_t reg : iccRegisters) {
      uint64_t value = 0;
      if (hv_gic_get_icc_reg(id, reg, &value) == HV_SUCCESS) s.icc[reg] = value;
    }
  }
  hv_return_t r = hv_vcpu_get_vtimer_mask(id, &s.vtimerMasked);
  if (r != HV_SUCCESS) throw HVError::hv("vtimer mask", r);
  // The guest's virtual counter is host time minus this offset: with now = 100 and offset = 30,
  // guestVirtual is 70.
  uint64_t offset = 0;
  r = hv_vcpu_get_vtimer_offset(id, &offset);
  if (r != HV_SUCCESS) throw HVError::hv("vtimer offset", r);
  // Modulo 2^64 on purpose: after a host reboot the host clock may be below the offset, and
  // the guest's counter is itself defined modulo 2^64.
  s.guestVirtual = now - offset;
  return s;
}

// A throw part way leaves the registers already set in place. softMasked and sysregStore are not
// applied here.
VCPUSnapshot::Written VCPUSnapshot::writeInto(hv_vcpu_t id, bool gic, uint64_t now) const {
  Written out;
  for (size_t i = 0; i < regs.size(); ++i) {
    hv_return_t r = hv_vcpu_set_reg(id, static_cast<hv_reg_t>(i), regs[i]);
    if (r != HV_SUCCESS) throw HVError::hv("set reg " + std::to_string(i), r);
  }
  // The second condition keeps both halves inside simd: for 64 values the last pass reads 62 and
  // 63.
  for (hv_simd_fp_reg_t i = 0; i < 32 && 2 * i + 1 < simd.size(); ++i) {
    hv_return_t r = hv_vcpu_set_simd_fp_reg(id, i, {simd[2 * i], simd[2 * i + 1]});
    if (r != HV_SUCCESS) throw HVError::hv("set q" + std::to_string(i), r);
  }
  // A register the host refuses is reported, not fatal: a guest saved under one host version
  // can still resume under another.
  for (auto& [reg, value] : sys) {
    if (hv_vcpu_set_sys_reg(id, reg, value) != HV_SUCCESS) out.refused.push_back("0x" + hex(reg));
  }
  if (gic) {
    // Walks the fixed list and not the map, which would iterate by register number and lose the
    // required write order.
    for (hv_gic_icc_reg_t reg : iccRegisters) {
      auto it = icc.find(reg);
      // A register missing from the snapshot keeps the value the new vCPU already has.
      if (it == icc.end()) continue;
      if (hv_gic_set_icc_reg(id, reg, it->second) != HV_SUCCESS)
        out.refused.push_back("icc 0x" + hex(reg));
    }
  }
  // Modulo 2^64 on purpose, as in capture.
  out.vtimerOffset = resumeOffset ? *resumeOffset : now - guestVirtual;
  // Continuing the capture example, resuming at now = 500 with guestVirtual = 70 gives offset 430,
  // so the guest reads 70 again. A resumeOffset, when set, replaces this calculation.
  hv_return_t r = hv_vcpu_set_vtimer_offset(id, out.vtimerOffset);
  if (r != HV_SUCCESS) throw HVError::hv("set vtimer offset", r);
  r = hv_vcpu_set_vtimer_mask(id, vtimerMasked);
  if (r != HV_SUCCESS) throw HVError::hv("set vtimer mask", r);
  return out;
}

}  // namespace davoz
