#pragma once
// A virtio block device over an image file and fake guest RAM, driven through its registers the
// way the Linux virtio-mmio driver does: one request queue, requests built as header, data
// buffers and status byte, the interrupt line recorded.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vmm/machine/tests/LineLog.h"
#include "vmm/testsupport/VirtioDriver.h"
#include "vmm/virtio/VirtioBlock.h"
#include "vmm/virtio/VirtioMMIOPlacements.h"
#include "vmm/virtio/core/VirtioMMIO.h"
#include "vmm/virtio/core/VirtioMMIOWindow.h"

namespace davoz::testing {

// One data buffer of a request: bytes the device reads, or room it writes.
struct BlkBuffer {
  bool writable = false;
  std::vector<uint8_t> bytes;  // readable content
  uint32_t length = 0;         // writable size

  static BlkBuffer in(uint32_t length) { return {true, {}, length}; }
  static BlkBuffer out(std::vector<uint8_t> bytes) { return {false, std::move(bytes), 0}; }
};

struct BlkResult {
  uint32_t usedLength = 0;
  uint8_t status = 0;                       // 0xAA when the device wrote none
  std::vector<std::vector<uint8_t>> data;  // every data buffer after the request
};

inline std::vector<uint8_t> blkHeader(uint32_t type, uint64_t sector) {
  std::vector<uint8_t> h(16, 0);
  for (int i = 0; i < 4; ++i) h[static_cast<size_t>(i)] = static_cast<uint8_t>(type >> (8 * i));
  for (int i = 0; i < 8; ++i) h[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(sector >> (8 * i));
  return h;
}

// A 16-byte discard segment.
inline std::vector<uint8_t> blkSegment(uint64_t sector, uint32_t count, uint32_t flags = 0) {
  std::vector<uint8_t> s(16, 0);
  for (int i = 0; i < 8; ++i) s[static_cast<size_t>(i)] = static_cast<uint8_t>(sector >> (8 * i));
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(count >> (8 * i));
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(12 + i)] = static_cast<uint8_t>(flags >> (8 * i));
  return s;
}

struct BlkRig {
  static constexpr uint64_t kRAM = 0x4000'0000;
  static constexpr uint64_t kBase = 0x0B01'0000;
  static constexpr uint8_t kNoStatus = 0xAA;

  testsupport::FakeGuestRAM memory;
  testsupport::GuestRAM ram;
  std::shared_ptr<VirtioBlk> device;
  std::shared_ptr<VirtioMMIOWindow> window;  // the disk on the bus
  std::vector<bool> irq;  // every level of the SPI line, in order
  std::shared_ptr<machinetest::LineLog> line = machinetest::LineLog::make();
  std::unique_ptr<testsupport::VirtQueueDriver> queue;

  // The image opened as the Linux board opens its virtio disk's.
  static DiskImage open(const std::string& image, bool readOnly = false, bool cloneWarmup = true) {
    return DiskImage::open(image, {.device = DiskImage::Device::virtioBlock,
                                   .blockSize = VirtioBlk::sectorSize,
                                   .readOnly = readOnly,
                                   .cloneWarmup = cloneWarmup});
  }

  explicit BlkRig(const std::string& image, bool readOnly = false, uint64_t ramSize = 4 << 20)
      : memory(kRAM, ramSize), ram(memory, kRAM, kRAM + ramSize, 7) {
    line->onLevel = [this](bool level) { irq.push_back(level); };
    device = std::make_shared<VirtioBlk>(open(image, readOnly));
    window = VirtioMMIOWindow::make(memory, kBase, 2, device, line->line(2), virtioBlockOnMMIO);
  }

  uint64_t reg(uint64_t offset, int size = 4) { return window->read(offset, size); }
  void set(uint64_t offset, uint64_t value, int size = 4) { window->write(offset, size, value); }

  // Status handshake, size, ring addresses in halves, QueueReady.
  testsupport::VirtQueueDriver& setUpQueue(uint16_t size = 16) {
    using namespace virtiommio;
    set(Status, 0);
    set(Status, 1 | 2);
    set(Status, 1 | 2 | 8);
    queue = std::make_unique<testsupport::VirtQueueDriver>(ram, size);
    testsupport::setUpMMIOQueue(*window, 0, *queue);
    set(Status, 1 | 2 | 4 | 8);
    return *queue;
  }

  // Posts a request (header, data buffers, a one-byte status preset to kNoStatus) without
  // notifying.
  testsupport::VirtQueueDriver::Chain post(uint32_t type, uint64_t sector,
                                           const std::vector<BlkBuffer>& data) {
    auto builder = queue->chain();
    auto header = blkHeader(type, sector);
    builder.readable(header);
    for (const auto& b : data) {
      if (b.writable) builder.writable(b.length);
      else builder.readable(b.bytes);
    }
    builder.writable(1);
    auto chain = builder.build();
    ram.write(chain.buffers.back().address, 1, kNoStatus);
    return chain;
  }

  BlkResult collect(const testsupport::VirtQueueDriver::Chain& chain,
                    const testsupport::VirtQueueDriver::Used& used) {
    EXPECT_EQ(used.id, chain.head);
    BlkResult r;
    r.usedLength = used.length;
    r.status = static_cast<uint8_t>(ram.read(chain.buffers.back().address, 1));
    for (size_t i = 1; i + 1 < chain.buffers.size(); ++i) {
      const auto& b = chain.buffers[i];
      r.data.push_back(b.length == 0 ? std::vector<uint8_t>{} : queue->read(b));
    }
    return r;
  }

  // One request, served on its own notification.
  BlkResult request(uint32_t type, uint64_t sector, const std::vector<BlkBuffer>& data) {
    auto chain = post(type, sector, data);
    set(virtiommio::QueueNotify, 0);
    auto used = queue->takeUsed();
    if (!used) {
      ADD_FAILURE() << "request of type " << type << " was not returned";
      return {};
    }
    return collect(chain, *used);
  }

  std::vector<uint8_t> readSectors(uint64_t sector, uint32_t count) {
    auto r = request(VirtioBlk::IN, sector, {BlkBuffer::in(count * 512)});
    EXPECT_EQ(r.status, VirtioBlk::OK) << "read at sector " << sector;
    return r.data.empty() ? std::vector<uint8_t>{} : r.data[0];
  }
};

}  // namespace davoz::testing
