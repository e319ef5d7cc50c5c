// Making a vCPU and loading a saved state into it, on the vCPU's own thread.
#include "vmm/machine/VCPU.h"

#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Log.h"
#include "base/Thread.h"
#include "vmm/machine/PSCI.h"

namespace davoz {

namespace {

void configureVCPU(VCPU& v, const MonitorSettings& settings, bool gic) {
  hv_return_t r;
  uint64_t mpidr = PSCI::affinity(v.index) | 0x8000'0000ULL;  // bit 31 reads as one
  if ((r = hv_vcpu_set_sys_reg(v.id, HV_SYS_REG_MPIDR_EL1, mpidr)) != HV_SUCCESS) {
    throw HVError::hv("MPIDR_EL1", r);
  }
  if (settings.trace) {
    uint64_t typer = 0, readBack = 0;
    hv_gic_get_redistributor_reg(v.id, HV_GIC_REDISTRIBUTOR_REG_GICR_TYPER, &typer);
    hv_vcpu_get_sys_reg(v.id, HV_SYS_REG_MPIDR_EL1, &readBack);
    base::logDebug(base::LogTag::none, base::format("gic vcpu%d id=%llu GICR_TYPER=0x%s MPIDR=0x%s",
                                                    v.index, static_cast<unsigned long long>(v.id),
                                                    hex(typer).c_str(), hex(readBack).c_str()));
  }
  uint64_t dfr0 = 0;
  if ((r = hv_vcpu_get_sys_reg(v.id, HV_SYS_REG_ID_AA64DFR0_EL1, &dfr0)) != HV_SUCCESS) {
    throw HVError::hv("get DFR0", r);
  }
  if (v.index == 0 && settings.trace)
    base::logDebug(base::LogTag::none, base::format("DFR0 önce=0x%s", hex(dfr0).c_str()));
  uint64_t pmuVer = settings.pmu ? 1 : 0;  // PMUv3 unless turned off
  dfr0 = (dfr0 & ~0xF00ULL) | (pmuVer << 8);
  if ((r = hv_vcpu_set_sys_reg(v.id, HV_SYS_REG_ID_AA64DFR0_EL1, dfr0)) != HV_SUCCESS) {
    throw HVError::hv("set DFR0", r);
  }
  if (v.index == 0 && settings.trace) {
    uint64_t after = 0;
    hv_vcpu_get_sys_reg(v.id, HV_SYS_REG_ID_AA64DFR0_EL1, &after);
    base::logDebug(base::LogTag::none, base::format("DFR0 sonra=0x%s", hex(after).c_str()));
  }
  if ((r = hv_vcpu_get_sys_reg(v.id, HV_SYS_REG_SCTLR_EL1, &v.resetSCTLR)) != HV_SUCCESS) {
    throw HVError::hv("get SCTLR", r);
  }
  if (gic) {
    hv_ipa_t base = 0;
    if (hv_gic_get_redistributor_base(v.id, &base) == HV_SUCCESS) v.redistBase = base;
  }
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : " ") + name;
  return out;
}

}  // namespace

void createVCPU(VCPU& v, const MonitorSettings& settings, bool gic) {
  hv_return_t r = hv_vcpu_create(&v.id, &v.exitInfo, nullptr);
  if (r != HV_SUCCESS) throw HVError::hv("hv_vcpu_create(" + std::to_string(v.index) + ")", r);
  try {
    configureVCPU(v, settings, gic);
  } catch (...) {
    // A vCPU that is not recorded would keep the VM from being destroyed.
    hv_vcpu_destroy(v.id);
    v.exitInfo = nullptr;
    throw;
  }
}


void restoreVCPU(VCPU& v, const VCPUSnapshot& snapshot, bool gic) {
  const int index = v.index;
  const VCPUSnapshot::Written written = snapshot.writeInto(v.id, gic, base::hostTicks());
  if (!written.refused.empty()) {
    base::logInfo(base::LogTag::suspendImage,
                  base::format("vCPU%d: yazılamayan kayıtlar: %s", index,
                               joined(written.refused).c_str()));
  }
  v.vtimerOffset = written.vtimerOffset;
  v.vtimerMasked = snapshot.softMasked;
  v.sysregStore.assign(snapshot.sysregStore.begin(), snapshot.sysregStore.end());
}

void applyVCPUThreadQoS(MonitorSettings::VCPUQoS qos) {
  switch (qos) {
    case MonitorSettings::VCPUQoS::none: break;
    case MonitorSettings::VCPUQoS::userInitiated: base::applyQoS(base::QoS::userInitiated); break;
    case MonitorSettings::VCPUQoS::userInteractive: base::applyQoS(base::QoS::userInteractive); break;
  }
}

}  // namespace davoz
