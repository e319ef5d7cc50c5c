// The emulator library alone, without the stand-in: the guest program `loads` (8-byte loads over
// N KiB with the guest's MMU on, 4 KiB pages) in a bare engine, reporting loads per second and
// the share of loads that left translated code for the library's load slow path. The program
// defines that slow-path helper over the library's (exported from the executable, as the
// stand-in does for its own), counting the calls and forwarding each to the library.
//
// Usage: unicorn_loads_bench [KiB [rounds]]   (KiB at most 2048)
#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kRam = 0x40000000;
constexpr size_t kRamSize = 16u << 20;

using Load = uint64_t (*)(void* env, uint64_t addr, uint32_t oi, uintptr_t retAddr);
uint64_t gSlowLoads = 0;

uint32_t gException = 0;
void onInterrupt(uc_engine* uc, uint32_t number, void*) {
  gException = number;
  uc_emu_stop(uc);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) uint64_t helper_le_ldq_mmu_aarch64(
    void* env, uint64_t addr, uint32_t oi, uintptr_t retAddr) {
  static const Load real = reinterpret_cast<Load>(dlsym(RTLD_NEXT, "helper_le_ldq_mmu_aarch64"));
  ++gSlowLoads;
  return real(env, addr, oi, retAddr);
}

int main(int argc, char** argv) {
  const uint64_t kib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const uint64_t rounds = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 400;
  if (kib == 0 || kib > 2048 || rounds == 0) {
    std::fprintf(stderr, "usage: unicorn_loads_bench [KiB (1..2048) [rounds]]\n");
    return 2;
  }
  std::ifstream in(std::string(HYPERVISOR_GUEST_DIR) + "/loads.bin", std::ios::binary);
  const std::vector<char> code{std::istreambuf_iterator<char>(in), {}};
  if (code.empty()) {
    std::fprintf(stderr, "no guest program in %s\n", HYPERVISOR_GUEST_DIR);
    return 1;
  }
  std::vector<uint8_t> ram(kRamSize);
  std::copy(code.begin(), code.end(), ram.begin());

  uc_engine* uc = nullptr;
  uc_hook hook;
  if (uc_open(UC_ARCH_ARM64, UC_MODE_ARM, &uc) != UC_ERR_OK ||
      uc_mem_map_ptr(uc, kRam, kRamSize, UC_PROT_ALL, ram.data()) != UC_ERR_OK ||
      // This build checks a load's virtual address against its physical regions before
      // translating it: the loaded VA range needs a region of its own, never reached.
      uc_mem_map(uc, 0x60000000, 2u << 20, UC_PROT_READ) != UC_ERR_OK ||
      uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&onInterrupt), nullptr, 1, 0) !=
          UC_ERR_OK) {
    std::fprintf(stderr, "engine set-up failed\n");
    return 1;
  }
  // Non-secure EL1 in AArch64, as a guest runs: SCR_EL3.RW and NS, HCR_EL2.RW, EL1h masked.
  uc_arm64_cp_reg scr{1, 1, 3, 6, 0, (1u << 10) | 1u};
  uc_arm64_cp_reg hcr{1, 1, 3, 4, 0, 1ull << 31};
  uint64_t pstate = 0x3C5;
  uc_reg_write(uc, UC_ARM64_REG_CP_REG, &scr);
  uc_reg_write(uc, UC_ARM64_REG_CP_REG, &hcr);
  uc_reg_write(uc, UC_ARM64_REG_PSTATE, &pstate);
  uc_reg_write(uc, UC_ARM64_REG_X1, &rounds);
  uc_reg_write(uc, UC_ARM64_REG_X2, &kib);
  const auto start = std::chrono::steady_clock::now();
  const uc_err err = uc_emu_start(uc, kRam, 0, 0, 0);
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  uint64_t pc = 0;
  uc_reg_read(uc, UC_ARM64_REG_PC, &pc);
  uc_close(uc);
  // The program ends at its only HVC #1; any other stop is an exception on the way.
  uint64_t hvcAt = 0;
  for (size_t at = 0; at + 4 <= code.size(); at += 4) {
    uint32_t word = 0;
    std::memcpy(&word, code.data() + at, 4);
    if (word == 0xD4000022u) hvcAt = kRam + at;
  }
  if (err != UC_ERR_OK || hvcAt == 0 || (pc != hvcAt && pc != hvcAt + 4)) {
    std::fprintf(stderr, "engine stopped: %s, exception %u at 0x%llx\n", uc_strerror(err),
                 gException, static_cast<unsigned long long>(pc));
    return 1;
  }
  const double loads = static_cast<double>(kib) * 128.0 * static_cast<double>(rounds);
  std::printf("bare engine, %llu KiB x %llu rounds: %.0f loads in %.3f s = %.1f M loads/s, "
              "slow path %llu (%.3f%%)\n",
              static_cast<unsigned long long>(kib), static_cast<unsigned long long>(rounds), loads,
              t, loads / t / 1e6, static_cast<unsigned long long>(gSlowLoads),
              100.0 * static_cast<double>(gSlowLoads) / loads);
  return 0;
}
