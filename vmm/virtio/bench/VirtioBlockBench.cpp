// 4 KiB random reads at queue depth 1 through the virtio block device (request built in guest
// RAM, QueueNotify, used ring) against fio's psync engine on the same cached file. Prints both
// rates and their ratio.
//
//   virtio_block_bench [seconds per side, default 3] [file size in MiB, default 256]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/ScratchDir.h"
#include "vmm/testsupport/VirtioDriver.h"
#include "vmm/virtio/core/VirtQueue.h"
#include "vmm/virtio/VirtioBlock.h"
#include "vmm/virtio/VirtioMMIOPlacements.h"
#include "vmm/virtio/core/VirtioMMIOWindow.h"
#include "vmm/virtio/core/VirtioMMIO.h"

namespace {

using namespace davoz;
using Clock = std::chrono::steady_clock;

std::string capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool makeFile(const std::string& path, uint64_t bytes) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::mt19937_64 rng(1);
  std::vector<uint64_t> block(1 << 17);
  for (uint64_t done = 0; done < bytes; done += block.size() * 8) {
    for (auto& w : block) w = rng();
    if (::write(fd, block.data(), block.size() * 8) != static_cast<ssize_t>(block.size() * 8)) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

double fioIOPS(const std::string& path, int seconds) {
  std::string json = capture("fio --name=randread --filename=" + path +
                             " --ioengine=psync --rw=randread --bs=4k --iodepth=1 --numjobs=1"
                             " --time_based --runtime=" + std::to_string(seconds) +
                             " --randrepeat=0 --invalidate=0 --output-format=json 2>/dev/null");
  try {
    auto j = nlohmann::json::parse(json);
    return j.at("jobs").at(0).at("read").at("iops").get<double>();
  } catch (const std::exception&) {
    return 0;
  }
}

double deviceIOPS(const std::string& path, uint64_t bytes, int seconds) {
  constexpr uint64_t kRAM = 0x4000'0000, kSize = 1 << 20;
  testsupport::FakeGuestRAM memory(kRAM, kSize);
  testsupport::GuestRAM ram(memory, kRAM, kRAM + kSize);
  auto disk = std::make_shared<VirtioBlk>(
      DiskImage::open(path, {.device = DiskImage::Device::virtioBlock, .readOnly = true}));
  auto window = VirtioMMIOWindow::make(memory, 0x0B01'0000, 2, disk, {}, virtioBlockOnMMIO);
  VirtioMMIOWindow& device = *window;
  testsupport::VirtQueueDriver queue(ram, 16);
  using namespace virtiommio;
  device.write(Status, 4, 1 | 2 | 8);
  testsupport::setUpMMIOQueue(device, 0, queue);
  device.write(Status, 4, 1 | 2 | 4 | 8);
  // One request reused: header, a 4 KiB buffer, the status byte.
  const uint64_t header = ram.alloc(16, 16);
  const uint64_t data = ram.alloc(4096, 4096);
  const uint64_t status = ram.alloc(1);
  queue.writeDescriptor(0, header, 16, VirtQueue::NEXT, 1);
  queue.writeDescriptor(1, data, 4096, VirtQueue::NEXT | VirtQueue::WRITE, 2);
  queue.writeDescriptor(2, status, 1, VirtQueue::WRITE, 0);
  ram.write(header, 4, VirtioBlk::IN);

  std::mt19937_64 rng(2);
  std::uniform_int_distribution<uint64_t> block(0, bytes / 4096 - 1);
  uint64_t done = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  auto now = start;
  while (now < end) {
    for (int i = 0; i < 256; ++i) {
      ram.write(header + 8, 8, block(rng) * 8);
      queue.makeAvailable(0);
      device.write(QueueNotify, 4, 0);
      auto used = queue.takeUsed();
      if (!used || used->length != 4097 || ram.read(status, 1) != VirtioBlk::OK) {
        std::fprintf(stderr, "request failed\n");
        return 0;
      }
      device.write(InterruptACK, 4, 1);
      ++done;
    }
    now = Clock::now();
  }
  return static_cast<double>(done) / std::chrono::duration<double>(now - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
  base::testing::ScratchDir dir("virtio-block-bench");
  const std::string path = dir / "disk.img";
  if (seconds <= 0 || mib == 0 || !makeFile(path, mib << 20)) {
    std::fprintf(stderr, "cannot prepare %s\n", path.c_str());
    return 1;
  }
  // Both sides read from the page cache.
  capture("cat " + path + " > /dev/null");
  const double fio = fioIOPS(path, seconds);
  const double device = deviceIOPS(path, mib << 20, seconds);
  if (fio <= 0 || device <= 0) {
    std::fprintf(stderr, "measurement failed (fio %.0f, device %.0f IOPS)\n", fio, device);
    return 1;
  }
  std::printf("4 KiB random read, QD1, %llu MiB cached file\n", static_cast<unsigned long long>(mib));
  std::printf("  fio psync      %10.0f IOPS\n", fio);
  std::printf("  virtio-blk     %10.0f IOPS\n", device);
  std::printf("  ratio          %10.2f\n", device / fio);
  return 0;
}
