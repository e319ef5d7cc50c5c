// Latency of "dravo --json status" and "dravo --json list" over a library of 50 VMs, against
// "ls -l" of the same library folder: each is started as a process, as a user's shell would.
// Prints the median and the range in milliseconds. Usage: dravo_status_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/library/VMStore.h"
#include "platform/proc/Process.h"

namespace {

namespace fs = std::filesystem;

// Wall time from just before the spawn until the exit has been collected, so process start-up
// counts. A failed run ends the whole program, which keeps its time out of the samples.
double runMillis(const std::string& exe, const std::vector<std::string>& args, const proc::Environment& env) {
  proc::Spec spec;
  spec.executable = exe;
  spec.arguments = args;
  spec.environment = env;
  spec.output = proc::Stream::nullDevice();
  spec.error = proc::Stream::nullDevice();
  const auto start = std::chrono::steady_clock::now();
  auto end = proc::runAndWait(spec).termination;
  // Taken before the exit status is looked at, so only the run itself is measured.
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!end.succeeded()) {
    std::fprintf(stderr, "%s failed (%d)\n", exe.c_str(), end.code());
    std::exit(1);
  }
  return ms;
}

// Sorts its own copy, so the caller's samples keep their round order. The list must not be empty;
// main runs at least one round.
void report(const char* name, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  // For an even count this is the upper of the two middle samples: 30 rounds give index 15, the
  // 16th smallest.
  std::printf("%-28s median %7.2f ms  (min %.2f, max %.2f, n=%zu)\n", name, samples[samples.size() / 2],
              samples.front(), samples.back(), samples.size());
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 in atoi and is raised to 1 round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  std::string pattern = (fs::temp_directory_path() / "dravo-bench-XXXXXX").string();
  // mkdtemp writes the final name over the X's, so it needs the mutable buffer.
  const fs::path work = ::mkdtemp(pattern.data());
  const fs::path lib = work / "lib";
  kelto::VMStore store(lib.string(), nullptr, kelto::VMStore::systemTrash());
  for (int i = 0; i < 50; ++i) {
    std::string name = "vm-" + std::to_string(i);
    fs::path disk = work / (name + ".img");
    std::ofstream(disk).flush();
    // Grows the empty file to 67,108,864 bytes (64 MiB) without writing any data.
    fs::resize_file(disk, 64 << 20);
    store.importExisting(name, disk.string(), (work / (name + ".fd")).string(), 2, 4096, {}, kelto::VMNetworkMode::none);
  }
  proc::Environment env = proc::currentEnvironment();
  env["DRAVO_ROOT"] = lib.string();
  std::vector<double> status, list, ls;
  for (int r = 0; r < rounds; ++r) {
    // The three commands take turns within each round, so a change in machine load affects them
    // all instead of skewing one series.
    status.push_back(runMillis(DRAVO_EXE, {"--json", "status", "vm-25"}, env));
    list.push_back(runMillis(DRAVO_EXE, {"--json", "list"}, env));
    ls.push_back(runMillis("/bin/ls", {"-l", lib.string()}, env));
  }
  report("dravo --json status (50 VMs)", status);
  report("dravo --json list (50 VMs)", list);
  report("ls -l (library folder)", ls);
  fs::remove_all(work);
  return 0;
}
