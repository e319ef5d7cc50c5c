#pragma once
// Virtio block device: the disk of the directly booted Linux machine, over one raw image file,
// carried on the bus by a VirtioMMIOWindow (its register file is the shared VirtioMMIOTransport). One request queue, served synchronously on the vCPU thread that writes
// QueueNotify, with positioned reads and writes straight into guest buffers.
//
// Offered: DISCARD (writable images only) and VERSION_1. There is no read-only flag and no flush
// feature; a read-only image answers writes with IOERR, flushes are still served. Discards punch
// holes in whole host file-system blocks.
//
// Threading: every register access takes `lock_` for its whole duration, so a batch of requests
// (file I/O included) runs under it and a second vCPU waits. The interrupt line is called with
// the lock held (except from snapshotResumed) and must not call back into the device.
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "vmm/snapshot/Snapshotable.h"
#include "vmm/storage/BlockIOWorker.h"
#include "vmm/storage/DiskImage.h"
#include "vmm/virtio/core/VirtQueue.h"
#include "vmm/virtio/core/VirtioMMIOTransport.h"

namespace davoz {

class VirtioBlk : public VirtioDevice, public Snapshotable {
 public:
  static constexpr uint32_t maxQueue = 256;
  static constexpr int sectorSize = 512;
  static constexpr uint32_t maxDiscardSectors = 0x400000;
  static constexpr uint32_t maxDiscardSeg = 32;

  static constexpr uint32_t deviceID = 2;
  static constexpr uint32_t vendorID = 0x56484F4D;
  static constexpr size_t configLength = 48;

  // Request types and status values (virtio 1.2, 5.2.6).
  enum Type : uint32_t { IN = 0, OUT = 1, FLUSH = 4, GET_ID = 8, DISCARD = 11 };
  enum RequestStatus : uint8_t { OK = 0, IOERR = 1, UNSUPP = 2 };

  // Serves `image` (opened for a virtio block device, in sectors of sectorSize bytes), which stays
  // open and locked for the device's life; a read-only image makes a read-only disk. `line` is
  // the SPI of its window.
  VirtioBlk(DiskImage image, GuestMemory& memory, IRQLine line = {});
  ~VirtioBlk() override;
  VirtioBlk(const VirtioBlk&) = delete;
  VirtioBlk& operator=(const VirtioBlk&) = delete;

  // The register file its VirtioMMIOWindow serves.
  VirtioMMIOTransport* mmioTransport() { return &transport_; }
  // Makes written data durable (fdatasync when unset). The device offers the guest no cache to
  // flush, so a write completes only after this succeeded; tests count the calls.
  std::function<int(int fd)> syncData;

  // The disk's size, its hole-punching unit and what discards released (tests read these).
  uint64_t capacitySectors() const { return capacitySectors_; }
  bool readOnly() const { return readOnly_; }
  uint64_t punchGranule() const { return punchGranule_; }
  // Bytes actually punched since creation.
  uint64_t discardedBytes() const;

  std::string snapshotKind() const override { return "virtio-blk"; }
  void snapshotQuiesce() override;
  void snapshotSave(StateWriter& writer) override;
  void snapshotRestore(StateReader& reader, uint32_t version) override;
  void snapshotResumed() override;

  // VirtioDevice (lock held).
  std::vector<VirtQueueState>& queues() override { return queues_; }
  uint64_t offeredFeatures() const override;
  std::vector<uint8_t> configBytes() override;
  void writeConfig(int, int, uint64_t) override {}  // read-only
  void notifyQueue(int queue) override;
  void resetDevice() override {}

 private:
  std::array<uint8_t, configLength> configuration() const;
  void serveQueueLocked();
  uint32_t serveRequestLocked(const DescriptorChain& request);
  uint8_t readWriteLocked(bool isWrite, uint64_t sector, const std::vector<VirtDescriptor>& data,
                          uint64_t& bytesRead);
  uint8_t discardLocked(const std::vector<VirtDescriptor>& data);
  // One line on standard error for the first host I/O error, naming the image and errno.

  DiskImage image_;
  GuestMemory& mem_;
  int fd_ = -1;  // image_'s
  uint64_t capacitySectors_ = 0;
  const bool readOnly_;
  uint64_t punchGranule_ = 4096;

  mutable std::mutex lock_;
  // The one request queue. Ring addresses and positions are guest-controlled: every access
  // goes through mem_. The driver's features are kept and saved, never acted on.
  std::vector<VirtQueueState> queues_ = std::vector<VirtQueueState>(1);
  VirtioMMIOTransport transport_;
  bool reportedBrokenRing_ = false;  // the broken-ring line is written once per device
  const std::string path_;
  HostIOErrorLog hostErrors_;
  // Status bytes of the writes served in the current batch: OK only once the data is durable.
  std::vector<uint8_t*> awaitingSync_;
  uint64_t discardedBytes_ = 0;
};

}  // namespace davoz
