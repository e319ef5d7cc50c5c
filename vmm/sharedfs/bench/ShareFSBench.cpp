// Throughput of the file server through the kernel FUSE client, against bindfs (a FUSE
// passthrough) serving the same tree: fio sequential 1 MiB and random 4 KiB reads and writes,
// and a metadata workload (untar, find). Prints the median of each side over several rounds and
// the ratio ShareFS / bindfs (above 1: ShareFS is faster) with its range, and the same for the
// processor time each server spends per byte or per workload (above 1: ShareFS spends less).
// Both sides are configured alike: both mounts take the kernel's defaults (read-ahead window, no
// max_read), which each server echoes in its INIT reply; bindfs serves on one thread (its
// default), as the kernel bridge does, and both answer each request with one write to the
// kernel.
// Optional argument: the number of rounds. Needs root or the fusermount3 helper for the mount;
// run by hand, not part of ctest.
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "platform/proc/ProcFacts.h"
#include "vmm/sharedfs/ShareFS.h"
#include "vmm/sharedfs/tests/KernelBridge.h"

namespace {

std::string run(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (rc) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

double seconds(const std::string& cmd) {
  auto start = std::chrono::steady_clock::now();
  int rc = 0;
  run("(" + cmd + ") >/dev/null 2>&1", &rc);
  if (rc != 0) std::cerr << "failed: " << cmd << "\n";
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reading jobs pass over their file several times: each pass reopens it, which drops the
// kernel's cached pages of it, so every pass reaches the server; one pass alone lasts well under
// a second and is mostly noise on a shared machine.
std::string fioCommand(const std::string& dir, const std::string& rw, const std::string& bs) {
  const bool reads = rw.find("read") != std::string::npos;
  return "fio --name=job --directory=" + dir + " --rw=" + rw + " --bs=" + bs +
         " --size=128M --ioengine=psync --runtime=4 --time_based=0 --end_fsync=1" +
         (reads ? " --loops=4" : "") + " --output-format=json 2>/dev/null";
}

struct FioResult {
  double bytesPerSecond = 0;
  double bytes = 0;
};

// One fio job in dir. Reading jobs get their file laid out first, outside the measurement.
FioResult fio(const std::string& dir, const std::string& rw, const std::string& bs,
              const std::function<void()>& startMeasuring) {
  const bool reads = rw.find("read") != std::string::npos;
  if (reads) run(fioCommand(dir, rw, bs) + " --create_only=1 --loops=1 >/dev/null");
  startMeasuring();
  auto j = nlohmann::json::parse(run(fioCommand(dir, rw, bs)), nullptr, false);
  if (j.is_discarded() || !j.contains("jobs")) return {};
  const auto& side = j["jobs"][0][reads ? "read" : "write"];
  return {side["bw_bytes"].get<double>(), side["io_bytes"].get<double>()};
}

// Processor seconds used so far by this process (the bridge thread does nearly all of it).
double ownCPU() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Processor seconds used so far by a process and all its threads, past and present.
double processCPU(pid_t pid) { return proc::cpuSeconds(pid).value_or(0); }

// The bindfs process serving mountPoint.
pid_t findBindfs(const std::string& mountPoint) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), {});
    if (cmd.rfind("bindfs", 0) == 0 && cmd.find(mountPoint) != std::string::npos)
      return static_cast<pid_t>(std::atol(e.path().filename().c_str()));
  }
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  namespace fs = std::filesystem;
  fs::path base = fs::temp_directory_path() / ("sharefs-bench-" + std::to_string(::getpid()));
  fs::path tree = base / "tree", mntShare = base / "sharefs", mntBind = base / "bindfs";
  for (auto& d : {tree, mntShare, mntBind}) fs::create_directories(d);

  // A tarball of 2000 small files in 100 folders for the metadata workload.
  fs::path src = base / "src";
  for (int d = 0; d < 100; ++d) {
    fs::create_directories(src / ("d" + std::to_string(d)));
    for (int f = 0; f < 20; ++f)
      std::ofstream(src / ("d" + std::to_string(d)) / ("f" + std::to_string(f))) << "some content\n";
  }
  run("tar -cf " + (base / "t.tar").string() + " -C " + src.string() + " .");

  davoz::ShareFS server({davoz::ShareSpec("bench", tree.string(), false)}, 1 << 20,
                        [](const std::string&) {});
  std::string why;
  auto bridge = davoz::testing::KernelBridge::mount(server, mntShare.string(), why);
  if (!bridge) {
    std::cerr << "mount refused: " << why << "\n";
    return 1;
  }
  int rc = 0;
  run("bindfs " + tree.string() + " " + mntBind.string(), &rc);
  if (rc != 0) {
    std::cerr << "bindfs failed\n";
    return 1;
  }
  const std::string shareDir = (mntShare / "bench").string(), bindDir = mntBind.string();

  const pid_t bindfsPid = findBindfs(bindDir);
  if (bindfsPid < 0) std::cerr << "bindfs process not found: its processor time reads as 0\n";

  // The machine is shared: every workload runs in several rounds, alternating which server
  // goes first, and the report gives the median of each side and the range of the ratios.
  // Throughput depends on how soon the scheduler wakes each side; the processor time each
  // server spends per byte (or per workload) depends far less on the load of the machine.
  struct Result {
    std::vector<double> share, bind, ratio, cpuRatio;
  };
  struct Fio {
    const char* name;
    const char* rw;
    const char* bs;
  };
  const Fio fioJobs[] = {{"seq write 1 MiB", "write", "1M"}, {"seq read 1 MiB", "read", "1M"},
                         {"rand write 4 KiB", "randwrite", "4k"},
                         {"rand read 4 KiB", "randread", "4k"}};
  const char* metaJobs[] = {"untar", "find"};
  std::vector<Result> fioResults(std::size(fioJobs)), metaResults(std::size(metaJobs));
  for (int round = 0; round < rounds; ++round) {
    const bool shareFirst = round % 2 == 0;
    for (size_t i = 0; i < std::size(fioJobs); ++i) {
      const Fio& f = fioJobs[i];
      FioResult a, b;
      double cpuA = 0, cpuB = 0;
      auto runShare = [&] {
        double before = 0;
        a = fio(shareDir, f.rw, f.bs, [&] { before = ownCPU(); });
        cpuA = ownCPU() - before;
      };
      auto runBind = [&] {
        double before = 0;
        b = fio(bindDir, f.rw, f.bs, [&] { before = processCPU(bindfsPid); });
        cpuB = processCPU(bindfsPid) - before;
      };
      if (shareFirst) runShare();
      runBind();
      if (!shareFirst) runShare();
      run("rm -f " + shareDir + "/job.* " + bindDir + "/job.*");
      auto& r = fioResults[i];
      r.share.push_back(a.bytesPerSecond / 1e6);
      r.bind.push_back(b.bytesPerSecond / 1e6);
      r.ratio.push_back(b.bytesPerSecond > 0 ? a.bytesPerSecond / b.bytesPerSecond : 0);
      // Processor time per byte, bindfs over ShareFS: above 1, ShareFS spends less.
      if (cpuA > 0 && a.bytes > 0 && b.bytes > 0) r.cpuRatio.push_back((cpuB / b.bytes) / (cpuA / a.bytes));
    }
    for (size_t i = 0; i < std::size(metaJobs); ++i) {
      auto cmdFor = [&](const std::string& dir) {
        const std::string x = dir + "/x" + std::to_string(round);
        if (i == 0) return "mkdir -p " + x + " && tar -xf " + (base / "t.tar").string() + " -C " + x;
        return "find " + x + " -type f | wc -l";
      };
      double a = 0, b = 0, cpuA = 0, cpuB = 0;
      auto runShare = [&] {
        double before = ownCPU();
        a = seconds(cmdFor(shareDir));
        cpuA = ownCPU() - before;
      };
      auto runBind = [&] {
        double before = processCPU(bindfsPid);
        b = seconds(cmdFor(bindDir));
        cpuB = processCPU(bindfsPid) - before;
      };
      if (shareFirst) runShare();
      runBind();
      if (!shareFirst) runShare();
      auto& r = metaResults[i];
      r.share.push_back(a);
      r.bind.push_back(b);
      r.ratio.push_back(a > 0 ? b / a : 0);
      if (cpuA > 0) r.cpuRatio.push_back(cpuB / cpuA);
    }
  }

  auto range = [](const std::vector<double>& v) {
    char text[48] = "-";
    if (!v.empty())
      std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", median(v),
                    *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    return std::string(text);
  };
  std::printf("%d rounds; ratios above 1: ShareFS is faster / spends less processor time\n", rounds);
  std::printf("%-17s %11s %11s %20s %20s\n", "workload", "ShareFS", "bindfs", "ratio (range)",
              "CPU ratio (range)");
  for (size_t i = 0; i < std::size(fioJobs); ++i) {
    auto& r = fioResults[i];
    std::printf("%-17s %6.1f MB/s %6.1f MB/s %20s %20s\n", fioJobs[i].name, median(r.share),
                median(r.bind), range(r.ratio).c_str(), range(r.cpuRatio).c_str());
  }
  for (size_t i = 0; i < std::size(metaJobs); ++i) {
    auto& r = metaResults[i];
    std::printf("%-17s %9.3f s %9.3f s %20s %20s\n", metaJobs[i], median(r.share),
                median(r.bind), range(r.ratio).c_str(), range(r.cpuRatio).c_str());
  }
  run("fusermount3 -u " + bindDir);
  bridge.reset();
  fs::remove_all(base);
  return 0;
}
