#include "platform/hypervisor/ParallelTranslation.h"

#include <unicorn/unicorn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/hypervisor/LibrarySymbol.h"

namespace {

constexpr uint32_t kParallelFlag = 0x00080000;
// Set by the library itself: the cluster number, and "do not keep" for code outside RAM.
constexpr uint32_t kLibraryFlags = 0xFF000000 | 0x00010000;
constexpr size_t kBlockPc = 0;
constexpr size_t kBlockFlags = 24;  // after cs_base, flags, size and icount

using GenerateBlock = void* (*)(void* cpu, uint64_t pc, uint64_t csBase, uint32_t flags,
                                int cflags);
using GenerateCode = int (*)(void* tcg, void* block);

struct ParallelLibrary {
  bool known = hypervisor::knownLibraryBuild();
  GenerateBlock generateBlock =
      hypervisor::librarySymbol<GenerateBlock>("tb_gen_code_aarch64", RTLD_NEXT);
  GenerateCode generateCode =
      hypervisor::librarySymbol<GenerateCode>("tcg_gen_code_aarch64", RTLD_NEXT);
};
const ParallelLibrary gParallelLib;

// The block being translated for a parallel context: its PC and the flags asked for.
struct Translating {
  bool active = false;
  uint64_t pc = 0;
  uint32_t flags = 0;
};
thread_local Translating tTranslating;

std::atomic<uint64_t> gBlocks{0};
std::atomic<uint64_t> gMismatches{0};

// The probe's guest: 1000 exclusive increments of [0x2000], each loop closed by BR so that
// every round looks its block up again.
constexpr uint32_t kProbe[] = {
    0xd2840001,  // mov x1, #0x2000
    0xd2807d03,  // mov x3, #1000
    0x10000024,  // adr x4, loop
    0xc85f7c20,  // loop: ldxr x0, [x1]
    0x91000400,  // add x0, x0, #1
    0xc8027c20,  // stxr w2, x0, [x1]
    0x35ffffa2,  // cbnz w2, loop
    0xf1000463,  // subs x3, x3, #1
    0x54000040,  // b.eq end
    0xd61f0080,  // br x4
    0xd503201f,  // end: nop
};
constexpr uint64_t kProbeCode = 0x1000, kProbeEnd = kProbeCode + 40, kProbeCounter = 0x2000;

bool probe() {
  if (!gParallelLib.known || !gParallelLib.generateBlock || !gParallelLib.generateCode)
    return false;
  uc_engine* uc = nullptr;
  if (uc_open(UC_ARCH_ARM64, UC_MODE_ARM, &uc) != UC_ERR_OK) return false;
  bool ok = uc_mem_map(uc, 0, 0x4000, UC_PROT_ALL) == UC_ERR_OK &&
            uc_mem_write(uc, kProbeCode, kProbe, sizeof kProbe) == UC_ERR_OK;
  const uint64_t blocksBefore = gBlocks.load(), mismatchesBefore = gMismatches.load();
  const bool was = hypervisor::tParallelTranslation;
  hypervisor::tParallelTranslation = true;
  ok = ok && uc_emu_start(uc, kProbeCode, kProbeEnd, 0, 0) == UC_ERR_OK;
  hypervisor::tParallelTranslation = was;
  uint64_t counter = 0;
  ok = ok && uc_mem_read(uc, kProbeCounter, &counter, sizeof counter) == UC_ERR_OK;
  uc_close(uc);
  const uint64_t blocks = gBlocks.load() - blocksBefore;
  return ok && counter == 1000 && gMismatches.load() == mismatchesBefore && blocks >= 1 &&
         blocks <= 8;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* tb_gen_code_aarch64(
    void* cpu, uint64_t pc, uint64_t csBase, uint32_t flags, int cflags) {
  // The library calls this name only where it defines it, so its own is always found.
  if (!gParallelLib.generateBlock) std::abort();
  if (!hypervisor::tParallelTranslation || !gParallelLib.known || !gParallelLib.generateCode)
    return gParallelLib.generateBlock(cpu, pc, csBase, flags, cflags);
  const uint32_t asked = static_cast<uint32_t>(cflags) | kParallelFlag;
  const Translating outer = tTranslating;  // a translation cannot nest, but stay exact
  tTranslating = {true, pc, asked};
  void* block = gParallelLib.generateBlock(cpu, pc, csBase, flags, static_cast<int>(asked));
  tTranslating = outer;
  return block;
}

extern "C" __attribute__((visibility("default"))) int tcg_gen_code_aarch64(void* tcg,
                                                                          void* block) {
  if (!gParallelLib.generateCode) std::abort();
  const int size = gParallelLib.generateCode(tcg, block);
  // Only once the code is made: a block too large is translated again from its flags.
  if (size < 0 || !tTranslating.active) return size;
  auto* b = static_cast<uint8_t*>(block);
  uint64_t pc;
  uint32_t flags;
  std::memcpy(&pc, b + kBlockPc, sizeof pc);
  std::memcpy(&flags, b + kBlockFlags, sizeof flags);
  if (pc == tTranslating.pc &&
      (flags & ~kLibraryFlags) == (tTranslating.flags & ~kLibraryFlags)) {
    flags &= ~kParallelFlag;
    std::memcpy(b + kBlockFlags, &flags, sizeof flags);
    gBlocks.fetch_add(1, std::memory_order_relaxed);
  } else {
    gMismatches.fetch_add(1, std::memory_order_relaxed);
  }
  return size;
}

namespace hypervisor {

bool parallelTranslationAvailable() {
  // On a thread of its own: the scratch engine leaves nothing behind on the caller's thread
  // (the library's jumps out of its execution loop, the thread-local translation state).
  static const bool available = [] {
    bool ok = false;
    std::thread([&ok] { ok = probe(); }).join();
    return ok;
  }();
  return available;
}

constinit thread_local bool tParallelTranslation [[gnu::tls_model("initial-exec")]] = false;

uint64_t parallelBlocks() { return gBlocks.load(); }
uint64_t parallelMismatches() { return gMismatches.load(); }

}  // namespace hypervisor
