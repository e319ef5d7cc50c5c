#pragma once
// The frame engine of the virtio network card (VirtioNet, on PCI or behind the mmio window
// on virtio-mmio): queue 0 receives, queue 1 transmits, and every datagram on the
// back-end socket is exactly one Ethernet frame with no header. No offload, checksum or
// mergeable-buffer feature is offered, so each frame travels whole behind a 12-byte virtio-net
// header that is all zero except num_buffers = 1 on receive. Used elements are published once
// per run of frames, and the driver is interrupted then unless it set
// VIRTQ_AVAIL_F_NO_INTERRUPT on that queue. The receive queue's used ring carries
// VIRTQ_USED_F_NO_NOTIFY from the first frame placed on: buffers are taken as frames come, so the
// driver need not notify after adding them.
//
// Threading: `lock` guards every field here and the owning transport's registers. vCPU threads
// reach processTX() through a notify write with the lock held; the receive thread delivers under
// it; link and snapshot calls come from any thread and take it too. onUsed runs with the lock
// held and must not call back into the device. The socket is read only by the receive thread
// and written only under the lock. The core owns its receive thread: stop() and the destructor
// wake it and join it (never from the thread itself, and never with `lock` held).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <span>
#include <vector>

#include "vmm/machine/MMIODevice.h"
#include "vmm/machine/NetworkLinkControl.h"
#include "vmm/virtio/core/VirtQueue.h"

namespace davoz {

class VirtioNetCore {
 public:
  static constexpr size_t hdrLen = 12;
  static constexpr size_t receiveBufferSize = 65536;
  // Transmit payloads outside these bounds are consumed without being sent.
  static constexpr size_t minFrame = 14;
  static constexpr size_t maxFrame = 65535;
  // Frames taken from the socket in one call and handed to the guest under one lock.
  static constexpr size_t receiveBatch = 32;

  // `backend` is a connected datagram (or sequenced-packet) socket; the core never closes it.
  // Throws std::system_error when the stop pipe cannot be made.
  explicit VirtioNetCore(int backendFD);
  ~VirtioNetCore();
  VirtioNetCore(const VirtioNetCore&) = delete;
  VirtioNetCore& operator=(const VirtioNetCore&) = delete;

  // Starts the receive thread once. It holds the core weakly until it runs and strongly while
  // its loop runs; it ends on stop(), end-of-file or a hard receive error.
  static void start(const std::shared_ptr<VirtioNetCore>& core);
  // Clears `running`, wakes the receive thread and waits for it to end; once it returns no
  // frame reaches guest memory. Called from the receive thread itself it only asks it to end.
  void stop();

  // The body of the receive thread.
  void receiveLoop();
  // Hands one frame to the guest's receive queue; false when it was dropped. Takes the lock.
  bool deliver(std::span<const uint8_t> frame);
  // The same for a packet that already carries its 12-byte receive header.
  bool deliverPacket(std::span<const uint8_t> packet);
  // The same for a run of packets, published together with at most one interrupt.
  void deliverPackets(std::span<const std::span<const uint8_t>> packets);
  // Drains the transmit queue as far as the available index read at the start. The caller
  // holds the lock.
  void processTX();

  std::mutex lock;
  // What the card's activation handed over: guest memory and the transport's two queues
  // (0 receive, 1 transmit). Frames are received only while the card is active.
  GuestMemory* mem = nullptr;
  std::span<VirtQueueState> q;
  bool active = false;
  std::function<void(int queue)> onUsed;
  bool frozen = false;  // drop received frames while a suspend is in progress
  const int backend;
  std::atomic<bool> running{true};

 private:
  // Places one packet in the next receive chain; the caller holds the lock and publishes.
  bool placeLocked(VirtQueue& queue, std::span<const uint8_t> packet);
  // Publishes the used index and runs onUsed unless the driver asked for no interrupt.
  void publishLocked(VirtQueue& queue, int index);

  int wake_[2] = {-1, -1};  // stop() writes to [1]; the receive thread polls [0]
  std::mutex threadLock_;   // guards thread_ (start, stop and the destructor may race)
  std::thread thread_;
};

}  // namespace davoz
