#pragma once
// A minimal virtio device for the PCI transport tests: each chain's readable bytes come back
// reversed in its writable part. Its payload is the transport record plus its configuration.
// It goes on the bus in a VirtioPCIWindow (onPCI) as every PCI virtio device does.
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

  static std::shared_ptr<EchoDevice> make(GuestMemory& memory,
                                          const VirtioPCITransport::Options& options) {
    return std::shared_ptr<EchoDevice>(new EchoDevice(memory, options));
  }
  // A new device in its window.
  static std::shared_ptr<VirtioPCIWindow> onPCI(GuestMemory& memory,
                                                const VirtioPCITransport::Options& options) {
    return VirtioPCIWindow::make(make(memory, options));
  }

  VirtioPCIShape pciShape() const {
    VirtioPCIShape shape;
    shape.lock = &lock;
    shape.deviceType = deviceType;
    shape.classCode = classCode;
    shape.subsystem = subsystem;
    shape.transport = options_;
    return shape;
  }
  void attachPCITransport(std::shared_ptr<VirtioPCITransport> t) { transport = std::move(t); }

  uint64_t offeredFeatures() const override { return features; }
  bool acceptFeatures(uint64_t) const override { return !veto; }
  std::vector<VirtQueueState>& queues() override { return queues_; }
  std::vector<uint8_t> configBytes() override { return config; }
  void writeConfig(int offset, int size, uint64_t value) override {
    for (int i = 0; i < size && offset + i < static_cast<int>(config.size()); ++i) {
      config[static_cast<size_t>(offset + i)] = static_cast<uint8_t>(value >> (8 * i));
    }
  }
  void notifyQueue(int q) override {
    ++notifications;
    auto queue = VirtQueue::open(*memory_, queues_[static_cast<size_t>(q)]);
    if (!queue) return;
    while (auto chain = queue->pop()) {
      uint32_t written = 0;
      if (chain->usable()) {
        auto bytes = chain->readAll(*memory_, 1 << 20);
        std::reverse(bytes.begin(), bytes.end());
        written = static_cast<uint32_t>(chain->write(*memory_, 0, bytes));
      }
      queue->push(std::move(*chain), written);
    }
    if (queue->publish(honourNoInterrupt)) transport->signalQueue(q);
  }
  void resetDevice() override {
    ++resets;
    std::fill(queues_.begin(), queues_.end(), VirtQueueState{});
  }

  std::string snapshotKind() const override { return "echo"; }
  void snapshotSave(StateWriter& w) override {
    transport->snapshotSave(w);
    std::lock_guard guard(lock);
    w.bytes(config);
  }
  void snapshotRestore(StateReader& r, uint32_t) override {
    transport->snapshotRestore(r);
    auto bytes = r.bytes();
    StateReader::expect(bytes.size(), config.size(), "echo config");
    std::lock_guard guard(lock);
    config = std::move(bytes);
  }

  mutable std::mutex lock;
  std::shared_ptr<VirtioPCITransport> transport;  // the window's
  std::vector<uint8_t> config{1, 2, 3, 4, 5, 6, 7, 8};
  int notifications = 0;
  int resets = 0;
  bool honourNoInterrupt = false;
  uint64_t features = featureVersion1 | 1ull << 1;
  bool veto = false;  // refuse every feature set

 private:
  EchoDevice(GuestMemory& memory, const VirtioPCITransport::Options& options)
      : options_(options), memory_(&memory), queues_(static_cast<size_t>(options.numQueues)) {}
  VirtioPCITransport::Options options_;
  GuestMemory* memory_;
  std::vector<VirtQueueState> queues_;
};

}  // namespace davoz::pcitest
