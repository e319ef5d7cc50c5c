#pragma once
// A minimal virtio PCI device for the transport tests: each chain's readable bytes come back
// reversed in its writable part. Its payload is the transport record plus its configuration.
#include <algorithm>
#include <memory>
#include <mutex>

#include "vmm/snapshot/Snapshotable.h"
#include "vmm/pci/PCIFunction.h"
#include "vmm/virtio/core/VirtQueue.h"
#include "vmm/virtio/core/VirtioPCITransport.h"

namespace davoz::pcitest {

class EchoDevice : public PCIFunction, public VirtioDevice, public Snapshotable {
 public:
  static std::shared_ptr<EchoDevice> make(GuestMemory& memory,
                                          const VirtioPCITransport::Options& options) {
    auto d = std::shared_ptr<EchoDevice>(new EchoDevice(memory, options));
    d->transport->setDevice(d);
    return d;
  }

  uint16_t vendorID() const override { return 0x1AF4; }
  uint16_t deviceID() const override { return 0x107F; }
  uint32_t classCode() const override { return 0xFF0000; }
  uint32_t subsystem() const override { return 0x0040'1AF4; }
  uint8_t interruptPin() const override { return 1; }
  uint8_t revisionID() const override { return 1; }
  PCIBars barSizes() const override { return transport->barSizes(); }
  std::vector<std::shared_ptr<PCICapability>> capabilities() const override {
    return transport->capabilities();
  }
  uint64_t barRead(int bar, uint64_t offset, int size) override {
    return transport->barRead(bar, offset, size);
  }
  void barWrite(int bar, uint64_t offset, int size, uint64_t value) override {
    transport->barWrite(bar, offset, size, value);
  }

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

  std::mutex lock;
  std::unique_ptr<VirtioPCITransport> transport;
  std::vector<uint8_t> config{1, 2, 3, 4, 5, 6, 7, 8};
  int notifications = 0;
  int resets = 0;
  bool honourNoInterrupt = false;
  uint64_t features = featureVersion1 | 1ull << 1;
  bool veto = false;  // refuse every feature set

 private:
  EchoDevice(GuestMemory& memory, const VirtioPCITransport::Options& options)
      : transport(std::make_unique<VirtioPCITransport>(lock, options)),
        memory_(&memory),
        queues_(static_cast<size_t>(options.numQueues)) {}
  GuestMemory* memory_;
  std::vector<VirtQueueState> queues_;
};

}  // namespace davoz::pcitest
