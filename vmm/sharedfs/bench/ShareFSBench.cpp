// Throughput of the file server through the kernel FUSE client, against bindfs (a FUSE
// passthrough) serving the same tree: fio sequential 1 MiB and random 4 KiB reads and writes,
// and a metadata workload (untar, find). Prints each result and the ratio ShareFS / bindfs
// (above 1: ShareFS is faster). Needs root for the mount; run by hand, not part of ctest.
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

}  // namespace

int main() {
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

  std::printf("%-22s %14s %14s %8s\n", "workload", "ShareFS", "bindfs", "ratio");
  struct Fio {
    const char* name;
    const char* rw;
    const char* bs;
  };
  for (Fio f : {Fio{"seq write 1 MiB", "write", "1M"}, Fio{"seq read 1 MiB", "read", "1M"},
                Fio{"rand write 4 KiB", "randwrite", "4k"}, Fio{"rand read 4 KiB", "randread", "4k"}}) {
    double a = fio(shareDir, f.rw, f.bs), b = fio(bindDir, f.rw, f.bs);
    std::printf("%-22s %11.1f MB/s %9.1f MB/s %8.2f\n", f.name, a / 1e6, b / 1e6, b > 0 ? a / b : 0);
    run("rm -f " + shareDir + "/job.* " + bindDir + "/job.*");
  }
  for (const char* which : {"untar", "find"}) {
    auto cmdFor = [&](const std::string& dir) {
      if (std::string(which) == "untar")
        return "mkdir -p " + dir + "/x && tar -xf " + (base / "t.tar").string() + " -C " + dir + "/x";
      return "find " + dir + "/x -type f | wc -l";
    };
    double a = seconds(cmdFor(shareDir)), b = seconds(cmdFor(bindDir));
    std::printf("%-22s %12.3f s %12.3f s %8.2f\n", which, a, b, a > 0 ? b / a : 0);
  }
  run("fusermount3 -u " + bindDir);
  bridge.reset();
  fs::remove_all(base);
  return 0;
}
