// Host cost of an idle guest: the same arm64 kernel and initramfs booted to the busybox shell on
// our runner (`pivla linux`) and on qemu-system-aarch64 (-M virt,gic-version=3 -cpu cortex-a72,
// multi-threaded TCG), configured alike: 1 GiB, the same vCPU count, no devices beyond the
// console, the same command line with `nokaslr` (ours hands the kernel no KASLR seed). Once the
// shell is up and the guest has settled, each side's process CPU time over a wall interval gives
// the cores it uses while idle, and VmRSS its memory. Both sides run in turn, the order flipping
// every round; per vCPU count it prints the medians and the median ratio ours / qemu with its
// range (below 1: ours cheaper). Usage: idle_guest_bench [rounds] [--quick]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/GuestProcess.h"
#include "pivla/tests/LinuxGuest.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const kCmdline = "console=ttyAMA0 panic=-1 quiet nokaslr";

using guestprocess::cpuSeconds;
using guestprocess::loadAverage;
using guestprocess::onlyChild;
using guestprocess::rssMiB;

struct Sample {
  double cores;  // CPU seconds per wall second while idle
  double rss;    // MiB
};

Sample measure(linuxguest::Runner& r, std::chrono::seconds settle, std::chrono::seconds window) {
  if (r.waitFor(linuxguest::kReady, 600s) == std::string::npos) {
    std::fprintf(stderr, "no shell:\n%s\n", r.log().c_str());
    std::exit(1);
  }
  const pid_t pid = onlyChild();
  if (pid <= 0) {
    std::fprintf(stderr, "runner process not found\n");
    std::exit(1);
  }
  std::this_thread::sleep_for(settle);
  const double cpu0 = cpuSeconds(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(window);
  const double cpu1 = cpuSeconds(pid);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return {(cpu1 - cpu0) / wall, rssMiB(pid)};
}

double median(std::vector<double> v) { return guestprocess::spread(std::move(v)).median; }

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else {
      rounds = std::max(1, std::atoi(argv[i]));
    }
  }
  const auto settle = quick ? 2s : 5s;
  const auto window = quick ? 4s : 15s;
  char dir[] = "/tmp/kelto-idle-bench-XXXXXX";
  const std::string work = mkdtemp(dir);
  const std::string guest = linuxguest::guestFolder();
  const std::string initrd = work + "/initrd.gz";
  linuxguest::makeInitramfs(guest, initrd);
  std::printf("load average before: %.1f\n", loadAverage());
  for (int cpus : {1, 2}) {
    const std::string n = std::to_string(cpus);
    std::vector<double> oursCores, qemuCores, coreRatios, oursRss, qemuRss, rssRatios;
    for (int i = 0; i < rounds; ++i) {
      Sample ours{}, qemu{};
      auto runOurs = [&] {
        linuxguest::Runner r({guest + "/Image", initrd, kCmdline}, {"HV_MEM=1024", "HV_CPUS=" + n});
        ours = measure(r, settle, window);
      };
      auto runQemu = [&] {
        linuxguest::Runner r("qemu-system-aarch64",
                             {"-M", "virt,gic-version=3", "-cpu", "cortex-a72", "-accel",
                              "tcg,thread=multi", "-smp", n, "-m", "1024", "-nographic",
                              "-no-reboot", "-nic", "none", "-kernel", guest + "/Image",
                              "-initrd", initrd, "-append", kCmdline},
                             {});
        qemu = measure(r, settle, window);
      };
      if (i % 2 == 0) {
        runOurs();
        runQemu();
      } else {
        runQemu();
        runOurs();
      }
      oursCores.push_back(ours.cores);
      qemuCores.push_back(qemu.cores);
      coreRatios.push_back(qemu.cores > 0 ? ours.cores / qemu.cores : 0);
      oursRss.push_back(ours.rss);
      qemuRss.push_back(qemu.rss);
      rssRatios.push_back(ours.rss / qemu.rss);
      std::printf("%d vCPU, round %d: CPU ours %.2f%% qemu %.2f%% of a core; RSS ours %.0f MiB "
                  "qemu %.0f MiB\n",
                  cpus, i + 1, 100 * ours.cores, 100 * qemu.cores, ours.rss, qemu.rss);
      std::fflush(stdout);
    }
    std::sort(coreRatios.begin(), coreRatios.end());
    std::sort(rssRatios.begin(), rssRatios.end());
    std::printf("idle, %d vCPU, 1 GiB: CPU ours %.2f%% qemu %.2f%%, ratio median %.2fx (range "
                "%.2f .. %.2f); RSS ours %.0f MiB qemu %.0f MiB, ratio median %.2fx (range %.2f "
                ".. %.2f), %d rounds\n",
                cpus, 100 * median(oursCores), 100 * median(qemuCores),
                coreRatios[coreRatios.size() / 2], coreRatios.front(), coreRatios.back(),
                median(oursRss), median(qemuRss), rssRatios[rssRatios.size() / 2],
                rssRatios.front(), rssRatios.back(), rounds);
    std::fflush(stdout);
  }
  std::printf("load average after: %.1f\n", loadAverage());
  std::filesystem::remove_all(work);
  return 0;
}
