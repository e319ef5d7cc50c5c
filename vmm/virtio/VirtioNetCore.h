#pragma once
// The frame engine shared by the two virtio network transports (virtio-mmio VirtioNet and the
// PCI function VirtioNetPCI): queue 0 receives, queue 1 transmits, and every datagram on the
// back-end socket is exactly one Ethernet frame with no header. No offload, checksum or
// mergeable-buffer feature is offered, so each frame travels whole behind a 12-byte virtio-net
// header that is all zero except num_buffers = 1 on receive.
//
// Threading: `lock` guards every field here and the owning transport's registers. vCPU threads
// reach processTX() through a notify write with the lock held; the receive thread calls deliver()
// which takes it; link and snapshot calls come from any thread and take it too. onUsed runs
// with the lock held and must not call back into the device. The socket is read only by the
// receive thread and written only under the lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "vmm/machine/MMIODevice.h"
#include "vmm/machine/NetworkLinkControl.h"
#include "vmm/virtio/VirtQueue.h"
#include "vmm/virtio/VirtioPCITransport.h"

namespace davoz {

class VirtioNetCore {
 public:
  static constexpr size_t hdrLen = 12;
  static constexpr size_t receiveBufferSize = 65536;
  // Transmit payloads outside these bounds are consumed without being sent.
  static constexpr size_t minFrame = 14;
  static constexpr size_t maxFrame = 65535;
  // Bounds how long the receive thread takes to notice stop().
  static constexpr int pollMillis = 200;

  // `backend` is a connected datagram (or sequenced-packet) socket; the core never closes it.
  VirtioNetCore(GuestMemory& memory, int backendFD);

  // Starts one detached receive thread. It holds the core weakly until it runs and strongly
  // while its loop runs; it ends on stop(), end-of-file or a hard receive error.
  static void start(const std::shared_ptr<VirtioNetCore>& core);
  // Clears `running`; the receive thread ends within one poll period.
  void stop();

  // The body of the receive thread.
  void receiveLoop();
  // Hands one frame to the guest's receive queue; false when it was dropped. Takes the lock.
  bool deliver(std::span<const uint8_t> frame);
  // The same for a packet that already carries its 12-byte receive header.
  bool deliverPacket(std::span<const uint8_t> packet);
  // Drains the transmit queue as far as the available index read at the start. The caller
  // holds the lock.
  void processTX();

  std::mutex lock;
  std::vector<VirtQueueState> q{2};  // 0 receive, 1 transmit
  std::function<void(int queue)> onUsed;
  bool frozen = false;  // drop received frames while a suspend is in progress
  GuestMemory& mem;
  const int backend;
  bool running = true;

 private:
  bool isRunning();
  // Returns one chain to the used ring, publishes the index and runs onUsed.
  void pushUsed(VirtQueue& queue, int index, DescriptorChain&& chain, uint32_t length);
};

}  // namespace davoz
