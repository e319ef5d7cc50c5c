#pragma once
// Virtio input device: a keyboard or an absolute tablet. It does not know its bus: the window
// that carries it owns the transport. Host input becomes batches of 8-byte events that wait (up
// to maxPending) until the guest posts event buffers.
//
// Threading: one lock guards the device and the transport's registers; register access, host
// input and the snapshot calls take it. The transport's interrupt is raised with it held.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vmm/snapshot/Snapshotable.h"
#include "vmm/virtio/core/VirtQueue.h"
#include "vmm/virtio/core/VirtioDevice.h"
#include "vmm/virtio/core/VirtioRecordPieces.h"

namespace davoz {

class VirtioInput : public VirtioDevice, public Snapshotable, public VirtioRecordPieces {
 public:
  enum class Mode { keyboard, tablet };

  static constexpr uint32_t maxQueue = 64;
  static constexpr int maxPending = 256;
  static constexpr int absMax = 0x7fff;
  static constexpr uint16_t deviceID = 18;
  static constexpr size_t configLength = 392;

  explicit VirtioInput(Mode mode);

  Mode mode() const { return mode_; }

  // What any transport carrying the device is made of.
  VirtioDeviceShape virtioShape() const;

  void sendKey(uint16_t code, bool down);
  // Tablet only: absolute position (clamped to 0...absMax) and buttons (bit 0 left, 1 right,
  // 2 middle).
  void sendPointer(int64_t x, int64_t y, uint8_t buttons);
  // Tablet only: scroll steps, truncated to 32 bits.
  void sendWheel(int64_t delta);
  // The guest's driver is up: it set DRIVER_OK and has not reset the device since.
  bool driverReady() const;

  static std::optional<uint16_t> linuxKeyCode(uint16_t macKeyCode);

  // Two pieces: the configuration selects and the buttons, then the pending events; the window
  // keeps the transport's state around them.
  std::string snapshotKind() const override;
  void snapshotSave(StateWriter& writer) override;
  void snapshotRestore(StateReader& reader, uint32_t version) override;
  int recordPieces() const override { return 2; }
  void saveRecordPieceLocked(int piece, StateWriter& writer) override;
  void restoreRecordPieceLocked(int piece, StateReader& reader) override;

  // VirtioDevice (lock held).
  uint64_t offeredFeatures() const override { return featureVersion1; }
  std::vector<uint8_t> configBytes() override;
  void writeConfig(int offset, int size, uint64_t value) override;
  void notifyQueue(int queue) override;
  void resetDevice() override;
  void queueReadyWritten(int queue) override;

 private:
  static constexpr int queueCount = 2;  // events, status
  void onActivated(bool restored) override {
    if (!restored) flushPending();
  }
  // The configuration image for the current select/subsel, rebuilt on every read.
  std::array<uint8_t, configLength> configuration() const;

  struct Event {
    uint16_t type, code;
    uint32_t value;
  };
  void enqueue(const std::vector<Event>& batch);
  bool fits(size_t n) const { return pending_.size() + n <= static_cast<size_t>(maxPending); }
  void flushPending();
  void drainStatus();
  void returnBuffer(VirtQueue& queue, DescriptorChain&& chain, uint32_t written);
  std::vector<uint8_t> answer() const;

  const Mode mode_;
  mutable std::mutex lock_;
  uint8_t cfgSelect_ = 0, cfgSubsel_ = 0;
  std::vector<std::array<uint8_t, 8>> pending_;
  uint8_t lastButtons_ = 0;
};

}  // namespace davoz
