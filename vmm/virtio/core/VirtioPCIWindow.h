#pragma once
// The virtio PCI function: the transport that puts any virtio device on the PCI bus, owning the
// device it carries. The vendor identity, BARs, capabilities, MSI-X and the INTx output are the
// window's (its VirtioPCITransport does the register work). The device does not know its bus: it
// gives only its VirtioDeviceShape (virtio device type, so the PCI device ID 0x1040 + type, queue
// count and sizes, configuration size); the board gives what it is on PCI (a VirtioPCIPlacement:
// class code, subsystem where it differs, MSI-X vectors, layout), and the window keeps the
// transport's record beside the device's. The window names the device in diagnostics and, for a
// network card, offers its link. One class carries every virtio device that sits on PCI, as
// VirtioMMIOWindow does on virtio-mmio.
//
// Threading: BAR access takes the device's lock (through the transport); the INTx line is set
// with that lock held. The device keeps the transport it was put on, so what it reaches through
// its binding stays valid as long as the device does.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "base/Log.h"
#include "vmm/machine/ExitStats.h"
#include "vmm/pci/PCIFunction.h"
#include "vmm/virtio/core/CarriedDevice.h"
#include "vmm/virtio/core/VirtioPCITransport.h"
#include "vmm/virtio/core/VirtioSharedMemoryCap.h"

namespace davoz {

// What the board gives the PCI function of a device that does not know its bus: what the device
// is on PCI (class code, MSI-X vectors, register layout) and the transport's trace lines.
struct VirtioPCIPlacement {
  uint32_t classCode = 0;
  int msixVectors = 0;  // none: INTx only
  VirtioPCILayout layout = VirtioPCILayout::compact;
  std::optional<base::LogTag> traceTag;
  // What only some functions need.
  uint32_t subsystem = 0x1100'1AF4;  // the virtio subsystem unless the function is more specific
  bool memoryDecodeAlwaysOn = false;
  bool capabilityChainDescending = false;
  std::string typeName;     // in diagnostics and exit statistics; the device's class name when empty
  int sharedMemoryBAR = 2;  // carries the device's shared-memory region, when it has one
  // Names the transport's record when it is damaged; the record's own name when empty.
  std::string transportRecordName;
  // Told of every BAR access (after a read is served, before a write is) and configuration
  // access, with the function's capabilities; both may be empty.
  std::function<void(int bar, uint64_t offset, int size, uint64_t value, bool write)> onBARAccess;
  std::function<void(int reg, int size, uint64_t value, bool write,
                     const std::vector<std::shared_ptr<PCICapability>>& capabilities)>
      onConfigAccess;
  // The device's record first and the transport's blob after it, the order of records some
  // devices wrote before the window owned their transport.
  bool deviceRecordFirst = false;
};

// What the window made of the device's shape and its placement.
struct VirtioPCIShape {
  static constexpr uint16_t virtioVendor = 0x1AF4;
  static constexpr uint32_t virtioSubsystem = 0x1100'1AF4;

  // The device's lock; the transport guards its registers with it.
  std::mutex* lock = nullptr;
  uint16_t deviceType = 0;  // virtio device type
  uint32_t classCode = 0;
  uint32_t subsystem = virtioSubsystem;
  VirtioPCITransport::Options transport;
  std::optional<base::LogTag> traceTag;  // the transport's own lines
  std::string typeName;                  // in diagnostics; the device's class name when empty
  bool memoryDecodeAlwaysOn = false;
  bool capabilityChainDescending = false;
  // Told of every BAR access (after a read is served, before a write is) and configuration
  // access; both may be empty.
  std::function<void(int bar, uint64_t offset, int size, uint64_t value, bool write)> onBARAccess;
  std::function<void(int reg, int size, uint64_t value, bool write)> onConfigAccess;
  std::function<void(const PCIBars& bars, bool memoryEnabled)> onDecodeChanged;
  // For a window that owns the transport: the device's record goes in front of the transport's.
  bool deviceRecordFirst = false;
  std::string transportRecordName;  // see VirtioPCIPlacement
};

class VirtioPCIWindow final : public PCIFunction, public CarriedDevice {
 public:
  // Puts `device` (a VirtioDevice with a suspend record that does not know its bus: it offers
  // virtioShape()) on the PCI bus as `placement` says, with the interrupts of its slot. The
  // window owns the transport, which hands the device `memory` at activation; the device's
  // suspend record follows the transport's own record.
  // A device goes into one window only; a second stops the process.
  template <class Device>
  static std::shared_ptr<VirtioPCIWindow> make(GuestMemory& memory, std::shared_ptr<Device> device,
                                               PCIInterrupts interrupts, const VirtioPCIPlacement& placement) {
    const VirtioDeviceShape neutral = device->virtioShape();
    if (!neutral.lock) pciProgrammingError("virtio device without a lock");
    VirtioPCIShape shape;
    shape.lock = neutral.lock;
    shape.deviceType = neutral.deviceType;
    shape.classCode = placement.classCode;
    shape.transport.numQueues = neutral.numQueues;
    shape.transport.maxQueueSize = neutral.maxQueueSize;
    shape.transport.queueSizes = neutral.queueSizes;
    shape.transport.configSize = neutral.configSize;
    shape.transport.msixVectors = placement.msixVectors;
    shape.transport.noMSIX = placement.msixVectors == 0;
    shape.transport.layout = placement.layout;
    shape.traceTag = placement.traceTag;
    shape.typeName = ExitStats::typeName(typeid(*device));
    placeFunction(shape, placement, neutral, device.get());
    shape.deviceRecordFirst = placement.deviceRecordFirst;
    auto transport = std::make_shared<VirtioPCITransport>(*shape.lock, memory, shape.transport, std::move(interrupts));
    if (shape.traceTag) transport->setTraceTag(shape.traceTag);
    if (device->boundTransport()) pciProgrammingError("virtio device already has a transport");
    if (placement.onConfigAccess) {
      shape.onConfigAccess = [hook = placement.onConfigAccess, caps = transport->capabilities()](
                                 int reg, int size, uint64_t value, bool write) { hook(reg, size, value, write, caps); };
    }
    {
      std::lock_guard guard(*shape.lock);
      for (int i = 0; i < neutral.configChangesBefore; ++i) transport->configurationChanged();
    }
    Snapshotable& record = *device;
    transport->setDevice(device);
    device->holdTransport(transport);
    return std::shared_ptr<VirtioPCIWindow>(
        new VirtioPCIWindow(std::move(device), record, std::move(transport), std::move(shape)));
  }

  // PCIFunction.
  uint16_t vendorID() const override { return VirtioPCIShape::virtioVendor; }
  uint16_t deviceID() const override { return static_cast<uint16_t>(0x1040 + shape_.deviceType); }
  uint32_t classCode() const override { return shape_.classCode; }
  uint32_t subsystem() const override { return shape_.subsystem; }
  uint8_t revisionID() const override { return 1; }
  uint8_t interruptPin() const override { return 1; }
  PCIBars barSizes() const override { return transport_->barSizes(); }
  std::set<int> prefetchable64BitBARs() const override { return transport_->prefetchable64BitBARs(); }
  uint64_t barRead(int bar, uint64_t offset, int size) override;
  void barWrite(int bar, uint64_t offset, int size, uint64_t value) override;
  std::vector<std::shared_ptr<PCICapability>> capabilities() const override {
    return transport_->capabilities();
  }
  bool capabilityChainDescending() const override { return shape_.capabilityChainDescending; }
  void configSpaceAccessed(int reg, int size, uint64_t value, bool write) override;
  void decodeChanged(const PCIBars& bars, bool memoryEnabled) override;
  bool memoryDecodeAlwaysOn() const override { return shape_.memoryDecodeAlwaysOn; }
  std::string typeName() const override { return shape_.typeName; }

  // Nothing in INTx-only mode.
  const std::shared_ptr<MSIXCapability>& msix() const { return transport_->msix(); }
  VirtioPCITransport& transport() { return *transport_; }

  // The record is the transport's record (a blob), then the device's own (or the other way round,
  // as the placement says); on resume a pending INTx is raised again.
  void snapshotSave(StateWriter& writer) override;
  void snapshotRestore(StateReader& reader, uint32_t version) override;
  void snapshotResumed() override;

 private:
  // What the placement adds to the shape: identity, decode, the trace hooks and the BAR of the
  // device's shared-memory region with its capability; the region's address goes to `device`.
  static void placeFunction(VirtioPCIShape& shape, const VirtioPCIPlacement& placement,
                            const VirtioDeviceShape& neutral, VirtioDevice* device);

  VirtioPCIWindow(std::shared_ptr<VirtioDevice> device, Snapshotable& record,
                  std::shared_ptr<VirtioPCITransport> transport, VirtioPCIShape shape)
      : CarriedDevice(std::move(device), record), transport_(std::move(transport)), shape_(std::move(shape)) {}

  const std::shared_ptr<VirtioPCITransport> transport_;
  const VirtioPCIShape shape_;
};

}  // namespace davoz
