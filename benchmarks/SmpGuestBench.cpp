// Several vCPUs: the same arm64 kernel and initramfs on our runner (`pivla linux`) and on
// qemu-system-aarch64 with multi-threaded TCG (-accel tcg,thread=multi, -M virt,gic-version=3,
// -cpu cortex-a72), configured alike: the same vCPU count, 1 GiB, no devices beyond the console,
// the same command line with `nokaslr` (ours hands the kernel no KASLR seed). Per vCPU count N it
// times the boot to the busybox shell, then N md5sum jobs run in parallel over the same 64 MiB
// file in tmpfs, timed between console markers the guest prints; the rate is N × 64 MiB over the
// jobs' time, and the cores used are the runner's CPU time over that time. Both sides run in
// turn, the order flipping every round; per row it prints the medians and the median ratio
// ours / qemu with its range. A boot that reaches no shell within 10 minutes of progress is
// counted and its round left out. Usage: smp_guest_bench [rounds] [vCPU counts, default 1 2 4]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "benchmarks/GuestProcess.h"
#include "pivla/tests/LinuxGuest.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const kCmdline = "console=ttyAMA0 panic=-1 quiet nokaslr";
constexpr int kMiB = 64;

struct Sample {
  bool booted = false;
  double bootSeconds = 0;
  double mibPerSecond = 0;
  double cores = 0;
};

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

Sample run(linuxguest::Runner& r, int jobs, Clock::time_point started) {
  Sample s;
  size_t at = r.waitFor(linuxguest::kReady, 600s);
  if (at == std::string::npos) return s;
  s.booted = true;
  s.bootSeconds = since(started);
  const pid_t pid = guestprocess::onlyChild();
  // Markers built by the guest's shell arithmetic, so the echoed command line never matches.
  r.type("dd if=/dev/urandom of=/tmp/r bs=1M count=" + std::to_string(kMiB) +
         " 2>/dev/null; echo P$((1))-");
  at = r.waitFor("P1-", 600s, at);
  std::string line = "echo S$((2))-;";
  for (int i = 0; i < jobs; ++i) line += " md5sum /tmp/r >/dev/null &";
  line += " wait; echo E$((3))-";
  r.type(line);
  at = r.waitFor("S2-", 600s, at);
  const auto start = Clock::now();
  const double cpu0 = guestprocess::cpuSeconds(pid);
  at = r.waitFor("E3-", 600s, at);
  const double seconds = since(start);
  s.cores = (guestprocess::cpuSeconds(pid) - cpu0) / seconds;
  s.mibPerSecond = at == std::string::npos ? 0 : jobs * kMiB / seconds;
  return s;
}

void print(const char* what, const char* unit, const std::vector<double>& ours,
           const std::vector<double>& qemu, const std::vector<double>& ratios) {
  const auto o = guestprocess::spread(ours), q = guestprocess::spread(qemu),
             r = guestprocess::spread(ratios);
  std::printf("  %-22s ours %7.2f %s  qemu %7.2f %s  ratio median %.2fx (range %.2f .. %.2f)\n",
              what, o.median, unit, q.median, unit, r.median, r.low, r.high);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::clamp(std::atoi(argv[i]), 1, 8));
  if (counts.empty()) counts = {1, 2, 4};
  char dir[] = "/tmp/kelto-smp-bench-XXXXXX";
  const std::string work = mkdtemp(dir);
  const std::string guest = linuxguest::guestFolder();
  const std::string initrd = work + "/initrd.gz";
  linuxguest::makeInitramfs(guest, initrd);
  std::printf("load average before: %.1f\n", guestprocess::loadAverage());
  for (int n : counts) {
    const std::string cpus = std::to_string(n);
    std::vector<double> boot[2], rate[2], cores[2], bootRatio, rateRatio;
    int noShell[2] = {0, 0};
    for (int i = 0; i < rounds; ++i) {
      Sample s[2];
      auto ours = [&] {
        const auto t = Clock::now();
        linuxguest::Runner r({guest + "/Image", initrd, kCmdline}, {"HV_MEM=1024", "HV_CPUS=" + cpus});
        s[0] = run(r, n, t);
      };
      auto qemu = [&] {
        const auto t = Clock::now();
        linuxguest::Runner r("qemu-system-aarch64",
                             {"-M", "virt,gic-version=3", "-cpu", "cortex-a72", "-accel",
                              "tcg,thread=multi", "-smp", cpus, "-m", "1024", "-nographic",
                              "-no-reboot", "-nic", "none", "-kernel", guest + "/Image",
                              "-initrd", initrd, "-append", kCmdline},
                             {});
        s[1] = run(r, n, t);
      };
      if (i % 2 == 0) {
        ours();
        qemu();
      } else {
        qemu();
        ours();
      }
      std::printf("%d vCPU, round %d:", n, i + 1);
      for (int side = 0; side < 2; ++side) {
        const char* name = side == 0 ? "ours" : "qemu";
        if (!s[side].booted) {
          ++noShell[side];
          std::printf(" %s no shell;", name);
          continue;
        }
        std::printf(" %s boot %.1f s, %.1f MiB/s on %.2f cores;", name, s[side].bootSeconds,
                    s[side].mibPerSecond, s[side].cores);
      }
      std::printf("\n");
      std::fflush(stdout);
      if (!s[0].booted || !s[1].booted || !s[0].mibPerSecond || !s[1].mibPerSecond) continue;
      for (int side = 0; side < 2; ++side) {
        boot[side].push_back(s[side].bootSeconds);
        rate[side].push_back(s[side].mibPerSecond);
        cores[side].push_back(s[side].cores);
      }
      bootRatio.push_back(s[0].bootSeconds / s[1].bootSeconds);
      rateRatio.push_back(s[0].mibPerSecond / s[1].mibPerSecond);
    }
    std::printf("%d vCPU, %d parallel md5sum jobs, %zu of %d rounds (no shell: ours %d, qemu %d)\n",
                n, n, bootRatio.size(), rounds, noShell[0], noShell[1]);
    if (bootRatio.empty()) continue;
    print("boot to shell (time)", "s    ", boot[0], boot[1], bootRatio);
    print("md5sum (rate)", "MiB/s", rate[0], rate[1], rateRatio);
    const auto oc = guestprocess::spread(cores[0]), qc = guestprocess::spread(cores[1]);
    std::printf("  %-22s ours %7.2f        qemu %7.2f\n", "cores used in the jobs", oc.median,
                qc.median);
    std::fflush(stdout);
  }
  std::printf("load average after: %.1f\n", guestprocess::loadAverage());
  std::filesystem::remove_all(work);
  return 0;
}
