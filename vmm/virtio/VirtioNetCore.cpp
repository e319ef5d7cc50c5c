#include "vmm/virtio/VirtioNetCore.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/Thread.h"
#include "vmm/storage/ActivityCounters.h"
#include "vmm/virtio/NetRxRewrite.h"

namespace davoz {

VirtioNetCore::VirtioNetCore(GuestMemory& memory, int backendFD)
    : mem(memory), backend(backendFD) {}

void VirtioNetCore::start(const std::shared_ptr<VirtioNetCore>& core) {
  std::weak_ptr<VirtioNetCore> weak = core;
  base::startThread("davoz.net.rx", base::QoS::defaultQoS, [weak] {
    if (auto strong = weak.lock()) strong->receiveLoop();
  }).detach();
}

void VirtioNetCore::stop() {
  std::lock_guard guard(lock);
  running = false;
}

bool VirtioNetCore::isRunning() {
  std::lock_guard guard(lock);
  return running;
}

void VirtioNetCore::receiveLoop() {
  // The frame is received behind room for the header, so that without a rewrite hook the packet
  // goes to the guest straight from this buffer.
  std::vector<uint8_t> buffer(hdrLen + receiveBufferSize, 0);
  buffer[10] = 1;  // num_buffers, little-endian
  uint8_t* frameStart = buffer.data() + hdrLen;
  // A blocking receive that gives up after the poll period waits and reads in one system call.
  timeval period{pollMillis / 1000, (pollMillis % 1000) * 1000};
  const bool timed = ::setsockopt(backend, SOL_SOCKET, SO_RCVTIMEO, &period, sizeof period) == 0;
  while (isRunning()) {
    ssize_t n = ::recv(backend, frameStart, receiveBufferSize, 0);
    if (n == 0) return;  // the peer closed
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The period passed, or the back end made the socket non-blocking: wait in poll then.
        if (!timed || (::fcntl(backend, F_GETFL) & O_NONBLOCK)) {
          pollfd pfd{backend, POLLIN, 0};
          ::poll(&pfd, 1, pollMillis);  // a timeout or an error only leads to the running check
        }
        continue;
      }
      if (errno == EINTR) continue;
      return;
    }
    HVActivity::net().bump();
    if (!NetRxRewrite::hook()) {
      deliverPacket({buffer.data(), hdrLen + static_cast<size_t>(n)});
      continue;
    }
    std::vector<uint8_t> frame(frameStart, frameStart + n);
    if (auto replaced = NetRxRewrite::hook()(frame)) frame = std::move(*replaced);
    deliver(frame);
  }
}

void VirtioNetCore::pushUsed(VirtQueue& queue, int index, DescriptorChain&& chain,
                             uint32_t length) {
  // Every element is published on its own and raises its own notification.
  queue.push(std::move(chain), length);
  queue.publish();
  if (onUsed) onUsed(index);
}

bool VirtioNetCore::deliver(std::span<const uint8_t> frame) {
  std::vector<uint8_t> packet(hdrLen + frame.size(), 0);
  packet[10] = 1;  // num_buffers, little-endian
  std::copy(frame.begin(), frame.end(), packet.begin() + hdrLen);
  return deliverPacket(packet);
}

bool VirtioNetCore::deliverPacket(std::span<const uint8_t> packet) {
  std::lock_guard guard(lock);
  // After stop() returns the owner may free guest memory: a frame read just before must not
  // reach it.
  if (frozen || !running) return false;
  auto queue = VirtQueue::open(mem, q[0]);
  if (!queue) return false;
  auto chain = queue->pop();
  if (!chain) return false;  // no buffer posted: the frame is lost, the ring untouched
  if (!chain->usable()) {
    pushUsed(*queue, 0, std::move(*chain), 0);
    return false;
  }
  // A frame is never split over chains; a chain too small for it comes back empty.
  const uint64_t needed = packet.size();
  if (chain->writableBytes() < needed || needed > UINT32_MAX) {
    pushUsed(*queue, 0, std::move(*chain), 0);
    return false;
  }
  // A buffer outside guest RAM ends the copy there; the used length still covers the packet.
  chain->write(mem, 0, packet);
  pushUsed(*queue, 0, std::move(*chain), static_cast<uint32_t>(needed));
  return true;
}

void VirtioNetCore::processTX() {
  auto queue = VirtQueue::open(mem, q[1]);
  if (!queue) return;
  // The index is read once: entries the guest adds during the drain wait for the next notify.
  // The ring lies in RAM (open checked it).
  uint8_t* idx = *mem.hostPointer(q[1].avail + 2, 2);
  const uint16_t availIdx = static_cast<uint16_t>(idx[0] | idx[1] << 8);
  uint16_t pending = static_cast<uint16_t>(availIdx - q[1].lastAvail);
  for (; pending > 0; --pending) {
    auto chain = queue->pop();
    if (!chain) break;
    if (chain->usable()) {
      // The header may span descriptors; its content is ignored. One byte past the largest
      // payload is enough to tell that a chain is too long.
      auto bytes = chain->readAll(mem, hdrLen + maxFrame + 1);
      const size_t payload = bytes.size() > hdrLen ? bytes.size() - hdrLen : 0;
      if (payload >= minFrame && payload <= maxFrame) {
        // Never block the vCPU (or raise SIGPIPE) on a full or closed socket: a frame the back
        // end cannot take now is dropped, as on a congested wire.
        (void)::send(backend, bytes.data() + hdrLen, payload, MSG_DONTWAIT | MSG_NOSIGNAL);
        HVActivity::net().bump();
      }
    }
    pushUsed(*queue, 1, std::move(*chain), 0);
  }
}

}  // namespace davoz
