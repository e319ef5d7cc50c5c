// The hv_gic_* calls: configuration and creation of the GIC model, its sizes and alignments,
// register access from the monitor, and interrupts raised by devices.
#include <cstring>
#include <optional>

#include "platform/hypervisor/Vcpu.h"
#include "platform/hypervisor/Vm.h"

namespace hypervisor {

// Resolves the current VM and its GIC, and the vCPU's index when a handle is given. The checks run
// in a fixed order: no VM gives HV_DENIED, no GIC gives HV_UNSUPPORTED, an unknown vCPU gives
// HV_BAD_ARGUMENT. index is written only on the vCPU path, so callers that pass nullopt may pass
// null for it. The caller has to keep vm alive while it uses gic, which is a plain pointer
// obtained from it.
hv_return_t gicFor(std::shared_ptr<Vm>& vm, Gic*& gic, std::optional<hv_vcpu_t> vcpu,
                   int* index) {
  vm = hypervisor::currentVm();
  if (!vm) return HV_DENIED;
  gic = vm->gic();
  if (!gic) return HV_UNSUPPORTED;
  if (vcpu) {
    auto v = vm->vcpu(*vcpu);
    if (!v) return HV_BAD_ARGUMENT;
    *index = v->index();
  }
  return HV_SUCCESS;
}

}  // namespace hypervisor

using hypervisor::Gic;
using hypervisor::gicFor;
using hypervisor::Vm;

// Collects the settings until hv_gic_create copies them out. The optionals tell a base that was
// never set from a base of 0, which the setters accept.
struct hv_gic_config_s {
  std::optional<hv_ipa_t> distributorBase;
  std::optional<hv_ipa_t> redistributorBase;
  std::optional<hv_ipa_t> msiBase;
  std::optional<std::pair<uint32_t, uint32_t>> msiRange;
};

hv_gic_config_t hv_gic_config_create() { return new hv_gic_config_s(); }

// A null config is harmless here, since delete ignores it. The model gets its own copy of the
// values, so releasing the config after hv_gic_create does not affect the GIC.
void hv_gic_config_release(hv_gic_config_t config) { delete config; }

hv_return_t hv_gic_config_set_distributor_base(hv_gic_config_t config, hv_ipa_t base) {
  HV_INJECT("hv_gic_config_set_distributor_base");
  // The base must be a multiple of the frame size: 0x8010000 passes, 0x8018000 leaves a remainder
  // of 0x8000 and is refused.
  if (!config || base % Gic::kDistributorSize) return HV_BAD_ARGUMENT;
  config->distributorBase = base;
  return HV_SUCCESS;
}

hv_return_t hv_gic_config_set_redistributor_base(hv_gic_config_t config, hv_ipa_t base) {
  HV_INJECT("hv_gic_config_set_redistributor_base");
  // Alignment is to one redistributor (0x20000), not to the whole region of 16, so 0x80A0000 is
  // accepted.
  if (!config || base % Gic::kRedistributorSize) return HV_BAD_ARGUMENT;
  config->redistributorBase = base;
  return HV_SUCCESS;
}

hv_return_t hv_gic_config_set_msi_region_base(hv_gic_config_t config, hv_ipa_t base) {
  HV_INJECT("hv_gic_config_set_msi_region_base");
  if (!config || base % Gic::kMsiRegionSize) return HV_BAD_ARGUMENT;
  config->msiBase = base;
  return HV_SUCCESS;
}

hv_return_t hv_gic_config_set_msi_interrupt_range(hv_gic_config_t config, uint32_t intid_base,
                                                  uint32_t intid_count) {
  HV_INJECT("hv_gic_config_set_msi_interrupt_range");
  // The last test subtracts instead of adding base and count, so a huge count cannot wrap around;
  // the test before it keeps the subtraction from going below zero. With base 500, a count of 12
  // ends exactly at the limit of 512 and passes, while 13 is refused.
  if (!config || intid_count == 0 || intid_base < Gic::kSpiBase ||
      intid_base >= Gic::kIntidLimit || intid_count > Gic::kIntidLimit - intid_base)
    return HV_BAD_ARGUMENT;
  config->msiRange = std::make_pair(intid_base, intid_count);
  return HV_SUCCESS;
}

hv_return_t hv_gic_create(hv_gic_config_t config) {
  HV_INJECT("hv_gic_create");
  // Both bases are mandatory. The MSI region and its interrupt range go together: setting just one
  // of them is an error, setting neither creates a GIC without MSI support.
  if (!config || !config->distributorBase || !config->redistributorBase ||
      config->msiBase.has_value() != config->msiRange.has_value())
    return HV_BAD_ARGUMENT;
  auto vm = hypervisor::currentVm();
  if (!vm) return HV_DENIED;
  Gic::Config c;
  c.distributorBase = *config->distributorBase;
  c.redistributorBase = *config->redistributorBase;
  // The MSI frame is tested against the full redistributor region, 16 slots or 0x200000 bytes,
  // however many vCPUs exist, because later vCPUs take their slots from it. The range can be
  // dereferenced below since it was checked to be present whenever msiBase is.
  if (config->msiBase) {
    if (hypervisor::overlaps(*config->msiBase, Gic::kMsiRegionSize, c.distributorBase,
                             Gic::kDistributorSize) ||
        hypervisor::overlaps(*config->msiBase, Gic::kMsiRegionSize, c.redistributorBase,
                             Gic::kRedistributorRegionSize))
      return HV_BAD_ARGUMENT;
    c.msiBase = *config->msiBase;
    c.msiIntidBase = config->msiRange->first;
    c.msiIntidCount = config->msiRange->second;
  }
  return vm->createGic(c);
}

namespace {

// Common body of the size and alignment getters. They need neither a VM nor a GIC, so a monitor
// can lay out its address space first. The public name is passed in so that injection is keyed by
// the call the monitor made.
hv_return_t reportSize(const char* call, size_t* out, size_t value) {
  HV_INJECT(call);
  if (!out) return HV_BAD_ARGUMENT;
  *out = value;
  return HV_SUCCESS;
}

}  // namespace

hv_return_t hv_gic_get_distributor_size(size_t* size) {
  return reportSize("hv_gic_get_distributor_size", size, Gic::kDistributorSize);
}
hv_return_t hv_gic_get_distributor_base_alignment(size_t* alignment) {
  return reportSize("hv_gic_get_distributor_base_alignment", alignment, Gic::kDistributorSize);
}
// Covers kMaxCpus redistributors: 16 * 0x20000 = 0x200000 bytes, independent of the vCPUs created.
hv_return_t hv_gic_get_redistributor_region_size(size_t* size) {
  return reportSize("hv_gic_get_redistributor_region_size", size,
                    Gic::kRedistributorRegionSize);
}
hv_return_t hv_gic_get_redistributor_size(size_t* size) {
  return reportSize("hv_gic_get_redistributor_size", size, Gic::kRedistributorSize);
}
hv_return_t hv_gic_get_redistributor_base_alignment(size_t* alignment) {
  return reportSize("hv_gic_get_redistributor_base_alignment", alignment,
                    Gic::kRedistributorSize);
}
hv_return_t hv_gic_get_msi_region_size(size_t* size) {
  return reportSize("hv_gic_get_msi_region_size", size, Gic::kMsiRegionSize);
}
hv_return_t hv_gic_get_msi_region_base_alignment(size_t* alignment) {
  return reportSize("hv_gic_get_msi_region_base_alignment", alignment, Gic::kMsiRegionSize);
}

// Reports base 32 and count 480, that is INTIDs 32..511, the same bounds that
// hv_gic_config_set_msi_interrupt_range enforces.
hv_return_t hv_gic_get_spi_interrupt_range(uint32_t* intid_base, uint32_t* intid_count) {
  HV_INJECT("hv_gic_get_spi_interrupt_range");
  if (!intid_base || !intid_count) return HV_BAD_ARGUMENT;
  *intid_base = Gic::kSpiBase;
  *intid_count = Gic::kIntidLimit - Gic::kSpiBase;
  return HV_SUCCESS;
}


// Redistributors lie back to back in vCPU index order, so index 3 is found at the region base plus
// 0x60000. The index is widened before the multiplication to keep the arithmetic in 64 bits.
hv_return_t hv_gic_get_redistributor_base(hv_vcpu_t vcpu, hv_ipa_t* base) {
  HV_INJECT("hv_gic_get_redistributor_base");
  if (!base) return HV_BAD_ARGUMENT;
  std::shared_ptr<Vm> vm;
  Gic* gic = nullptr;
  int index = 0;
  if (auto r = gicFor(vm, gic, vcpu, &index); r != HV_SUCCESS) return r;
  *base = gic->config().redistributorBase + static_cast<uint64_t>(index) * Gic::kRedistributorSize;
  return HV_SUCCESS;
}

hv_return_t hv_gic_get_distributor_reg(hv_gic_distributor_reg_t reg, uint64_t* value) {
  HV_INJECT("hv_gic_get_distributor_reg", reg);
  if (!value || reg % 4 || reg >= Gic::kDistributorSize) return HV_BAD_ARGUMENT;
  std::shared_ptr<Vm> vm;
  Gic* gic = nullptr;
  if (auto r = gicFor(vm, gic, std::nullopt, nullptr); r != HV_SUCCESS) return r;
  // Offsets 0x6000..0x7FFF hold the 64-bit GICD_IROUTER registers, which are read whole. They
  // therefore need 8-byte alignment: 0x6104 passes the first check but is refused here. Everything
  // else is read as 32 bits.
  const bool router = reg >= 0x6000 && reg < 0x8000;
  if (router && reg % 8) return HV_BAD_ARGUMENT;
  *value = gic->readDistributor(reg, router ? 8 : 4);
  return HV_SUCCESS;
}

hv_return_t hv_gic_get_redistributor_reg(hv_vcpu_t vcpu, hv_gic_redistributor_reg_t reg,
                                         uint64_t* value) {
  HV_INJECT("hv_gic_get_redistributor_reg", reg);
  if (!value || reg % 4 || reg >= Gic::kRedistributorSize) return HV_BAD_ARGUMENT;
  std::shared_ptr<Vm> vm;
  Gic* gic = nullptr;
  int index = 0;
  if (auto r = gicFor(vm, gic, vcpu, &index); r != HV_SUCCESS) return r;
  // GICR_TYPER is read as one 64-bit value, other registers as 32 bits. The model takes offsets
  // from the start of the region, so the vCPU's slot offset is added to reg.
  const unsigned size = reg == HV_GIC_REDISTRIBUTOR_REG_GICR_TYPER ? 8 : 4;
  *value = gic->readRedistributor(static_cast<uint64_t>(index) * Gic::kRedistributorSize + reg,
                                  size);
  return HV_SUCCESS;
}

// The CPU interface belongs to its vCPU: like its other registers, only its own thread may
// reach it.
hv_return_t hv_gic_get_icc_reg(hv_vcpu_t vcpu, hv_gic_icc_reg_t reg, uint64_t* value) {
  HV_INJECT("hv_gic_get_icc_reg", reg);
  if (!value) return HV_BAD_ARGUMENT;
  std::shared_ptr<Vm> vm;
  Gic* gic = nullptr;
  int index = 0;
  if (auto r = gicFor(vm, gic, vcpu, &index); r != HV_SUCCESS) return r;
  // Any failure to get the vCPU as its owner becomes HV_DENIED. gicFor runs first, so a missing
  // GIC or unknown handle keeps its own error code.
  if (hypervisor::Vcpu* owned = nullptr; hypervisor::ownedVcpu(vcpu, owned) != HV_SUCCESS)
    return HV_DENIED;
  return gic->getCpuRegister(index, reg, value);
}

hv_return_t hv_gic_set_icc_reg(hv_vcpu_t vcpu, hv_gic_icc_reg_t reg, uint64_t value) {
  HV_INJECT("hv_gic_set_icc_reg", reg);
  std::shared_ptr<Vm> vm;
  Gic* gic = nullptr;
  int index = 0;
  if (auto r = gicFor(vm, gic, vcpu, &index); r != HV_SUCCESS) return r;
  if (hypervisor::Vcpu* owned = nullptr; hypervisor::ownedVcpu(vcpu, owned) != HV_SUCCESS)
    return HV_DENIED;
  hypervisor::CpuMask changed = 0;
  const hv_return_t r = gic->setCpuRegister(index, reg, value, &changed);
  // The model only reports which vCPUs may see a different IRQ signal; refresh passes that mask on
  // to the VM. changed starts at 0, so a refused write that leaves it untouched names no vCPU.
  vm->refresh(changed);
  return r;
}

hv_return_t hv_gic_get_msi_reg(hv_gic_msi_reg_t reg, uint64_t* value) {
  HV_INJECT("hv_gic_get_msi_reg", reg);
  if (!value) return HV_BAD_ARGUMENT;
  std::shared_ptr<Vm> vm;
  Gic* gic = nullptr;
  if (auto r = gicFor(vm, gic, std::nullopt, nullptr); r != HV_SUCCESS) return r;
  // Without an MSI region there are no such registers, so this answer comes before reg is even
  // looked at.
  if (!gic->config().msiBase) return HV_UNSUPPORTED;
  switch (reg) {
    case HV_GIC_REG_GICM_TYPER: *value = gic->msiTyper(); return HV_SUCCESS;
    case HV_GIC_REG_GICM_SET_SPI_NSR: *value = 0; return HV_SUCCESS;  // write-only
    default: return HV_BAD_ARGUMENT;
  }
}

hv_return_t hv_gic_set_spi(uint32_t intid, bool level) {
  hvtest::GicEvent event{hvtest::GicEvent::Kind::spi, intid, level, 0, HV_SUCCESS};
  // Every return goes through this lambda, so failed calls are logged along with successful ones,
  // with the code the caller receives.
  auto result = [&](hv_return_t r) {
    event.result = r;
    hypervisor::logGicEvent(event);
    return r;
  };
  // Injection is queried directly here so that an injected code also reaches the event log through
  // result.
  if (auto code = hypervisor::injected("hv_gic_set_spi", intid)) return result(*code);
  std::shared_ptr<Vm> vm;
  Gic* gic = nullptr;
  if (auto r = gicFor(vm, gic, std::nullopt, nullptr); r != HV_SUCCESS) return result(r);
  hypervisor::CpuMask changed = 0;
  const hv_return_t r = gic->setSpi(intid, level, &changed);
  vm->refresh(changed);
  return result(r);
}

hv_return_t hv_gic_send_msi(hv_ipa_t address, uint32_t intid) {
  // An MSI has no level, so that field stays false and the event carries the doorbell address,
  // which is 0 in SPI events.
  hvtest::GicEvent event{hvtest::GicEvent::Kind::msi, intid, false, address, HV_SUCCESS};
  auto result = [&](hv_return_t r) {
    event.result = r;
    hypervisor::logGicEvent(event);
    return r;
  };
  if (auto code = hypervisor::injected("hv_gic_send_msi", intid)) return result(*code);
  std::shared_ptr<Vm> vm;
  Gic* gic = nullptr;
  if (auto r = gicFor(vm, gic, std::nullopt, nullptr); r != HV_SUCCESS) return result(r);
  hypervisor::CpuMask changed = 0;
  const hv_return_t r = gic->sendMsi(address, intid, &changed);
  // Runs before the event is logged, so the log entry follows the refresh of the affected vCPUs.
  vm->refresh(changed);
  return result(r);
}
