// Time from the process start to the busybox shell of the same arm64 kernel and initramfs on our
// monitor and on qemu-system-aarch64 (-M virt -cpu cortex-a72, TCG with a thread per vCPU),
// configured alike (256 MiB, GICv3, the same command line with nokaslr, the CPU model our vCPUs
// present: the kernel picks its mitigations, page-table isolation among them, by the CPU it
// finds). Our direct boot hands the kernel no KASLR seed and qemu's board does, so nokaslr keeps
// the two guests alike. The sides run in turn for several rounds, the order flipping every round,
// and it prints the median times and the median ratio (ours / qemu) with its range.
// Usage: linux_boot_bench [rounds (default 3)] [vCPUs (default 1)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/PeerRounds.h"
#include "pivla/tests/LinuxGuest.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const kCmdline = "console=ttyAMA0 panic=-1 quiet nokaslr";

double bootSeconds(linuxguest::Runner& r, Clock::time_point start) {
  if (r.waitFor(linuxguest::kReady, 600s) == std::string::npos) {
    std::fprintf(stderr, "no shell:\n%s\n", r.log().c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int cpus = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 8) : 1;
  char dir[] = "/tmp/kelto-linux-bench-XXXXXX";
  const std::string work = mkdtemp(dir);
  const std::string guest = linuxguest::guestFolder();
  const std::string initrd = work + "/initrd.gz";
  linuxguest::makeInitramfs(guest, initrd);
  const std::string n = std::to_string(cpus);
  auto ours = [&] {
    const auto start = Clock::now();
    linuxguest::Runner r({guest + "/Image", initrd, kCmdline}, {"HV_MEM=256", "HV_CPUS=" + n});
    return bootSeconds(r, start);
  };
  auto qemu = [&] {
    const auto start = Clock::now();
    linuxguest::Runner r("qemu-system-aarch64",
                         {"-M", "virt,gic-version=3", "-cpu", "cortex-a72", "-accel", "tcg,thread=multi",
                          "-smp", n, "-m", "256", "-nographic", "-no-reboot", "-nic", "none", "-kernel",
                          guest + "/Image", "-initrd", initrd, "-append", kCmdline},
                         {});
    return bootSeconds(r, start);
  };
  // Rates (boots a second), so the shared printer's ratio reads "above 1: ours faster".
  base::testing::RoundsResult result;
  for (int i = 0; i < rounds; ++i) {
    const auto [a, b] = base::testing::sidesInTurn(i, ours, qemu);
    result.ours.push_back(1 / a);
    result.peer.push_back(1 / b);
    result.ratios.push_back(b / a);
    std::printf("round %d (%s first): ours %.2f s, qemu %.2f s, time ratio %.2f\n", i + 1,
                i % 2 == 0 ? "ours" : "qemu", a, b, a / b);
    std::fflush(stdout);
  }
  std::vector<double> times;
  for (double r : result.ratios) times.push_back(1 / r);
  std::sort(times.begin(), times.end());
  std::printf("boot to shell, %d vCPU(s), ours %.2f s, qemu %.2f s (medians); time ours / qemu: "
              "median %.2fx (range %.2f .. %.2f, %d rounds)\n",
              cpus, 1 / base::testing::RoundsResult::middle(result.ours),
              1 / base::testing::RoundsResult::middle(result.peer),
              base::testing::RoundsResult::middle(times), times.front(), times.back(), rounds);
  std::filesystem::remove_all(work);
  return 0;
}
