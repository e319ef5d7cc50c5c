#pragma once
// The virtio-mmio transport on the machine's bus: a 512-byte window and one SPI, owning the
// device it carries. Every register access goes to the device's register file (its
// VirtioMMIOTransport); the device's suspend record becomes the window's section, and the
// window names the device in diagnostics. One class carries every virtio device that sits on
// virtio-mmio. The device does not know its bus: it gives only its VirtioDeviceShape; the board
// gives the line and what it is on virtio-mmio (a VirtioMMIOPlacement), the window owns the
// register file and keeps the register file's record in front of the device's.
//
// Threading: read and write take the device's lock (through the register file). The device's SPI
// line, given to the window, is set with that lock held, possibly from a device thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "vmm/machine/ExitStats.h"
#include "vmm/machine/IRQLine.h"
#include "vmm/machine/MMIODevice.h"
#include "vmm/machine/VirtioMMIODevice.h"
#include "vmm/virtio/core/CarriedDevice.h"
#include "vmm/virtio/core/VirtioMMIO.h"
#include "vmm/virtio/core/VirtioMMIORecordShape.h"
#include "vmm/virtio/core/VirtioMMIOTransport.h"

namespace davoz {

// What the board gives the virtio-mmio window of a device that does not know its bus.
struct VirtioMMIOPlacement {
  uint32_t vendorID = 0;
  // Where the device is something else on virtio-mmio than on its other bus (the register file's
  // options of the same names).
  std::optional<uint32_t> featureWordsPast64;
  std::optional<int> configSize;
  bool queuesStartEmpty = false;
  std::string_view recordName;  // a literal: placements may be constants
  // The register file's one queue answers whatever QueueSel holds (VirtioMMIOTransport::Options).
  bool oneQueueAnySelect = false;
  // Queues that keep their position when turned off (VirtioMMIOTransport::Options).
  bool disableKeepsPosition = false;
  // Set for a device whose records have a shape of their own (the register file's state among the
  // device's, or behind it): the window writes and reads the whole record through it. Without one
  // the register file's record goes in front of the device's. A constant that outlives every
  // window; the device must fit it.
  const VirtioMMIORecordShape* record = nullptr;
  // A trace of register writes.
  void (*onRegisterWrite)(uint64_t offset, uint64_t value) = nullptr;
};

class VirtioMMIOWindow final : public VirtioMMIODevice, public CarriedDevice {
 public:
  // Puts `device` (a VirtioDevice with a suspend record that does not know its bus: it offers
  // virtioShape()) on the bus at `base` with SPI `spi`'s `line`. The window owns the register
  // file, which hands the device `memory` at activation; the record is the register file's record
  // (a blob) then the device's, under the device's kind with "-mmio" after it, unless the
  // placement gives the record a shape of its own.
  template <class Device>
  static std::shared_ptr<VirtioMMIOWindow> make(GuestMemory& memory, uint64_t base, uint32_t spi,
                                                std::shared_ptr<Device> device, IRQLine line,
                                                const VirtioMMIOPlacement& placement, std::string typeName = {}) {
    const VirtioDeviceShape neutral = device->virtioShape();
    if (!neutral.lock) programmingError("virtio device without a lock");
    if (device->boundTransport()) programmingError("virtio device already has a transport");
    if (placement.record) {
      if (const char* misfit = placement.record->misfit(*device)) programmingError(misfit);
    }
    auto transport = std::make_shared<VirtioMMIOTransport>(
        *neutral.lock,
        VirtioMMIOTransport::Options{.deviceID = neutral.deviceType,
                                     .vendorID = placement.vendorID,
                                     .maxQueueSize = neutral.maxQueueSize,
                                     .numQueues = neutral.numQueues,
                                     .queueSizes = neutral.queueSizes,
                                     .oneQueueAnySelect = placement.oneQueueAnySelect,
                                     .disableKeepsPosition = placement.disableKeepsPosition,
                                     .featureWordsPast64 = placement.featureWordsPast64,
                                     .configSize = placement.configSize,
                                     .queuesStartEmpty = placement.queuesStartEmpty,
                                     .recordName = std::string(placement.recordName)},
        *device, std::move(line), memory);
    device->holdTransport(transport);
    Snapshotable& record = *device;
    if (typeName.empty()) typeName = ExitStats::typeName(typeid(*device));
    auto window = std::shared_ptr<VirtioMMIOWindow>(
        new VirtioMMIOWindow(base, spi, device, record, std::move(typeName), std::move(transport), neutral.lock));
    window->shape_ = placement.record;
    if (placement.onRegisterWrite) window->onRegisterWrite = placement.onRegisterWrite;
    return window;
  }

  uint64_t base() const override { return base_; }
  uint64_t size() const override { return virtiommio::windowSize; }
  uint32_t spi() const override { return spi_; }
  uint64_t read(uint64_t offset, int size) override { return transport_->read(offset, size); }
  void write(uint64_t offset, int size, uint64_t value) override;
  std::string typeName() const override { return typeName_; }
  VirtioMMIOTransport& transport() { return *transport_; }

  // The register file's record, then the device's (or both as its placement's record shape says);
  // on resume a pending interrupt is raised again.
  std::string snapshotKind() const override;
  void snapshotSave(StateWriter& writer) override;
  void snapshotRestore(StateReader& reader, uint32_t version) override;
  void snapshotResumed() override;

  // Told of every register write before it is served (a trace); set before the guest runs.
  std::function<void(uint64_t offset, uint64_t value)> onRegisterWrite;

 private:
  [[noreturn]] static void programmingError(const char* what);

  VirtioMMIOWindow(uint64_t base, uint32_t spi, std::shared_ptr<VirtioDevice> device, Snapshotable& record,
                   std::string typeName, std::shared_ptr<VirtioMMIOTransport> transport, std::mutex* lock)
      : CarriedDevice(std::move(device), record), base_(base), spi_(spi), typeName_(std::move(typeName)),
        transport_(std::move(transport)), lock_(lock) {}

  const uint64_t base_;
  const uint32_t spi_;
  const std::string typeName_;
  const std::shared_ptr<VirtioMMIOTransport> transport_;  // the device's register file
  std::mutex* const lock_;                                // the device's lock
  const VirtioMMIORecordShape* shape_ = nullptr;          // the device's record shape, if any
};

}  // namespace davoz
