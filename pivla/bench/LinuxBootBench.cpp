// Time from start to the busybox shell of the same arm64 kernel and initramfs on our monitor
// and on qemu-system-aarch64 (-M virt -cpu cortex-a72, TCG), configured alike (1 vCPU, 256 MiB,
// GICv3, the same command line, the CPU model our vCPUs present: the kernel picks its
// mitigations, page-table isolation among them, by the CPU it finds). Runs both in turn for several rounds and prints the median
// ratio (ours / qemu) and its range. Usage: linux_boot_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pivla/tests/LinuxGuest.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const kCmdline = "console=ttyAMA0 panic=-1 quiet";

double bootSeconds(linuxguest::Runner& r) {
  const auto start = Clock::now();
  if (r.waitFor(linuxguest::kReady, 600s) == std::string::npos) {
    std::fprintf(stderr, "no shell:\n%s\n", r.log().c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  char dir[] = "/tmp/kelto-linux-bench-XXXXXX";
  const std::string work = mkdtemp(dir);
  const std::string guest = linuxguest::guestFolder();
  const std::string initrd = work + "/initrd.gz";
  linuxguest::makeInitramfs(guest, initrd);
  std::vector<double> ratios;
  for (int i = 0; i < rounds; ++i) {
    double ours, qemu;
    {
      linuxguest::Runner r({guest + "/Image", initrd, kCmdline}, {"HV_MEM=256", "HV_CPUS=1"});
      ours = bootSeconds(r);
    }
    {
      linuxguest::Runner r("qemu-system-aarch64",
                           {"-M", "virt,gic-version=3", "-cpu", "cortex-a72", "-smp", "1", "-m",
                            "256", "-nographic", "-no-reboot", "-nic", "none", "-kernel",
                            guest + "/Image",
                            "-initrd", initrd, "-append", kCmdline},
                           {});
      qemu = bootSeconds(r);
    }
    ratios.push_back(ours / qemu);
    std::printf("round %d: ours %.1f s, qemu %.1f s, ratio %.2f\n", i + 1, ours, qemu,
                ours / qemu);
    std::fflush(stdout);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("boot to shell, ours / qemu TCG: median %.2f (range %.2f .. %.2f, %d rounds)\n",
              ratios[ratios.size() / 2], ratios.front(), ratios.back(), rounds);
  std::filesystem::remove_all(work);
  return 0;
}
