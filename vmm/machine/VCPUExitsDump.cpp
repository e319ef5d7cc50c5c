// The periodic diagnostic dump of a vCPU ("HV_SAMPLE" = "1").
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/Clock.h"
#include "base/Log.h"
#include "vmm/machine/VCPUExits.h"

#include "vmm/machine/HVMachine.h"
#include "vmm/machine/VCPU.h"

namespace davoz {
namespace {

uint64_t sys(hv_vcpu_t id, hv_sys_reg_t reg) {
  uint64_t v = 0;
  hv_vcpu_get_sys_reg(id, reg, &v);
  return v;
}

uint64_t gpr(hv_vcpu_t id, hv_reg_t reg) {
  uint64_t v = 0;
  hv_vcpu_get_reg(id, reg, &v);
  return v;
}

std::string h(uint64_t v) { return "0x" + hex(v); }

}  // namespace

void VCPUExits::sampleDump(VCPU& v) {
  const hv_vcpu_t id = v.id;
  std::string out = "[cpu" + std::to_string(v.index) + "] pc=" + h(gpr(id, HV_REG_PC)) +
                    " cpsr=" + h(gpr(id, HV_REG_CPSR)) + " sp=" + h(sys(id, HV_SYS_REG_SP_EL1)) +
                    " lr=" + h(gpr(id, HV_REG_LR));
  for (unsigned i = 0; i < 4; ++i) {
    out += " x" + std::to_string(i) + "=" + h(gpr(id, static_cast<hv_reg_t>(HV_REG_X0 + i)));
  }
  const uint64_t elr = sys(id, HV_SYS_REG_ELR_EL1);
  out += "\n  ELR_EL1=" + h(elr) + " ESR_EL1=" + h(sys(id, HV_SYS_REG_ESR_EL1)) +
         " SPSR_EL1=" + h(sys(id, HV_SYS_REG_SPSR_EL1)) + " FAR_EL1=" + h(sys(id, HV_SYS_REG_FAR_EL1)) +
         " VBAR_EL1=" + h(sys(id, HV_SYS_REG_VBAR_EL1)) +
         " SCTLR_EL1=" + h(sys(id, HV_SYS_REG_SCTLR_EL1));
  uint64_t offset = 0;
  hv_vcpu_get_vtimer_offset(id, &offset);
  out += "\n  vtimer ctl=" + h(sys(id, HV_SYS_REG_CNTV_CTL_EL0)) +
         " cval=" + h(sys(id, HV_SYS_REG_CNTV_CVAL_EL0)) + " cnt=" + h(base::hostTicks() - offset) +
         " maskeli=" + (v.vtimerMasked ? "1" : "0");
  out += "\n  çıkış wfi=" + std::to_string(v.exits.wfi) + " mmio=" + std::to_string(v.exits.mmio) +
         " timer=" + std::to_string(v.exits.timer) + " hvc=" + std::to_string(v.exits.hvc) +
         " kick=" + std::to_string(v.exits.kicks) + " uyku=" + std::to_string(v.cWFISleep.load()) +
         " uyan=" + std::to_string(v.cWFIWake.load()) + " dürt=" + std::to_string(v.cWFINudge.load()) +
         " yokla=" + std::to_string(v.cWFIPoll.load());
  if (m_.gic) {
    uint64_t dctlr = 0, ispend = 0, isen = 0, pmr = 0, grp1 = 0;
    hv_gic_get_distributor_reg(HV_GIC_DISTRIBUTOR_REG_GICD_CTLR, &dctlr);
    hv_gic_get_redistributor_reg(id, HV_GIC_REDISTRIBUTOR_REG_GICR_ISPENDR0, &ispend);
    hv_gic_get_redistributor_reg(id, HV_GIC_REDISTRIBUTOR_REG_GICR_ISENABLER0, &isen);
    hv_gic_get_icc_reg(id, HV_GIC_ICC_REG_PMR_EL1, &pmr);
    hv_gic_get_icc_reg(id, HV_GIC_ICC_REG_IGRPEN1_EL1, &grp1);
    out += "\n  gic GICD_CTLR=" + h(dctlr) + " GICR_ISPENDR0=" + h(ispend) +
           " GICR_ISENABLER0=" + h(isen) + " ICC_PMR=" + h(pmr) + " ICC_IGRPEN1=" + h(grp1);
  }

  // Guest virtual to physical through the stage-1 tables (4 KiB granule).
  const uint64_t sctlr = sys(id, HV_SYS_REG_SCTLR_EL1);
  const uint64_t tcr = sys(id, HV_SYS_REG_TCR_EL1);
  auto translate = [&](uint64_t va, std::string& how) -> std::optional<uint64_t> {
    if (!(sctlr & 1)) {
      how = "mmu kapalı";
      return va;
    }
    bool upper = (va >> 55) & 1;
    uint64_t table = sys(id, upper ? HV_SYS_REG_TTBR1_EL1 : HV_SYS_REG_TTBR0_EL1) & 0xFFFF'FFFF'F000ULL;
    unsigned tsz = upper ? (tcr >> 16) & 0x3F : tcr & 0x3F;
    unsigned bits = 64 - tsz;
    int level = bits > 39 ? 0 : bits > 30 ? 1 : 2;
    uint64_t desc = 0;
    for (; level <= 3; ++level) {
      unsigned shift = 12 + 9 * static_cast<unsigned>(3 - level);
      uint64_t slot = table + ((va >> shift) & 0x1FF) * 8;
      auto p = m_.memory.hostPointer(slot, 8);
      if (!p) break;
      desc = 0;
      for (int i = 7; i >= 0; --i) desc = desc << 8 | (*p)[i];
      how = "L" + std::to_string(level) + " desc=" + h(desc);
      if (!(desc & 1)) return std::nullopt;
      uint64_t mask = (uint64_t{1} << shift) - 1;
      if (level == 3 || !(desc & 2)) return (desc & 0xFFFF'FFFF'F000ULL & ~mask) | (va & mask);
      table = desc & 0xFFFF'FFFF'F000ULL;
    }
    return std::nullopt;
  };
  auto words = [&](const char* name, uint64_t va) {
    std::string how;
    auto pa = translate(va - 8, how);
    out += std::string("\n  komutlar ") + name + "=" + h(va) + " " + how;
    if (!pa) {
      out += " -";
      return;
    }
    out += " pa=" + h(*pa) + ":";
    for (int i = 0; i < 5; ++i) {
      auto p = m_.memory.hostPointer(*pa + 4 * static_cast<uint64_t>(i), 4);
      if (!p) {
        out += " -";
        break;
      }
      uint32_t w = static_cast<uint32_t>((*p)[0]) | static_cast<uint32_t>((*p)[1]) << 8 |
                   static_cast<uint32_t>((*p)[2]) << 16 | static_cast<uint32_t>((*p)[3]) << 24;
      out += " " + hex(w);
    }
  };
  words("ELR", elr);
  words("LR", gpr(id, HV_REG_LR));

  if (auto dump = m_.settings.dumpAddress) {
    const uint64_t gpa = *dump;
    {
      out += "\n  dump " + h(gpa) + ":";
      for (uint64_t i = 0; i < 64; ++i) {
        auto p = m_.memory.hostPointer(gpa + i, 1);
        if (!p) break;
        char b[4];
        std::snprintf(b, sizeof b, "%02x ", **p);
        out += (i % 16 == 0 ? "\n  " : "") + std::string(b);
      }
    }
  }
  base::logDebug(base::LogTag::none, out);
}

}  // namespace davoz
