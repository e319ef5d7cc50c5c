// Prints the stand-in's speed: device-read exits per second (each a full exit, register write
// and re-entry), guest instructions per second on a tight loop, and the cost of a guest store
// to RAM.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/hypervisor/Hypervisor.h"
#include "platform/hypervisor/tests/GuestVm.h"

namespace {

// One vCPU takes turns with nobody, as the runner runs it (VcpuScheme.h).
constexpr hv_vcpu_scheme_t kLoneVcpu = HV_VCPU_SCHEME_TURNS;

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

}  // namespace

int main(int argc, char** argv) {
  const uint64_t reads = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const uint64_t iterations = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100'000'000;
  const uint64_t storeLoops = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2'000'000;
  return mmioExits(reads) | loopInstructions(iterations) | ramStores(storeLoops);
}
