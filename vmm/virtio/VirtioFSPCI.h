#pragma once
// Virtio file-system device (virtio 1.x, device type 26). It does not know its bus: a transport
// window carries it (on the UEFI machine a VirtioPCIWindow, which owns the transport, its
// registers and the device) and it reaches the driver's status and its interrupts through the
// transport it is bound to. Pure transport of requests: it copies FUSE
// requests out of the guest's two queues (walked with VirtQueue), has the shared-folder server answer them on a serial
// worker, and copies each reply back into the guest's buffers. It knows nothing of FUSE.
//
// Threading: notifyQueue and resetDevice run on the trapping vCPU thread with the device lock
// held (the transport takes it). Every call into the file server happens on `worker`; the worker
// takes the device lock only to complete a request, never while the server runs. `generation`,
// read under the lock when a request is taken and when it completes, keeps completions of
// requests taken before a reset out of the new rings. The snapshot operations and drainWorker
// wait on the worker and must not be called from it. Its suspend record is the server's state;
// the window keeps the transport's in front of it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/SerialQueue.h"
#include "vmm/snapshot/Snapshotable.h"
#include "vmm/machine/MMIODevice.h"
#include "vmm/sharedfs/ShareFS.h"
#include "vmm/virtio/VirtioFSSettings.h"
#include "vmm/virtio/core/VirtQueue.h"
#include "vmm/virtio/core/VirtioDevice.h"

namespace davoz {

class VirtioFSPCI : public VirtioDevice,
                    public Snapshotable,
                    public std::enable_shared_from_this<VirtioFSPCI> {
 public:
  static constexpr uint64_t deviceFeatures = VirtioDevice::featureVersion1;
  static constexpr uint16_t deviceType = 26;
  static constexpr uint32_t maxQueue = 1024;
  static constexpr int numQueues = 2;  // 0 high priority, 1 requests; served alike
  static constexpr size_t configLength = 40;
  static constexpr size_t tagLength = 36;
  // Readable bytes of one request carried to the server; the rest is dropped.
  static constexpr size_t maxRequestBytes = 0x110000;
  static constexpr int serverMaxIO = 1 << 20;

  struct Seg {
    uint64_t addr = 0;
    int64_t len = 0;
    bool operator==(const Seg&) const = default;
  };
  struct Request {
    int qi = 0;
    uint16_t head = 0;
    std::vector<uint8_t> bytes;
    std::vector<Seg> out;
    bool operator==(const Request&) const = default;
  };

  // The device the UEFI machine gets, or nothing when the settings turn it off, no share is
  // configured or none of them could be opened.
  // `trace` (HV_TRACE_VIRTIO) logs replies that do not fit the guest's buffers.
  static std::shared_ptr<VirtioFSPCI> make(const VirtioFSSettings& settings, bool trace = false);
  // `tag` is 1 to 36 bytes of UTF-8; anything else is a programming error.
  static std::shared_ptr<VirtioFSPCI> create(std::string tag, std::shared_ptr<ShareFS> fs,
                                             std::shared_ptr<base::SerialQueue> worker, bool trace = false);

  ~VirtioFSPCI() override;
  VirtioFSPCI(const VirtioFSPCI&) = delete;
  VirtioFSPCI& operator=(const VirtioFSPCI&) = delete;

  const std::string& tag() const { return tag_; }
  const std::shared_ptr<ShareFS>& fs() const { return fs_; }
  // Returns once every request already handed to the worker has been answered (tests and the
  // fuzz harness wait with it).
  void drainWorker();

  // What any transport that carries it is made of.
  VirtioDeviceShape virtioShape() const;

  // VirtioDevice; called by the transport with the device lock held.
  uint64_t offeredFeatures() const override { return deviceFeatures; }
  std::vector<uint8_t> configBytes() override;
  void writeConfig(int, int, uint64_t) override {}
  void notifyQueue(int queue) override;
  void resetDevice() override;

  // Snapshotable; the server's part runs on the worker, after the requests already queued.
  std::string snapshotKind() const override { return "virtio-fs"; }
  std::optional<std::string> snapshotBlocker() const override;
  void snapshotQuiesce() override;
  void snapshotSave(StateWriter& writer) override;
  void snapshotRestore(StateReader& reader, uint32_t version) override;

 private:
  VirtioFSPCI(std::string tag, std::shared_ptr<ShareFS> fs,
              std::shared_ptr<base::SerialQueue> worker, bool trace);
  Request takeLocked(int qi, DescriptorChain&& chain);
  // Takes what the guest made available, up to a queue's worth in flight, and hands it to the
  // worker.
  void pumpLocked(int qi);
  // Also keeps the request's byte buffer for reuse (it is left empty).
  void complete(Request& request, const std::optional<std::span<const uint8_t>>& reply,
                uint64_t generation);
  void completeLocked(const Request& request,
                      const std::optional<std::span<const uint8_t>>& reply);
  // Runs body on the worker and rethrows what it threw.
  void onWorker(const std::function<void()>& body) const;

  const std::string tag_;
  const std::shared_ptr<ShareFS> fs_;
  mutable std::mutex lock_;
  uint64_t generation_ = 0;
  // Requests taken from each queue and not completed yet, of any generation: a guest that moves
  // its available index far ahead gets at most a queue's worth copied out and waiting.
  std::vector<uint32_t> inFlight_ = std::vector<uint32_t>(numQueues, 0);
  std::shared_ptr<base::SerialQueue> worker_;
  // Replies are built here on the worker, without a fresh buffer per request.
  std::shared_ptr<ShareFS::ReplyBuffer> replyBuffer_ = std::make_shared<ShareFS::ReplyBuffer>();
  bool traceOn_ = false;
  // Byte buffers of completed requests, kept for the next ones (guarded by lock_).
  static constexpr size_t maxSpareBuffers = 2;
  std::vector<std::vector<uint8_t>> spareBytes_;
};

}  // namespace davoz
