/*
 * Moves bytes between named host ports and a guest's virtqueues, and runs the control dialogue
 * that announces, names and opens those ports. Guest notifications enter through notifyQueue,
 * which picks control handling, delivery of waiting host bytes or draining of guest output by
 * queue number. Host bytes enter through Port::send, collect in the port's pending buffer and
 * leave through deliverPendingLocked when the guest has buffers. Methods ending in Locked expect
 * the device lock to be held already. Guest data and open changes leave as tasks on the callback
 * queue, which look up the handler only when they run.
 */
#include "vmm/virtio/VirtioSerialPCI.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "base/Log.h"
#include "vmm/pci/PCIFunction.h"
#include "vmm/virtio/core/VirtioMMIOTransport.h"
#include "vmm/virtio/core/VirtioPCITransport.h"

namespace davoz {

namespace {

// Queues come in receive and transmit pairs: 0 and 1 for port 0, 2 and 3 for control, then 2*id+2
// and 2*id+3 for each port from id 1 up. Port 1 therefore has queues 4 and 5.
constexpr int kControlRx = 2;
constexpr int kControlTx = 3;
constexpr int kPort0Tx = 1;
constexpr uint64_t kMaxChainRead = 1 << 20;  // readable bytes taken from one chain
// Once this many control messages wait, new ones are dropped and the older ones keep their places.
constexpr size_t kMaxControlPending = 256;
constexpr size_t kControlHeader = 8;
// Used twice in deliverPendingLocked: as the largest emptied buffer whose storage is kept, and as
// the least delivered prefix worth cutting off.
constexpr size_t kKeepStorage = 65536;
// A chain ends at a next index past the table or an unreadable descriptor, and is cut at the
// queue size, keeping the descriptors before: their bytes still count. Indirect tables are not
// offered, so the flag is not looked at.
constexpr VirtQueue::Options kSerialQueueOptions{.cutLongChains = true,
                                                 .endAtBadLink = true,
                                                 .ignoreIndirect = true};

// Appends the low n bytes, lowest first: the value 0x0102 with n = 2 adds 02, then 01.
void putLE(std::vector<uint8_t>& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The caller must have checked that n bytes are there; n may be at most 8, the width of the
// result.
uint64_t getLE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

// ---- Port ----

bool VirtioSerialPCI::Port::send(std::span<const uint8_t> bytes) {
  // The strong reference keeps the device, and with it the mutex, alive until the call ends. It is
  // declared before the guard, so the lock is released first.
  auto device = device_.lock();
  if (!device) return false;
  std::lock_guard guard(device->lock_);
  if (!guestOpen_) return false;
  if (!device->driverActive()) return false;
  // A restored backlog may already exceed the cap; it then takes nothing until it drains.
  size_t undelivered = pending_.size() - pendingHead_;
  // The first test keeps the subtraction from wrapping, and subtracting instead of adding keeps a
  // huge size from overflowing. With 8388600 bytes undelivered under the 8388608 cap, 8 more are
  // accepted and 9 are refused.
  if (undelivered > maxPendingBytes || bytes.size() > maxPendingBytes - undelivered) return false;
  // An empty send still reports whether the port could take data, since the checks above have run.
  if (bytes.empty()) return true;
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  device->deliverPendingLocked(*this);
  return true;
}

bool VirtioSerialPCI::Port::isOpen() const {
  auto device = device_.lock();
  if (!device) return false;
  std::lock_guard guard(device->lock_);
  return guestOpen_;
}

void VirtioSerialPCI::Port::setReceiveHandler(
    std::function<void(std::span<const uint8_t>)> handler) {
  std::lock_guard guard(handlerLock_);
  onReceive_ = std::move(handler);
}

void VirtioSerialPCI::Port::setOpenChangeHandler(std::function<void(bool)> handler) {
  std::lock_guard guard(handlerLock_);
  onOpenChange_ = std::move(handler);
}

// Returns a copy so the handler runs with handlerLock_ released; a handler may then replace itself
// without deadlocking.
std::function<void(std::span<const uint8_t>)> VirtioSerialPCI::Port::receiveHandler() const {
  std::lock_guard guard(handlerLock_);
  return onReceive_;
}

std::function<void(bool)> VirtioSerialPCI::Port::openChangeHandler() const {
  std::lock_guard guard(handlerLock_);
  return onOpenChange_;
}

// ---- Creation ----

static_assert(VirtioPCITransport::DRIVER_OK == VirtioMMIOTransport::DRIVER_OK &&
              VirtioPCITransport::FEATURES_OK == VirtioMMIOTransport::FEATURES_OK);

VirtioSerialPCI::VirtioSerialPCI(const std::vector<PortConfig>& ports,
                                 std::shared_ptr<base::SerialQueue> callbackQueue,
                                 VirtioSerialSwitches switches)
    : callbackQueue_(std::move(callbackQueue)),
      traceControl_(switches.traceControl),
      honourNoInterrupt_(switches.honourNoInterrupt) {
  std::set<uint32_t> seen;
  uint32_t largest = 0;
  for (const auto& config : ports) {
    if (config.id < 1 || config.id > 30) pciProgrammingError("virtio-serial: port id outside 1...30");
    if (!seen.insert(config.id).second) pciProgrammingError("virtio-serial: duplicate port id");
    largest = std::max(largest, config.id);
    ports_.push_back(std::shared_ptr<Port>(new Port(config)));
  }
  // One more than the largest id, because ids count from 0 and gaps still take up queues. Ids 1
  // and 5 give 6 ports and 14 queues, port 5 using 12 and 13.
  maxPorts_ = ports.empty() ? 2 : largest + 1;
}

// Second half of construction: the ports' weak back references need a shared_ptr to the device,
// which does not exist while the constructor runs. Until they are set, Port::send and Port::isOpen
// return false.
std::shared_ptr<VirtioSerialPCI> VirtioSerialPCI::finish(std::shared_ptr<VirtioSerialPCI> device) {
  {
    std::lock_guard guard(device->lock_);
    device->resetDevice();
  }
  for (auto& port : device->ports_) port->device_ = device;
  return device;
}

std::shared_ptr<VirtioSerialPCI> VirtioSerialPCI::create(const std::vector<PortConfig>& ports,
                                                         std::shared_ptr<base::SerialQueue> callbackQueue,
                                                         VirtioSerialSwitches switches) {
  return finish(std::shared_ptr<VirtioSerialPCI>(new VirtioSerialPCI(ports, std::move(callbackQueue), switches)));
}

VirtioDeviceShape VirtioSerialPCI::virtioShape() const {
  return {.lock = &lock_, .deviceType = deviceType, .numQueues = queueTotal(), .maxQueueSize = maxQueue,
          .queueSizes = std::vector<uint32_t>(static_cast<size_t>(queueTotal()), maxQueue), .configSize = configLength};
}

VirtioSerialPCI::~VirtioSerialPCI() {
  // Users may keep their ports; the handlers they installed go with the device.
  for (auto& port : ports_) {
    // Callbacks still queued fetch the handler when they run, so clearing it here turns them into
    // no-ops even if the port lives on.
    port->setReceiveHandler(nullptr);
    port->setOpenChangeHandler(nullptr);
  }
}

std::shared_ptr<VirtioSerialPCI::Port> VirtioSerialPCI::port(const std::string& name) const {
  for (auto& p : ports_) {
    if (p->name_ == name) return p;
  }
  return nullptr;
}

uint64_t VirtioSerialPCI::negotiatedFeatures() const {
  std::lock_guard guard(lock_);
  const VirtioTransport* transport = boundTransport();
  return transport ? transport->negotiatedFeatures() : 0;
}

// ---- VirtioDevice ----

std::vector<uint8_t> VirtioSerialPCI::configBytes() {
  // The fields add up to 2 + 2 + 4 + 4 = 12 bytes, which must stay equal to configLength.
  std::vector<uint8_t> out;
  putLE(out, 0, 2);  // cols
  putLE(out, 0, 2);  // rows
  putLE(out, maxPorts_, 4);
  putLE(out, 0, 4);  // emerg_wr
  return out;
}

// Guest writes to the configuration are ignored.
void VirtioSerialPCI::writeConfig(int, int, uint64_t) {}

VirtioSerialPCI::Port* VirtioSerialPCI::portByIDLocked(uint32_t id) const {
  for (auto& p : ports_) {
    if (p->id_ == id) return p.get();
  }
  return nullptr;
}

// Empty when the device is not activated or has no queue q; callers then simply return or skip. A
// queue that did open also proves queueState(q) is not null, which the loops over num rely on.
std::optional<VirtQueue> VirtioSerialPCI::openQueueLocked(int q) {
  VirtQueueState* state = queueState(q);
  if (!activated() || !state) return std::nullopt;
  return VirtQueue::open(*memory(), *state, kSerialQueueOptions);
}

void VirtioSerialPCI::publishLocked(VirtQueue& queue, int q) {
  const bool suppressible = honourNoInterrupt_ && !interrupt()->messageInterrupts();
  if (queue.publish(suppressible)) interrupt()->signalQueue(q);
}

void VirtioSerialPCI::notifyQueue(int q) {
  if (q == kControlTx) {
    // Messages are copied out first and handled only after the transmit queue is published,
    // because handling them can send replies through the other control queue.
    std::vector<std::vector<uint8_t>> messages;
    if (auto queue = openQueueLocked(q)) {
      // A driver never has more than the queue size outstanding (virtio 1.2, 2.7.13); a guest
      // that claims more gets the rest at its next notification.
      for (uint32_t n = 0; n < queueState(kControlTx)->num; ++n) {
        auto chain = queue->pop();
        if (!chain) break;
        // Only the header matters; payload bytes of guest messages are ignored.
        messages.push_back(chain->readAll(*memory(), kControlHeader));
        queue->push(std::move(*chain), 0);
      }
      publishLocked(*queue, q);
    }
    for (auto& m : messages) {
      // A message shorter than the 8-byte header is skipped, so the fixed offsets read below stay
      // inside it.
      if (m.size() < kControlHeader) continue;
      handleControlLocked(static_cast<uint32_t>(getLE(m.data(), 4)),
                          static_cast<uint16_t>(getLE(m.data() + 4, 2)),
                          static_cast<uint16_t>(getLE(m.data() + 6, 2)));
    }
  } else if (q == kControlRx) {
    // The guest may have added receive buffers, so replies that were waiting get another try.
    flushControlLocked();
  } else if (q == kPort0Tx) {
    // Ids start at 1, so no Port stands behind port 0; its output is thrown away but the buffers
    // still go back to the guest.
    discardTransmitLocked(q);
  } else if (q >= 4) {
    // Integer division maps both queues of a pair to one id: 4 and 5 give 1, 12 and 13 give 5.
    // Even numbers are the receive side, odd ones transmit.
    Port* port = portByIDLocked(static_cast<uint32_t>((q - 2) / 2));
    // Ids may have gaps, so a valid queue number can belong to no port.
    if (!port) return;
    if (q % 2 == 0) deliverPendingLocked(*port);
    else drainTransmitLocked(*port);
  }
}

// Drops all guest-side state and undelivered bytes, but keeps hostOpen_ and the handlers. Only
// ports that were open post a close, so the reset made by finish posts nothing.
void VirtioSerialPCI::resetDevice() {
  controlPending_.clear();
  for (auto& port : ports_) {
    bool wasOpen = port->guestOpen_;
    port->guestReady_ = false;
    port->guestOpen_ = false;
    port->pending_.clear();
    port->pendingHead_ = 0;
    if (wasOpen) postOpenChange(*port, false);
  }
}

// ---- Control protocol ----

void VirtioSerialPCI::handleControlLocked(uint32_t id, uint16_t event, uint16_t value) {
  if (traceControl_) {
    base::logInfo(base::LogTag::serialControl, base::format("konuk→host id=%u olay=%u değer=%u", id, event, value));
  }
  switch (event) {
    case Event::deviceReady:
      if (value != 1) return;
      // Each port is announced here; the guest answers with portReady per port, and that is when
      // the name and open state are sent.
      for (auto& port : ports_) sendControlLocked(port->id_, Event::portAdd, 0);
      return;
    case Event::portReady: {
      Port* port = portByIDLocked(id);
      if (!port) return;
      if (value != 1) {
        port->guestReady_ = false;
        return;
      }
      port->guestReady_ = true;
      if (port->isConsole_) sendControlLocked(id, Event::consolePort, 1);
      // The name travels as raw bytes after the header, without a terminating zero.
      sendControlLocked(id, Event::portName, 1,
                        std::span(reinterpret_cast<const uint8_t*>(port->name_.data()),
                                  port->name_.size()));
      if (port->hostOpen_) sendControlLocked(id, Event::portOpen, 1);
      return;
    }
    case Event::portOpen: {
      Port* port = portByIDLocked(id);
      if (!port) return;
      bool open = value == 1;
      // A repeated open or close ends here, so the handler hears only real changes and a second
      // open does not disturb waiting bytes.
      if (open == port->guestOpen_) return;
      port->guestOpen_ = open;
      if (open) {
        postOpenChange(*port, true);
        deliverPendingLocked(*port);
      } else {
        // Host data is never kept for a closed port.
        port->pending_.clear();
        port->pendingHead_ = 0;
        postOpenChange(*port, false);
      }
      return;
    }
    default:
      return;
  }
}

void VirtioSerialPCI::sendControlLocked(uint32_t id, uint16_t event, uint16_t value,
                                        std::span<const uint8_t> payload) {
  // A guest that posts no control buffers must not grow host memory without bound.
  if (controlPending_.size() >= kMaxControlPending) return;
  if (traceControl_) {
    std::string extra = payload.empty() ? "" : " +" + std::to_string(payload.size()) + "B";
    base::logInfo(base::LogTag::serialControl,
                  base::format("host→konuk id=%u olay=%u değer=%u%s", id, event, value, extra.c_str()));
  }
  std::vector<uint8_t> message;
  message.reserve(kControlHeader + payload.size());
  putLE(message, id, 4);
  putLE(message, event, 2);
  putLE(message, value, 2);
  message.insert(message.end(), payload.begin(), payload.end());
  // Appending before flushing keeps messages in order: a new one cannot overtake those still
  // waiting for a buffer.
  controlPending_.push_back(std::move(message));
  flushControlLocked();
}

// Puts one message in each guest buffer. When buffers run out, the rest stays queued until the
// guest notifies the control receive queue or another message is sent.
void VirtioSerialPCI::flushControlLocked() {
  if (controlPending_.empty()) return;
  auto queue = openQueueLocked(kControlRx);
  if (!queue) return;
  while (!controlPending_.empty()) {
    auto chain = queue->pop();
    if (!chain) break;
    // A message longer than the guest's buffer is cut to it.
    size_t written = chain->usable() ? chain->write(*memory(), 0, controlPending_.front()) : 0;
    queue->push(std::move(*chain), static_cast<uint32_t>(written));
    controlPending_.pop_front();
  }
  publishLocked(*queue, kControlRx);
}

// ---- Port data ----

void VirtioSerialPCI::deliverPendingLocked(Port& port) {
  if (port.pendingHead_ >= port.pending_.size()) return;
  int q = 2 * static_cast<int>(port.id_) + 2;
  auto queue = openQueueLocked(q);
  if (!queue) return;
  // Takes at most one queue's worth of chains per call, so a guest that keeps refilling the ring
  // cannot hold the lock here endlessly.
  for (uint32_t n = 0; n < queueState(q)->num; ++n) {
    if (port.pendingHead_ >= port.pending_.size()) break;
    auto chain = queue->pop();
    if (!chain) break;
    size_t written = 0;
    if (chain->usable()) {
      written = chain->write(*memory(), 0, std::span(port.pending_).subspan(port.pendingHead_));
    }
    queue->push(std::move(*chain), static_cast<uint32_t>(written));
    // Advances by what was really written, so a long backlog spreads over several buffers: 5000
    // bytes into 4096-byte buffers go as 4096 and 904. An unusable chain goes back with length 0
    // and uses up no bytes.
    port.pendingHead_ += written;
  }
  if (port.pendingHead_ >= port.pending_.size()) {
    // Swapping with an empty vector releases the storage after a large burst, whereas clear()
    // keeps the capacity for the next sends.
    if (port.pending_.size() > kKeepStorage) std::vector<uint8_t>().swap(port.pending_);
    else port.pending_.clear();
    port.pendingHead_ = 0;
  } else if (port.pendingHead_ > kKeepStorage && port.pendingHead_ > port.pending_.size() / 2) {
    // Cuts off the delivered prefix only when it is also more than half the buffer, so the move
    // costs less than it frees: with 150000 bytes and the head at 80000, 70000 are moved.
    port.pending_.erase(port.pending_.begin(),
                        port.pending_.begin() + static_cast<ptrdiff_t>(port.pendingHead_));
    port.pendingHead_ = 0;
  }
  publishLocked(*queue, q);
}

// Joins the bytes of all chains taken in this call into one block, so chain boundaries do not
// reach the receive handler.
void VirtioSerialPCI::drainTransmitLocked(Port& port) {
  int q = 2 * static_cast<int>(port.id_) + 3;
  auto queue = openQueueLocked(q);
  if (!queue) return;
  std::vector<uint8_t> data;
  bool took = false;
  // At most one queue's worth of chains per notification bounds what one kick can allocate.
  for (uint32_t n = 0; n < queueState(q)->num; ++n) {
    auto chain = queue->pop();
    if (!chain) break;
    took = true;
    auto bytes = chain->readAll(*memory(), kMaxChainRead);
    data.insert(data.end(), bytes.begin(), bytes.end());
    queue->push(std::move(*chain), 0);
  }
  // The buffers go back to the guest before the handler gets the data, so a slow handler does not
  // hold up the ring.
  publishLocked(*queue, q);
  if (took) postReceive(port, std::move(data));
}

void VirtioSerialPCI::discardTransmitLocked(int q) {
  auto queue = openQueueLocked(q);
  if (!queue) return;
  for (uint32_t n = 0; n < queueState(q)->num; ++n) {
    auto chain = queue->pop();
    if (!chain) break;
    queue->push(std::move(*chain), 0);
  }
  publishLocked(*queue, q);
}

// The task holds the port weakly, so a waiting callback does not extend its life; if the port is
// gone, nothing is called.
void VirtioSerialPCI::postOpenChange(Port& port, bool open) {
  std::weak_ptr<Port> weak = port.weak_from_this();
  callbackQueue_->async([weak, open] {
    if (auto p = weak.lock()) {
      if (auto handler = p->openChangeHandler()) handler(open);
    }
  });
}

// The task owns the bytes, and the span given to the handler is valid only during that call.
void VirtioSerialPCI::postReceive(Port& port, std::vector<uint8_t> data) {
  std::weak_ptr<Port> weak = port.weak_from_this();
  callbackQueue_->async([weak, data = std::move(data)] {
    if (auto p = weak.lock()) {
      if (auto handler = p->receiveHandler()) handler(data);
    }
  });
}

// ---- Snapshot ----

void VirtioSerialPCI::snapshotSave(StateWriter& w) {
  std::lock_guard guard(lock_);
  w.u32(static_cast<uint32_t>(controlPending_.size()));
  for (auto& m : controlPending_) w.bytes(m);
  w.u32(static_cast<uint32_t>(ports_.size()));
  for (auto& p : ports_) {
    w.u32(p->id_);
    w.string(p->name_);
    w.boolean(p->guestReady_);
    w.boolean(p->guestOpen_);
    w.boolean(p->hostOpen_);
    // Only the undelivered tail is saved, which is why a restore can start with pendingHead_ at 0.
    w.bytes(std::span(p->pending_).subspan(p->pendingHead_));
  }
}

// Reads fields in exactly the order snapshotSave writes them. Ports are matched by position, so
// the device must have been made with the same ids and names in the same order.
void VirtioSerialPCI::snapshotRestore(StateReader& r, uint32_t) {
  // Everything is read and checked before the device changes.
  struct Saved {
    bool guestReady, guestOpen, hostOpen;
    std::vector<uint8_t> pending;
  };
  std::deque<std::vector<uint8_t>> control;
  uint32_t controlCount = r.u32();
  for (uint32_t i = 0; i < controlCount; ++i) control.push_back(r.bytes());
  uint32_t portCount = r.u32();
  StateReader::expect(portCount, ports_.size(), "virtio-serial port sayısı");
  std::vector<Saved> saved;
  for (auto& p : ports_) {
    StateReader::expect(r.u32(), p->id_, "port kimliği");
    std::string name = r.string();
    if (name != p->name_) {
      throw SuspendError::mismatch("virtio-serial port adı: kayıtta " + name + ", şimdi " +
                                   p->name_);
    }
    Saved s;
    s.guestReady = r.boolean();
    s.guestOpen = r.boolean();
    s.hostOpen = r.boolean();
    s.pending = r.bytes();
    saved.push_back(std::move(s));
  }

  // Checks that fail above throw before this point, leaving the device as it was. From here the
  // saved state replaces the old one under the lock; no open change is posted for a port restored
  // as open.
  std::lock_guard guard(lock_);
  controlPending_ = std::move(control);
  for (size_t i = 0; i < ports_.size(); ++i) {
    Port& p = *ports_[i];
    p.guestReady_ = saved[i].guestReady;
    p.guestOpen_ = saved[i].guestOpen;
    p.hostOpen_ = saved[i].hostOpen;
    p.pending_ = std::move(saved[i].pending);
    p.pendingHead_ = 0;
  }
}

}  // namespace davoz
