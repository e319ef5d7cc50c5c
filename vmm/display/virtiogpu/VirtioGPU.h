#pragma once
// The small virtio GPU on the virtio-mmio transport (version 2, device id 16) for Linux guests
// booted from a kernel image: the 2D command subset for one scan-out, pixels kept in host
// memory, and whole scan-out pictures handed to the host on every flush of the shown resource.
// No EDID, blobs, 3D, cursor or pacing.
//
// The register file is the shared VirtioMMIOTransport; this class is its backend.
//
// Threading: read and write arrive on the trapping vCPU thread and take the device's lock; queue
// processing, onIRQChange and the frame sink run under it; the sink copies the pixels before it
// returns and must not call back into the device.
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>

#include "vmm/snapshot/Snapshotable.h"
#include "vmm/machine/DisplaySource.h"
#include "vmm/display/virtiogpu/Commands2D.h"
#include "vmm/display/virtiogpu/Resources2D.h"
#include "vmm/machine/VirtioMMIODevice.h"
#include "vmm/virtio/core/VirtQueue.h"
#include "vmm/virtio/core/VirtioMMIOTransport.h"

namespace davoz {

class VirtioGPU : public VirtioMMIODevice,
                  public VirtioDevice,
                  public DisplaySource,
                  public Snapshotable,
                  private gpu::Commands2DTarget {
 public:
  static constexpr uint32_t maxQueue = 256;
  static constexpr uint32_t maxDimension = 16384;
  static constexpr uint32_t deviceID = 16;
  static constexpr uint32_t vendorID = 0x56484F4D;

  struct Scanout {
    uint32_t resource = 0;  // 0: disabled
    int64_t x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Scanout&) const = default;
  };

  VirtioGPU(uint64_t base, uint32_t spi, GuestMemory& memory, int width, int height);

  uint64_t base() const override { return base_; }
  uint64_t size() const override { return 512; }
  uint32_t spi() const override { return spi_; }
  uint64_t read(uint64_t offset, int size) override;
  void write(uint64_t offset, int size, uint64_t value) override;

  void setOnIRQChange(std::function<void(bool)> f);
  int displayWidth() const { return displayWidth_; }
  int displayHeight() const { return displayHeight_; }

  // Snapshotable
  std::string snapshotKind() const override { return "virtio-gpu-mmio"; }
  void snapshotSave(StateWriter& writer) override;
  void snapshotRestore(StateReader& reader, uint32_t version) override;
  void snapshotResumed() override;

  // VirtioDevice (lock held).
  std::vector<VirtQueueState>& queues() override { return queues_; }
  uint64_t offeredFeatures() const override { return featureVersion1; }
  std::vector<uint8_t> configBytes() override;
  void writeConfig(int, int, uint64_t) override {}
  void notifyQueue(int queue) override;
  void resetDevice() override;

 private:
  void processQueueLocked(uint32_t index);
  uint32_t executeLocked(std::span<const uint8_t> req, std::vector<uint8_t>& body);
  void deliverFrameLocked();

  // gpu::Commands2DTarget (lock held).
  gpu::Resources2D& resources2D() override { return resources_; }
  GuestMemory& guestMemory() override { return mem_; }
  DisplayInfo displayInfo() override { return {displayWidth_, displayHeight_, true}; }
  uint32_t scanoutResource() override { return scanout_.resource; }
  void setScanout(uint32_t resource, uint32_t x, uint32_t y, uint32_t w, uint32_t h) override;
  void flushed(uint32_t resource, uint32_t x, uint32_t y, uint32_t w, uint32_t h) override;

  const uint64_t base_;
  const uint32_t spi_;
  GuestMemory& mem_;
  const int displayWidth_, displayHeight_;
  std::mutex lock_;
  std::function<void(bool)> onIRQChange_;
  gpu::Resources2D resources_;
  Scanout scanout_;
  std::vector<VirtQueueState> queues_ = std::vector<VirtQueueState>(2);
  uint32_t eventsRead_ = 0;
  VirtioMMIOTransport transport_;
};

}  // namespace davoz
