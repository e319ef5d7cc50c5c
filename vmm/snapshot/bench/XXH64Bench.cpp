// Throughput of our XXH64 and of libxxhash's on the same buffers; prints our speed as a
// fraction of libxxhash's for each buffer size.
#include <benchmark/benchmark.h>
#include <xxhash.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vmm/snapshot/XXH64.h"

namespace {

// The static local is filled on the first call, which both benchmarks make before their timed
// loop, so filling it is not measured. The fixed seed gives the same bytes on each run.
const std::vector<uint8_t>& buffer() {
  static const std::vector<uint8_t> data = [] {
    // 16 MiB, the largest size registered below; smaller sizes hash a prefix, so a larger Arg
    // needs a larger buffer.
    std::vector<uint8_t> d(16 << 20);
    std::mt19937_64 rng(1);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    return d;
  }();
  return data;
}

void ours(benchmark::State& state) {
  const auto& data = buffer();
  size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(davoz::XXH64::hash(data.data(), n, 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void libxxhash(benchmark::State& state) {
  const auto& data = buffer();
  size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(::XXH64(data.data(), n, 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Both lists must hold the same sizes, since main pairs results by size and drops those without a
// partner.
BENCHMARK(ours)->Arg(64)->Arg(4096)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK(libxxhash)->Arg(64)->Arg(4096)->Arg(1 << 20)->Arg(16 << 20);

// Keeps each run's bytes per second, keyed by "<name>/<size>", besides the usual console output.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      // The counter comes from SetBytesProcessed; a run without it is left out. A later run of the
      // same name replaces the earlier rate.
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Numeric keys print the sizes in ascending order; as strings, "1048576" would come before "64".
  std::map<long, double> ratios;  // by buffer size
  for (const auto& [name, rate] : reporter.rates) {
    if (name.rfind("ours/", 0) != 0) continue;
    // Cuts the five characters of "ours/", so "ours/4096" gives "4096" and is looked up as
    // "libxxhash/4096".
    std::string size = name.substr(5);
    auto other = reporter.rates.find("libxxhash/" + size);
    // The partner can be absent, for example when a command-line filter selects only one of the
    // two benchmarks.
    if (other != reporter.rates.end() && other->second > 0) {
      ratios[std::stol(size)] = rate / other->second;
    }
  }
  for (const auto& [size, ratio] : ratios) {
    std::printf("XXH64 over %ld bytes: %.2fx of libxxhash\n", size, ratio);
  }
  benchmark::Shutdown();
  return 0;
}
