#pragma once
// Virtio block device: the disk of the directly booted Linux machine, over one raw image file.
// It does not know its bus: the window that carries it owns the transport. One request queue,
// served synchronously on the vCPU thread that notifies it, with positioned reads and writes
// straight into guest buffers.
//
// Offered: DISCARD (writable images only) and VERSION_1. There is no read-only flag and no flush
// feature; a read-only image answers writes with IOERR, flushes are still served. Discards punch
// holes in whole host file-system blocks.
//
// Threading: every register access takes `lock_` for its whole duration, so a batch of requests
// (file I/O included) runs under it and a second vCPU waits. The transport's interrupt is
// raised with the lock held and must not call back into the device.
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
#include "vmm/virtio/core/VirtioDevice.h"
#include "vmm/virtio/core/VirtioRecordPieces.h"

namespace davoz {

class VirtioBlk : public VirtioDevice, public Snapshotable, public VirtioRecordPieces {
 public:
  static constexpr uint32_t maxQueue = 256;
  static constexpr int sectorSize = 512;
  static constexpr uint32_t maxDiscardSectors = 0x400000;
  static constexpr uint32_t maxDiscardSeg = 32;

  static constexpr uint16_t deviceID = 2;
  static constexpr size_t configLength = 48;

  // Request types and status values (virtio 1.2, 5.2.6).
  enum Type : uint32_t { IN = 0, OUT = 1, FLUSH = 4, GET_ID = 8, DISCARD = 11 };
  enum RequestStatus : uint8_t { OK = 0, IOERR = 1, UNSUPP = 2 };

  // Serves `image` (opened for a virtio block device), which stays open and locked for the
  // device's life: its size in whole sectors of sectorSize bytes is the disk's, and a read-only
  // image makes a read-only disk.
  explicit VirtioBlk(DiskImage image);
  ~VirtioBlk() override;
  VirtioBlk(const VirtioBlk&) = delete;
  VirtioBlk& operator=(const VirtioBlk&) = delete;

  // What any transport carrying the device is made of.
  VirtioDeviceShape virtioShape() const;
  // Makes written data durable (fdatasync when unset). The device offers the guest no cache to
  // flush, so a write completes only after this succeeded; tests count the calls.
  std::function<int(int fd)> syncData;

  // The disk's size, its hole-punching unit and what discards released (tests read these).
  uint64_t capacitySectors() const { return image_.bytes() / sectorSize; }
  bool readOnly() const { return image_.readOnly(); }
  uint64_t punchGranule() const { return punchGranule_; }
  // Bytes actually punched since creation.
  uint64_t discardedBytes() const;

  // The disk's size, the one piece of its record; the window keeps the transport's state
  // around it.
  std::string snapshotKind() const override { return "virtio-blk"; }
  void snapshotQuiesce() override;
  void snapshotSave(StateWriter& writer) override;
  void snapshotRestore(StateReader& reader, uint32_t version) override;
  int recordPieces() const override { return 1; }
  void saveRecordPieceLocked(int piece, StateWriter& writer) override;
  void restoreRecordPieceLocked(int piece, StateReader& reader) override;

  // VirtioDevice (lock held).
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

  // The image's descriptor, size and read-only flag are the disk's.
  DiskImage image_;
  const uint64_t punchGranule_;

  // The one request queue is the transport's; its ring addresses and positions are
  // guest-controlled, and every access goes through the guest memory handed at activation.
  mutable std::mutex lock_;
  bool reportedBrokenRing_ = false;  // the broken-ring line is written once per device
  // One line on standard error for a host I/O error, naming the image and errno.
  HostIOErrorLog hostErrors_;
  // Status bytes of the writes served in the current batch: OK only once the data is durable.
  std::vector<uint8_t*> awaitingSync_;
  uint64_t discardedBytes_ = 0;
};

}  // namespace davoz
