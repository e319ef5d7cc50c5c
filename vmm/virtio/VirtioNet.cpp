#include "vmm/virtio/VirtioNet.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/Log.h"
#include "vmm/snapshot/SuspendError.h"

namespace davoz {

namespace {

// One hexadecimal piece of an address: digits in either case, an optional leading "+".
std::optional<uint8_t> parseOctet(const std::string& piece) {
  size_t i = piece.size() > 0 && piece[0] == '+' ? 1 : 0;
  if (i == piece.size()) return std::nullopt;
  unsigned value = 0;
  for (; i < piece.size(); ++i) {
    char c = piece[i];
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    value = value * 16 + digit;
    if (value > 0xFF) return std::nullopt;  // checked per digit, so long pieces cannot wrap
  }
  return static_cast<uint8_t>(value);
}

}  // namespace

std::shared_ptr<VirtioNet> VirtioNet::create(std::vector<uint8_t> mac, int backendFD) {
  auto device = std::shared_ptr<VirtioNet>(new VirtioNet(std::move(mac), backendFD));
  std::weak_ptr<VirtioNet> weak = device;
  // Runs with the lock held, possibly on the receive thread after the card is gone.
  device->core_->onUsed = [weak](int queue) {
    if (auto d = weak.lock()) {
      if (VirtioInterrupt* irq = d->interrupt()) irq->signalQueue(queue);
    }
  };
  return device;
}

void VirtioNet::onActivated(bool) {
  core_->mem = memory();
  core_->q = queueStates();
  core_->active = true;
}

VirtioDeviceShape VirtioNet::virtioShape() const {
  std::lock_guard guard(core_->lock);
  return {.lock = &core_->lock,
          .deviceType = deviceType,
          .numQueues = 2,
          .maxQueueSize = maxQueueSize,
          .queueSizes = {maxQueueSize, maxQueueSize},
          .configSize = configSize,
          .configChangesBefore = changesBeforeBus_};
}

VirtioNet::VirtioNet(std::vector<uint8_t> mac, int backendFD)
    : mac_(std::move(mac)), core_(std::make_shared<VirtioNetCore>(backendFD)) {
  if (mac_.size() != 6) {
    base::logError(base::LogTag::none, "virtio-net: the station address must be 6 bytes");
    std::abort();
  }
}

uint64_t VirtioNet::negotiatedFeatures() const {
  std::lock_guard guard(core_->lock);
  const VirtioTransport* transport = boundTransport();
  return transport ? transport->negotiatedFeatures() : 0;
}

std::vector<uint8_t> VirtioNet::configBytes() {
  std::vector<uint8_t> config(configSize, 0);
  std::copy(mac_.begin(), mac_.end(), config.begin());
  config[6] = linkUp_ ? 1 : 0;  // status: VIRTIO_NET_S_LINK_UP
  config[8] = 1;                // max_virtqueue_pairs
  config[10] = 1500 & 0xFF;     // mtu
  config[11] = 1500 >> 8;
  return config;
}

void VirtioNet::notifyQueue(int queue) {
  // Reception runs on the receive thread; only the transmit queue is driven from here.
  if (queue == 1) core_->processTX();
}

void VirtioNet::setLinkUp(bool up) {
  std::lock_guard guard(core_->lock);
  if (up == linkUp_) return;
  linkUp_ = up;
  VirtioTransport* transport = boundTransport();
  if (!transport) {
    ++changesBeforeBus_;
    return;
  }
  // With a configuration generation, a driver that did not take STATUS sees the change at its
  // next configuration read; without one only the interrupt tells it to reread.
  const bool counted = transport->configurationChanged();
  if (driverActive() && (!counted || (transport->negotiatedFeatures() & featureStatus))) {
    interrupt()->signalConfigChange();
  }
}

bool VirtioNet::isLinkUp() const {
  std::lock_guard guard(core_->lock);
  return linkUp_;
}

void VirtioNet::snapshotQuiesce() {
  std::lock_guard guard(core_->lock);
  core_->frozen = true;
}

// The card's own part of the record; the window keeps the registers beside it.
void VirtioNet::snapshotSave(StateWriter& writer) { writer.bytes(mac_); }

void VirtioNet::snapshotRestore(StateReader& reader, uint32_t) {
  const VirtioTransport* transport = boundTransport();
  const std::string name = transport && !transport->recordName().empty() ? transport->recordName() : "virtio-net";
  if (reader.bytes() != mac_) throw SuspendError::mismatch(name + " MAC adresi");
}

void VirtioNet::snapshotResumed() {
  std::lock_guard guard(core_->lock);
  core_->frozen = false;
}

std::string VirtioNet::macText(const std::vector<uint8_t>& mac) {
  std::string out;
  char part[4];
  for (size_t i = 0; i < mac.size(); ++i) {
    std::snprintf(part, sizeof part, i ? ":%02x" : "%02x", mac[i]);
    out += part;
  }
  return out;
}

std::optional<std::vector<uint8_t>> VirtioNet::parseMAC(const std::string& text) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : text + ":") {
    if (c == ':' || c == '-') {
      if (!piece.empty()) pieces.push_back(piece);  // doubled separators make no piece
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (pieces.size() != 6) return std::nullopt;
  std::vector<uint8_t> mac;
  for (const auto& p : pieces) {
    auto octet = parseOctet(p);
    if (!octet) return std::nullopt;
    mac.push_back(*octet);
  }
  return mac;
}

std::vector<uint8_t> VirtioNet::defaultMAC(const std::optional<std::string>& seed) {
  if (!seed || seed->empty()) return {0x02, 0x48, 0x56, 0x00, 0x00, 0x01};
  uint32_t hash = 0x811C9DC5;  // standard 32-bit FNV-1a
  for (unsigned char c : *seed) {
    hash ^= c;
    hash *= 0x01000193;
  }
  // 0x02: locally administered, unicast.
  return {0x02, 0x48, 0x56, static_cast<uint8_t>(hash >> 16), static_cast<uint8_t>(hash >> 8),
          static_cast<uint8_t>(hash)};
}

}  // namespace davoz
