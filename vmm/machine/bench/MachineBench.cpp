// Cost of the exit loop per MMIO exit, and of the lock-free route lookup against a locked
// linear scan of the device list.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <vector>

#include "vmm/machine/HVMachine.h"
#include "vmm/machine/MMIORouteTable.h"

namespace {

using davoz::HVMachine;
using davoz::MMIODevice;

// Accesses do no device work, so a benchmark that goes through this device measures the path to
// it, not the device.
class NullDevice : public MMIODevice {
 public:
  NullDevice(uint64_t base, uint64_t size) : base_(base), size_(size) {}
  uint64_t base() const override { return base_; }
  uint64_t size() const override { return size_; }
  uint64_t read(uint64_t, int) override { return 0; }
  void write(uint64_t, int, uint64_t) override {}

 private:
  uint64_t base_, size_;
};

void BM_MMIOExit(benchmark::State& state) {
  constexpr uint64_t ram = 0x4000'0000;
  std::ifstream in(std::string(MACHINE_GUEST_DIR) + "/read_loop.bin", std::ios::binary);
  std::vector<uint8_t> program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto machine = HVMachine::create(ram, 16, false, 1);
  machine->attach(std::make_shared<NullDevice>(0x0A00'0000, 0x1000));
  machine->load(program, ram);
  const auto reads = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    auto stop = machine->run(ram, reads, INT64_MAX, false);
    benchmark::DoNotOptimize(stop);
  }
  // Each iteration asks run for the same number of reads, so the total is reads times iterations,
  // which kIsRate divides by elapsed time: 10 iterations of 100'000 make 1'000'000 exits.
  state.counters["exits/s"] = benchmark::Counter(
      static_cast<double>(reads) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Wall time is the basis for both the timing and the rate.
BENCHMARK(BM_MMIOExit)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Bases lie 0x10000 apart and each range is 0x1000 long, so ranges never overlap and an address
// matches at most one device.
std::vector<std::shared_ptr<MMIODevice>> devices(int n) {
  std::vector<std::shared_ptr<MMIODevice>> list;
  for (int i = 0; i < n; ++i) {
    list.push_back(std::make_shared<NullDevice>(0x0900'0000 + static_cast<uint64_t>(i) * 0x10000, 0x1000));
  }
  return list;
}

// The fixed seed gives both lookup benchmarks the same addresses for a given n, and every one
// hits: index 2 with offset 0x10 gives 0x0902'0010. n must not be zero, as it is the modulus.
std::vector<uint64_t> addresses(int n) {
  std::mt19937_64 rng(42);
  std::vector<uint64_t> out(1024);
  for (auto& a : out) a = 0x0900'0000 + (rng() % static_cast<uint64_t>(n)) * 0x10000 + (rng() % 0x1000);
  return out;
}

void BM_RouteTableLookup(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto table = *davoz::MMIORouteTable::build(devices(n));
  auto addrs = addresses(n);
  size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index over the 1024 addresses, a power of two.
    benchmark::DoNotOptimize(table.find(addrs[i++ & 1023]));
  }
}
BENCHMARK(BM_RouteTableLookup)->DenseRange(5, 40, 5);

void BM_LockedLinearScan(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto list = devices(n);
  auto addrs = addresses(n);
  std::mutex lock;
  size_t i = 0;
  for (auto _ : state) {
    uint64_t a = addrs[i++ & 1023];
    std::lock_guard<std::mutex> g(lock);
    MMIODevice* found = nullptr;
    for (const auto& d : list) {
      // Subtracting the base avoids computing base + size, which could overflow. For base
      // 0x0901'0000, address 0x0901'0FFF leaves 0xFFF, below 0x1000, and matches.
      if (a >= d->base() && a - d->base() < d->size()) {
        found = d.get();
        break;
      }
    }
    benchmark::DoNotOptimize(found);
  }
}
// Hits are spread evenly, so the scan checks about (n + 1) / 2 devices on average, 20.5 at n = 40.
BENCHMARK(BM_LockedLinearScan)->DenseRange(5, 40, 5);

}  // namespace

BENCHMARK_MAIN();
