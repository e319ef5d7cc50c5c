/*
 * Serves a virtio device's registers out of one BAR: common configuration at 0x0000, the ISR byte
 * at 0x1000, device configuration at 0x2000 and notifications at 0x3000. Driver writes fill
 * queues_, and the first queue enable, notification or DRIVER_OK activates the device, which then
 * works on those same states. Interrupts come back through signalQueue and signalConfigChange, as
 * MSI-X messages when that capability is enabled and as the INTx level otherwise. barRead and
 * barWrite take lock_ themselves; the Locked helpers and the signal functions run with it held.
 * The device is referenced weakly, so it can be gone.
 */
#include "vmm/virtio/core/VirtioPCITransport.h"

#include <algorithm>
#include <cstdio>

#include "base/Log.h"
#include "vmm/machine/HVError.h"

namespace davoz {

namespace {

// Bytes past the end of the vector count as zero, so {0x34, 0x12} read with count 4 gives 0x1234.
// A count above 8 would shift past the 64-bit result.
uint64_t loadLE(const std::vector<uint8_t>& bytes, size_t at, size_t count) {
  uint64_t v = 0;
  for (size_t i = 0; i < count && at + i < bytes.size(); ++i) {
    v |= static_cast<uint64_t>(bytes[at + i]) << (8 * i);
  }
  return v;
}

void storeLE(std::vector<uint8_t>& bytes, size_t at, size_t count, uint64_t v) {
  for (size_t i = 0; i < count && at + i < bytes.size(); ++i) {
    bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

// Zero needs its own test because 0 & (0 - 1) is 0 as well. For 256, 0x100 & 0xFF is 0; for 100,
// 100 & 99 is 96, so it is refused.
bool isPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

// --- VirtioPCICap ---

uint32_t VirtioPCICap::configRead32(int offset) {
  bool window = cfgType_ == pciCfg;
  switch (offset) {
    // The type goes in bits 24 to 31 and the capability's length in bits 16 to 23; the low half
    // stays zero here.
    case 0: return static_cast<uint32_t>(cfgType_) << 24 | static_cast<uint32_t>(length()) << 16;
    case 4: return window ? winBar_ : bar_;
    case 8: return window ? winOffset_ : offset_;
    case 12: return window ? winLength_ : regionLength_;
    case 16: return window ? 0 : notifyMultiplier_.value_or(0);
    default: return 0;
  }
}

void VirtioPCICap::configWrite32(int offset, uint32_t value) {
  // The other capability types describe fixed regions, so only the pciCfg window takes writes.
  if (cfgType_ != pciCfg) return;
  // The data dword at 16 is not implemented: writes there are dropped.
  switch (offset) {
    case 4: winBar_ = static_cast<uint8_t>(value); break;
    case 8: winOffset_ = value; break;
    case 12: winLength_ = value; break;
    default: break;
  }
}

// Only the window registers can change after construction, so they are the whole record.
void VirtioPCICap::snapshotSave(StateWriter& w) {
  w.u8(winBar_);
  w.u32(winOffset_);
  w.u32(winLength_);
}

void VirtioPCICap::snapshotRestore(StateReader& r) {
  // All three values are read before one is assigned, so a record that fails part way leaves the
  // window as it was.
  uint8_t bar = r.u8();
  uint32_t offset = r.u32();
  uint32_t length = r.u32();
  winBar_ = bar;
  winOffset_ = offset;
  winLength_ = length;
}

// --- VirtioPCITransport ---

VirtioPCITransport::VirtioPCITransport(std::mutex& lock, GuestMemory& memory, const Options& o,
                                       PCIInterrupts interrupts)
    : lock_(lock),
      memory_(memory),
      intx_(std::move(interrupts.intx)),
      numQueues_(o.numQueues),
      maxQueueSize_(o.maxQueueSize),
      deviceConfigLength_(o.configSize),
      queueSizes_(o.queueSizes),
      layout_(o.layout) {
  // These limits keep the regions apart: 1024 queues at 4 bytes each fill 0x3000 to 0x3FFF, the
  // end of the 0x4000-byte BAR, and 4096 configuration bytes fill 0x2000 to 0x2FFF.
  if (o.numQueues < 1 || o.numQueues > 1024) pciProgrammingError("virtio queue count out of range");
  if (o.configSize < 0 || o.configSize > 4096) pciProgrammingError("virtio config too large");
  queueVector_.assign(static_cast<size_t>(numQueues_), noVector);
  for (size_t i = 0; i < static_cast<size_t>(numQueues_); ++i) {
    queues_.push_back(VirtioDeviceShape::startQueue(queueSizes_, i));
  }
  bool compact = layout_ == VirtioPCILayout::compact;
  regsBAR_ = regsBARFor(layout_);
  // The compact layout declares just the bytes in use, for example 12 notification bytes for 3
  // queues, while the other gives each structure a full 0x1000. The start offsets are the same in
  // both.
  commonRegion_ = compact ? kCommonSize : 0x1000;
  isrRegion_ = compact ? 4 : 0x1000;
  deviceRegion_ = compact ? static_cast<uint64_t>(deviceConfigLength_) : 0x1000;
  notifyRegion_ = compact ? 4 * static_cast<uint64_t>(numQueues_) : 0x1000;
  isrWithMSIX_ = !compact;
  barSizes_[regsBAR_] = 0x4000;
  if (!o.noMSIX) {
    msix_ = std::make_shared<MSIXCapability>(o.msixVectors, 1, 0, 1, 0x800, std::move(interrupts.msi));
    barSizes_[1] = 0x1000;
  }

  auto bar = static_cast<uint8_t>(regsBAR_);
  auto common = std::make_shared<VirtioPCICap>(VirtioPCICap::common, bar, 0x0000,
                                               static_cast<uint32_t>(commonRegion_));
  auto isr = std::make_shared<VirtioPCICap>(VirtioPCICap::isr, bar, 0x1000,
                                            static_cast<uint32_t>(isrRegion_));
  auto device = std::make_shared<VirtioPCICap>(VirtioPCICap::device, bar, 0x2000,
                                               static_cast<uint32_t>(deviceRegion_));
  // The multiplier of 4 belongs with commonImageLocked, which reports each queue's index as its
  // notify offset, and with barWrite, which divides by 4. Queue 2 is notified at 0x3008; change
  // all three together.
  auto notify = std::make_shared<VirtioPCICap>(VirtioPCICap::notify, bar, 0x3000,
                                               static_cast<uint32_t>(notifyRegion_), 4u);
  if (compact) {
    caps_ = {common, notify, isr, device};
  } else {
    caps_ = {common, isr, device, notify,
             std::make_shared<VirtioPCICap>(VirtioPCICap::pciCfg, 0, 0, 0)};
  }
  if (msix_) caps_.push_back(msix_);

  if (o.extraCapability) {
    int x = o.extraBAR;
    if (x < 0 || x > 5 || barSizes_[x] != 0 || x == regsBAR_ || !isPowerOfTwo(o.extraBARSize)) {
      pciProgrammingError("virtio extra BAR not free");
    }
    // A 64-bit BAR also occupies the next slot, so that one has to exist and be free too; BAR 5
    // has no next slot.
    if (o.extraBAR64 && (x > 4 || barSizes_[x + 1] != 0 || x + 1 == regsBAR_ ||
                         (msix_ && x + 1 == 1))) {
      pciProgrammingError("virtio extra 64-bit BAR not free");
    }
    if (o.extraBAR64) bar64_ = {x};
    caps_.push_back(o.extraCapability);
  }
  // Until here barSizes_ held only the transport's own BARs, which the checks above rely on; this
  // adds the extra one.
  barSizes_ = barSizesFor(o);
}

PCIBars VirtioPCITransport::barSizesFor(const Options& o) {
  PCIBars sizes{};
  sizes[regsBARFor(o.layout)] = 0x4000;
  if (!o.noMSIX) sizes[1] = 0x1000;
  if (o.extraCapability && o.extraBAR >= 0 && o.extraBAR <= 5) {
    sizes[static_cast<size_t>(o.extraBAR)] = o.extraBARSize;
  }
  return sizes;
}

void VirtioPCITransport::activate(VirtioDevice& device) {
  device.activate({.memory = memory_, .queues = queues_, .interrupt = *this});
}

void VirtioPCITransport::trace(const std::string& message) const {
  if (traceTag_) base::logInfo(*traceTag_, message);
}

// Lays the common configuration out as bytes so that reads of any width can be cut from it and
// commonWriteLocked can merge partial writes into it. The offsets here must match the ones used
// there.
std::vector<uint8_t> VirtioPCITransport::commonImageLocked(VirtioDevice* device) const {
  std::vector<uint8_t> img(kCommonSize, 0);
  storeLE(img, 0, 4, devFeatSel_);
  // The select is tested first because a shift by 64 or more is undefined. Select 0 gives feature
  // bits 0 to 31, select 1 gives bits 32 to 63, and higher selects read as zero.
  storeLE(img, 4, 4, devFeatSel_ < 2 && device ? device->offeredFeatures() >> (32 * devFeatSel_) : 0);
  storeLE(img, 8, 4, drvFeatSel_);
  storeLE(img, 12, 4, drvFeatSel_ < 2 ? driverFeatures_ >> (32 * drvFeatSel_) : 0);
  storeLE(img, 16, 2, msixConfig_);
  storeLE(img, 18, 2, static_cast<uint64_t>(numQueues_));
  storeLE(img, 20, 1, status_);
  storeLE(img, 21, 1, configGeneration_);
  storeLE(img, 22, 2, queueSel_);
  // Without its device (gone at shutdown) the queues read as none.
  if (queueSel_ < numQueues_ && device) {
    const VirtQueueState& q = queues_[queueSel_];
    storeLE(img, 24, 2, q.num);
    storeLE(img, 26, 2, queueVector_[queueSel_]);
    storeLE(img, 28, 2, q.ready ? 1 : 0);
    storeLE(img, 30, 2, queueSel_);
    storeLE(img, 32, 8, q.desc);
    storeLE(img, 40, 8, q.avail);
    storeLE(img, 48, 8, q.used);
  }
  return img;
}

uint64_t VirtioPCITransport::barRead(int bar, uint64_t x, int size) {
  // The MSI-X BAR is served before lock_ is taken; accesses the capability does not claim read as
  // zero.
  if (bar == 1 && msix_) return msix_->claims(bar, x) ? msix_->barRead(bar, x, size) : 0;
  if (bar != regsBAR_) return 0;
  std::lock_guard guard(lock_);
  auto device = device_.lock();
  if (x < commonRegion_) {
    if (x >= kCommonSize) return 0;
    auto img = commonImageLocked(device.get());
    size_t n = std::min<size_t>(static_cast<size_t>(size), kCommonSize - x);
    return loadLE(img, x, n);
  }
  bool isrHit = layout_ == VirtioPCILayout::compact ? x == 0x1000
                                                    : x >= 0x1000 && x < 0x1000 + isrRegion_;
  if (isrHit) {
    // Reading the ISR acknowledges it: the pending bits are returned once, cleared, and the INTx
    // line drops with them. In the compact layout only offset 0x1000 itself does this.
    uint8_t v = isr_;
    isr_ = 0;
    if (irqLevel_) {
      irqLevel_ = false;
      intx_.set(false);
    }
    return v;
  }
  if (x >= 0x2000 && x < 0x2000 + deviceRegion_) {
    if (!device) return 0;
    auto bytes = device->configBytes();
    uint64_t r = x - 0x2000;
    if (r >= bytes.size()) return 0;
    // A read across the end is shortened: 4 bytes at offset 6 of an 8-byte configuration return
    // two bytes, with the upper half zero.
    size_t n = std::min<size_t>(static_cast<size_t>(size), bytes.size() - r);
    return loadLE(bytes, r, n);
  }
  return 0;
}

void VirtioPCITransport::barWrite(int bar, uint64_t x, int size, uint64_t value) {
  if (bar == 1 && msix_) {
    if (msix_->claims(bar, x)) msix_->barWrite(bar, x, size, value);
    return;
  }
  if (bar != regsBAR_) return;
  std::lock_guard guard(lock_);
  if (x < commonRegion_) {
    trace("common w off=0x" + hex(x) + " sz=" + std::to_string(size) + " v=0x" + hex(value) +
          " qsel=" + std::to_string(queueSel_) + " st=" + std::to_string(status_));
    commonWriteLocked(x, size, value);
  } else if (x >= 0x3000 && x < 0x3000 + notifyRegion_) {
    uint64_t q = (x - 0x3000) / 4;
    trace("notify q=" + std::to_string(q));
    if (q < static_cast<uint64_t>(numQueues_)) {
      if (auto device = device_.lock()) {
        // A driver may notify a queue before setting DRIVER_OK, so the device is activated first
        // and has its queues when the notification arrives.
        if (!device->activated()) activate(*device);
        device->notifyQueue(static_cast<int>(q));
      }
    }
  } else if (x >= 0x2000 && x < 0x2000 + deviceRegion_) {
    if (auto device = device_.lock()) device->writeConfig(static_cast<int>(x - 0x2000), size, value);
  }
}

// Merges the written bytes into an image of the current registers, then stores each writable field
// the write touches. A 4-byte write at 36 thus replaces the upper half of the descriptor address
// and keeps the lower. Read-only fields change in the image alone. The order of the steps matters
// when one access spans several fields.
void VirtioPCITransport::commonWriteLocked(uint64_t x, int size, uint64_t value) {
  if (x >= kCommonSize) return;
  auto device = device_.lock();
  auto img = commonImageLocked(device.get());
  uint64_t end = std::min<uint64_t>(x + static_cast<uint64_t>(size), kCommonSize);
  for (uint64_t i = x; i < end; ++i) img[i] = static_cast<uint8_t>(value >> (8 * (i - x)));
  // Half-open overlap test: bytes 36 to 39 touch the field at 32 of width 8 but not the one at 40.
  auto covers = [&](uint64_t at, uint64_t width) { return x < at + width && end > at; };
  auto field = [&](uint64_t at, uint64_t width) { return loadLE(img, at, width); };
  // A vector outside the table, or one written without MSI-X, is stored as noVector, which the
  // driver sees when it reads the field back.
  auto vector = [&](uint64_t v) -> uint16_t {
    return msix_ && v < static_cast<uint64_t>(msix_->tableSize()) ? static_cast<uint16_t>(v)
                                                                   : noVector;
  };

  if (covers(0, 4)) devFeatSel_ = static_cast<uint32_t>(field(0, 4));
  if (covers(8, 4)) drvFeatSel_ = static_cast<uint32_t>(field(8, 4));
  // The driver's features are frozen while FEATURES_OK is set, since the device has already agreed
  // to them. With select 1 the shift is 32 and only the upper word is replaced.
  if (covers(12, 4) && drvFeatSel_ < 2 && !(status_ & FEATURES_OK)) {
    unsigned shift = 32 * drvFeatSel_;
    driverFeatures_ = (driverFeatures_ & ~(0xFFFF'FFFFull << shift)) | field(12, 4) << shift;
  }
  if (covers(16, 2)) msixConfig_ = vector(field(16, 2));
  // The selector is stored before the per-queue fields, so a write covering both reaches the newly
  // selected queue.
  if (covers(22, 2)) queueSel_ = static_cast<uint16_t>(field(22, 2));
  if (queueSel_ < numQueues_ && device) {
    VirtQueueState& q = queues_[queueSel_];
    // Size and ring addresses are fixed once the queue is enabled, because the device may be using
    // them; the interrupt vector can still change.
    bool ready = q.ready;
    if (covers(24, 2) && !ready) {
      uint64_t num = field(24, 2);
      // An unusable size is ignored and the old one stays. With a maximum of 256, 128 is taken
      // while 0, 100 and 512 are not.
      if (isPowerOfTwo(num) && num <= maxQueueSize_) q.num = static_cast<uint32_t>(num);
    }
    if (covers(26, 2)) queueVector_[queueSel_] = vector(field(26, 2));
    if (!ready) {
      if (covers(32, 8)) q.desc = field(32, 8);
      if (covers(40, 8)) q.avail = field(40, 8);
      if (covers(48, 8)) q.used = field(48, 8);
    }
    // Enabling comes after the size and addresses so that start() sees them. Values other than 1
    // are ignored, as is enabling a queue twice.
    if (covers(28, 2) && field(28, 2) == 1 && !ready) {
      q.ready = true;
      q.start();
      if (!device->activated()) activate(*device);
    }
  }
  // Status goes last: a reset must not be partly undone by other fields of the same write, and
  // activation must see them stored.
  if (covers(20, 1)) statusWriteLocked(img[20]);
}

// Writing 0 resets the transport and the device; other values are stored as the new status, less
// FEATURES_OK if the features are refused.
void VirtioPCITransport::statusWriteLocked(uint8_t v) {
  if (v == 0) {
    status_ = 0;
    devFeatSel_ = drvFeatSel_ = 0;
    driverFeatures_ = 0;
    queueSel_ = 0;
    msixConfig_ = noVector;
    std::fill(queueVector_.begin(), queueVector_.end(), noVector);
    isr_ = 0;
    if (irqLevel_) {
      irqLevel_ = false;
      intx_.set(false);
    }
    for (size_t i = 0; i < queues_.size(); ++i) queues_[i] = VirtioDeviceShape::startQueue(queueSizes_, i);
    if (auto device = device_.lock()) {
      device->deactivate();
      device->resetDevice();
    }
    // Device lock, then the capability's lock: the order every path keeps.
    if (msix_) msix_->clearPending();
    return;
  }
  // Checked only when the bit goes from clear to set. The driver must have taken featureVersion1
  // and nothing that was not offered, and only then is the device asked. Refused, a write of 0x0B
  // is stored as 0x03, which tells the driver.
  if ((v & FEATURES_OK) && !(status_ & FEATURES_OK)) {
    auto device = device_.lock();
    bool ok = device && (driverFeatures_ & featureVersion1) &&
              (driverFeatures_ & ~device->offeredFeatures()) == 0 &&
              device->acceptFeatures(driverFeatures_);
    if (!ok) v &= static_cast<uint8_t>(~FEATURES_OK);
  }
  status_ = v;
  if (v & DRIVER_OK) {
    auto device = device_.lock();
    if (device && !device->activated()) activate(*device);
  }
}

// With MSI-X enabled the INTx line is left alone, and noVector means no message is sent. Otherwise
// the line is a level: a queue signal and a configuration signal before the next ISR read set bits
// 1 and 2, reading as 3, but raise the line once.
void VirtioPCITransport::raiseLocked(uint8_t isrBit, uint16_t vector) {
  if (msix_ && msix_->enabled()) {
    if (isrWithMSIX_) isr_ |= isrBit;
    if (vector != noVector) msix_->notify(vector);
    return;
  }
  isr_ |= isrBit;
  if (!irqLevel_) {
    irqLevel_ = true;
    intx_.set(true);
  }
}

void VirtioPCITransport::signalQueue(int q) {
  bool inRange = q >= 0 && q < numQueues_;
  // A queue number out of range gets noVector, so it sends no MSI-X message but still raises INTx.
  uint16_t vector = inRange ? queueVector_[static_cast<size_t>(q)] : noVector;
  if (traceTag_) {
    trace("irq q=" + std::to_string(q) + " msix=" + (msix_ && msix_->enabled() ? "true" : "false") +
          " vec=" + std::to_string(vector));
  }
  raiseLocked(1, vector);
}

void VirtioPCITransport::signalConfigChange() {
  if (traceTag_) {
    trace(std::string("irq config msix=") + (msix_ && msix_->enabled() ? "true" : "false") +
          " vec=" + std::to_string(msixConfig_) + " gen=" + std::to_string(configGeneration_));
  }
  raiseLocked(2, msixConfig_);
}

// The field order is the record's format and must match snapshotRestore.
void VirtioPCITransport::snapshotSave(StateWriter& w) {
  std::lock_guard guard(lock_);
  w.u8(status_);
  w.u32(devFeatSel_);
  w.u32(drvFeatSel_);
  w.u64(driverFeatures_);
  w.u16(queueSel_);
  w.u16(msixConfig_);
  w.u16s(queueVector_);
  w.u8(isr_);
  w.u8(irqLevel_ ? 1 : 0);
  w.u8(configGeneration_);
  // With the device gone no queues are written; restore expects the same zero count in that case.
  const size_t count = device_.lock() ? queues_.size() : 0;
  w.u32(static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) queues_[i].write(w);
}

void VirtioPCITransport::snapshotRestore(StateReader& r) {
  uint8_t status = r.u8();
  uint32_t devFeatSel = r.u32();
  uint32_t drvFeatSel = r.u32();
  uint64_t driverFeatures = r.u64();
  uint16_t queueSel = r.u16();
  uint16_t msixConfig = r.u16();
  std::vector<uint16_t> queueVector = r.u16s();
  uint8_t isr = r.u8();
  bool irqLevel = r.boolean();
  uint8_t configGeneration = r.u8();
  uint32_t count = r.u32();
  std::vector<VirtQueueState> queues;
  // Each record takes 35 bytes; the reader fails before a lying count could allocate much.
  for (uint32_t i = 0; i < count; ++i) {
    VirtQueueState q = VirtQueueState::read(r);
    queues.push_back(q);
  }
  std::lock_guard guard(lock_);
  auto device = device_.lock();
  // Both counts are checked against this transport before the first member changes.
  StateReader::expect(queueVector.size(), numQueues_, "virtio kuyruk vektörleri");
  StateReader::expect(count, device ? queues_.size() : 0, "virtio kuyruk sayısı");
  status_ = status;
  devFeatSel_ = devFeatSel;
  drvFeatSel_ = drvFeatSel;
  driverFeatures_ = driverFeatures;
  queueSel_ = queueSel;
  msixConfig_ = msixConfig;
  queueVector_ = std::move(queueVector);
  isr_ = isr;
  irqLevel_ = irqLevel;
  configGeneration_ = configGeneration;
  std::copy(queues.begin(), queues.end(), queues_.begin());  // the device holds these states
  // Called last, since the device follows the restored queues and status.
  if (device) device->followRestoredRecord({.memory = memory_, .queues = queues_, .interrupt = *this}, status_);
}

}  // namespace davoz
