#pragma once
// The bus window of the virtio GPU on the virtio-mmio transport, for Linux guests booted from a
// kernel image. The GPU itself (2D subset, whole scan-out frames, suspend record) is the one
// VirtioGPUPCI also serves on PCI; this window owns it and puts its mmio transport on the bus.
//
// Threading: read and write arrive on the trapping vCPU thread and take the GPU's lock; queue
// processing, onIRQChange and the frame sink run under it; the sink copies the pixels before it
// returns and must not call back into the device.
#include <cstdint>
#include <functional>
#include <memory>

#include "vmm/display/virtiogpu/VirtioGPUPCI.h"
#include "vmm/snapshot/Snapshotable.h"
#include "vmm/virtio/core/VirtioMMIOWindow.h"

namespace davoz {

class VirtioGPU : public VirtioMMIOWindow, public Snapshotable {
 public:
  static constexpr uint32_t maxQueue = VirtioGPUPCI::maxQueue;
  static constexpr uint32_t maxDimension = VirtioGPUPCI::maxDimension;
  static constexpr uint32_t deviceID = VirtioGPUPCI::mmioDeviceID;
  static constexpr uint32_t vendorID = VirtioGPUPCI::mmioVendorID;

  // `trace` (HV_TRACE) logs each register write and control command.
  VirtioGPU(uint64_t base, uint32_t spi, GuestMemory& memory, int width, int height, bool trace = false)
      : VirtioGPU(base, spi, VirtioGPUPCI::makeMMIO(memory, width, height, trace), trace) {}

  void write(uint64_t offset, int size, uint64_t value) override;

  const std::shared_ptr<VirtioGPUPCI>& device() const { return device_; }
  void setOnIRQChange(std::function<void(bool)> f) { device_->setMMIOInterruptLine(std::move(f)); }
  int displayWidth() const { return width_; }
  int displayHeight() const { return height_; }
  void setFrameSink(std::shared_ptr<FrameSink> sink) { device_->setFrameSink(std::move(sink)); }
  std::shared_ptr<FrameSink> frameSink() const { return device_->frameSink(); }

  // Snapshotable
  std::string snapshotKind() const override { return device_->snapshotKind(); }
  void snapshotSave(StateWriter& writer) override { device_->snapshotSave(writer); }
  void snapshotRestore(StateReader& reader, uint32_t version) override {
    device_->snapshotRestore(reader, version);
  }
  void snapshotResumed() override { device_->snapshotResumed(); }

 private:
  VirtioGPU(uint64_t base, uint32_t spi, std::shared_ptr<VirtioGPUPCI> device, bool trace)
      : VirtioMMIOWindow(base, spi, *device->mmioTransport()),
        device_(std::move(device)),
        width_(device_->preferredSize().first),
        height_(device_->preferredSize().second),
        trace_(trace) {}

  const std::shared_ptr<VirtioGPUPCI> device_;
  const int width_, height_;
  const bool trace_;
};

}  // namespace davoz
