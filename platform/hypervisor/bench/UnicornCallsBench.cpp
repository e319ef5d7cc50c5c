// The emulator library alone, without the stand-in: the guest program `calls_paged` (direct
// calls to two-instruction functions and their returns) in a bare engine, once with the
// functions in the callers' 1 KiB page and once with each in a page of its own, reporting calls
// per second. The library translates with 1 KiB pages: a direct branch within a page is chained
// from block to block, one into another page is looked up at run time like a return, so the
// second figure against the first is what the library's page size costs a guest whose calls
// cross pages (a kernel's, say); profiling this program shows where the library spends it.
//
// Usage: unicorn_calls_bench [rounds]   (each round is 16 calls)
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

uint32_t gException = 0;
void onInterrupt(uc_engine* uc, uint32_t number, void*) {
  gException = number;
  uc_emu_stop(uc);
}

// Calls per second with the functions near (0) or each in its own page (1); negative on failure.
double callsPerSecond(const std::vector<char>& code, uint64_t rounds, uint64_t spread) {
  std::vector<uint8_t> ram(kRamSize);
  std::copy(code.begin(), code.end(), ram.begin());
  uc_engine* uc = nullptr;
  uc_hook hook;
  if (uc_open(UC_ARCH_ARM64, UC_MODE_ARM, &uc) != UC_ERR_OK ||
      uc_mem_map_ptr(uc, kRam, kRamSize, UC_PROT_ALL, ram.data()) != UC_ERR_OK ||
      uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&onInterrupt), nullptr, 1, 0) !=
          UC_ERR_OK) {
    std::fprintf(stderr, "engine set-up failed\n");
    return -1;
  }
  // Non-secure EL1 in AArch64, as a guest runs: SCR_EL3.RW and NS, HCR_EL2.RW, EL1h masked.
  uc_arm64_cp_reg scr{1, 1, 3, 6, 0, (1u << 10) | 1u};
  uc_arm64_cp_reg hcr{1, 1, 3, 4, 0, 1ull << 31};
  uint64_t pstate = 0x3C5;
  uc_reg_write(uc, UC_ARM64_REG_CP_REG, &scr);
  uc_reg_write(uc, UC_ARM64_REG_CP_REG, &hcr);
  uc_reg_write(uc, UC_ARM64_REG_PSTATE, &pstate);
  uc_reg_write(uc, UC_ARM64_REG_X1, &rounds);
  uc_reg_write(uc, UC_ARM64_REG_X2, &spread);
  const auto start = std::chrono::steady_clock::now();
  const uc_err err = uc_emu_start(uc, kRam, 0, 0, 0);
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  uint64_t calls = 0;
  uc_reg_read(uc, UC_ARM64_REG_X3, &calls);
  uc_close(uc);
  // The program ends at one of its HVC #1 (an undefined instruction to a bare EL1 without EL2)
  // with every call counted; a stop short of that count is a fault on the way.
  if (err != UC_ERR_OK || gException == 0 || calls != rounds * 16) {
    std::fprintf(stderr, "engine stopped: %s, exception %u, %llu calls\n", uc_strerror(err),
                 gException, static_cast<unsigned long long>(calls));
    return -1;
  }
  return static_cast<double>(calls) / t;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t rounds = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500000;
  if (rounds == 0) {
    std::fprintf(stderr, "usage: unicorn_calls_bench [rounds]\n");
    return 2;
  }
  std::ifstream in(std::string(HYPERVISOR_GUEST_DIR) + "/calls_paged.bin", std::ios::binary);
  const std::vector<char> code{std::istreambuf_iterator<char>(in), {}};
  if (code.empty()) {
    std::fprintf(stderr, "no guest program in %s\n", HYPERVISOR_GUEST_DIR);
    return 1;
  }
  const double near = callsPerSecond(code, rounds, 0);
  const double far = callsPerSecond(code, rounds, 1);
  if (near < 0 || far < 0) return 1;
  std::printf("bare engine, %llu calls each: in the callers' page %.1f M calls/s (%.1f ns a call), "
              "each in a page of its own %.1f M calls/s (%.1f ns a call)\n",
              static_cast<unsigned long long>(rounds * 16), near / 1e6, 1e9 / near, far / 1e6,
              1e9 / far);
  return 0;
}
