// System-register and timer emulation: raw access to the engine's registers, the registers we
// serve ourselves (MPIDR, the ID registers we adjust, the generic timers, the GIC's CPU
// interface), the virtual timer's deadline and the virtual IRQ line, and the GIC's MMIO hooks.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/Clock.h"
#include "platform/hypervisor/TlbPages.h"
#include "platform/hypervisor/CodeDrop.h"
#include "platform/hypervisor/Vcpu.h"
#include "platform/hypervisor/Vm.h"

namespace hypervisor {

// Unicorn 2.0.1 abort the process (an assertion in its register code): MDCCINT_EL1, OSLAR_EL1,
// OSDLR_EL1, DBGVCR32_EL2, CurrentEL, NZCV, PMSWINC_EL0, found by reading every Op0 2/3
// encoding.
bool crashesEmulator(uint16_t enc) {
  constexpr uint16_t kBad[] = {0x8010, 0x8084, 0x809C, 0xA038, 0xC212, 0xDA10, 0xDCE4};
  return enc < 0x8000 || std::find(std::begin(kBad), std::end(kBad), enc) != std::end(kBad);
}

namespace {

// The registers that say how the guest translates its addresses: the MMU's switch, its
// tables and their format.
bool isTranslationRegister(uint16_t enc) {
  return enc == HV_SYS_REG_SCTLR_EL1 || enc == HV_SYS_REG_TTBR0_EL1 ||
         enc == HV_SYS_REG_TTBR1_EL1 || enc == HV_SYS_REG_TCR_EL1;
}

// Whether an MRS or MSR may be of a register the hook serves: the GIC's CPU interface (CRn 12,
// and ICC_PMR_EL1 at CRn 4, CRm 6), the timers (CRn 14) and the identification registers we
// adjust (CRn 0, op1 0). The hook sees every access of the guest, and most are of the CPU's
// own registers (SP_EL0, TPIDR_EL1, DAIF, CTR_EL0, millions in a Linux boot): those go back
// to the CPU without a lookup.
bool mayBeServed(const uc_arm64_cp_reg* cp) {
  return cp->crn == 12 || cp->crn == 14 || (cp->crn == 0 && cp->op1 == 0) ||
         (cp->crn == 4 && cp->crm == 6);
}

}  // namespace

hv_return_t Vcpu::readCp(uint16_t enc, uint64_t* value) {
  if (crashesEmulator(enc)) return HV_BAD_ARGUMENT;
  uc_arm64_cp_reg cp = cpReg(enc);
  if (uc_reg_read(uc_, UC_ARM64_REG_CP_REG, &cp) != UC_ERR_OK) return HV_BAD_ARGUMENT;
  *value = cp.val;
  return HV_SUCCESS;
}

hv_return_t Vcpu::writeCp(uint16_t enc, uint64_t value) {
  if (crashesEmulator(enc)) return HV_BAD_ARGUMENT;
  if (enc == HV_SYS_REG_SCTLR_EL1) sctlrKnown_ = false;
  if (isTranslationRegister(enc)) translationChanged();
  uc_arm64_cp_reg cp = cpReg(enc);
  cp.val = value;
  if (uc_reg_write(uc_, UC_ARM64_REG_CP_REG, &cp) != UC_ERR_OK) return HV_BAD_ARGUMENT;
  return HV_SUCCESS;
}

uint64_t Vcpu::timerControl(uint64_t ctl, uint64_t cval, uint64_t count) const {
  const bool met = (ctl & 1) && count >= cval;
  return (ctl & 3) | (met ? 4 : 0);
}

bool Vcpu::timerFires(uint64_t now) const {
  return timerControl(cntvCtl_, cntvCval_, virtualCount(now)) == 0b101;
}

void Vcpu::timerChanged() {
  // The run loop re-evaluates the timer and its interrupt before the guest goes on.
  refreshRequested.store(true);
  requestStop();
  vm_.setDeadline(*this, timerDeadline());
}

void Vcpu::changeVirq(bool raise) {
  virqRaised_ = raise;
  writeCp(encode(3, 4, 1, 1, 0), kHCR | (raise ? kHCR_VI : 0));
}

void Vcpu::afterGicChange(CpuMask changed) { vm_.refresh(changed); }

bool Vcpu::readEmulated(uint16_t enc, uint64_t* value) {
  // The clock only for the registers that need it: the hook sees every MRS of the guest, most
  // of them of the CPU's own registers.
  const auto now = [] { return base::hostTicks(); };
  switch (enc) {
    case HV_SYS_REG_MPIDR_EL1: *value = mpidr_; return true;
    case HV_SYS_REG_ID_AA64DFR0_EL1: *value = dfr0_; return true;
    case HV_SYS_REG_ID_AA64PFR0_EL1: *value = pfr0_; return true;
    case kCNTFRQ: *value = kCounterFrequency; return true;
    case kCNTPCT: *value = now(); return true;
    case kCNTVCT: *value = virtualCount(now()); return true;
    case kCNTV_CTL: *value = timerControl(cntvCtl_, cntvCval_, virtualCount(now())); return true;
    case kCNTV_CVAL: *value = cntvCval_; return true;
    case kCNTV_TVAL:
      *value = static_cast<uint32_t>(cntvCval_ - virtualCount(now()));
      return true;
    case kCNTP_CTL: *value = timerControl(cntpCtl_, cntpCval_, now()); return true;
    case kCNTP_CVAL: *value = cntpCval_; return true;
    case kCNTP_TVAL: *value = static_cast<uint32_t>(cntpCval_ - now()); return true;
    default: return false;
  }
}

bool Vcpu::writeEmulated(uint16_t enc, uint64_t value) {
  const auto now = [] { return base::hostTicks(); };
  const auto signed32 = [](uint64_t v) {
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v)));
  };
  switch (enc) {
    case kCNTV_CTL: cntvCtl_ = value & 3; break;
    case kCNTV_CVAL: cntvCval_ = value; break;
    case kCNTV_TVAL: cntvCval_ = virtualCount(now()) + signed32(value); break;
    // The physical timer keeps its registers but raises no interrupt.
    case kCNTP_CTL: cntpCtl_ = value & 3; return true;
    case kCNTP_CVAL: cntpCval_ = value; return true;
    case kCNTP_TVAL: cntpCval_ = now() + signed32(value); return true;
    default: return false;
  }
  timerChanged();
  return true;
}

void Vcpu::leaveServedInstruction() {
  skipInstruction();
  // The engine restarts at the next instruction, where PC now points; the rest of the block
  // must not run before that. The library does not set PC again when it leaves translated code
  // after a hook wrote it, so the instructions after the access, run here already, ran once
  // more from there: a division in place after an MRS of CNTFRQ_EL0 (GRUB's kHz) divided
  // twice, and its clock ran a thousand times too fast. Leaving the block here runs them once.
  if (entry_) entry_->abandonInstruction(uc_);
}

uint32_t Vcpu::onMrs(uc_engine* uc, uc_arm64_reg reg, const uc_arm64_cp_reg* cp, void* self) {
  if (!mayBeServed(cp)) return 0;
  auto* v = static_cast<Vcpu*>(self);
  const uint16_t enc = encode(cp->op0, cp->op1, cp->crn, cp->crm, cp->op2);
  uint64_t value = 0;
  if (Gic::isCpuInterfaceRegister(enc)) {
    Gic* gic = v->vm_.gic();
    CpuMask changed = 0;
    if (!gic || !gic->guestReadCpuRegister(v->index_, enc, &value, &changed)) return 0;
    v->afterGicChange(changed);
  } else if (!v->readEmulated(enc, &value)) {
    return 0;  // the CPU's own register (or an undefined one, which traps)
  }
  if (reg != UC_ARM64_REG_XZR) uc_reg_write(uc, reg, &value);
  v->leaveServedInstruction();
  return 1;
}

uint32_t Vcpu::onMsr(uc_engine*, uc_arm64_reg, const uc_arm64_cp_reg* cp, void* self) {
  auto* v = static_cast<Vcpu*>(self);
  const uint16_t enc = encode(cp->op0, cp->op1, cp->crn, cp->crm, cp->op2);
  // Read again when next needed, after the engine has written it (or refused to).
  if (enc == HV_SYS_REG_SCTLR_EL1) v->sctlrKnown_ = false;
  if (isTranslationRegister(enc)) v->translationChanged();
  if (!mayBeServed(cp)) return 0;
  if (Gic::isCpuInterfaceRegister(enc)) {
    Gic* gic = v->vm_.gic();
    CpuMask changed = 0;
    if (!gic || !gic->guestWriteCpuRegister(v->index_, enc, cp->val, &changed)) return 0;
    v->afterGicChange(changed);
  } else if (!v->writeEmulated(enc, cp->val)) {
    return 0;
  }
  v->leaveServedInstruction();
  return 1;
}

uint32_t Vcpu::onSys(uc_engine* uc, uc_arm64_reg reg, const uc_arm64_cp_reg* cp, void* self) {
  // The engine carries these out itself, for itself only.
  auto* v = static_cast<Vcpu*>(self);
  if (cp->op0 == 1 && cp->crn == 8) {  // any TLB invalidation
    v->translationChanged();
    // By address at EL1 (VAE1, VAAE1, VALE1, VAALE1; local, inner and outer shareable): the
    // engine forgets the blocks it found by virtual PC only for 2 KiB around the address.
    if (cp->op1 == 0 && (cp->crm == 7 || cp->crm == 3 || cp->crm == 1) && (cp->op2 & 1))
      v->forgetJumpsOfTlbi(reg);
  }
  if (cp->op0 != 1 || cp->op1 > 3 || cp->crn < 7 || cp->crn > 8) return 0;
  if (cp->op1 == 0 && cp->crn == 8 && cp->crm == 3) {
    // TLBI ...IS at EL1: every vCPU's TLB. In parallel the others have stopped to take it when
    // this returns; one made by another vCPU meanwhile is taken at this one's next block.
    // By address (VAE1IS, VAAE1IS, VALE1IS, VAALE1IS): the others drop that page only.
    std::optional<uint64_t> va;
    if ((cp->op2 & 1) && v->entry_) va = v->tlbiAddress(reg);
    v->vm_.tlbInvalidated(v->index_, va);
    if (v->vm_.parallel() && v->vm_.hasMaintenance(v->index_))
      v->requestStop();
    return 0;
  }
  if (cp->op1 == 0 && cp->crn == 7 && cp->op2 == 0 && (cp->crm == 5 || cp->crm == 1)) {
    // IC IALLU, IC IALLUIS: the pages cleaned by address before it, or every translation when
    // none were (code cleaned by set/way). The engine stops at its next block and drops them.
    if (v->cleanedCode_.empty() || v->cleanedTooMany_) {
      v->dropAllCode_ = true;
      if (cp->crm == 1) v->vm_.allCodeWritten(v->index_);
    } else {
      v->dropCode_.insert(v->dropCode_.end(), v->cleanedCode_.begin(), v->cleanedCode_.end());
    }
    v->cleanedCode_.clear();
    v->cleanedTooMany_ = false;
    v->requestStop();
    return 0;
  }
  // DC CVAU and IC IVAU: the steps a guest takes after writing code, before executing it.
  if (cp->op1 != 3 || cp->crn != 7 || cp->op2 != 1 || (cp->crm != 11 && cp->crm != 5)) return 0;
  uint64_t va = 0;
  uc_reg_read(uc, reg, &va);
  const auto pa = v->cleanedPhysical(va);
  if (!pa) return 0;
  // A range is cleaned line by line: one report per page and slice is enough, since the
  // others cannot execute before this slice ends. In parallel they do: once per page and run of
  // one kind of step.
  const uint64_t page = *pa & ~(kPageSize - 1);
  if (v->vm_.parallel() && v->cleaningKind_ != cp->crm) {
    v->cleaningKind_ = cp->crm;
    v->codePageReported_.reset();
  }
  if (v->codePageReported_ != page) {
    v->codePageReported_ = page;
    v->vm_.codeWritten(v->index_, page);
  }
  if (cp->crm == 11) {  // DC CVAU: new code may follow; dropped at the next invalidation
    if (!v->cleanedCode_.empty() && v->cleanedCode_.back() == page) return 0;
    v->droppedCode_.erase(page);
    if (v->lastDroppedPage_ == page) v->lastDroppedPage_.reset();
    if (v->cleanedCode_.size() >= kMaxCleanedPages) v->cleanedTooMany_ = true;
    else v->cleanedCode_.push_back(page);
    return 0;
  }
  // IC IVAU: this page and every page cleaned before it, once until they are cleaned again.
  if (v->cleanedCode_.empty() && (v->lastDroppedPage_ == page || v->droppedCode_.count(page)))
    return 0;
  v->cleanedCode_.push_back(page);
  // Dropped right here when the engine's RAM offsets allow it (the library's own stores over
  // code invalidate translations from inside translated code the same way), so the engine
  // does not stop for it; the block executing goes on from its own host code.
  if (v->dropCodeInPlace(v->cleanedCode_, v->cleanedTooMany_)) {
    v->noteDropped(v->cleanedCode_, v->cleanedTooMany_);
    v->lastDroppedPage_ = page;
    // The block executing may chain straight into a dropped one: stop at its start instead.
    if (v->cleanedTooMany_ || v->executingFrom(v->cleanedCode_))
      v->requestStop();
  } else {
    if (v->cleanedTooMany_) v->dropAllCode_ = true;
    v->dropCode_.insert(v->dropCode_.end(), v->cleanedCode_.begin(), v->cleanedCode_.end());
    v->requestStop();
  }
  v->cleanedCode_.clear();
  v->cleanedTooMany_ = false;
  return 0;
}

uint64_t Vcpu::tlbiAddress(uc_arm64_reg reg) {
  uint64_t operand = 0;
  uc_reg_read(uc_, reg, &operand);
  // VA[55:12] in bits 43:0, the upper half by bit 55.
  uint64_t va = (operand & ((uint64_t{1} << 44) - 1)) << 12;
  if (va & (uint64_t{1} << 55)) va |= ~((uint64_t{1} << 56) - 1);
  return va;
}

void* Vcpu::engineCpu() const {
  void* cpu = nullptr;
  std::memcpy(&cpu, reinterpret_cast<const uint8_t*>(uc_) + entry_->cpuOffset, sizeof cpu);
  return cpu;
}

void Vcpu::forgetJumpsOfTlbi(uc_arm64_reg reg) {
  if (!entry_) return;
  const uint64_t va = tlbiAddress(reg);
  const bool upper = va & (uint64_t{1} << 55);
  // The guest's granule for that half (TCR_EL1.TG1 or TG0); an entry maps at least that much.
  uint64_t tcr = 0;
  readCp(encode(3, 0, 2, 0, 2), &tcr);
  uint64_t granule = 0x1000;
  if (upper) {
    const uint64_t tg1 = (tcr >> 30) & 3;
    granule = tg1 == 1 ? 0x4000 : tg1 == 3 ? 0x10000 : 0x1000;
  } else {
    const uint64_t tg0 = (tcr >> 14) & 3;
    granule = tg0 == 2 ? 0x4000 : tg0 == 1 ? 0x10000 : 0x1000;
  }
  forgetJumpCache(engineCpu(), enginePage_, va & ~(granule - 1), granule);
}

std::optional<uint64_t> Vcpu::cleanedPhysical(uint64_t va) {
  // Kept per page while the guest's translation stays: kPageSize is no larger than any granule
  // the guest may use, so the whole page translates alike.
  const uint64_t vaPage = va & ~(kPageSize - 1);
  if (cleanedTranslation_ == translationGeneration_ && cleanedVaPage_ == vaPage)
    return cleanedPaPage_ | (va & (kPageSize - 1));
  const auto pa = guestPhysical(va);
  if (!pa) return pa;
  cleanedTranslation_ = translationGeneration_;
  cleanedVaPage_ = vaPage;
  cleanedPaPage_ = *pa & ~(kPageSize - 1);
  return pa;
}

bool Vcpu::executingFrom(const std::vector<uint64_t>& pages) {
  // Without the block hook, PC (set at the instruction before a SYS hook) names the block's
  // page: a block ends before it would cross one of the engine's pages, and those are smaller
  // than the guest's.
  uint64_t pc = 0;
  if (blockStop_) uc_reg_read(uc_, UC_ARM64_REG_PC, &pc);
  else if (blockSize_ == 0) return false;
  const uint64_t first = blockStop_ ? pc : blockStart_;
  const uint64_t last = blockStop_ ? pc : blockStart_ + blockSize_ - 1;
  for (const uint64_t at : {first, last}) {
    const auto pa = guestPhysical(at);
    if (!pa) return true;  // not known: as if it were
    if (std::find(pages.begin(), pages.end(), *pa & ~(kPageSize - 1)) != pages.end())
      return true;
  }
  return false;
}

void Vcpu::noteDropped(const std::vector<uint64_t>& pages, bool all) {
  if (all || droppedCode_.size() + pages.size() > kMaxCleanedPages) {
    droppedCode_.clear();
    lastDroppedPage_.reset();
  } else {
    droppedCode_.insert(pages.begin(), pages.end());
  }
}

void Vcpu::flushTlb() {
  // A change of HCR_EL2.PTW is one of the writes the engine answers by emptying its TLB (the
  // bit means nothing without stage 2); system-register writes from outside do not, as a rule.
  translationChanged();
  uint64_t hcr = 0;
  if (readCp(kHCREncoding, &hcr) != HV_SUCCESS) return;
  writeCp(kHCREncoding, hcr ^ kHCR_PTW);
  writeCp(kHCREncoding, hcr);
}

void Vcpu::catchUpMaintenance() {
  const Vm::Maintenance m = vm_.takeMaintenance(index_);
  // Another vCPU's invalidation of single pages drops those pages' entries only, where the
  // engine's TLB keeps guest pages apart (TlbPages.h); code maintenance alone leaves the TLB.
  if (m.tlb || (!m.tlbPages.empty() && (!entry_ || !tlbPagesActive()))) {
    flushTlb();
  } else if (!m.tlbPages.empty()) {
    translationChanged();
    void* cpu = engineCpu();
    for (const uint64_t va : m.tlbPages) tlbFlushGuestPage(cpu, va);
  }
  dropCode(m.codePages, m.allCode);
}

bool Vcpu::dropCodeInPlace(const std::vector<uint64_t>& pages, bool all) {
  if (!dropCodeAvailable()) return false;
  // By the engine's RAM offsets (CodeDrop.h): the MMU and the TLB stay as they are.
  const auto ramOf = [&](uint64_t at, uint64_t size) -> const Mapping* {
    for (const Mapping& m : mapped_)
      if (at >= m.ipa && at + size <= m.ipa + m.size && !servedThroughWindow(m)) return &m;
    return nullptr;
  };
  bool dropped = true;
  if (all) {
    for (const Mapping& m : mapped_)
      if (!servedThroughWindow(m)) dropped = dropCodeAt(uc_, m.host, m.size) && dropped;
  } else {
    for (uint64_t page : pages)
      if (const Mapping* m = ramOf(page, kPageSize))
        dropped = dropCodeAt(uc_, static_cast<uint8_t*>(m->host) + (page - m->ipa),
                             kPageSize) && dropped;
  }
  return dropped;
}

void Vcpu::dropCode(const std::vector<uint64_t>& pages, bool all) {
  if (!all && pages.empty()) return;
  if (dropCodeInPlace(pages, all)) return;
  // The engine drops translated code by the address its MMU gives: with the guest's MMU off
  // for the moment (and no translation of it cached), that is the guest-physical page itself.
  constexpr uint16_t kSCTLR = encode(3, 0, 1, 0, 0);
  uint64_t sctlr = 0;
  if (readCp(kSCTLR, &sctlr) != HV_SUCCESS) return;
  if (sctlr & 1) {
    writeCp(kSCTLR, sctlr & ~uint64_t{1});
    flushTlb();
  }
  if (all) {
    // Every translation, mapping by mapping (each is one contiguous block of the engine's
    // memory). Not the engine's own flush of everything: that clears its whole code buffer
    // (1 GiB, faulted in on the first flush: seconds and a gigabyte of memory for a Linux boot).
    for (const Mapping& m : mapped_)
      if (!servedThroughWindow(m)) uc_ctl_remove_cache(uc_, m.ipa, m.ipa + m.size);
  } else {
    for (uint64_t page : pages) {
      const bool ram = std::any_of(mapped_.begin(), mapped_.end(), [&](const Mapping& r) {
        return page >= r.ipa && page + kPageSize <= r.ipa + r.size;
      });
      if (ram) uc_ctl_remove_cache(uc_, page, page + kPageSize);
    }
  }
  if (sctlr & 1) {
    writeCp(kSCTLR, sctlr);
    flushTlb();
  }
}

// The GIC's callbacks do not need PC; they forget the access (see ExceptionEntry).
uint64_t Vcpu::onDistributorRead(uc_engine* uc, uint64_t offset, unsigned size, void* self) {
  auto* v = static_cast<Vcpu*>(self);
  if (v->entry_) v->entry_->forgetDeviceAccess(uc);
  return v->vm_.gic()->readDistributor(offset, size);
}

void Vcpu::onDistributorWrite(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value,
                              void* self) {
  auto* v = static_cast<Vcpu*>(self);
  if (v->entry_) v->entry_->forgetDeviceAccess(uc);
  v->afterGicChange(v->vm_.gic()->writeDistributor(offset, size, value));
}

uint64_t Vcpu::onRedistributorRead(uc_engine* uc, uint64_t offset, unsigned size, void* self) {
  auto* v = static_cast<Vcpu*>(self);
  if (v->entry_) v->entry_->forgetDeviceAccess(uc);
  return v->vm_.gic()->readRedistributor(offset, size);
}

void Vcpu::onRedistributorWrite(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value,
                                void* self) {
  auto* v = static_cast<Vcpu*>(self);
  if (v->entry_) v->entry_->forgetDeviceAccess(uc);
  v->afterGicChange(v->vm_.gic()->writeRedistributor(offset, size, value));
}

hv_return_t Vcpu::getSysReg(hv_sys_reg_t reg, uint64_t* value) {
  if (Gic::isCpuInterfaceRegister(reg)) return HV_BAD_ARGUMENT;  // hv_gic_get_icc_reg
  if (reg == HV_SYS_REG_SP_EL0 || reg == HV_SYS_REG_SP_EL1) {
    // The stack pointer in use lives in SP; the other one in its banked copy.
    uint64_t cpsr = 0;
    uc_reg_read(uc_, UC_ARM64_REG_PSTATE, &cpsr);
    const bool el1 = (cpsr >> 2 & 3) == 1, spx = cpsr & 1;
    const bool current = reg == HV_SYS_REG_SP_EL1 ? (el1 && spx) : !spx;
    const int id = current ? UC_ARM64_REG_SP
                           : (reg == HV_SYS_REG_SP_EL1 ? UC_ARM64_REG_SP_EL1
                                                        : UC_ARM64_REG_SP_EL0);
    return uc_reg_read(uc_, id, value) == UC_ERR_OK ? HV_SUCCESS : HV_ERROR;
  }
  if (readEmulated(reg, value)) return HV_SUCCESS;
  return readCp(reg, value);
}

hv_return_t Vcpu::setSysReg(hv_sys_reg_t reg, uint64_t value) {
  if (Gic::isCpuInterfaceRegister(reg)) return HV_BAD_ARGUMENT;
  switch (reg) {
    case HV_SYS_REG_MPIDR_EL1:
      mpidr_ = value;
      if (Gic* gic = vm_.gic()) gic->setAffinity(index_, value);
      return HV_SUCCESS;
    case HV_SYS_REG_ID_AA64DFR0_EL1: dfr0_ = value; return HV_SUCCESS;
    case HV_SYS_REG_ID_AA64PFR0_EL1: pfr0_ = value; return HV_SUCCESS;
    case HV_SYS_REG_SP_EL0:
    case HV_SYS_REG_SP_EL1: {
      uint64_t cpsr = 0;
      uc_reg_read(uc_, UC_ARM64_REG_PSTATE, &cpsr);
      const bool el1 = (cpsr >> 2 & 3) == 1, spx = cpsr & 1;
      const bool current = reg == HV_SYS_REG_SP_EL1 ? (el1 && spx) : !spx;
      const int id = current ? UC_ARM64_REG_SP
                             : (reg == HV_SYS_REG_SP_EL1 ? UC_ARM64_REG_SP_EL1
                                                          : UC_ARM64_REG_SP_EL0);
      return uc_reg_write(uc_, id, &value) == UC_ERR_OK ? HV_SUCCESS : HV_ERROR;
    }
    default:
      break;
  }
  if (writeEmulated(reg, value)) return HV_SUCCESS;
  return writeCp(reg, value);
}

}  // namespace hypervisor

using hypervisor::Vcpu;

hv_return_t hv_vcpu_get_sys_reg(hv_vcpu_t vcpu, hv_sys_reg_t reg, uint64_t* value) {
  HV_INJECT("hv_vcpu_get_sys_reg", static_cast<uint64_t>(reg));
  if (!value) return HV_BAD_ARGUMENT;
  HV_OWNED_VCPU(vcpu);
  return v->getSysReg(reg, value);
}

hv_return_t hv_vcpu_set_sys_reg(hv_vcpu_t vcpu, hv_sys_reg_t reg, uint64_t value) {
  HV_INJECT("hv_vcpu_set_sys_reg", static_cast<uint64_t>(reg));
  HV_OWNED_VCPU(vcpu);
  return v->setSysReg(reg, value);
}

hv_return_t hv_vcpu_get_vtimer_mask(hv_vcpu_t vcpu, bool* masked) {
  HV_INJECT("hv_vcpu_get_vtimer_mask");
  if (!masked) return HV_BAD_ARGUMENT;
  HV_OWNED_VCPU(vcpu);
  *masked = v->vtimerMasked();
  return HV_SUCCESS;
}

hv_return_t hv_vcpu_set_vtimer_mask(hv_vcpu_t vcpu, bool masked) {
  HV_INJECT("hv_vcpu_set_vtimer_mask");
  HV_OWNED_VCPU(vcpu);
  v->setVtimerMasked(masked);
  return HV_SUCCESS;
}

hv_return_t hv_vcpu_get_vtimer_offset(hv_vcpu_t vcpu, uint64_t* offset) {
  HV_INJECT("hv_vcpu_get_vtimer_offset");
  if (!offset) return HV_BAD_ARGUMENT;
  HV_OWNED_VCPU(vcpu);
  *offset = v->vtimerOffset();
  return HV_SUCCESS;
}

hv_return_t hv_vcpu_set_vtimer_offset(hv_vcpu_t vcpu, uint64_t offset) {
  HV_INJECT("hv_vcpu_set_vtimer_offset");
  HV_OWNED_VCPU(vcpu);
  v->setVtimerOffset(offset);
  return HV_SUCCESS;
}
