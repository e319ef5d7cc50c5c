// Block requests as a guest could write them: the input fills a small guest RAM holding the
// descriptor table, the rings and the buffers, and the device serves the queue against a small
// image file (reads, writes, flushes, identity, discards).
//
// Input: byte 0 queue size - 1 (1-256), bytes 1-2 the available index (taken modulo the queue
// size + 1, as a driver never offers more than the ring holds), then the RAM image. The rings sit at fixed places so most inputs reach the
// request parsing; buffers go from 0x2000.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vmm/testsupport/FuzzRAM.h"
#include "vmm/virtio/VirtioBlock.h"
#include "vmm/virtio/VirtioMMIOPlacements.h"
#include "vmm/virtio/core/VirtioMMIOWindow.h"
#include "vmm/virtio/core/VirtioMMIO.h"

namespace {

constexpr uint64_t kBase = 0x4000'0000;
constexpr size_t kSize = 0x4000;
constexpr uint64_t kDesc = kBase, kAvail = kBase + 0x1000, kUsed = kBase + 0x1400;

using RAM = davoz::fuzz::FuzzRAM<kBase, kSize>;

constexpr size_t kImageBytes = 64 * 1024;

// One 64 KiB image file for the process, put back to the same bytes before every run, so that a
// run never depends on what earlier runs wrote or punched and any crash reproduces alone.
const std::string& freshImage() {
  static const std::string path = [] {
    // In memory where possible: flushes and hole punches there cost no disk I/O.
    char name[] = "/dev/shm/virtio-block-fuzz-XXXXXX";
    char fallback[] = "/tmp/virtio-block-fuzz-XXXXXX";
    char* chosen = name;
    int fd = ::mkstemp(name);
    if (fd < 0) fd = ::mkstemp(chosen = fallback);
    if (fd < 0) std::abort();
    ::close(fd);
    return std::string(chosen);
  }();
  static const bool removedAtExit = [] { return std::atexit([] { ::unlink(path.c_str()); }) == 0; }();
  (void)removedAtExit;
  static const std::vector<uint8_t> content = [] {
    std::vector<uint8_t> b(kImageBytes);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i ^ (i >> 9));
    return b;
  }();
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, kImageBytes) != 0 ||
      ::pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size()))
    std::abort();
  ::close(fd);
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static RAM ram;
  std::memset(ram.bytes.data(), 0, kSize);
  std::memcpy(ram.bytes.data(), data + 3, std::min(size - 3, kSize));
  // A driver offers at most a ring's worth at a time; the device refuses more, so stay inside.
  const uint32_t queueSize = uint32_t{data[0]} + 1;
  const uint16_t availIdx = static_cast<uint16_t>((data[1] | (data[2] & 1) << 8) % (queueSize + 1));
  ram.bytes[0x1002] = static_cast<uint8_t>(availIdx);
  ram.bytes[0x1003] = static_cast<uint8_t>(availIdx >> 8);
  ram.bytes[0x1402] = ram.bytes[0x1403] = 0;  // the used index starts at 0
  // A fresh device over a fresh image for every run, reset by the driver first as Linux does.
  auto disk = std::make_shared<davoz::VirtioBlk>(
      davoz::DiskImage::open(freshImage(), {.device = davoz::DiskImage::Device::virtioBlock, .cloneWarmup = true}));
  auto window = davoz::VirtioMMIOWindow::make(ram, 0x0B01'0000, 2, disk, {}, davoz::virtioBlockOnMMIO);
  davoz::VirtioMMIOWindow& device = *window;
  using namespace davoz::virtiommio;
  const uint64_t discardedBefore = disk->discardedBytes();
  device.write(Status, 4, 0);
  device.write(QueueNum, 4, queueSize);
  device.write(QueueDescLow, 4, kDesc & 0xFFFF'FFFF);
  device.write(QueueDescHigh, 4, kDesc >> 32);
  device.write(QueueDriverLow, 4, kAvail & 0xFFFF'FFFF);
  device.write(QueueDriverHigh, 4, kAvail >> 32);
  device.write(QueueDeviceLow, 4, kUsed & 0xFFFF'FFFF);
  device.write(QueueDeviceHigh, 4, kUsed >> 32);
  device.write(QueueReady, 4, 1);
  device.write(Status, 4, 0xF);
  device.write(QueueNotify, 4, 0);
  // A second doorbell with nothing new must be harmless.
  device.write(QueueNotify, 4, 0);
  // Never more used elements than chains made available, never more punched than 32 segments
  // of at most the whole disk.
  const uint16_t used = static_cast<uint16_t>(ram.bytes[0x1402] | ram.bytes[0x1403] << 8);
  if (used > availIdx) __builtin_trap();
  if (disk->discardedBytes() - discardedBefore > 32 * 64 * 1024) __builtin_trap();
  return 0;
}
