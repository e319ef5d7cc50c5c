#include "vmm/virtio/VirtioNetCore.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/Thread.h"
#include "base/Worker.h"
#include "vmm/storage/ActivityCounters.h"
#include "vmm/virtio/NetRxRewrite.h"

namespace davoz {

VirtioNetCore::VirtioNetCore(int backendFD) : backend(backendFD) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category(), "virtio-net stop pipe");
}

VirtioNetCore::~VirtioNetCore() {
  stop();
  {
    // Reached on the receive thread when its hold was the last one: the thread is returning.
    std::lock_guard guard(threadLock_);
    if (thread_.joinable()) base::joinOrReap(thread_);  // the reaper joins it once it returns
  }
  for (int fd : wake_) ::close(fd);
}

void VirtioNetCore::start(const std::shared_ptr<VirtioNetCore>& core) {
  std::lock_guard guard(core->threadLock_);
  if (core->thread_.joinable()) return;
  std::weak_ptr<VirtioNetCore> weak = core;
  core->thread_ = base::startThread("davoz.net.rx", base::QoS::defaultQoS, [weak] {
    if (auto strong = weak.lock()) strong->receiveLoop();
  });
}

void VirtioNetCore::stop() {
  running = false;
  const uint8_t byte = 1;
  (void)!::write(wake_[1], &byte, 1);  // a full pipe already wakes the thread
  std::thread ending;
  {
    std::lock_guard guard(threadLock_);
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
    ending = std::move(thread_);
  }
  ending.join();
}

void VirtioNetCore::receiveLoop() {
  // Each frame is received behind room for its header, so that without a rewrite hook the
  // packets go to the guest straight from these buffers.
  constexpr size_t slot = hdrLen + receiveBufferSize;
  std::vector<uint8_t> buffers(receiveBatch * slot, 0);
  for (size_t i = 0; i < receiveBatch; ++i) buffers[i * slot + 10] = 1;  // num_buffers, little-endian
  mmsghdr msgs[receiveBatch];
  iovec iov[receiveBatch];
  std::vector<std::span<const uint8_t>> packets;
  std::vector<std::vector<uint8_t>> rewritten;
  packets.reserve(receiveBatch);
  while (running) {
    for (size_t i = 0; i < receiveBatch; ++i) {
      iov[i] = {buffers.data() + i * slot + hdrLen, receiveBufferSize};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // Never blocks: an empty socket is waited for in poll together with the stop pipe.
    const int n = ::recvmmsg(backend, msgs, receiveBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return;
      pollfd fds[2] = {{backend, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;  // stop()
      continue;
    }
    // An empty record (or the peer's close, read as one) ends the thread after the frames
    // before it.
    size_t count = 0;
    bool closed = false;
    while (count < static_cast<size_t>(n)) {
      if (msgs[count].msg_len == 0) {
        closed = true;
        break;
      }
      ++count;
    }
    packets.clear();
    rewritten.clear();
    const auto& hook = NetRxRewrite::hook();
    for (size_t i = 0; i < count; ++i) {
      HVActivity::net().bump();
      uint8_t* packet = buffers.data() + i * slot;
      const size_t length = msgs[i].msg_len;
      if (!hook) {
        packets.emplace_back(packet, hdrLen + length);
        continue;
      }
      std::vector<uint8_t> frame(packet + hdrLen, packet + hdrLen + length);
      if (auto replaced = hook(frame)) frame = std::move(*replaced);
      std::vector<uint8_t> withHeader(hdrLen + frame.size(), 0);
      withHeader[10] = 1;
      std::copy(frame.begin(), frame.end(), withHeader.begin() + hdrLen);
      rewritten.push_back(std::move(withHeader));
    }
    for (const auto& r : rewritten) packets.emplace_back(r);
    deliverPackets(packets);
    if (closed) return;
  }
}

void VirtioNetCore::publishLocked(VirtQueue& queue, int index) {
  // The receive thread waits on the socket and takes whatever buffers are posted when a frame
  // comes, so a notify after the driver adds buffers would only cost the guest an exit. Only
  // alongside a used element: a frame lost for want of a buffer leaves the ring as it was.
  if (index == 0 && queue.hasUnpublished()) queue.setUsedFlags(VirtQueue::USED_F_NO_NOTIFY);
  if (queue.publish(true) && onUsed) onUsed(index);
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
  if (frozen || !running || !active) return false;
  auto queue = VirtQueue::open(*mem, q[0]);
  if (!queue) return false;
  const bool placed = placeLocked(*queue, packet);
  publishLocked(*queue, 0);
  return placed;
}

void VirtioNetCore::deliverPackets(std::span<const std::span<const uint8_t>> packets) {
  if (packets.empty()) return;
  std::lock_guard guard(lock);
  if (frozen || !running || !active) return;
  auto queue = VirtQueue::open(*mem, q[0]);
  if (!queue) return;
  for (const auto& packet : packets) placeLocked(*queue, packet);
  publishLocked(*queue, 0);
}

bool VirtioNetCore::placeLocked(VirtQueue& queue, std::span<const uint8_t> packet) {
  auto chain = queue.pop();
  if (!chain) return false;  // no buffer posted: the frame is lost, the ring untouched
  if (!chain->usable()) {
    queue.push(std::move(*chain), 0);
    return false;
  }
  // A frame is never split over chains; a chain too small for it comes back empty.
  const uint64_t needed = packet.size();
  if (chain->writableBytes() < needed || needed > UINT32_MAX) {
    queue.push(std::move(*chain), 0);
    return false;
  }
  // A buffer outside guest RAM ends the copy there; the used length still covers the packet.
  chain->write(*mem, 0, packet);
  queue.push(std::move(*chain), static_cast<uint32_t>(needed));
  return true;
}

void VirtioNetCore::processTX() {
  auto queue = VirtQueue::open(*mem, q[1]);
  if (!queue) return;
  // The index is read once: entries the guest adds during the drain wait for the next notify.
  // The ring lies in RAM (open checked it).
  uint16_t pending = queue->available().value_or(0);
  for (; pending > 0; --pending) {
    auto chain = queue->pop();
    if (!chain) break;
    if (chain->usable()) {
      // The header may span descriptors; its content is ignored. One byte past the largest
      // payload is enough to tell that a chain is too long.
      auto bytes = chain->readAll(*mem, hdrLen + maxFrame + 1);
      const size_t payload = bytes.size() > hdrLen ? bytes.size() - hdrLen : 0;
      if (payload >= minFrame && payload <= maxFrame) {
        // Never block the vCPU (or raise SIGPIPE) on a full or closed socket: a frame the back
        // end cannot take now is dropped, as on a congested wire.
        (void)::send(backend, bytes.data() + hdrLen, payload, MSG_DONTWAIT | MSG_NOSIGNAL);
        HVActivity::net().bump();
      }
    }
    queue->push(std::move(*chain), 0);
  }
  publishLocked(*queue, 1);
}

}  // namespace davoz
