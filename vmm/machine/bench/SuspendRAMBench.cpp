// Suspend and resume of 2 GiB of guest RAM (the RAM file is what takes the time) against
// `cp --sparse=always` of a file with the same content, at 10% and 50% non-zero pages.
// Both sides end with the data on stable storage: ours fsyncs the RAM file, and the copy is
// fsynced after cp returns. Resume reads the RAM file back into guest memory; its peer copies
// the same file again. Rounds alternate which side goes first; the report gives the median time
// of each side and the median ratio (ours / cp, below 1: ours is faster) with its range.
// Optional arguments: rounds (default 5), scratch folder (default /tmp).
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "vmm/machine/SuspendRAM.h"

extern char** environ;

using davoz::SuspendRAM;

namespace {

constexpr uint64_t kRAM = uint64_t{2} << 30;

double seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Fills the given share of 16 KiB pages, spread over the whole RAM, with pseudo-random bytes.
void fill(uint8_t* ram, double share) {
  std::memset(ram, 0, kRAM);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  const uint64_t pages = kRAM / SuspendRAM::pageSize;
  for (uint64_t p = 0; p < pages; ++p) {
    if (static_cast<double>(next() % 1000) >= share * 1000) continue;
    auto* words = reinterpret_cast<uint64_t*>(ram + p * SuspendRAM::pageSize);
    for (uint64_t i = 0; i < SuspendRAM::pageSize / 8; ++i) words[i] = next();
  }
}

void copySparse(const std::string& from, const std::string& to) {
  std::filesystem::remove(to);
  std::string cp = "cp", sparse = "--sparse=always", a = from, b = to;
  char* argv[] = {cp.data(), sparse.data(), a.data(), b.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0) std::exit(1);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
  const int fd = ::open(to.c_str(), O_RDONLY);
  if (fd < 0 || ::fsync(fd) != 0) std::exit(1);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string scratch = argc > 2 ? argv[2] : "/tmp";
  const std::string dir = scratch + "/suspend-ram-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  auto* ram = static_cast<uint8_t*>(
      ::mmap(nullptr, kRAM, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (ram == MAP_FAILED) return 1;

  std::printf("%d rounds, 2 GiB of guest RAM; ratio = ours / cp --sparse=always (below 1: ours "
              "is faster)\n",
              rounds);
  std::printf("%-14s %10s %10s %22s\n", "", "ours", "cp", "ratio median (range)");
  for (double share : {0.10, 0.50}) {
    fill(ram, share);
    const std::string source = dir + "/source.bin", ours = dir + "/ram.bin",
                      copy = dir + "/copy.bin";
    const SuspendRAM::Summary summary = SuspendRAM::write(ram, kRAM, source);
    std::vector<double> saveOurs, saveCp, saveRatio, loadOurs, loadCp, loadRatio;
    for (int round = 0; round < rounds; ++round) {
      double a = 0, b = 0;
      auto ourSave = [&] { a = seconds([&] { SuspendRAM::write(ram, kRAM, ours); }); };
      auto cpSave = [&] { b = seconds([&] { copySparse(source, copy); }); };
      if (round % 2 == 0) {
        ourSave();
        cpSave();
      } else {
        cpSave();
        ourSave();
      }
      saveOurs.push_back(a);
      saveCp.push_back(b);
      saveRatio.push_back(a / b);
      auto ourLoad = [&] { a = seconds([&] { SuspendRAM::read(ram, summary, ours); }); };
      auto cpLoad = [&] { b = seconds([&] { copySparse(ours, copy); }); };
      if (round % 2 == 0) {
        ourLoad();
        cpLoad();
      } else {
        cpLoad();
        ourLoad();
      }
      loadOurs.push_back(a);
      loadCp.push_back(b);
      loadRatio.push_back(a / b);
    }
    auto line = [](const char* name, const std::vector<double>& o, const std::vector<double>& c,
                   const std::vector<double>& r) {
      std::printf("%-14s %8.3f s %8.3f s %10.2f (%.2f-%.2f)\n", name, median(o), median(c),
                  median(r), *std::min_element(r.begin(), r.end()),
                  *std::max_element(r.begin(), r.end()));
    };
    char label[32];
    std::snprintf(label, sizeof label, "suspend %d%%", static_cast<int>(share * 100));
    line(label, saveOurs, saveCp, saveRatio);
    std::snprintf(label, sizeof label, "resume %d%%", static_cast<int>(share * 100));
    line(label, loadOurs, loadCp, loadRatio);
    std::printf("%-14s %.0f MiB of data\n", "", static_cast<double>(summary.dataBytes) / (1 << 20));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
