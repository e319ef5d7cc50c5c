// The vCPU engine and its run/exit path: one Unicorn engine per vCPU over the shared guest
// memory, exits taken by stopping the engine, and the hv_vcpu_* calls.
//
// Stopping: an engine that is asked to stop while it executes a block of translated code
// leaves that block midway at its next load or store and resumes at the block's start,
// executing its first instructions twice (lost or doubled stores). So nothing inside the engine
// changes its interrupt state in the middle of a block: other threads and the register and MMIO
// hooks ask through Vcpu::requestStop, and the engine stops at the start of the next block,
// before any of its instructions: by the library's own exit request, with its checks after loads
// and stores left out of the translation (BlockStop.h), or else by a block hook that looks at
// Vcpu::stopWanted. The run loop then updates the virtual IRQ line and the timer outside the
// engine and starts it again. Exceptions (HVC, SMC, traps) and faults stop the engine at an
// exact PC by themselves.
//
// Threads: each vCPU's engine is only touched by its owner thread; others only set flags.
// The GIC is called without Vm::mutex.
#include "platform/hypervisor/Vcpu.h"

#include <algorithm>
#include <cstring>

#include "base/Clock.h"
#include "platform/hypervisor/CodeBuffer.h"
#include "platform/hypervisor/EnginePage.h"
#include "platform/hypervisor/GuestTranslation.h"
#include "platform/hypervisor/ParallelTranslation.h"
#include "platform/hypervisor/Syndrome.h"
#include "platform/hypervisor/TlbPages.h"
#include "platform/hypervisor/Vm.h"
#include "platform/hypervisor/WaitHint.h"

namespace hypervisor {

inline bool Vcpu::memoryChanged() {
  return vm_.mapGeneration() != mapGeneration_ || (!gicMapped_ && vm_.gic());
}

hv_return_t Vcpu::open(uint64_t vtimerOffset) {
  if (uc_open(UC_ARCH_ARM64, UC_MODE_ARM, &uc_) != UC_ERR_OK) {
    uc_ = nullptr;
    return HV_NO_RESOURCES;
  }
  // Before the first call below initialises the engine.
  EnginePage::applyTo(uc_);
  uc_hook hook;
  bool ok = uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&onInterrupt), this,
                        1, 0) == UC_ERR_OK;
  ok = ok && uc_hook_add(uc_, &hook,
                         UC_HOOK_MEM_READ_UNMAPPED | UC_HOOK_MEM_WRITE_UNMAPPED |
                             UC_HOOK_MEM_FETCH_UNMAPPED | UC_HOOK_MEM_PROT,
                         reinterpret_cast<void*>(&onUnmapped), this, 1, 0) == UC_ERR_OK;
  entry_ = ExceptionEntry::get();
  // Exits report the instruction making the access, not the start of its block: the engine
  // keeps PC exact at every load and store while any memory-access hook exists (which sends
  // each of them through its slow path), unless the entry finds that instruction itself.
  if (!entry_ || !entry_->findsAccessPc())
    ok = ok && uc_hook_add(uc_, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                           reinterpret_cast<void*>(&onMemoryAccess), this, 1, 0) == UC_ERR_OK;
  // No end address: with one, every start looks up the code page of that address for the
  // engine's exit check, and an address the guest can never reach is one whose translation
  // fails, again at every start (about half the cost of a device exit). Stops come from the
  // hooks, faults and uc_emu_stop only.
  ok = ok && uc_ctl_exits_enable(uc_) == UC_ERR_OK;
  // Stops at a block's start: by the library's own exit request where its checks after loads and
  // stores can be left out (BlockStop.h; refused accesses are then always abandoned at their
  // instruction, which needs the access's PC), else by a hook called at every block.
  if (entry_ && entry_->findsAccessPc()) blockStop_ = BlockStop::get();
  if (blockStop_) blockStop_->attach(uc_);
  else
    ok = ok && uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&onBlock), this,
                           1, 0) == UC_ERR_OK;
  ok = ok && uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&onMrs), this, 1, 0,
                         UC_ARM64_INS_MRS) == UC_ERR_OK;
  ok = ok && uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&onMsr), this, 1, 0,
                         UC_ARM64_INS_MSR) == UC_ERR_OK;
  ok = ok && uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&onSys), this, 1, 0,
                         UC_ARM64_INS_SYS) == UC_ERR_OK;
  if (countingInstructions())
    ok = ok && uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&onCode), this, 1,
                           0) == UC_ERR_OK;
  ok = ok && writeCp(encode(3, 6, 1, 1, 0), kSCR) == HV_SUCCESS;
  ok = ok && writeCp(encode(3, 4, 1, 1, 0), kHCR) == HV_SUCCESS;
  ok = ok && writeCp(encode(3, 4, 1, 1, 1), kMDCR) == HV_SUCCESS;
  uint64_t cpsr = kResetCPSR;
  ok = ok && uc_reg_write(uc_, UC_ARM64_REG_PSTATE, &cpsr) == UC_ERR_OK;
  ok = ok && readCp(HV_SYS_REG_ID_AA64DFR0_EL1, &dfr0_) == HV_SUCCESS;
  ok = ok && readCp(HV_SYS_REG_ID_AA64PFR0_EL1, &pfr0_) == HV_SUCCESS;
  uint32_t enginePage = 0;
  ok = ok && uc_ctl(uc_, UC_CTL_READ(UC_CTL_UC_PAGE_SIZE, 1), &enginePage) == UC_ERR_OK;
  if (!ok) return HV_ERROR;
  enginePage_ = enginePage;
  if (entry_ && entry_->hasRegisters()) xregs_ = entry_->xregs(uc_);
  // Stores to RAM pages without code stay in translated code (StorePath.h).
  if (entry_) storePathAttach(uc_, *entry_);
  // Guest pages stay out of the library's large-page range (TlbPages.h).
  tlbPagesAttach(uc_);
  // The GIC system-register interface is implemented (ID_AA64PFR0_EL1.GIC = 1).
  pfr0_ = (pfr0_ & ~(uint64_t{0xF} << 24)) | (uint64_t{1} << 24);
  mpidr_ = static_cast<uint64_t>(index_) | (uint64_t{1} << 31);
  vtimerOffset_ = vtimerOffset;
  if (Gic* gic = vm_.gic()) gic->addCpu(index_, mpidr_);
  // Memory mapped so far (and the windows around it) is set up now rather than at the first
  // run, so that a guest starts executing promptly.
  const hv_return_t r = memoryChanged() ? syncMemory() : HV_SUCCESS;
  if (r == HV_SUCCESS && blockStop_) kickable_.store(uc_, std::memory_order_release);
  return r;
}


bool Vcpu::servedThroughWindow(const Mapping& m) const {
  // Read-only data (a flash in read-array mode) is read from the host buffer by a window, so
  // that mapping and unmapping it again only switches the window; changing the engine's own
  // regions costs it time in proportion to their size.
  return entry_ && m.flags == HV_MEMORY_READ;
}

Vcpu::Window* Vcpu::windowAt(uint64_t base, uint64_t size) {
  for (const auto& w : windows_)
    if (w->base == base && w->size == size) return w.get();
  return nullptr;
}

hv_return_t Vcpu::syncMemory() {
  Gic* gic = vm_.gic();
  std::vector<std::pair<uint64_t, uint64_t>> added;  // ranges that windows must leave
  std::vector<Mapping> served;                         // need a window of their own
  if (vm_.mapGeneration() != mapGeneration_) {
    auto [maps, generation] = vm_.mappings();
    const auto listed = [](const std::vector<Mapping>& list, const Mapping& m) {
      return std::find(list.begin(), list.end(), m) != list.end();
    };
    for (const Mapping& m : mapped_) {
      if (listed(maps, m)) continue;
      if (!servedThroughWindow(m)) {
        tlbUnmapRegion(uc_, m.ipa, m.size);
      } else if (Window* w = windowAt(m.ipa, m.size)) {
        w->host = nullptr;  // a device window again: accesses exit
      }
    }
    for (const Mapping& m : maps) {
      if (listed(mapped_, m)) continue;
      if (servedThroughWindow(m)) {
        if (Window* w = windowAt(m.ipa, m.size)) {
          w->host = static_cast<const uint8_t*>(m.host);
          continue;
        }
        served.push_back(m);
      }
      added.emplace_back(m.ipa, m.ipa + m.size);
    }
    if (gic && !gicMapped_) {
      const auto& c = gic->config();
      added.emplace_back(c.distributorBase, c.distributorBase + Gic::kDistributorSize);
      added.emplace_back(c.redistributorBase,
                         c.redistributorBase + Gic::kRedistributorRegionSize);
    }
    releaseWindows(added);
    for (const Mapping& m : maps) {
      if (listed(mapped_, m) || servedThroughWindow(m)) continue;
      if (uc_mem_map_ptr(uc_, m.ipa, m.size, ucPermissions(m.flags), m.host) != UC_ERR_OK)
        return HV_ERROR;
    }
    for (const Mapping& m : served)
      if (!mapWindow(m.ipa, m.size, static_cast<const uint8_t*>(m.host))) return HV_ERROR;
    mapped_ = std::move(maps);
    mapGeneration_ = generation;
    translationChanged();
  } else if (gic && !gicMapped_) {
    const auto& c = gic->config();
    releaseWindows({{c.distributorBase, c.distributorBase + Gic::kDistributorSize},
                    {c.redistributorBase, c.redistributorBase + Gic::kRedistributorRegionSize}});
  }
  if (gic && !gicMapped_) {
    const auto& c = gic->config();
    if (uc_mmio_map(uc_, c.distributorBase, Gic::kDistributorSize, &onDistributorRead, this,
                    &onDistributorWrite, this) != UC_ERR_OK ||
        uc_mmio_map(uc_, c.redistributorBase, Gic::kRedistributorRegionSize,
                    &onRedistributorRead, this, &onRedistributorWrite, this) != UC_ERR_OK)
      return HV_ERROR;
    gicMapped_ = true;
  }
  return coverAddressSpace();
}

bool Vcpu::mapWindow(uint64_t base, uint64_t size, const uint8_t* host) {
  auto w = std::make_unique<Window>(Window{this, base, size, host});
  if (uc_mmio_map(uc_, base, size, &onWindowRead, w.get(), &onWindowWrite, w.get()) != UC_ERR_OK)
    return false;
  // Executable too: the emulator checks a fetch's virtual address against this region.
  uc_mem_protect(uc_, base, size, UC_PROT_ALL);
  windows_.push_back(std::move(w));
  return true;
}

void Vcpu::releaseWindows(const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  std::erase_if(windows_, [&](const std::unique_ptr<Window>& w) {
    for (const auto& [start, end] : ranges) {
      if (w->base < end && start < w->base + w->size) {
        tlbUnmapRegion(uc_, w->base, w->size);
        return true;
      }
    }
    return false;
  });
}

hv_return_t Vcpu::coverAddressSpace() {
  // Without the engine's internals an access cannot be abandoned from a window; accesses
  // outside memory then stop the engine through the unmapped-access hook (physical addresses
  // only, so devices are unreachable with the guest MMU on).
  if (!entry_) return HV_SUCCESS;
  std::vector<std::pair<uint64_t, uint64_t>> used;  // [start, end)
  for (const Mapping& m : mapped_) used.emplace_back(m.ipa, m.ipa + m.size);
  if (gicMapped_) {
    const auto& c = vm_.gic()->config();
    used.emplace_back(c.distributorBase, c.distributorBase + Gic::kDistributorSize);
    used.emplace_back(c.redistributorBase, c.redistributorBase + Gic::kRedistributorRegionSize);
  }
  for (const auto& w : windows_) used.emplace_back(w->base, w->base + w->size);
  std::sort(used.begin(), used.end());
  // Windows are naturally aligned power-of-two blocks, small near the used ranges: removing
  // one costs the emulator time in proportion to its size, and a later mapping only removes
  // the blocks it overlaps.
  const auto coverGap = [&](uint64_t at, uint64_t end) {
    while (at < end) {
      uint64_t size = at ? at & (~at + 1) : uint64_t{1} << 62;
      while (size > end - at) size >>= 1;
      if (!mapWindow(at, size, nullptr)) return false;
      at += size;
    }
    return true;
  };
  const auto cover = [&](uint64_t from, uint64_t to) {
    uint64_t at = from;
    for (const auto& [start, end] : used) {
      if (end <= at) continue;
      if (start >= to) break;
      if (start > at && !coverGap(at, start)) return false;
      at = std::max(at, end);
    }
    return at >= to || coverGap(at, to);
  };
  return cover(0, kLowerHalfEnd) && cover(kUpperHalfStart, kUpperHalfEnd) ? HV_SUCCESS
                                                                           : HV_ERROR;
}

hv_return_t Vcpu::run() {
  for (;;) {
    // Looked at before it is cleared: a locked exchange on every entry costs more than the load.
    if (cancelRequested.load(std::memory_order_relaxed) && cancelRequested.exchange(false)) {
      vm_.leaveQueue(*this);
      exit_ = {};
      exit_.reason = HV_EXIT_REASON_CANCELED;
      return HV_SUCCESS;
    }
    if (memoryChanged() && syncMemory() != HV_SUCCESS) {
      vm_.leaveQueue(*this);
      return HV_ERROR;
    }
    if (!vm_.acquire(*this)) continue;
    // Requests made from here on stop the engine; earlier ones are served right now.
    refreshRequested.store(false, std::memory_order_relaxed);
    // Cleared with a full barrier, so that the loads below (cancel, the GIC's generation) come
    // after it and a request made meanwhile is not overwritten. Nothing to clear (the usual
    // case) needs no barrier: a request then stays set and stops the engine.
    if (stopWanted.load()) stopWanted.store(false);
    if (cancelRequested.load()) {
      vm_.release(*this);
      continue;
    }
    // A timer that is off or masked cannot fire: no clock read on every entry.
    const bool fires = (cntvCtl_ & 3) == 1 && timerFires(base::hostTicks());
    // After the flags were cleared: a GIC change made from here on stops the engine.
    if (Gic* gic = vm_.gic(); gic && (fires != timerLine_ || gic->generation() != gicSeen_)) {
      gicSignalled_ = gic->setPrivateLineAndSignalled(index_, Gic::kVirtualTimerIntid, fires,
                                                      &gicSeen_);
      timerLine_ = fires;
    }
    if (fires && !vtimerMasked_) {
      vm_.release(*this);
      vtimerMasked_ = true;
      exit_ = {};
      exit_.reason = HV_EXIT_REASON_VTIMER_ACTIVATED;
      return HV_SUCCESS;
    }
    // After the flags were cleared, so that a deadline already passed stops the engine at once.
    // acquire() left the deadline at "none"; only a real one needs the scheduler.
    if (const uint64_t deadline = fires ? UINT64_MAX : timerDeadline(); deadline != UINT64_MAX)
      vm_.setDeadline(*this, deadline);
    setVirq(gicSignalled_);
    // Another engine may have written what this one holds exclusively: a store-exclusive may
    // then fail, but never succeed on stale data.
    if (othersRan && entry_) entry_->clearExclusive(uc_);
    if (vm_.hasMaintenance(index_)) catchUpMaintenance();
    if (dropAllCode_ || !dropCode_.empty()) {
      dropCode(dropCode_, dropAllCode_);
      noteDropped(dropCode_, dropAllCode_);
      dropCode_.clear();
      dropAllCode_ = false;
    }
    codePageReported_.reset();
    cleaningKind_ = 0;
    othersRan = false;
    pendingExit_.reset();
    pcAfterStop_.reset();
    pcAtStop_.reset();
    uint64_t pc = 0;
    if (pc_) pc = *pc_;
    else uc_reg_read(uc_, UC_ARM64_REG_PC, &pc);
    pc_.reset();  // the engine's PC is the one from here on
    tExecutingVcpu = this;
    setParallelTranslation(vm_.parallel());
    const uc_err err = uc_emu_start(uc_, pc, 0, 0, 0);  // the end address is not used
    tExecutingVcpu = nullptr;
    // Outside execution, before the library would start its full buffer over (CodeBuffer.h).
    if (takeCodeBufferFull() && uc_ctl(uc_, UC_CTL_WRITE(UC_CTL_TB_FLUSH, 0)) == UC_ERR_OK) {
      translationChanged();  // translated code's places are used again: the kept access goes
      noteCodeBufferFlush();
      releaseEmptiedCodeBuffer();
    }
    vm_.release(*this, !pendingExit_ && err == UC_ERR_OK);
    if (pcAfterStop_) {
      uc_reg_write(uc_, UC_ARM64_REG_PC, &*pcAfterStop_);
      pc_ = pcAfterStop_;
    } else {
      pc_ = pcAtStop_;
    }
    if (pendingExit_) {
      exit_ = *pendingExit_;
      return HV_SUCCESS;
    }
    if (err != UC_ERR_OK) return HV_ERROR;
  }
}

std::optional<uint64_t> Vcpu::guestPhysical(uint64_t va) {
  if (!sctlrKnown_) sctlrKnown_ = readCp(HV_SYS_REG_SCTLR_EL1, &sctlr_) == HV_SUCCESS;
  // Every exit translates PC; with the MMU off the other registers are not needed.
  if (!(sctlr_ & 1)) return va;
  TranslationRegisters regs;
  regs.sctlr = sctlr_;
  readCp(encode(3, 0, 2, 0, 2), &regs.tcr);
  readCp(encode(3, 0, 2, 0, 0), &regs.ttbr0);
  readCp(encode(3, 0, 2, 0, 1), &regs.ttbr1);
  return translateStage1(regs, va, [&](uint64_t gpa) -> std::optional<uint64_t> {
    for (const Mapping& m : mapped_) {
      if (gpa >= m.ipa && gpa + 8 <= m.ipa + m.size) {
        uint64_t v = 0;
        std::memcpy(&v, static_cast<uint8_t*>(m.host) + (gpa - m.ipa), 8);
        return v;
      }
    }
    return std::nullopt;
  });
}

uint64_t Vcpu::onWindowRead(uc_engine*, uint64_t offset, unsigned size, void* window) {
  auto* w = static_cast<Window*>(window);
  if (w->host) [[unlikely]] return w->vcpu->readServed(*w, offset, size);
  w->vcpu->deviceAccess(w->base + offset, false);
}

uint64_t Vcpu::readServed(const Window& w, uint64_t offset, unsigned size) {
  const uint64_t ipa = w.base + offset;
  if (size <= 8 && offset + size <= w.size) {
    // An instruction fetch (at PC) from non-executable memory must fault instead. PC and its
    // physical address share the page offset, so most reads skip the translation.
    uint64_t pc = 0;
    if (entry_->hasRegisters()) pc = entry_->pc(uc_);
    else uc_reg_read(uc_, UC_ARM64_REG_PC, &pc);
    if ((pc & (kPageSize - 1)) != (ipa & (kPageSize - 1)) || guestPhysical(pc) != ipa) {
      entry_->forgetDeviceAccess(uc_);
      uint64_t v = 0;
      for (unsigned i = 0; i < size; ++i) v |= uint64_t{w.host[offset + i]} << (8 * i);
      return v;
    }
  }
  deviceAccess(ipa, false);
}

void Vcpu::onWindowWrite(uc_engine*, uint64_t offset, unsigned, uint64_t, void* window) {
  auto* w = static_cast<Window*>(window);
  w->vcpu->deviceAccess(w->base + offset, true);
}

void Vcpu::deviceAccess(uint64_t ipa, bool write) {
  // An access from translated code comes from an instruction of the block being executed;
  // when only one of its instructions can access memory, that is the one, and the library's
  // search of its translation (about a sixth of an exit) is not needed.
  const uintptr_t hostPc = entry_->takeDeviceAccessReturn(uc_);
  if (hostPc && xregs_) {
    if (!keptAccessFor(hostPc)) [[unlikely]] {
      if (const auto a = soleAccessOfBlock()) keepAccess(hostPc, a->pc, a->insn);
    }
    if (keptAccessFor(hostPc)) [[likely]] {
      const KeptAccess& a = keptAccess_;
      entry_->setPc(uc_, a.pc);
      pcAtStop_ = a.pc;
      setPendingExit(a.syndrome[write], ipa, ipa);
      uc_emu_stop(uc_);
      entry_->abandonInstruction(uc_);
    }
  }
  uint64_t pc = 0;
  const bool searched = entry_->findsAccessPc() && entry_->restorePcFrom(uc_, hostPc);
  if (entry_->findsAccessPc() && !searched)
    entry_->restoreHookPc(uc_);  // the page-table walker of a load or store, on the stack
  if (entry_->hasRegisters()) pc = entry_->pc(uc_);
  else uc_reg_read(uc_, UC_ARM64_REG_PC, &pc);
  const std::optional<uint64_t> pa = guestPhysical(pc);
  pcAtStop_ = pc;
  if (!write && pa == ipa) {
    // Executing from a device window: there is nothing to run.
    setPendingException(kECInstructionAbortLower, 0x06, pc, ipa);
  } else {
    const uint32_t insn = wordAt(pa);
    if (searched && pa) keepAccess(hostPc, pc, insn);
    setPendingException(kECDataAbortLower, dataAbortISS(insn, write), ipa, ipa);
  }
  // The instruction is abandoned before it changes anything and the engine stops at it, as
  // for an access outside memory; the monitor completes it.
  uc_emu_stop(uc_);
  entry_->abandonInstruction(uc_);
}

void Vcpu::keepAccess(uintptr_t hostPc, uint64_t pc, uint32_t insn) {
  KeptAccess& a = keptAccess_;
  a.hostPc = hostPc;
  a.translation = translationGeneration_;
  a.pc = pc;
  a.syndrome[0] = makeSyndrome(kECDataAbortLower, dataAbortISS(insn, false));
  a.syndrome[1] = makeSyndrome(kECDataAbortLower, dataAbortISS(insn, true));
}

std::optional<Vcpu::SoleAccess> Vcpu::soleAccessOfBlock() {
  const uint64_t start = blockStart_, size = blockSize_;
  // Within one page, so that one translation gives every instruction.
  if (size == 0 || size % 4 || ((start ^ (start + size - 1)) & ~(kPageSize - 1))) return {};
  const auto base = guestPhysical(start);
  if (!base) return {};
  const uint8_t* code = nullptr;
  for (const Mapping& m : mapped_) {
    if (*base >= m.ipa && *base + size <= m.ipa + m.size) {
      code = static_cast<const uint8_t*>(m.host) + (*base - m.ipa);
      break;
    }
  }
  if (!code) return {};
  uint64_t found = size;
  uint32_t insn = 0;
  for (uint64_t at = 0; at < size; at += 4) {
    uint32_t word;
    std::memcpy(&word, code + at, 4);
    if (!mayAccessMemory(word)) continue;
    if (found != size) return {};  // two candidates: the library must say which
    found = at;
    insn = word;
  }
  if (found == size) return {};
  return SoleAccess{start + found, insn};
}

uint32_t Vcpu::instructionAt(uint64_t pc) { return wordAt(guestPhysical(pc)); }

uint32_t Vcpu::wordAt(std::optional<uint64_t> pa) {
  if (!pa) return 0;
  for (const Mapping& m : mapped_) {
    if (*pa >= m.ipa && *pa + 4 <= m.ipa + m.size) {
      const uint8_t* b = static_cast<uint8_t*>(m.host) + (*pa - m.ipa);
      return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
    }
  }
  return 0;
}

void Vcpu::setPendingExit(uint64_t syndrome, uint64_t va, uint64_t ipa) {
  hv_vcpu_exit_t& e = pendingExit_.emplace();
  e.reason = HV_EXIT_REASON_EXCEPTION;
  e.exception.syndrome = syndrome;
  e.exception.virtual_address = va;
  e.exception.physical_address = ipa;
}

bool Vcpu::onUnmapped(uc_engine* uc, uc_mem_type type, uint64_t address, int, int64_t,
                      void* self) {
  auto* v = static_cast<Vcpu*>(self);
  uint64_t pc = 0;
  uc_reg_read(uc, UC_ARM64_REG_PC, &pc);
  uint64_t ipa = address;
  if (type == UC_MEM_WRITE_PROT || type == UC_MEM_READ_PROT || type == UC_MEM_FETCH_PROT) {
    // The engine checks permissions against the region at the access's virtual address. With
    // the guest's MMU on that region may have nothing to do with the access (a user address that
    // equals the flash's physical range): the access goes on when the page it really reaches
    // permits it, and a true refusal is reported at the real address. An address the guest's
    // tables do not map (a page not faulted in yet) goes on too: the engine's MMU then raises
    // the guest's own translation fault. (With the MMU off every address translates to itself.)
    const auto pa = v->guestPhysical(address);
    if (!pa) return true;
    ipa = *pa;
    const hv_memory_flags_t need = type == UC_MEM_WRITE_PROT  ? HV_MEMORY_WRITE
                                   : type == UC_MEM_READ_PROT ? HV_MEMORY_READ
                                                              : HV_MEMORY_EXEC;
    for (const Mapping& m : v->mapped_) {
      if (ipa >= m.ipa && ipa < m.ipa + m.size) {
        if (ipa != address && (m.flags & need)) return true;
        break;
      }
    }
  }
  // Accesses the mapping does not permit fault like accesses to no mapping, as a stage-2
  // permission fault would.
  if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT) {
    v->setPendingException(kECInstructionAbortLower, 0x06, address, ipa);
    return false;  // stops the engine at the fetch, which is PC
  }
  // A load or store is abandoned at its instruction, as a device access is.
  const bool abandon = v->entry_ && v->entry_->findsAccessPc() && v->entry_->restoreHookPc(uc);
  if (abandon) uc_reg_read(uc, UC_ARM64_REG_PC, &pc);
  const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
  v->setPendingException(kECDataAbortLower, dataAbortISS(v->instructionAt(pc), write), address,
                         ipa);
  if (!abandon) return false;  // with the memory-access hook, this stops the engine at the access
  v->pcAtStop_ = pc;
  uc_emu_stop(uc);
  v->entry_->abandonInstruction(uc);
}

void Vcpu::onInterrupt(uc_engine* uc, uint32_t intno, void* self) {
  auto* v = static_cast<Vcpu*>(self);
  uint64_t pc = 0;
  uc_reg_read(uc, UC_ARM64_REG_PC, &pc);
  if (v->deliversToGuest(intno, pc)) {
    v->entry_->enter(uc);
    return;
  }
  switch (intno) {
    case 11:  // HVC: PC already follows the instruction, as the platform reports it
      v->setPendingException(kECHVC, exceptionImmediate(v->instructionAt(pc - 4)), 0, 0);
      break;
    case 13:  // SMC: reported at the instruction
      v->setPendingException(kECSMC, exceptionImmediate(v->instructionAt(pc - 4)), 0, 0);
      v->pcAfterStop_ = pc - 4;
      break;
    case 1: {  // undefined at EL1, or trapped to EL2: WFI/WFE, PMU and unknown registers
      const uint32_t insn = v->instructionAt(pc);
      if (isWFI(insn) || isWFE(insn)) {
        // CV = 1, COND = 0b1110 (always), TI.
        v->setPendingException(kECWFx, 1u << 24 | 0xEu << 20 | (isWFE(insn) ? 1 : 0), 0, 0);
      } else if (isSysregInstruction(insn)) {
        v->setPendingException(kECSysreg, sysregISS(insn), 0, 0);
      } else {
        v->setPendingException(kECUnknown, 0, 0, 0);
      }
      break;
    }
    case 2:  // SVC
      v->setPendingException(kECSVC, exceptionImmediate(v->instructionAt(pc - 4)), 0, 0);
      break;
    case 3:
      v->setPendingException(kECInstructionAbortSame, 0, pc, pc);
      break;
    case 4:
      v->setPendingException(kECDataAbortSame, 0, 0, 0);
      break;
    case 7:
      v->setPendingException(kECBreakpoint, exceptionImmediate(v->instructionAt(pc)), 0, 0);
      break;
    default:
      return;  // interrupts taken by the guest
  }
  uc_emu_stop(uc);
}

void Vcpu::waitHint() {
  // PC already follows the hint: the engine stops there, and the run loop's release and
  // acquire let the waiting vCPU go first.
  if (vm_.othersWaiting()) uc_emu_stop(uc_);
}

bool Vcpu::deliversToGuest(uint32_t intno, uint64_t pc) {
  // UNDEF, SVC, prefetch and data aborts, BRK.
  if (!entry_ || !(intno <= 4 || intno == 7) || intno == 0) return false;
  if (entry_->targetEl(uc_) != 1) return false;  // traps to the hypervisor stay exits
  if (intno == 1) {
    // A system register the CPU does not know, used at EL1, is the monitor's to emulate.
    uint64_t cpsr = 0;
    uc_reg_read(uc_, UC_ARM64_REG_PSTATE, &cpsr);
    const uint32_t insn = instructionAt(pc);
    if (isWFI(insn) || isWFE(insn)) return false;
    if ((cpsr >> 2 & 3) == 1 && isSysregInstruction(insn)) return false;
  }
  return true;
}

void Vcpu::skipInstruction() {
  uint64_t pc = 0;
  uc_reg_read(uc_, UC_ARM64_REG_PC, &pc);
  pc += 4;
  uc_reg_write(uc_, UC_ARM64_REG_PC, &pc);
}

hv_return_t Vcpu::getOtherReg(hv_reg_t reg, uint64_t* value) {
  if (reg == HV_REG_PC) {
    uint64_t pc = 0;
    if (uc_reg_read(uc_, UC_ARM64_REG_PC, &pc) != UC_ERR_OK) return HV_ERROR;
    pc_ = pc;
    *value = pc;
    return HV_SUCCESS;
  }
  int id;
  if (reg <= HV_REG_X30) id = ucGeneralRegister(reg);
  else if (reg == HV_REG_FPCR) id = UC_ARM64_REG_FPCR;
  else if (reg == HV_REG_FPSR) id = UC_ARM64_REG_FPSR;
  else if (reg == HV_REG_CPSR) id = UC_ARM64_REG_PSTATE;
  else return HV_BAD_ARGUMENT;
  *value = 0;
  return uc_reg_read(uc_, id, value) == UC_ERR_OK ? HV_SUCCESS : HV_ERROR;
}

hv_return_t Vcpu::setOtherReg(hv_reg_t reg, uint64_t value) {
  int id;
  if (reg <= HV_REG_X30) id = ucGeneralRegister(reg);
  else if (reg == HV_REG_FPCR) id = UC_ARM64_REG_FPCR;
  else if (reg == HV_REG_FPSR) id = UC_ARM64_REG_FPSR;
  else if (reg == HV_REG_CPSR) return setPstate(value);
  else return HV_BAD_ARGUMENT;
  return uc_reg_write(uc_, id, &value) == UC_ERR_OK ? HV_SUCCESS : HV_ERROR;
}

hv_return_t Vcpu::setPstate(uint64_t value) {
  // The engine keeps the stack pointer in use in SP and the other one banked: a change of mode
  // moves them, as taking or returning from an exception would.
  const auto bank = [](uint64_t cpsr) {
    return (cpsr & 1) && (cpsr >> 2 & 3) == 1 ? UC_ARM64_REG_SP_EL1 : UC_ARM64_REG_SP_EL0;
  };
  uint64_t before = 0, sp = 0;
  uc_reg_read(uc_, UC_ARM64_REG_PSTATE, &before);
  uc_reg_read(uc_, UC_ARM64_REG_SP, &sp);
  uc_reg_write(uc_, bank(before), &sp);
  if (uc_reg_write(uc_, UC_ARM64_REG_PSTATE, &value) != UC_ERR_OK) return HV_ERROR;
  uc_reg_read(uc_, bank(value), &sp);
  uc_reg_write(uc_, UC_ARM64_REG_SP, &sp);
  // The engine caches the exception level; a host write of PSTATE must refresh it.
  if (entry_) entry_->rebuildState(uc_);
  return HV_SUCCESS;
}

hv_return_t Vcpu::getSimd(hv_simd_fp_reg_t reg, hv_simd_fp_uchar16_t* value) {
  if (reg > HV_SIMD_FP_REG_Q31) return HV_BAD_ARGUMENT;
  uint8_t bytes[16] = {};
  if (uc_reg_read(uc_, UC_ARM64_REG_Q0 + static_cast<int>(reg), bytes) != UC_ERR_OK)
    return HV_ERROR;
  std::memcpy(&value->low, bytes, 8);
  std::memcpy(&value->high, bytes + 8, 8);
  return HV_SUCCESS;
}

hv_return_t Vcpu::setSimd(hv_simd_fp_reg_t reg, hv_simd_fp_uchar16_t value) {
  if (reg > HV_SIMD_FP_REG_Q31) return HV_BAD_ARGUMENT;
  uint8_t bytes[16];
  std::memcpy(bytes, &value.low, 8);
  std::memcpy(bytes + 8, &value.high, 8);
  return uc_reg_write(uc_, UC_ARM64_REG_Q0 + static_cast<int>(reg), bytes) == UC_ERR_OK
             ? HV_SUCCESS
             : HV_ERROR;
}

// ---- the calling convention of every vCPU function ----

constinit thread_local std::array<Vcpu*, kMaxVcpus> tOwnedVcpus [[gnu::tls_model("initial-exec")]]{};

hv_return_t notOwnedVcpu(hv_vcpu_t id) {
  auto vm = currentVm();
  if (!vm) return HV_DENIED;
  return vm->vcpu(id) ? HV_DENIED : HV_BAD_ARGUMENT;
}

}  // namespace hypervisor

using hypervisor::Vcpu;

// ---- vCPUs ----

hv_return_t hv_vcpu_create(hv_vcpu_t* vcpu, hv_vcpu_exit_t** exit, hv_vcpu_config_t config) {
  if (!vcpu || !exit || config) return HV_BAD_ARGUMENT;
  auto vm = hypervisor::currentVm();
  if (!vm) return HV_DENIED;
  const hv_return_t r = vm->createVcpu(vcpu, exit);
  if (r == HV_SUCCESS) hypervisor::tOwnedVcpus[*vcpu] = vm->vcpu(*vcpu).get();
  return r;
}

hv_return_t hv_vcpu_destroy(hv_vcpu_t vcpu) {
  HV_INJECT("hv_vcpu_destroy");
  Vcpu* v = nullptr;
  if (auto r = hypervisor::ownedVcpu(vcpu, v); r != HV_SUCCESS) return r;
  hypervisor::tOwnedVcpus[vcpu] = nullptr;
  return v->vm().destroyVcpu(vcpu);
}

hv_return_t hv_vcpu_run(hv_vcpu_t vcpu) {
  HV_INJECT("hv_vcpu_run");
  Vcpu* v = nullptr;
  if (auto r = hypervisor::ownedVcpu(vcpu, v); r != HV_SUCCESS) return r;
  return v->run();
}

hv_return_t hv_vcpus_exit(const hv_vcpu_t* vcpus, uint32_t vcpu_count) {
  HV_INJECT("hv_vcpus_exit");
  auto vm = hypervisor::currentVm();
  if (!vm) return HV_DENIED;
  if (!vcpus && vcpu_count) return HV_BAD_ARGUMENT;
  for (uint32_t i = 0; i < vcpu_count; ++i)
    if (!vm->vcpu(vcpus[i])) return HV_BAD_ARGUMENT;
  for (uint32_t i = 0; i < vcpu_count; ++i)
    if (auto v = vm->vcpu(vcpus[i])) vm->requestExit(*v);
  return HV_SUCCESS;
}

#define HV_OWNED_VCPU(id)                                                          \
  Vcpu* v = nullptr;                                                               \
  if (auto ownedResult = hypervisor::ownedVcpu(id, v); ownedResult != HV_SUCCESS) \
  return ownedResult

namespace {

// The register calls with an injected failure or from a thread that does not own the vCPU:
// out of line, so that the usual call saves no registers.
[[gnu::noinline]] hv_return_t getRegChecked(hv_vcpu_t vcpu, hv_reg_t reg, uint64_t* value) {
  HV_INJECT("hv_vcpu_get_reg", static_cast<uint64_t>(reg));
  if (!value) return HV_BAD_ARGUMENT;
  HV_OWNED_VCPU(vcpu);
  return v->getReg(reg, value);
}

[[gnu::noinline]] hv_return_t setRegChecked(hv_vcpu_t vcpu, hv_reg_t reg, uint64_t value) {
  HV_INJECT("hv_vcpu_set_reg", static_cast<uint64_t>(reg));
  HV_OWNED_VCPU(vcpu);
  return v->setReg(reg, value);
}

}  // namespace

hv_return_t hv_vcpu_get_reg(hv_vcpu_t vcpu, hv_reg_t reg, uint64_t* value) {
  if (!hypervisor::injecting() && value && vcpu < hypervisor::kMaxVcpus) [[likely]] {
    if (Vcpu* v = hypervisor::tOwnedVcpus[vcpu]) [[likely]]
      return v->getReg(reg, value);
  }
  return getRegChecked(vcpu, reg, value);
}

hv_return_t hv_vcpu_set_reg(hv_vcpu_t vcpu, hv_reg_t reg, uint64_t value) {
  if (!hypervisor::injecting() && vcpu < hypervisor::kMaxVcpus) [[likely]] {
    if (Vcpu* v = hypervisor::tOwnedVcpus[vcpu]) [[likely]]
      return v->setReg(reg, value);
  }
  return setRegChecked(vcpu, reg, value);
}

hv_return_t hv_vcpu_get_simd_fp_reg(hv_vcpu_t vcpu, hv_simd_fp_reg_t reg,
                                    hv_simd_fp_uchar16_t* value) {
  HV_INJECT("hv_vcpu_get_simd_fp_reg", static_cast<uint64_t>(reg));
  if (!value) return HV_BAD_ARGUMENT;
  HV_OWNED_VCPU(vcpu);
  return v->getSimd(reg, value);
}

hv_return_t hv_vcpu_set_simd_fp_reg(hv_vcpu_t vcpu, hv_simd_fp_reg_t reg,
                                    hv_simd_fp_uchar16_t value) {
  HV_INJECT("hv_vcpu_set_simd_fp_reg", static_cast<uint64_t>(reg));
  HV_OWNED_VCPU(vcpu);
  return v->setSimd(reg, value);
}
