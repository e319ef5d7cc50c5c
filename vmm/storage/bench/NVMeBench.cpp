// NVMe read and write throughput at queue depth 1 against fio on the same 256 MiB file: 4 KiB
// random and 128 KiB sequential, reads from the page cache and buffered writes (neither side
// syncs). The peer is fio with --ioengine=psync --iodepth=1 --invalidate=0 (the file stays in the
// page cache), the same block size and pattern, one job, time based. Ours is the controller's
// default configuration (the asynchronous worker) and, as a second row, the synchronous worker,
// driven by a host that keeps one command in flight and polls the completion's phase tag. Both
// sides run interleaved, several rounds; each row prints the median IOPS of both sides and the
// median ratio with its range.
//
// Usage: nvme_bench [folder for the test file (default /tmp)] [seconds per run (default 1)]
//                   [rounds (default 5)] [only workloads whose name contains this text]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/PeerRounds.h"
#include "vmm/storage/NVMeController.h"

namespace {

using davoz::NVMeController;
namespace reg = davoz::nvme::reg;

constexpr uint64_t kBase = 0x4000'0000;
constexpr size_t kRAM = 0x100000;
constexpr uint64_t kASQ = kBase, kACQ = kBase + 0x1000, kSQ = kBase + 0x2000, kCQ = kBase + 0x3000;
constexpr uint64_t kData = kBase + 0x10000;  // 128 KiB of pages, then the PRP list
constexpr uint64_t kList = kBase + 0x40000;
constexpr uint64_t kFileBytes = 256ull << 20;

class RAM : public davoz::GuestMemory {
 public:
  std::optional<uint8_t*> hostPointer(uint64_t gpa, int64_t length) override {
    if (length < 0 || gpa < kBase) return std::nullopt;
    uint64_t rel = gpa - kBase;
    if (rel > kRAM || kRAM - rel < static_cast<uint64_t>(length)) return std::nullopt;
    return bytes.data() + rel;
  }
  uint8_t* at(uint64_t gpa) { return bytes.data() + (gpa - kBase); }
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kRAM, 0);
};

// The host side of one queue pair, just enough to keep a single command in flight.
class Host {
 public:
  Host(NVMeController& nvme, RAM& ram) : nvme_(nvme), ram_(ram) {
    nvme.barWrite(0, reg::AQA, 4, 0x000F'000F);
    nvme.barWrite(0, reg::ASQ, 8, kASQ);
    nvme.barWrite(0, reg::ACQ, 8, kACQ);
    nvme.barWrite(0, reg::CC, 4, 0x0046'0001);
    admin_ = {kASQ, kACQ, 16, 0, 0, true, 0};
    io_ = {kSQ, kCQ, 64, 0, 0, true, 1};
    run(admin_, command(0x05, kCQ, 63u << 16 | 1, 3));
    run(admin_, command(0x01, kSQ, 63u << 16 | 1, 1u << 16 | 1));
    // PRP list for 128 KiB: pages 1 to 31 of the data area.
    for (uint64_t i = 1; i < 32; ++i) store64(kList + 8 * (i - 1), kData + 4096 * i);
  }

  uint16_t io(bool write, uint64_t slba, uint32_t nlb, int blockSize) {
    auto c = command(write ? 0x01 : 0x02, kData, static_cast<uint32_t>(slba), static_cast<uint32_t>(slba >> 32));
    c[1] = 1;
    c[12] = nlb - 1;
    uint64_t bytes = uint64_t{nlb} * static_cast<uint64_t>(blockSize);
    uint64_t prp2 = bytes <= 4096 ? 0 : bytes <= 8192 ? kData + 4096 : kList;
    c[8] = static_cast<uint32_t>(prp2);
    c[9] = static_cast<uint32_t>(prp2 >> 32);
    return run(io_, c);
  }

 private:
  struct Pair {
    uint64_t sq, cq;
    uint16_t size, tail, head;
    bool phase;
    uint16_t id;
  };

  static davoz::nvme::Command command(uint8_t op, uint64_t prp1, uint32_t cdw10, uint32_t cdw11) {
    davoz::nvme::Command c{};
    c[0] = op;
    c[6] = static_cast<uint32_t>(prp1);
    c[7] = static_cast<uint32_t>(prp1 >> 32);
    c[10] = cdw10;
    c[11] = cdw11;
    return c;
  }
  void store64(uint64_t gpa, uint64_t v) {
    for (int i = 0; i < 8; ++i) ram_.at(gpa)[i] = static_cast<uint8_t>(v >> (8 * i));
  }

  uint16_t run(Pair& p, davoz::nvme::Command c) {
    uint8_t* entry = ram_.at(p.sq + 64 * uint64_t{p.tail});
    for (size_t i = 0; i < 16; ++i) {
      for (int b = 0; b < 4; ++b) entry[4 * i + static_cast<size_t>(b)] = static_cast<uint8_t>(c[i] >> (8 * b));
    }
    p.tail = static_cast<uint16_t>((p.tail + 1) % p.size);
    nvme_.barWrite(0, reg::doorbells + 8 * uint64_t{p.id}, 4, p.tail);
    auto* status = reinterpret_cast<uint32_t*>(ram_.at(p.cq + 16 * uint64_t{p.head} + 12));
    uint32_t dw3;
    // The asynchronous worker posts from its own thread.
    while (((dw3 = __atomic_load_n(status, __ATOMIC_ACQUIRE)) >> 16 & 1) != p.phase) {
    }
    p.head = static_cast<uint16_t>((p.head + 1) % p.size);
    if (p.head == 0) p.phase = !p.phase;
    nvme_.barWrite(0, reg::doorbells + 8 * uint64_t{p.id} + 4, 4, p.head);
    return static_cast<uint16_t>(dw3 >> 17);
  }

  NVMeController& nvme_;
  RAM& ram_;
  Pair admin_{}, io_{};
};

struct Workload {
  const char* name;
  const char* fioRW;
  bool write;
  bool random;
  uint32_t bytes;
};

double nvmeIOPS(const std::string& path, const Workload& w, bool async, double seconds) {
  RAM ram;
  NVMeController nvme(davoz::DiskImage::open(path, {}), ram, {.asyncIO = async});
  Host host(nvme, ram);
  uint32_t nlb = w.bytes / 512;
  uint64_t slots = kFileBytes / w.bytes;
  std::mt19937_64 rng(7);
  uint64_t next = 0, done = 0;
  auto start = std::chrono::steady_clock::now();
  auto until = start + std::chrono::duration<double>(seconds);
  std::chrono::steady_clock::time_point now;
  do {
    for (int i = 0; i < 64; ++i) {
      uint64_t slot = w.random ? rng() % slots : next++ % slots;
      if (host.io(w.write, slot * nlb, nlb, 512) != 0) {
        std::fprintf(stderr, "NVMe command failed\n");
        std::exit(1);
      }
    }
    done += 64;
    now = std::chrono::steady_clock::now();
  } while (now < until);
  return static_cast<double>(done) / std::chrono::duration<double>(now - start).count();
}

double fioIOPS(const std::string& path, const Workload& w, double seconds) {
  std::string cmd = "fio --name=nvme-bench --filename=" + path + " --ioengine=psync --iodepth=1 --rw=" +
                    w.fioRW + " --bs=" + std::to_string(w.bytes) + " --size=" + std::to_string(kFileBytes) +
                    " --invalidate=0 --time_based --runtime=" + std::to_string(seconds) +
                    " --output-format=json 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  auto json = nlohmann::json::parse(out, nullptr, false);
  if (json.is_discarded() || !json.contains("jobs") || json["jobs"].empty()) return 0;
  return json["jobs"][0][w.write ? "write" : "read"]["iops"].get<double>();
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = argc > 1 ? argv[1] : "/tmp";
  double seconds = argc > 2 ? std::atof(argv[2]) : 1.0;
  int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  std::string only = argc > 4 ? argv[4] : "";
  std::string path = folder + "/nvme-bench-" + std::to_string(::getpid()) + ".img";
  {
    // Written, hence in the page cache, before any run.
    int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    if (fd < 0) {
      std::perror(path.c_str());
      return 1;
    }
    std::vector<uint8_t> chunk(1 << 20);
    std::mt19937 rng(1);
    for (auto& b : chunk) b = static_cast<uint8_t>(rng());
    for (uint64_t at = 0; at < kFileBytes; at += chunk.size()) {
      if (::pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(at)) < 0) return 1;
    }
    ::close(fd);
  }
  const Workload workloads[] = {
      {"4 KiB random read", "randread", false, true, 4096},
      {"4 KiB random write", "randwrite", true, true, 4096},
      {"128 KiB sequential read", "read", false, false, 128 * 1024},
      {"128 KiB sequential write", "write", true, false, 128 * 1024},
  };
  std::printf("IOPS, NVMe at queue depth 1 vs fio psync (%d rounds of %.1f s per side)\n", rounds, seconds);
  for (const auto& w : workloads) {
    if (std::string(w.name).find(only) == std::string::npos) continue;
    auto fio = [&] { return fioIOPS(path, w, seconds); };
    auto async = base::testing::peerRounds(rounds, [&] { return nvmeIOPS(path, w, true, seconds); }, fio);
    base::testing::printRounds(std::string(w.name) + ", default", async, "k", 1000);
    auto sync = base::testing::peerRounds(rounds, [&] { return nvmeIOPS(path, w, false, seconds); }, fio);
    base::testing::printRounds(std::string(w.name) + ", synchronous", sync, "k", 1000);
  }
  ::unlink(path.c_str());
  return 0;
}
