// The GIC model under guest register traffic and under suspend-state bytes: nothing may crash,
// and a saved state must always restore.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/hypervisor/Gic.h"

using hypervisor::CpuMask;
using hypervisor::Gic;

namespace {

uint64_t take(const uint8_t*& p, const uint8_t* end, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n && p < end; ++i) v |= static_cast<uint64_t>(*p++) << (8 * i);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Gic gic(Gic::Config{0x08000000, 0x08100000, 0x08020000, 256, 64});
  constexpr int kCpus = 3;
  for (int i = 0; i < kCpus; ++i) gic.addCpu(i, 0x80000000u | i);
  if (size == 0) return 0;
  CpuMask changed = 0;
  const uint8_t* p = data + 1;
  const uint8_t* end = data + size;
  if (data[0] & 0x80) {  // suspend-state bytes
    gic.restoreState(std::span<const uint8_t>(p, end), &changed);
  } else {  // guest and monitor operations, a few bytes each
    while (p < end) {
      const unsigned op = static_cast<unsigned>(take(p, end, 1));
      const int cpu = static_cast<int>(take(p, end, 1) % kCpus);
      const unsigned accessSize = 1u << (take(p, end, 1) & 3);
      const uint64_t offset = take(p, end, 4);
      const uint64_t value = take(p, end, 8);
      uint64_t out = 0;
      switch (op % 9) {
        case 0: gic.readDistributor(offset % Gic::kDistributorSize, accessSize); break;
        case 1: gic.writeDistributor(offset % Gic::kDistributorSize, accessSize, value); break;
        case 2: gic.readRedistributor(offset % Gic::kRedistributorRegionSize, accessSize); break;
        case 3:
          gic.writeRedistributor(offset % Gic::kRedistributorRegionSize, accessSize, value);
          break;
        case 4: gic.guestReadCpuRegister(cpu, static_cast<uint16_t>(offset), &out, &changed); break;
        case 5: gic.guestWriteCpuRegister(cpu, static_cast<uint16_t>(offset), value, &changed); break;
        case 6: gic.setSpi(static_cast<uint32_t>(offset % 600), value & 1, &changed); break;
        case 7: gic.sendMsi(0x08020040, static_cast<uint32_t>(offset % 600), &changed); break;
        default: gic.setPrivateLine(cpu, static_cast<uint32_t>(offset % 32), value & 1); break;
      }
      gic.irqSignalled(cpu);
    }
  }
  const auto saved = gic.saveState();
  Gic copy(gic.config());
  for (int i = 0; i < kCpus; ++i) copy.addCpu(i, 0x80000000u | i);
  if (!copy.restoreState(saved, &changed) || copy.saveState() != saved) std::abort();
  return 0;
}
