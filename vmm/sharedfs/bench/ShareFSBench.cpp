// Throughput of the file server through the kernel FUSE client, against bindfs (a FUSE
// passthrough) serving the same tree: fio sequential 1 MiB and random 4 KiB reads and writes,
// and a metadata workload (untar, find). Prints the median of each side over several rounds and
// the ratio ShareFS / bindfs (above 1: ShareFS is faster) with its range. Needs root or the
// fusermount3 helper for the mount; run by hand, not part of ctest.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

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

// Bytes per second of one fio job in dir.
double fio(const std::string& dir, const std::string& rw, const std::string& bs) {
  std::string cmd = "fio --name=job --directory=" + dir + " --rw=" + rw + " --bs=" + bs +
                    " --size=128M --ioengine=psync --runtime=4 --time_based=0 --end_fsync=1"
                    " --output-format=json 2>/dev/null";
  auto j = nlohmann::json::parse(run(cmd), nullptr, false);
  if (j.is_discarded() || !j.contains("jobs")) return 0;
  const auto& job = j["jobs"][0];
  bool reads = rw.find("read") != std::string::npos;
  return job[reads ? "read" : "write"]["bw_bytes"].get<double>();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

// Optional argument: the number of rounds (default 3).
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

  // The machine is shared: every workload runs in several rounds, alternating which server
  // goes first, and the report gives the median of each side and the range of the ratios.
  struct Result {
    std::vector<double> share, bind, ratio;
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
      double a = 0, b = 0;
      if (shareFirst) a = fio(shareDir, f.rw, f.bs);
      b = fio(bindDir, f.rw, f.bs);
      if (!shareFirst) a = fio(shareDir, f.rw, f.bs);
      run("rm -f " + shareDir + "/job.* " + bindDir + "/job.*");
      fioResults[i].share.push_back(a / 1e6);
      fioResults[i].bind.push_back(b / 1e6);
      fioResults[i].ratio.push_back(b > 0 ? a / b : 0);
    }
    for (size_t i = 0; i < std::size(metaJobs); ++i) {
      auto cmdFor = [&](const std::string& dir) {
        const std::string x = dir + "/x" + std::to_string(round);
        if (i == 0) return "mkdir -p " + x + " && tar -xf " + (base / "t.tar").string() + " -C " + x;
        return "find " + x + " -type f | wc -l";
      };
      double a = 0, b = 0;
      if (shareFirst) a = seconds(cmdFor(shareDir));
      b = seconds(cmdFor(bindDir));
      if (!shareFirst) a = seconds(cmdFor(shareDir));
      metaResults[i].share.push_back(a);
      metaResults[i].bind.push_back(b);
      metaResults[i].ratio.push_back(a > 0 ? b / a : 0);
    }
  }

  std::printf("%d rounds; ratio above 1: ShareFS is faster\n", rounds);
  std::printf("%-18s %14s %14s %8s %16s\n", "workload", "ShareFS", "bindfs", "ratio", "ratio range");
  for (size_t i = 0; i < std::size(fioJobs); ++i) {
    auto& r = fioResults[i];
    std::printf("%-18s %9.1f MB/s %9.1f MB/s %8.2f %7.2f - %5.2f\n", fioJobs[i].name,
                median(r.share), median(r.bind), median(r.ratio), *std::min_element(r.ratio.begin(), r.ratio.end()),
                *std::max_element(r.ratio.begin(), r.ratio.end()));
  }
  for (size_t i = 0; i < std::size(metaJobs); ++i) {
    auto& r = metaResults[i];
    std::printf("%-18s %12.3f s %12.3f s %8.2f %7.2f - %5.2f\n", metaJobs[i], median(r.share),
                median(r.bind), median(r.ratio), *std::min_element(r.ratio.begin(), r.ratio.end()),
                *std::max_element(r.ratio.begin(), r.ratio.end()));
  }
  run("fusermount3 -u " + bindDir);
  bridge.reset();
  fs::remove_all(base);
  return 0;
}
