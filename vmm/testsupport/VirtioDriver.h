#pragma once
// The guest side of virtio for tests: a split virtqueue laid out in guest RAM (descriptor table,
// available and used rings) with a fluent chain builder, and a modern virtio PCI driver that
// finds the regions through the vendor capabilities, negotiates features, sets up queues and
// reads the ISR.
//
//   auto chain = queue.chain().readable(header).writable(512).writable(1).build();
//   driver.kick(0);
//   auto used = queue.takeUsed();
//
// Buffers are placed with random gaps between them, so a device that assumes contiguous
// buffers reads the wrong bytes.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vmm/testsupport/GuestRAM.h"
#include "vmm/testsupport/PCIDriver.h"

namespace davoz::testsupport {

class VirtQueueDriver {
 public:
  struct Buffer {
    uint64_t address = 0;
    uint32_t length = 0;
    bool writable = false;
  };
  struct Chain {
    uint16_t head = 0;
    std::vector<Buffer> buffers;
  };
  struct Used {
    uint32_t id = 0;
    uint32_t length = 0;
    bool operator==(const Used&) const = default;
  };

  class ChainBuilder {
   public:
    ChainBuilder& readable(std::span<const uint8_t> bytes);
    ChainBuilder& writable(uint32_t length);
    // Writes the descriptors and makes the head available (the caller kicks).
    Chain build();

   private:
    friend class VirtQueueDriver;
    explicit ChainBuilder(VirtQueueDriver& q) : queue_(&q) {}
    VirtQueueDriver* queue_;
    std::vector<Buffer> buffers_;
  };

  // Lays out the three rings of `size` entries in guest RAM.
  VirtQueueDriver(GuestRAM& ram, uint16_t size);

  uint16_t size() const { return size_; }
  uint64_t desc() const { return desc_; }
  uint64_t avail() const { return avail_; }
  uint64_t used() const { return used_; }

  ChainBuilder chain() { return ChainBuilder(*this); }
  // Raw access for hostile cases.
  void writeDescriptor(uint16_t index, uint64_t address, uint32_t length, uint16_t flags,
                       uint16_t next);
  void makeAvailable(uint16_t head);
  void setAvailFlags(uint16_t flags);

  // The next used element, or nothing; its descriptors go back to the free list.
  std::optional<Used> takeUsed();
  std::vector<uint8_t> read(const Buffer& buffer) { return ram_->readBytes(buffer.address, buffer.length); }

 private:
  GuestRAM* ram_;
  uint16_t size_;
  uint64_t desc_, avail_, used_;
  uint16_t availIdx_ = 0;
  uint16_t lastUsed_ = 0;
  std::vector<uint16_t> free_;
  std::map<uint16_t, uint16_t> chainLength_;
};

// Programs queue `index` of a virtio-mmio device the way a driver does: select it, set its
// size, write the three ring addresses in 32-bit halves and, when `ready`, set QueueReady.
void setUpMMIOQueue(MMIODevice& device, uint32_t index, uint16_t size, uint64_t desc,
                    uint64_t avail, uint64_t used, bool ready = true);
inline void setUpMMIOQueue(MMIODevice& device, uint32_t index, const VirtQueueDriver& q,
                           bool ready = true) {
  setUpMMIOQueue(device, index, q.size(), q.desc(), q.avail(), q.used(), ready);
}

class VirtioPCIDriver {
 public:
  // Finds the common, notify, ISR and device regions of a set-up function.
  VirtioPCIDriver(PCIDriver& pci, PCIDeviceInfo device, GuestRAM& ram);

  // Common configuration at an offset (virtio 1.2, 4.1.4.3).
  uint64_t common(int offset, int size);
  void setCommon(int offset, int size, uint64_t value);
  uint8_t status() { return static_cast<uint8_t>(common(20, 1)); }
  void setStatus(uint8_t v) { setCommon(20, 1, v); }
  void reset() { setStatus(0); }
  uint64_t deviceFeatures();
  // Reset, ACKNOWLEDGE | DRIVER, the driver features, FEATURES_OK; true when the device kept it.
  bool negotiate(uint64_t features);
  // Size, vector, ring addresses, enable; the rings live in guest RAM.
  VirtQueueDriver& setUpQueue(int index, uint16_t size, uint16_t vector = 0xFFFF);
  void driverOK() { setStatus(status() | 4); }
  void kick(int queue);
  uint8_t readISR();
  uint64_t deviceConfig(int offset, int size);
  void setDeviceConfig(int offset, int size, uint64_t value);

  struct Region {
    int bar = -1;
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  Region region(uint8_t cfgType) const { return regions_.at(cfgType); }
  uint32_t notifyMultiplier() const { return notifyMultiplier_; }
  PCIDriver& pci() { return *pci_; }
  const PCIDeviceInfo& device() const { return device_; }
  VirtQueueDriver& queue(int index) { return *queues_.at(index); }

 private:
  uint64_t regionRead(uint8_t type, uint64_t offset, int size);
  void regionWrite(uint8_t type, uint64_t offset, int size, uint64_t value);

  PCIDriver* pci_;
  PCIDeviceInfo device_;
  GuestRAM* ram_;
  std::map<uint8_t, Region> regions_;
  uint32_t notifyMultiplier_ = 0;
  std::map<int, std::unique_ptr<VirtQueueDriver>> queues_;
};

}  // namespace davoz::testsupport
