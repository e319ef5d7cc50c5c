// Locating the engine's CPU state. Memory of the engine is read with process_vm_readv, so a
// wrong guess reads nothing instead of faulting.
#include "platform/hypervisor/ExceptionEntry.h"

#include <execinfo.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/hypervisor/LibrarySymbol.h"

namespace hypervisor {

namespace {

using DoInterrupt = void (*)(void* cpuState);
using RebuildHflags = void (*)(void* env);
using LoopExit = void (*)(void* cpuState);
using RestoreState = bool (*)(void* cpuState, uintptr_t hostPc, bool willExit);

DoInterrupt gDoInterrupt = nullptr;
RebuildHflags gRebuildHflags = nullptr;
LoopExit gLoopExit = nullptr;
RestoreState gRestoreState = nullptr;

constexpr uint64_t kCode = 0x10000;
constexpr uint64_t kVectors = 0x11000;
constexpr uint64_t kProbeDevice = 0x40000;
constexpr uint64_t kProbeRom = 0x50000;
constexpr size_t kProbeRam = 0x10000;
// How far from the CPU state the register file may lie, and how large the register file is.
constexpr size_t kCpuSearch = 0x20000;
constexpr size_t kEnvSearch = 0x10000;
constexpr size_t kXregs = 64;  // after the 16 AArch32 registers

uint64_t planted(int i) { return 0x6B656C746F000000ull | static_cast<uint64_t>(i) * 0x10101; }

// Copies what is readable of [address, address + size) in page-sized pieces; unreadable pieces
// stay zero. Returns false when nothing was readable.
bool safeRead(uintptr_t address, void* out, size_t size) {
  std::memset(out, 0, size);
  bool any = false;
  size_t done = 0;
  while (done < size) {
    const size_t piece = std::min<size_t>(size - done, 0x1000 - ((address + done) & 0xFFF));
    iovec local{static_cast<uint8_t*>(out) + done, piece};
    iovec remote{reinterpret_cast<void*>(address + done), piece};
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(piece))
      any = true;
    done += piece;
  }
  return any;
}

uint64_t word(const std::vector<uint8_t>& bytes, size_t offset) {
  uint64_t v = 0;
  std::memcpy(&v, bytes.data() + offset, 8);
  return v;
}

uint32_t word32(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

struct Probe {
  uc_engine* uc = nullptr;
  std::vector<uint8_t> ram = std::vector<uint8_t>(kProbeRam);
  uintptr_t env = 0;
  std::optional<std::vector<uint8_t>> snapshot;  // the register file at the last exception
  int intno = -1;
  bool deliver = false;
  const ExceptionEntry* entry = nullptr;

  ~Probe() {
    if (uc) uc_close(uc);
  }

  static void onInterrupt(uc_engine* uc, uint32_t intno, void* self) {
    auto* p = static_cast<Probe*>(self);
    if (p->deliver && p->entry && intno == 2 && p->entry->targetEl(uc) == 1) {
      p->entry->enter(uc);
      return;
    }
    p->intno = static_cast<int>(intno);
    if (p->env) {
      std::vector<uint8_t> bytes(kEnvSearch);
      safeRead(p->env, bytes.data(), bytes.size());
      p->snapshot = std::move(bytes);
    }
    uc_emu_stop(uc);
  }

  // Locating the access PC: the PC each device access or refused store restores to.
  std::vector<size_t> pcCandidates;
  bool pcProbed = false;
  uint64_t refusedAt = 0;

  uint8_t* cpu() const {
    uint8_t* c = nullptr;
    std::memcpy(&c, reinterpret_cast<uint8_t*>(uc) + entry->cpuOffset, sizeof c);
    return c;
  }
  // Keeps the candidates that restore PC to `expected` now.
  void keepRestoring(uint64_t expected) {
    uint8_t* c = cpu();
    std::erase_if(pcCandidates, [&](size_t k) {
      uintptr_t hostPc = 0;
      std::memcpy(&hostPc, c + k, sizeof hostPc);
      uint64_t pc = 0;
      return !gRestoreState(c, hostPc, false) ||
             uc_reg_read(uc, UC_ARM64_REG_PC, &pc) != UC_ERR_OK || pc != expected;
    });
    pcProbed = true;
  }
  // Each access of the probe program is 8 bytes wide at the offset of its own PC (the engine
  // may split it into narrower callbacks).
  static uint64_t onDeviceRead(uc_engine*, uint64_t offset, unsigned, void* self) {
    static_cast<Probe*>(self)->keepRestoring(kCode + 0x600 + (offset & ~uint64_t{7}));
    return 0;
  }
  static void onDeviceWrite(uc_engine*, uint64_t offset, unsigned, uint64_t, void* self) {
    static_cast<Probe*>(self)->keepRestoring(kCode + 0x600 + (offset & ~uint64_t{7}));
  }
  static bool onRefused(uc_engine* uc, uc_mem_type, uint64_t, int, int64_t, void* self) {
    auto* p = static_cast<Probe*>(self);
    if (!p->entry->restoreHookPc(uc)) return false;
    uc_reg_read(uc, UC_ARM64_REG_PC, &p->refusedAt);
    uc_emu_stop(uc);
    p->entry->abandonInstruction(uc);
  }

  bool open() {
    if (uc_open(UC_ARCH_ARM64, UC_MODE_ARM, &uc) != UC_ERR_OK) {
      uc = nullptr;
      return false;
    }
    uc_hook hook;
    if (uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&onInterrupt), this, 1, 0) !=
        UC_ERR_OK)
      return false;
    if (uc_mem_map_ptr(uc, kCode, kProbeRam, UC_PROT_ALL, ram.data()) != UC_ERR_OK) return false;
    // HVC enabled (SCR_EL3.HCE), AArch64 below EL3 and EL2.
    uc_arm64_cp_reg scr{1, 1, 3, 6, 0, (1u << 10) | (1u << 8) | 1u};
    uc_arm64_cp_reg hcr{1, 1, 3, 4, 0, 1ull << 31};
    return uc_reg_write(uc, UC_ARM64_REG_CP_REG, &scr) == UC_ERR_OK &&
           uc_reg_write(uc, UC_ARM64_REG_CP_REG, &hcr) == UC_ERR_OK;
  }

  void put(uint64_t address, uint32_t insn) {
    std::memcpy(ram.data() + (address - kCode), &insn, 4);
  }

  // Runs the instruction at `address` (at EL1h unless `cpsr` says otherwise) to its exception.
  bool raise(uint64_t address, uint32_t insn, uint64_t cpsr = 0x3C5) {
    put(address, insn);
    put(address + 4, 0xD4000002 | (0x7FFF << 5));  // hvc #0x7fff: ends a run that did not trap
    intno = -1;
    snapshot.reset();
    uc_reg_write(uc, UC_ARM64_REG_PSTATE, &cpsr);
    if (gRebuildHflags && env) gRebuildHflags(reinterpret_cast<void*>(env));
    uc_ctl_remove_cache(uc, kCode, kCode + kProbeRam);
    return uc_emu_start(uc, address, kCode + kProbeRam - 4, 0, 64) == UC_ERR_OK && intno >= 0;
  }
};

// The syndrome the CPU reports for an exception-generating instruction (EC, IL, immediate).
constexpr uint32_t syndrome(uint32_t ec, uint32_t imm) { return ec << 26 | 1u << 25 | imm; }

// 5. The access PC. The engine keeps PC at the start of a block of translated code; the
//    instruction a device access or a refused store comes from is found from the host return
//    address into that code: kept in the CPU state for a device access, on the stack for a
//    memory hook. Found with three device accesses at known PCs, and checked with a refused
//    store that must stop the engine at itself with the next instruction not executed.
void locateAccessPc(Probe& p, ExceptionEntry& e) {
  if (!gRestoreState) return;
  for (size_t k = 0; k + 8 <= e.envOffset; k += 8) p.pcCandidates.push_back(k);
  std::vector<uint8_t> rom(0x1000);
  uc_hook hook;
  if (uc_mmio_map(p.uc, kProbeDevice, 0x1000, &Probe::onDeviceRead, &p, &Probe::onDeviceWrite,
                  &p) != UC_ERR_OK ||
      uc_mem_map_ptr(p.uc, kProbeRom, rom.size(), UC_PROT_READ, rom.data()) != UC_ERR_OK ||
      uc_hook_add(p.uc, &hook, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void*>(&Probe::onRefused),
                  &p, 1, 0) != UC_ERR_OK)
    return;
  const uint32_t program[] = {
      0xF9400001,  // 0x600 ldr x1, [x0]
      0xD503201F,  // 0x604 nop
      0xF9400402,  // 0x608 ldr x2, [x0, #8]
      0xD503201F,  // 0x60C nop
      0xF9000803,  // 0x610 str x3, [x0, #0x10]
      0xD4000002 | (0x7FFF << 5),
  };
  for (size_t i = 0; i < std::size(program); ++i) p.put(kCode + 0x600 + 4 * i, program[i]);
  uint64_t x0 = kProbeDevice, cpsr = 0x3C5;
  uc_reg_write(p.uc, UC_ARM64_REG_X0, &x0);
  uc_reg_write(p.uc, UC_ARM64_REG_PSTATE, &cpsr);
  p.intno = -1;
  uc_ctl_remove_cache(p.uc, kCode, kCode + kProbeRam);
  if (uc_emu_start(p.uc, kCode + 0x600, kCode + kProbeRam - 4, 0, 64) != UC_ERR_OK ||
      p.intno != 11 || !p.pcProbed || p.pcCandidates.size() != 1)
    return;
  e.ioReturnOffset = p.pcCandidates.front();

  const uint32_t refused[] = {
      0x910004C6,  // 0x700 add x6, x6, #1
      0xF9000083,  // 0x704 str x3, [x4]
      0xD2800025,  // 0x708 mov x5, #1
      0xD4000002 | (0x7FFF << 5),
  };
  for (size_t i = 0; i < std::size(refused); ++i) p.put(kCode + 0x700 + 4 * i, refused[i]);
  uint64_t x4 = kProbeRom + 0x10, zero = 0;
  uc_reg_write(p.uc, UC_ARM64_REG_X4, &x4);
  uc_reg_write(p.uc, UC_ARM64_REG_X5, &zero);
  uc_reg_write(p.uc, UC_ARM64_REG_X6, &zero);
  uc_ctl_remove_cache(p.uc, kCode, kCode + kProbeRam);
  uc_emu_start(p.uc, kCode + 0x700, kCode + kProbeRam - 4, 0, 64);
  uint64_t pc = 0, x5 = 1, x6 = 0;
  uc_reg_read(p.uc, UC_ARM64_REG_PC, &pc);
  uc_reg_read(p.uc, UC_ARM64_REG_X5, &x5);
  uc_reg_read(p.uc, UC_ARM64_REG_X6, &x6);
  if (p.refusedAt != kCode + 0x704 || pc != kCode + 0x704 || x5 != 0 || x6 != 1)
    e.ioReturnOffset = 0;
}

struct Located {
  std::optional<ExceptionEntry> entry;
  std::string problem;
};

Located locate() {
  Located out;
  gDoInterrupt = librarySymbol<DoInterrupt>("arm_cpu_do_interrupt_aarch64");
  gRebuildHflags = librarySymbol<RebuildHflags>("arm_rebuild_hflags_aarch64");
  gLoopExit = librarySymbol<LoopExit>("cpu_loop_exit_aarch64");
  gRestoreState = librarySymbol<RestoreState>("cpu_restore_state_aarch64");
  if (!gDoInterrupt || !gRebuildHflags || !gLoopExit) {
    out.problem = "the emulator library does not export its exception entry";
    return out;
  }
  Probe p;
  if (!p.open()) {
    out.problem = "no scratch engine";
    return out;
  }
  for (int i = 0; i <= 28; ++i) {
    uint64_t v = planted(i);
    uc_reg_write(p.uc, UC_ARM64_REG_X0 + i, &v);
  }
  uint64_t v29 = planted(29), v30 = planted(30), sp = planted(31);
  uc_reg_write(p.uc, UC_ARM64_REG_X29, &v29);
  uc_reg_write(p.uc, UC_ARM64_REG_X30, &v30);
  uc_reg_write(p.uc, UC_ARM64_REG_SP, &sp);
  std::array<uint64_t, 32> pattern;
  for (int i = 0; i < 32; ++i) pattern[i] = planted(i);

  // 1. The CPU state: a pointer in the engine's handle to a block holding the planted registers
  //    and, before them, a pointer to them (the CPU's pointer to its register file).
  std::vector<uint8_t> handle(0x4000);
  safeRead(reinterpret_cast<uintptr_t>(p.uc), handle.data(), handle.size());
  std::vector<uint8_t> block(kCpuSearch);
  for (size_t off = 0; off + 8 <= handle.size() && !out.entry; off += 8) {
    const uint64_t candidate = word(handle, off);
    if (candidate < 0x10000 || candidate >= (1ull << 47) || candidate % 8) continue;
    if (!safeRead(candidate, block.data(), block.size())) continue;
    auto at = std::search(block.begin(), block.end(), reinterpret_cast<uint8_t*>(pattern.data()),
                          reinterpret_cast<uint8_t*>(pattern.data()) + sizeof pattern);
    if (at == block.end()) continue;
    const size_t xregs = static_cast<size_t>(at - block.begin());
    if (xregs < kXregs) continue;
    const uint64_t env = candidate + xregs - kXregs;
    bool pointsBack = false;
    for (size_t k = 0; k + 8 <= xregs - kXregs && !pointsBack; k += 8)
      pointsBack = word(block, k) == env;
    if (!pointsBack) continue;
    ExceptionEntry e;
    e.cpuOffset = off;
    e.envOffset = xregs - kXregs;
    out.entry = e;
    p.env = env;
  }
  if (!out.entry) {
    out.problem = "the emulator's CPU state was not found";
    return out;
  }
  ExceptionEntry& e = *out.entry;
  e.xregsOffset = kXregs;
  // 1b. PC, where writing it through the interface puts it: right after the general registers.
  //     Without it the registers are only reached through the interface.
  {
    const uint64_t plantedPc = kCode + 0x7F0;
    uc_reg_write(p.uc, UC_ARM64_REG_PC, &plantedPc);
    std::vector<uint8_t> regs(kXregs + 8 * 33);
    if (safeRead(p.env, regs.data(), regs.size()) && word(regs, kXregs + 8 * 32) == plantedPc)
      e.pcOffset = kXregs + 8 * 32;
  }

  // 2. The pending exception's record: syndrome and target level of three known exceptions.
  struct Case {
    uint32_t insn, syndrome, target;
  };
  const Case cases[] = {
      {0xD4000001 | 0x1234 << 5, syndrome(0x15, 0x1234), 1},  // svc #0x1234
      {0xD4000002 | 0x0077 << 5, syndrome(0x16, 0x0077), 2},  // hvc #0x77
      {0xD4200000 | 0x4321 << 5, syndrome(0x3C, 0x4321), 1},  // brk #0x4321
  };
  std::vector<size_t> candidates;
  for (size_t k = 0; k + 20 <= kEnvSearch; k += 4) candidates.push_back(k);
  for (const Case& c : cases) {
    if (!p.raise(kCode, c.insn) || !p.snapshot) {
      out.entry.reset();
      out.problem = "a planted exception did not reach the interrupt hook";
      return out;
    }
    std::erase_if(candidates, [&](size_t k) {
      return word32(*p.snapshot, k) != c.syndrome || word32(*p.snapshot, k + 16) != c.target;
    });
  }
  if (candidates.size() != 1) {
    out.entry.reset();
    out.problem = "the exception record was not found";
    return out;
  }
  e.exceptionOffset = candidates.front();

  // 3. The exclusive monitor: the address of two load-exclusives.
  std::vector<size_t> exclusive;
  for (size_t k = kXregs + 8 * 34; k + 8 <= kEnvSearch; k += 8) exclusive.push_back(k);
  p.put(kCode + 0x100, 0xC85F7C01);  // ldxr x1, [x0]
  p.put(kCode + 0x104, 0xD4000001);  // svc #0: reports the state
  for (uint64_t address : {kCode + 0x800, kCode + 0xA40}) {
    uc_reg_write(p.uc, UC_ARM64_REG_X0, &address);
    uint64_t cpsr = 0x3C5;
    uc_reg_write(p.uc, UC_ARM64_REG_PSTATE, &cpsr);
    p.snapshot.reset();
    if (uc_emu_start(p.uc, kCode + 0x100, kCode + kProbeRam - 4, 0, 64) != UC_ERR_OK ||
        !p.snapshot) {
      out.entry.reset();
      out.problem = "a planted load-exclusive did not run";
      return out;
    }
    std::erase_if(exclusive, [&](size_t k) { return word(*p.snapshot, k) != address; });
  }
  if (exclusive.size() != 1) {
    out.entry.reset();
    out.problem = "the exclusive monitor was not found";
    return out;
  }
  e.exclusiveOffset = exclusive.front();

  // 4. A real entry: SVC from EL0 with its own stack reaches VBAR_EL1 + 0x400 on the EL1 stack
  //    with the syndrome and return state the architecture gives.
  p.entry = &e;
  p.deliver = true;
  uc_arm64_cp_reg vbar{12, 0, 3, 0, 0, kVectors};
  uc_reg_write(p.uc, UC_ARM64_REG_CP_REG, &vbar);
  uint64_t sp0 = kCode + 0x3000, sp1 = kCode + 0x4000;
  uc_reg_write(p.uc, UC_ARM64_REG_SP_EL1, &sp1);
  p.put(kVectors + 0x400, 0xD4000002 | 0x99 << 5);  // hvc #0x99
  uc_reg_write(p.uc, UC_ARM64_REG_SP_EL0, &sp0);
  const bool ran = p.raise(kCode + 0x200, 0xD4000001 | 0x1234 << 5, 0);  // svc from EL0t
  uint64_t pc = 0, cpsr = 0, spNow = 0;
  uc_reg_read(p.uc, UC_ARM64_REG_PC, &pc);
  uc_reg_read(p.uc, UC_ARM64_REG_PSTATE, &cpsr);
  uc_reg_read(p.uc, UC_ARM64_REG_SP, &spNow);
  uc_arm64_cp_reg esr{5, 2, 3, 0, 0, 0}, elr{4, 0, 3, 0, 1, 0};
  uc_reg_read(p.uc, UC_ARM64_REG_CP_REG, &esr);
  uc_reg_read(p.uc, UC_ARM64_REG_CP_REG, &elr);
  if (!ran || p.intno != 11 || pc != kVectors + 0x404 || (cpsr >> 2 & 3) != 1 || !(cpsr & 1) ||
      spNow != sp1 || esr.val != syndrome(0x15, 0x1234) || elr.val != kCode + 0x204) {
    out.entry.reset();
    out.problem = "a test exception did not reach the guest's vector";
    return out;
  }
  locateAccessPc(p, e);
  return out;
}

std::once_flag gOnce;
Located gLocated;

}  // namespace

const ExceptionEntry* ExceptionEntry::get() {
  std::call_once(gOnce, [] { gLocated = locate(); });
  return gLocated.entry ? &*gLocated.entry : nullptr;
}

std::string ExceptionEntry::problem() {
  get();
  return gLocated.problem;
}

uint32_t ExceptionEntry::targetEl(uc_engine* uc) const {
  uint32_t el = 0;
  std::memcpy(&el, env(uc) + exceptionOffset + 16, 4);
  return el;
}

void ExceptionEntry::enter(uc_engine* uc) const {
  uint8_t* cpu = nullptr;
  std::memcpy(&cpu, reinterpret_cast<uint8_t*>(uc) + cpuOffset, sizeof cpu);
  gDoInterrupt(cpu);
}

void ExceptionEntry::abandonInstruction(uc_engine* uc) const {
  uint8_t* cpu = nullptr;
  std::memcpy(&cpu, reinterpret_cast<uint8_t*>(uc) + cpuOffset, sizeof cpu);
  gLoopExit(cpu);
  std::abort();
}

bool ExceptionEntry::restoreDeviceAccessPc(uc_engine* uc) const {
  if (!ioReturnOffset) return false;
  if (restorePcFrom(uc, takeDeviceAccessReturn(uc))) return true;
  // Not a load or store of translated code: the page-table walker of one (found on the stack),
  // or an instruction fetch (PC is exact already).
  return restoreHookPc(uc);
}

bool ExceptionEntry::restorePcFrom(uc_engine* uc, uintptr_t hostPc) const {
  if (!hostPc) return false;
  uint8_t* cpu = nullptr;
  std::memcpy(&cpu, reinterpret_cast<uint8_t*>(uc) + cpuOffset, sizeof cpu);
  return gRestoreState(cpu, hostPc, true);
}

bool ExceptionEntry::restoreHookPc(uc_engine* uc) const {
  uint8_t* cpu = nullptr;
  std::memcpy(&cpu, reinterpret_cast<uint8_t*>(uc) + cpuOffset, sizeof cpu);
  // The innermost return address into translated code; the engine ignores addresses that are
  // not in its code buffer.
  void* frames[48];
  const int n = backtrace(frames, static_cast<int>(std::size(frames)));
  for (int i = 1; i < n; ++i)
    if (gRestoreState(cpu, reinterpret_cast<uintptr_t>(frames[i]), true)) return true;
  return false;
}

void ExceptionEntry::rebuildState(uc_engine* uc) const { gRebuildHflags(env(uc)); }

void ExceptionEntry::clearExclusive(uc_engine* uc) const {
  const uint64_t none = ~uint64_t{0};
  std::memcpy(env(uc) + exclusiveOffset, &none, 8);
}

}  // namespace hypervisor
