// Time from "dravo start --headless" to the guest's shell prompt, against the runner started by
// hand ("pivla uefi" with the disk and the store) to the same prompt; the two sides alternate
// which goes first in each round. The disk is the one ./run makes (its /init prints
// "dravo-shell-ready" once the shell is about to start); each run gets a fresh copy of it and of
// a store whose first boot option starts the kernel.
// Prints each side's median and range in seconds and the median and range of the per-round
// ratio. Usage: dravo_start_bench DISK [rounds]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/proc/Process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kCode = "/usr/share/AAVMF/AAVMF_CODE.fd";
constexpr const char* kVars = "/usr/share/AAVMF/AAVMF_VARS.fd";
constexpr const char* kMarker = "dravo-shell-ready";

int run(const std::string& exe, const std::vector<std::string>& args, const proc::Environment& env) {
  proc::Spec spec;
  spec.executable = exe;
  spec.arguments = args;
  spec.environment = env;
  spec.output = proc::Stream::nullDevice();
  spec.error = proc::Stream::nullDevice();
  return proc::runAndWait(spec).termination.code();
}

bool contains(const fs::path& file, const std::string& text) {
  std::ifstream in(file, std::ios::binary);
  const std::string s((std::istreambuf_iterator<char>(in)), {});
  return s.find(text) != std::string::npos;
}

// Seconds until `file` holds the marker; exits the program after ten minutes without it.
double waitForMarker(const fs::path& file, Clock::time_point start) {
  while (!contains(file, kMarker)) {
    if (Clock::now() - start > std::chrono::minutes(10)) {
      std::fprintf(stderr, "no shell prompt in %s\n", file.c_str());
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A fresh disk and a store with the boot option in `dir`.
void prepare(const fs::path& dir, const std::string& disk) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string cp = "cp --sparse=always '" + disk + "' '" + (dir / "disk.img").string() + "' && cp " + kVars +
                         " '" + (dir / "vars.fd").string() + "'";
  if (std::system(cp.c_str()) != 0 ||
      run(DRAVO_EFI_BOOT_EXE,
          {(dir / "vars.fd").string(), (dir / "disk.img").string(), "\\kernel.efi", "Debian",
           "initrd=\\initrd console=ttyAMA0 panic=-1"},
          proc::currentEnvironment()) != 0) {
    std::fprintf(stderr, "could not prepare %s\n", dir.c_str());
    std::exit(1);
  }
}

double dravoSide(const fs::path& work, const std::string& disk) {
  const fs::path dir = work / "dravo";
  prepare(dir, disk);
  proc::Environment env = proc::currentEnvironment();
  env["DRAVO_ROOT"] = (dir / "lib").string();
  env["KELTO_PIVLA"] = PIVLA_EXE;
  env["KELTO_FIRMWARE"] = kCode;
  if (run(DRAVO_EXE, {"import", "bench", (dir / "disk.img").string(), (dir / "vars.fd").string(), "--cpus", "2",
                      "--memory", "1024"},
          env) != 0) {
    std::fprintf(stderr, "dravo import failed\n");
    std::exit(1);
  }
  const auto start = Clock::now();
  if (run(DRAVO_EXE, {"start", "bench", "--headless"}, env) != 0) {
    std::fprintf(stderr, "dravo start failed\n");
    std::exit(1);
  }
  const double seconds = waitForMarker(dir / "lib" / "bench.vm" / "pivla.log", start);
  run(DRAVO_EXE, {"stop", "--force", "bench"}, env);
  return seconds;
}

double pivlaSide(const fs::path& work, const std::string& disk) {
  const fs::path dir = work / "pivla";
  prepare(dir, disk);
  proc::Environment env = proc::currentEnvironment();
  for (auto it = env.begin(); it != env.end();) it = it->first.rfind("HV_", 0) == 0 ? env.erase(it) : std::next(it);
  env["HV_DISK"] = (dir / "disk.img").string();
  env["HV_VARS"] = (dir / "vars.fd").string();
  env["HV_NET"] = "none";
  env["HV_MEM"] = "1024";
  env["HV_CPUS"] = "2";
  const fs::path log = dir / "console.log";
  proc::Spec spec;
  spec.executable = PIVLA_EXE;
  spec.arguments = {"uefi", kCode, (dir / "vars.fd").string()};
  spec.environment = env;
  spec.input = proc::Stream::nullDevice();
  FILE* out = std::fopen(log.c_str(), "w");
  spec.output = proc::Stream::descriptor(fileno(out));
  spec.error = spec.output;
  const auto start = Clock::now();
  proc::Child child = proc::Child::spawn(spec);
  std::fclose(out);
  const double seconds = waitForMarker(log, start);
  child.signal(SIGKILL);
  child.wait();
  return seconds;
}

void report(const char* name, std::vector<double> v, const char* unit) {
  std::sort(v.begin(), v.end());
  std::printf("%-34s median %7.2f %s  (min %.2f, max %.2f, n=%zu)\n", name, v[v.size() / 2], unit, v.front(),
              v.back(), v.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: dravo_start_bench DISK [rounds]\n");
    return 64;
  }
  const std::string disk = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::string pattern = (fs::temp_directory_path() / "dravo-start-bench-XXXXXX").string();
  const fs::path work = ::mkdtemp(pattern.data());
  std::vector<double> viaDravo, byHand, ratio;
  for (int i = 0; i < rounds; ++i) {
    double d = 0, p = 0;
    if (i % 2 == 0) {
      d = dravoSide(work, disk);
      p = pivlaSide(work, disk);
    } else {
      p = pivlaSide(work, disk);
      d = dravoSide(work, disk);
    }
    std::printf("round %d: dravo start %.2f s, pivla by hand %.2f s\n", i + 1, d, p);
    std::fflush(stdout);
    viaDravo.push_back(d);
    byHand.push_back(p);
    ratio.push_back(d / p);
  }
  report("dravo start -> shell", viaDravo, "s");
  report("pivla by hand -> shell", byHand, "s");
  report("ratio dravo / pivla", ratio, "x");
  fs::remove_all(work);
  return 0;
}
