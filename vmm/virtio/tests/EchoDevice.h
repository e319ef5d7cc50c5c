#pragma once
// A minimal virtio device for the transport tests: each chain's readable bytes come back reversed
// in its writable part, and it counts its activations. Its own record is its configuration (the
// window keeps the transport's in front). It does not know its bus and goes on it in a
// VirtioPCIWindow (onPCI) as every PCI virtio device does, or in a VirtioMMIOWindow; the
// transport's options become its shape and placement.
#include <algorithm>
#include <memory>
#include <mutex>

#include "vmm/snapshot/Snapshotable.h"
#include "vmm/virtio/core/VirtQueue.h"
#include "vmm/virtio/core/VirtioPCIWindow.h"

namespace davoz::pcitest {

class EchoDevice : public VirtioDevice, public Snapshotable {
 public:
  static constexpr uint16_t deviceType = 63;
  static constexpr uint32_t classCode = 0xFF0000;
  static constexpr uint32_t subsystem = 0x0040'1AF4;

  static std::shared_ptr<EchoDevice> make(const VirtioPCITransport::Options& options) {
    return std::shared_ptr<EchoDevice>(new EchoDevice(options));
  }
  // A new device in its window, with `interrupts`.
  static std::shared_ptr<VirtioPCIWindow> onPCI(GuestMemory& memory, const VirtioPCITransport::Options& options,
                                                PCIInterrupts interrupts = {}) {
    auto device = make(options);
    const VirtioPCIPlacement placement = device->placement();
    return VirtioPCIWindow::make(memory, std::move(device), std::move(interrupts), placement);
  }

  VirtioDeviceShape virtioShape() const {
    return {.lock = &lock,
            .deviceType = deviceType,
            .numQueues = options_.numQueues,
            .maxQueueSize = options_.maxQueueSize,
            .configSize = options_.configSize};
  }
  VirtioPCIPlacement placement() const {
    return {.classCode = classCode,
            .msixVectors = options_.noMSIX ? 0 : options_.msixVectors,
            .layout = options_.layout,
            .subsystem = subsystem};
  }

  uint64_t offeredFeatures() const override { return features; }
  bool acceptFeatures(uint64_t) const override { return !veto; }
  std::vector<uint8_t> configBytes() override { return config; }
  void writeConfig(int offset, int size, uint64_t value) override {
    for (int i = 0; i < size && offset + i < static_cast<int>(config.size()); ++i) {
      config[static_cast<size_t>(offset + i)] = static_cast<uint8_t>(value >> (8 * i));
    }
  }
  void notifyQueue(int q) override {
    ++notifications;
    VirtQueueState* state = queueState(q);
    if (!state) return;
    auto queue = VirtQueue::open(*memory(), *state);
    if (!queue) return;
    while (auto chain = queue->pop()) {
      uint32_t written = 0;
      if (chain->usable()) {
        auto bytes = chain->readAll(*memory(), 1 << 20);
        std::reverse(bytes.begin(), bytes.end());
        written = static_cast<uint32_t>(chain->write(*memory(), 0, bytes));
      }
      queue->push(std::move(*chain), written);
    }
    if (queue->publish(honourNoInterrupt)) interrupt()->signalQueue(q);
  }
  void resetDevice() override {
    ++resets;
  }

  std::string snapshotKind() const override { return "echo"; }
  void snapshotSave(StateWriter& w) override {
    std::lock_guard guard(lock);
    w.bytes(config);
  }
  void snapshotRestore(StateReader& r, uint32_t) override {
    auto bytes = r.bytes();
    StateReader::expect(bytes.size(), config.size(), "echo config");
    std::lock_guard guard(lock);
    config = std::move(bytes);
  }

  mutable std::mutex lock;
  std::vector<uint8_t> config{1, 2, 3, 4, 5, 6, 7, 8};
  int notifications = 0;
  int resets = 0;
  bool honourNoInterrupt = false;
  uint64_t features = featureVersion1 | 1ull << 1;
  bool veto = false;  // refuse every feature set
  // What the device's activations were and what they handed over (lock held).
  int activations = 0, restoredActivations = 0, deactivations = 0;
  GuestMemory* handedMemory() const { return memory(); }
  VirtQueueState* handedQueue(int q) const { return queueState(q); }
  VirtioInterrupt* handedInterrupt() const { return interrupt(); }

 private:
  void onActivated(bool restored) override { ++(restored ? restoredActivations : activations); }
  void onDeactivated() override { ++deactivations; }

  explicit EchoDevice(const VirtioPCITransport::Options& options) : options_(options) {}
  VirtioPCITransport::Options options_;
};

}  // namespace davoz::pcitest
