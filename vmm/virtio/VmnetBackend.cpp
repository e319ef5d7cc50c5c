#include "vmm/virtio/VmnetBackend.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/Semaphore.h"
#include "base/Thread.h"
#include "base/Worker.h"
#include "vmm/machine/HVError.h"

namespace davoz {

std::string toString(VmnetMode mode) { return mode == VmnetMode::shared ? "shared" : "host"; }

std::optional<VmnetMode> parseVmnetMode(std::string_view text) {
  if (text == "shared") return VmnetMode::shared;
  if (text == "host") return VmnetMode::host;
  return std::nullopt;
}

VmnetBackend::VmnetBackend(VmnetMode mode)
    : queue_(std::make_shared<base::SerialQueue>("davoz.vmnet", base::QoS::defaultQoS)), mode_(mode) {}

VmnetBackend::~VmnetBackend() {
  // The pump holds the back end while it runs, so here it has ended or never took hold (or this
  // is its own last act, and the pump is returning).
  {
    std::lock_guard guard(pumpLock_);
    base::joinOrReap(pump_);
  }
  // Only reached with the host end still open when the outbound pump never ran.
  if (hostFD_ >= 0 && !hostClosed_) close(hostFD_);
}

std::shared_ptr<VmnetBackend> VmnetBackend::create(VmnetMode mode) {
  std::shared_ptr<VmnetBackend> backend(new VmnetBackend(mode));
  backend->start();
  return backend;
}

void VmnetBackend::start() {
  // Records rather than datagrams: a datagram pair never tells one end that the other closed,
  // and the peer's close is what ends a session.
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    throw HVError::guest("socketpair: errno " + std::to_string(errno));
  for (int fd : pair) {
    int size = kSocketBuffer;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  hostFD_ = pair[0];
  guestFD_ = pair[1];

  vmnet_dictionary description;
  description.setUInt64(vmnet_operation_mode_key, mode_ == VmnetMode::shared ? VMNET_SHARED_MODE : VMNET_HOST_MODE);

  // Shared with the handler so that a late answer never writes into a finished call.
  struct Answer {
    vmnet_return_t status = VMNET_FAILURE;
    std::optional<vmnet_dictionary> params;
    base::Semaphore done;
  };
  auto answer = std::make_shared<Answer>();
  iface_ = vmnet_start_interface(description, queue_, [answer](vmnet_return_t status, std::optional<vmnet_dictionary> params) {
    answer->status = status;
    answer->params = std::move(params);
    answer->done.signal();
  });
  vmnet_return_t status = VMNET_FAILURE;
  std::optional<vmnet_dictionary> params;
  if (iface_) {
    answer->done.wait();
    status = answer->status;
    params = answer->params;
  }
  if (status != VMNET_SUCCESS || !iface_) {
    iface_.reset();
    close(hostFD_);
    close(guestFD_);
    hostFD_ = guestFD_ = -1;
    hostClosed_ = true;
    throw HVError::guest("vmnet başlatılamadı (kod " + std::to_string(status) +
                         "). root (sudo) veya com.apple.vm.networking gerekir.");
  }

  uint64_t reportedMTU = 1500;
  if (params) {
    startAddress_ = params->string(vmnet_start_address_key).value_or("");
    subnetMask_ = params->string(vmnet_subnet_mask_key).value_or("");
    macAddress_ = params->string(vmnet_mac_address_key).value_or("");
    reportedMTU = params->uint64(vmnet_mtu_key).value_or(0);
  }
  int effective = reportedMTU > 0 ? static_cast<int>(reportedMTU) : 1500;
  maxPacket_ = effective;
  mtu_ = effective;
  info_ = "vmnet " + toString(mode_) + ": başlangıç " + startAddress_ + " maske " + subnetMask_ + " mtu " +
          std::to_string(reportedMTU);

  std::weak_ptr<VmnetBackend> weak = weak_from_this();
  vmnet_interface_set_event_callback(iface_, VMNET_INTERFACE_PACKETS_AVAILABLE, queue_,
                                     [weak](interface_event_t, const vmnet_dictionary&) {
                                       if (auto self = weak.lock()) self->inboundPump();
                                     });
  std::lock_guard guard(pumpLock_);
  pump_ = base::startThread("vmnet-out", base::QoS::defaultQoS, [weak] {
    if (auto self = weak.lock()) self->outboundPump();
  });
}

void VmnetBackend::joinPump() {
  std::thread ending;
  {
    std::lock_guard guard(pumpLock_);
    if (!pump_.joinable() || pump_.get_id() == std::this_thread::get_id()) return;
    ending = std::move(pump_);
  }
  ending.join();
}

std::function<void()> VmnetBackend::onPeerClosed() const {
  std::lock_guard lock(cbLock_);
  return onPeerClosed_;
}

void VmnetBackend::setOnPeerClosed(std::function<void()> callback) {
  std::lock_guard lock(cbLock_);
  onPeerClosed_ = std::move(callback);
}

// On the queue, for every packets-available event; the event's count is only an estimate, so
// full batches are read until a short one says the interface is drained.
void VmnetBackend::inboundPump() {
  if (stopped_ || !iface_) return;
  const size_t bufferSize = static_cast<size_t>(maxPacket_) + kReadSlack;
  std::vector<std::vector<uint8_t>> buffers(kPacketsPerRead, std::vector<uint8_t>(bufferSize));
  iovec iov[kPacketsPerRead];
  vmpktdesc packets[kPacketsPerRead];
  for (;;) {
    for (int i = 0; i < kPacketsPerRead; ++i) {
      iov[i] = {buffers[i].data(), bufferSize};
      packets[i] = {bufferSize, &iov[i], 1, 0};
    }
    int count = kPacketsPerRead;
    if (vmnet_read(iface_, packets, &count) != VMNET_SUCCESS) return;
    count = std::clamp(count, 0, kPacketsPerRead);
    for (int i = 0; i < count; ++i)
      send(hostFD_, buffers[i].data(), std::min(packets[i].vm_pkt_size, bufferSize), MSG_NOSIGNAL);
    if (count != kPacketsPerRead) return;
  }
}

void VmnetBackend::outboundPump() {
  std::vector<uint8_t> buffer(kOutboundDatagram);
  for (;;) {
    pollfd p{hostFD_, POLLIN, 0};
    int ready = poll(&p, 1, kOutboundPollMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    // A longer record is cut to the buffer; an empty one reads like the peer's close.
    ssize_t n = recv(hostFD_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      break;
    }
    if (n == 0) break;
    bool running = false;
    queue_->sync([&] {
      if (stopped_ || !iface_) return;
      iovec iov{buffer.data(), static_cast<size_t>(n)};
      vmpktdesc packet{static_cast<size_t>(n), &iov, 1, 0};
      int count = 1;
      vmnet_write(iface_, &packet, &count);
      running = true;
    });
    if (!running) break;
  }
  queue_->sync([this] { finish(); });
  if (auto callback = onPeerClosed()) callback();
}

void VmnetBackend::finish() {
  if (!stopped_) {
    stopped_ = true;
    vmnet_stop_interface(iface_, queue_, [](vmnet_return_t) {});
    iface_.reset();
  }
  close(hostFD_);
  hostClosed_ = true;
}

void VmnetBackend::stop() {
  queue_->sync([this] {
    if (!stopped_) {
      stopped_ = true;
      vmnet_stop_interface(iface_, queue_, [](vmnet_return_t) {});
      iface_.reset();
    }
    // Wakes the outbound pump, which then finishes and reports the close.
    if (!hostClosed_) shutdown(hostFD_, SHUT_RDWR);
  });
  joinPump();
}

}  // namespace davoz
