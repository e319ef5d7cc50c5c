// Prints the stand-in's speed: device-read exits per second (each a full exit, register write
// and re-entry), guest instructions per second on a tight loop, the cost of a guest store to
// RAM, and guest loads with the MMU on (the same program as `unicorn_loads_bench`, which runs it
// on the library alone) with the share of them that took the library's load slow path.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/hypervisor/Hypervisor.h"
#include "platform/hypervisor/tests/GuestVm.h"

namespace {

// One vCPU takes turns with nobody, as the runner runs it (VcpuScheme.h).
constexpr hv_vcpu_scheme_t kLoneVcpu = HV_VCPU_SCHEME_TURNS;

uint64_t gSlowLoads = 0;

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int mmioExits(uint64_t reads) {
  hvguest::GuestVm vm(HYPERVISOR_GUEST_DIR, "devreads", false, kLoneVcpu);
  vm.setX(1, reads);
  uint64_t exits = 0;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const hv_vcpu_exit_t& e = vm.run();
    if (e.reason != HV_EXIT_REASON_EXCEPTION) return 1;
    const uint64_t syndrome = e.exception.syndrome;
    if (hvguest::ec(syndrome) == 0x16) break;
    if (hvguest::ec(syndrome) != 0x24) return 1;
    vm.setX((syndrome >> 16) & 31, 0x1234);
    vm.advancePC();
    ++exits;
  }
  const double t = seconds(start);
  std::printf("MMIO exits: %llu in %.3f s = %.0f exits/s\n",
              static_cast<unsigned long long>(exits), t, exits / t);
  return exits == reads ? 0 : 1;
}

int loopInstructions(uint64_t iterations) {
  hvguest::GuestVm vm(HYPERVISOR_GUEST_DIR, "loop", false, kLoneVcpu);
  vm.setX(1, iterations);
  const auto start = std::chrono::steady_clock::now();
  const hv_vcpu_exit_t& e = vm.run();
  const double t = seconds(start);
  if (e.reason != HV_EXIT_REASON_EXCEPTION || hvguest::ec(e.exception.syndrome) != 0x16) return 1;
  const double instructions = 2.0 + 4.0 * static_cast<double>(iterations);
  std::printf("Guest instructions: %.0f in %.3f s = %.0f instructions/s\n", instructions, t,
              instructions / t);
  return 0;
}

// Stores to RAM pages that hold no code: the engine's write path for ordinary data.
int ramStores(uint64_t iterations) {
  hvguest::GuestVm vm(HYPERVISOR_GUEST_DIR, "stores", false, kLoneVcpu);
  vm.setX(1, iterations);
  const auto start = std::chrono::steady_clock::now();
  const hv_vcpu_exit_t& e = vm.run();
  const double t = seconds(start);
  if (e.reason != HV_EXIT_REASON_EXCEPTION || hvguest::ec(e.exception.syndrome) != 0x16) return 1;
  const double stores = 8.0 * static_cast<double>(iterations);
  std::printf("Guest RAM stores: %.0f in %.3f s = %.1f ns/store\n", stores, t, t * 1e9 / stores);
  return 0;
}

// 8-byte loads over `kib` KiB through the guest's 4 KiB pages.
int ramLoads(uint64_t kib, uint64_t rounds) {
  hvguest::GuestVm vm(HYPERVISOR_GUEST_DIR, "loads", false, kLoneVcpu);
  vm.setX(1, rounds);
  vm.setX(2, kib);
  const uint64_t slowBefore = gSlowLoads;
  const auto start = std::chrono::steady_clock::now();
  const hv_vcpu_exit_t& e = vm.run();
  const double t = seconds(start);
  if (e.reason != HV_EXIT_REASON_EXCEPTION || hvguest::ec(e.exception.syndrome) != 0x16) return 1;
  const double loads = static_cast<double>(kib) * 128.0 * static_cast<double>(rounds);
  const uint64_t slow = gSlowLoads - slowBefore;
  std::printf("Guest RAM loads, MMU on, %llu KiB: %.0f in %.3f s = %.1f M loads/s, slow path %llu "
              "(%.3f%%)\n",
              static_cast<unsigned long long>(kib), loads, t, loads / t / 1e6,
              static_cast<unsigned long long>(slow), 100.0 * static_cast<double>(slow) / loads);
  return 0;
}

}  // namespace

// Counts the library's 64-bit load slow path (the library reaches it through its helper table,
// so the program's definition takes its place) and forwards each call to the library's own.
extern "C" __attribute__((visibility("default"))) uint64_t helper_le_ldq_mmu_aarch64(
    void* env, uint64_t addr, uint32_t oi, uintptr_t retAddr) {
  using Load = uint64_t (*)(void*, uint64_t, uint32_t, uintptr_t);
  static const Load real = reinterpret_cast<Load>(dlsym(RTLD_NEXT, "helper_le_ldq_mmu_aarch64"));
  ++gSlowLoads;
  return real(env, addr, oi, retAddr);
}

int main(int argc, char** argv) {
  const uint64_t reads = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const uint64_t iterations = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100'000'000;
  const uint64_t storeLoops = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2'000'000;
  const uint64_t loadKib = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 256;
  const uint64_t loadRounds = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 400;
  if (loadKib == 0 || loadKib > 2048) return 2;
  return mmioExits(reads) | loopInstructions(iterations) | ramStores(storeLoops) |
         ramLoads(loadKib, loadRounds);
}
