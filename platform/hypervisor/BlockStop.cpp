// Locating the engine's flag that leaves the exit checks after loads and stores out of its
// translation, and the library's execution loop entry defined over its own.
#include "platform/hypervisor/BlockStop.h"

#include <malloc.h>
#include <setjmp.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/hypervisor/LibrarySymbol.h"
#include "platform/hypervisor/Vcpu.h"
#include "platform/hypervisor/WaitHint.h"

namespace hypervisor {

namespace {

constexpr uint64_t kStopCode = 0x1000;
constexpr uint64_t kStopData = 0x8000;
constexpr size_t kStopRam = 0x10000;
// The library's nesting depth of uc_emu_start: one sigjmp_buf per level before its level count.
constexpr size_t kStopNestedLevels = 64;

// The engine's state ends with four flags (hook_insert, first_tb, the one wanted here,
// init_done) padded to 8 bytes, a sigjmp_buf per nesting level, the nesting level (an int,
// padded), the last block executed and one more pointer. Its size is that of the allocation, to
// within the allocator's rounding.
std::optional<size_t> flagByShape(uc_engine* uc, std::string& problem) {
  const auto* base = reinterpret_cast<const uint8_t*>(uc);
  const size_t usable = malloc_usable_size(uc);
  const size_t jumps = kStopNestedLevels * sizeof(sigjmp_buf);
  std::optional<size_t> found;
  for (size_t end = usable & ~size_t{7}; end + 32 > usable && end > jumps + 64; end -= 8) {
    const size_t nested = end - 24;
    const size_t flags = nested - jumps - 8;
    int level = -1;
    std::memcpy(&level, base + nested, sizeof level);
    uint8_t pads[4];
    std::memcpy(pads, base + nested + 4, 4);
    void* lastBlock = nullptr;
    std::memcpy(&lastBlock, base + end - 16, sizeof lastBlock);
    const uint8_t* f = base + flags;
    const bool shape = level == 0 && !pads[0] && !pads[1] && !pads[2] && !pads[3] && !lastBlock &&
                       f[0] == 0 && f[2] == 0 && f[3] == 1 && !f[4] && !f[5] && !f[6] && !f[7];
    if (!shape) continue;
    if (found) {
      problem = "the engine's state has more than one place of that shape";
      return std::nullopt;
    }
    found = flags + 2;
  }
  if (!found) problem = "the engine's state has no place of that shape";
  return found;
}

// A block that stores, counts in x2 and branches to a block that counts in x3 and raises a
// breakpoint. The store's hook asks the engine to stop: with the checks after stores in the
// translation, the engine leaves the block at the store and goes back to its start (x2 not
// counted); without them, it stops at the next block's start with x2 counted.
struct StopProbe {
  uc_engine* uc = nullptr;
  std::vector<uint8_t> ram = std::vector<uint8_t>(kStopRam);
  size_t nestedOffset = 0;
  int nestedInHook = -1;

  ~StopProbe() {
    if (uc) uc_close(uc);
  }

  static void onStore(uc_engine* uc, uc_mem_type, uint64_t, int, int64_t, void* self) {
    auto* p = static_cast<StopProbe*>(self);
    std::memcpy(&p->nestedInHook, reinterpret_cast<uint8_t*>(uc) + p->nestedOffset, sizeof(int));
    uc_emu_stop(uc);
  }

  bool open() {
    if (uc_open(UC_ARCH_ARM64, UC_MODE_ARM, &uc) != UC_ERR_OK) {
      uc = nullptr;
      return false;
    }
    const uint32_t code[] = {
        0xF9000020,  // str x0, [x1]
        0x91000442,  // add x2, x2, #1
        0x14000002,  // b +8
        0xD503201F,  // nop
        0x91000463,  // add x3, x3, #1
        0xD4200000,  // brk #0
    };
    std::memcpy(ram.data() + kStopCode, code, sizeof code);
    uc_hook hook;
    return uc_mem_map_ptr(uc, 0, kStopRam, UC_PROT_ALL, ram.data()) == UC_ERR_OK &&
           uc_hook_add(uc, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&onStore), this,
                       kStopData, kStopData + 7) == UC_ERR_OK;
  }

  struct Outcome {
    uc_err err;
    uint64_t pc, x2, x3;
  };
  Outcome run() {
    uint64_t x0 = 0x5A5A, x1 = kStopData;
    uc_reg_write(uc, UC_ARM64_REG_X0, &x0);
    uc_reg_write(uc, UC_ARM64_REG_X1, &x1);
    Outcome o{};
    o.err = uc_emu_start(uc, kStopCode, kStopCode + 0x800, 0, 0);
    uc_reg_read(uc, UC_ARM64_REG_PC, &o.pc);
    uc_reg_read(uc, UC_ARM64_REG_X2, &o.x2);
    uc_reg_read(uc, UC_ARM64_REG_X3, &o.x3);
    return o;
  }
};

struct StopLocated {
  std::optional<BlockStop> stop;
  std::string problem;
};

StopLocated locateStop() {
  StopLocated out;
  if (!knownLibraryBuild()) {
    out.problem = "another build of the engine library";
    return out;
  }
  // As the library sees it: with the checks after loads and stores, a stop from the store's hook
  // goes back to the block's start.
  {
    StopProbe control;
    if (!control.open()) {
      out.problem = "the scratch engine could not be set up";
      return out;
    }
    const auto o = control.run();
    if (o.err != UC_ERR_OK || o.pc != kStopCode || o.x2 != 0 || o.x3 != 0) {
      out.problem = "a stop asked for at a store did not leave its block there";
      return out;
    }
  }
  StopProbe p;
  if (!p.open()) {
    out.problem = "the scratch engine could not be set up";
    return out;
  }
  const auto flag = flagByShape(p.uc, out.problem);
  if (!flag) return out;
  p.nestedOffset = *flag - 2 + 8 + kStopNestedLevels * sizeof(sigjmp_buf);
  BlockStop stop;
  stop.flagOffset = *flag;
  stop.attach(p.uc);
  const auto o = p.run();
  if (p.nestedInHook != 1) {
    out.problem = "the engine's nesting level is not where its shape puts it";
    return out;
  }
  if (o.err != UC_ERR_OK || o.pc != kStopCode + 0x10 || o.x2 != 1 || o.x3 != 0 ||
      std::memcmp(p.ram.data() + kStopData, "\x5A\x5A", 2) != 0) {
    out.problem = "with the flag set, a stop asked for at a store did not wait for the next block";
    return out;
  }
  out.stop = stop;
  return out;
}

std::once_flag gStopOnce;
StopLocated gStopLocated;

using CpuExec = int (*)(void* uc, void* cpu);
const CpuExec gCpuExec = libraryDefinition<CpuExec>("cpu_exec_aarch64");

}  // namespace

const BlockStop* BlockStop::get() {
  std::call_once(gStopOnce, [] { gStopLocated = locateStop(); });
  return gStopLocated.stop ? &*gStopLocated.stop : nullptr;
}

std::string BlockStop::problem() {
  get();
  return gStopLocated.problem;
}

void BlockStop::attach(uc_engine* uc) const { reinterpret_cast<uint8_t*>(uc)[flagOffset] = 1; }

}  // namespace hypervisor

// The library's execution loop, entered at every start of an engine and again after every
// restart that reset its stop request.
extern "C" __attribute__((visibility("default"))) int cpu_exec_aarch64(void* uc, void* cpu) {
  if (hypervisor::Vcpu* v = hypervisor::tExecutingVcpu) v->enteringExecution();
  // The library calls this name only where it defines it, so its own is always found.
  if (!hypervisor::gCpuExec) std::abort();
  return hypervisor::gCpuExec(uc, cpu);
}
