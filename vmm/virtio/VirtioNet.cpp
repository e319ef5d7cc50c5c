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

std::shared_ptr<VirtioNet> VirtioNet::make(std::vector<uint8_t> mac, int backendFD,
                                                 GuestMemory& memory, bool msix) {
  auto device = std::shared_ptr<VirtioNet>(new VirtioNet(std::move(mac), backendFD, memory));
  device->msix_ = msix;
  device->core_->q = freshQueues();
  return finish(std::move(device));
}

VirtioPCIShape VirtioNet::pciShape() const {
  VirtioPCIShape shape;
  shape.lock = &core_->lock;
  shape.deviceType = 1;
  shape.classCode = 0x020000;
  // The card's name in exit statistics on PCI, as it has always been.
  shape.typeName = "VirtioNetPCI";
  VirtioPCITransport::Options& o = shape.transport;
  o.numQueues = 2;
  o.maxQueueSize = maxQueueSize;
  o.configSize = configSize;
  o.msixVectors = msix_ ? 3 : 0;
  o.noMSIX = !msix_;
  o.layout = VirtioPCILayout::compact;
  return shape;
}

void VirtioNet::attachPCITransport(std::shared_ptr<VirtioPCITransport> transport) {
  std::lock_guard guard(core_->lock);
  if (pci_ || mmio_) pciProgrammingError("virtio-net: the card already has a transport");
  pci_ = std::move(transport);
  for (; generationsBeforeBus_ > 0; --generationsBeforeBus_) pci_->incrementConfigGeneration();
}

std::shared_ptr<VirtioNet> VirtioNet::makeMMIO(std::vector<uint8_t> mac, int backendFD,
                                                     GuestMemory& memory, IRQLine line) {
  auto device = std::shared_ptr<VirtioNet>(new VirtioNet(std::move(mac), backendFD, memory));
  device->mmio_ = std::make_unique<VirtioMMIOTransport>(
      device->core_->lock, VirtioMMIOTransport::Options{.deviceID = mmioDeviceID, .vendorID = mmioVendorID, .maxQueueSize = maxQueueSize},
      *device, std::move(line));
  return finish(std::move(device));
}

std::shared_ptr<VirtioNet> VirtioNet::finish(std::shared_ptr<VirtioNet> device) {
  std::weak_ptr<VirtioNet> weak = device;
  // Runs with the lock held, possibly on the receive thread after the card is gone.
  device->core_->onUsed = [weak](int queue) {
    if (auto d = weak.lock()) {
      if (VirtioTransport* transport = d->boundTransport()) transport->signalQueue(queue);
    }
  };
  return device;
}

VirtioNet::VirtioNet(std::vector<uint8_t> mac, int backendFD, GuestMemory& memory)
    : mac_(std::move(mac)), core_(std::make_shared<VirtioNetCore>(memory, backendFD)) {
  if (mac_.size() != 6) {
    base::logError(base::LogTag::none, "virtio-net: the station address must be 6 bytes");
    std::abort();
  }
}

std::vector<VirtQueueState> VirtioNet::freshQueues() {
  VirtQueueState q;
  q.num = maxQueueSize;
  return {q, q};
}

uint64_t VirtioNet::negotiatedFeatures() const {
  std::lock_guard guard(core_->lock);
  const VirtioTransport* transport = boundTransport();
  return transport ? transport->negotiatedFeatures() : 0;
}

uint32_t VirtioNet::offeredFeatureWord(uint32_t select) const {
  if (mmio_) return select == 0 ? mmioFeaturesWord0 : mmioFeaturesOtherWords;
  return VirtioDevice::offeredFeatureWord(select);
}

std::vector<uint8_t> VirtioNet::configBytes() {
  std::vector<uint8_t> config(mmio_ ? mmioConfigSize : configSize, 0);
  std::copy(mac_.begin(), mac_.end(), config.begin());
  config[6] = linkUp_ ? 1 : 0;  // status: VIRTIO_NET_S_LINK_UP
  if (mmio_) return config;
  config[8] = 1;                // max_virtqueue_pairs
  config[10] = 1500 & 0xFF;     // mtu
  config[11] = 1500 >> 8;
  return config;
}

void VirtioNet::notifyQueue(int queue) {
  // Reception runs on the receive thread; only the transmit queue is driven from here.
  if (queue == 1) core_->processTX();
}

void VirtioNet::resetDevice() {
  // The mmio transport has already cleared the queues; on PCI they return to their full size.
  if (!mmio_) core_->q = freshQueues();
}

void VirtioNet::setLinkUp(bool up) {
  std::lock_guard guard(core_->lock);
  if (up == linkUp_) return;
  linkUp_ = up;
  if (mmio_) {
    // The configuration generation stays 0; the interrupt alone tells the driver to reread.
    if (driverActive()) boundTransport()->signalConfigChange();
    return;
  }
  if (pci_) pci_->incrementConfigGeneration();
  else ++generationsBeforeBus_;
  // A driver that did not take STATUS sees the change at its next configuration read.
  if (driverActive() && (boundTransport()->negotiatedFeatures() & featureStatus)) {
    boundTransport()->signalConfigChange();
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

void VirtioNet::snapshotSave(StateWriter& writer) {
  if (mmio_) {
    std::lock_guard guard(core_->lock);
    saveMMIOLocked(writer);
    return;
  }
  writer.bytes(mac_);
  StateWriter inner;
  pci_->snapshotSave(inner);  // takes the lock itself
  writer.bytes(inner.data);
}

void VirtioNet::snapshotRestore(StateReader& reader, uint32_t) {
  if (mmio_) return restoreMMIO(reader);
  if (reader.bytes() != mac_) throw SuspendError::mismatch("virtio-net MAC adresi");
  StateReader inner = reader.nested();
  pci_->snapshotRestore(inner);
}

void VirtioNet::snapshotResumed() {
  std::lock_guard guard(core_->lock);
  core_->frozen = false;
  if (mmio_) {
    mmio_->reassertInterrupt();
  } else if (pci_->irqLevel()) {
    pci_->intx().set(true);
  }
}

// The mmio card's record: its address, the registers and both queues.
void VirtioNet::saveMMIOLocked(StateWriter& writer) {
  writer.bytes(mac_);
  const auto& regs = mmio_->registers();
  for (uint32_t v : {regs.status, regs.deviceFeaturesSel, regs.driverFeaturesSel, regs.queueSel,
                     regs.interruptStatus}) {
    writer.u32(v);
  }
  writer.u32(static_cast<uint32_t>(core_->q.size()));
  for (const auto& q : core_->q) {
    writer.u32(q.num);
    writer.boolean(q.ready);
    writer.u64(q.desc);
    writer.u64(q.avail);
    writer.u64(q.used);
    writer.u16(q.lastAvail);
  }
}

void VirtioNet::restoreMMIO(StateReader& reader) {
  // Everything is read and checked before anything changes.
  if (reader.bytes() != mac_) throw SuspendError::mismatch("virtio-net (mmio) MAC adresi");
  uint32_t regs[5];
  for (uint32_t& r : regs) r = reader.u32();
  StateReader::expect(reader.u32(), 2, "virtio-net (mmio) kuyruk sayısı");
  std::vector<VirtQueueState> queues(2);
  for (auto& q : queues) {
    q.num = reader.u32();
    q.ready = reader.boolean();
    q.desc = reader.u64();
    q.avail = reader.u64();
    q.used = reader.u64();
    q.lastAvail = reader.u16();
    if (q.num > maxQueueSize) {
      throw SuspendError::corrupt("virtio-net (mmio) kuyruk boyu " + std::to_string(q.num));
    }
  }
  std::lock_guard guard(core_->lock);
  auto& registers = mmio_->registers();
  registers.status = regs[0];
  registers.deviceFeaturesSel = regs[1];
  registers.driverFeaturesSel = regs[2];
  registers.queueSel = regs[3];
  registers.interruptStatus = regs[4];
  core_->q = std::move(queues);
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
