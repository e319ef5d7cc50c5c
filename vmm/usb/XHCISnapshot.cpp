// Suspend state of the controller and its HID devices: registers, event ring, queued events,
// slots with their endpoints and each attached device.
#include "vmm/usb/XHCIController.h"

namespace davoz {

namespace {

// Writes the controller and its attached devices as one sequence of values and reads them back in
// the same order. That order is the format: a value added to a save method needs its read at the
// same place in the matching restore method, or everything after it is misread. Lists carry their
// length first, optional entries a presence flag. Restoring only records the interrupt level;
// snapshotResumed() drives the line from it afterwards.
constexpr uint32_t kSlotTableLength = XHCIController::maxSlots + 1;

}  // namespace

// Holds `lock_` throughout, so that no register access or host input can change the state between
// two values. The port count goes first because restoring needs it to know how many port records
// follow.
void XHCIController::snapshotSave(StateWriter& w) {
  std::lock_guard guard(lock_);
  w.u32(static_cast<uint32_t>(numPorts()));
  w.u32(usbcmd_);
  w.u32(usbsts_);
  w.u32(dnctrl_);
  w.u32(config_);
  w.u64(dcbaap_);
  w.u64(crDeq_);
  w.boolean(crCycle_);
  w.boolean(crr_);
  for (const auto& p : ports_) {
    w.u32(p.sc);
    w.u32(p.pmsc);
    w.u32(p.li);
    w.u32(p.hlpmc);
  }
  w.u32(iman_);
  w.u32(imod_);
  w.u32(erstsz_);
  w.u64(erstba_);
  w.u64(erdp_);
  w.u32(static_cast<uint32_t>(erSegs_.size()));
  for (const auto& s : erSegs_) {
    w.u64(s.base);
    w.u32(s.size);
  }
  w.u32(static_cast<uint32_t>(erSeg_));
  w.u32(static_cast<uint32_t>(erIdx_));
  w.boolean(erPCS_);
  w.u32(static_cast<uint32_t>(evQueue_.size()));
  for (const auto& e : evQueue_) {
    w.u64(e.p);
    w.u32(e.status);
    w.u32(e.control);
  }
  w.boolean(irqLevel_);
  w.u32(kSlotTableLength);
  for (const auto& slot : slots_) {
    w.boolean(slot.has_value());
    if (!slot) continue;
    w.u32(slot->state);
    w.u32(static_cast<uint32_t>(slot->port));
    w.u8(slot->address);
    for (const auto& ep : slot->eps) {
      w.boolean(ep.has_value());
      if (!ep) continue;
      w.u64(ep->deq);
      w.boolean(ep->cycle);
      w.u32(ep->state);
    }
  }
  // No device count is written; the port count at the start settles it on restore.
  for (const USBHIDDevice* d : portDevs_) saveDevice(w, *d);
}

// Expects `lock_` held by the caller. `ledsReported` and `pad` are not written; restoreDevice()
// sets them itself.
void XHCIController::saveDevice(StateWriter& w, const USBHIDDevice& d) const {
  w.u8(d.address);
  w.u8(d.configuration);
  w.u8(d.idleRate);
  w.u8(d.protocolMode);
  w.u8(d.leds.load(std::memory_order_relaxed));
  w.boolean(d.remoteWakeup);
  w.u8(d.modifiers);
  w.bytes(d.keys);
  w.u8(d.buttons);
  w.u16(d.x);
  w.u16(d.y);
  w.u32(static_cast<uint32_t>(d.pending.size()));
  for (const auto& r : d.pending) w.bytes(r);
}

void XHCIController::snapshotRestore(StateReader& r, uint32_t /*version*/) {
  // Records made before the controller had its USB 3 port hold the USB 2 ports only; the USB 3
  // port then stays as a reset leaves it, empty.
  const uint32_t savedPorts = r.u32();
  // With keyboard and tablet only, usb2Ports() is 2 and numPorts() 3, so counts of 2 and 3 fit,
  // while 5, from a controller with game devices, does not.
  if (savedPorts != static_cast<uint32_t>(usb2Ports())) {
    StateReader::expect(savedPorts, numPorts(), "xHCI port sayısı");
  }
  std::lock_guard guard(lock_);
  usbcmd_ = r.u32();
  usbsts_ = r.u32();
  dnctrl_ = r.u32();
  config_ = r.u32();
  dcbaap_ = r.u64();
  crDeq_ = r.u64();
  crCycle_ = r.boolean();
  crr_ = r.boolean();
  for (size_t i = 0; i < ports_.size(); ++i) {
    Port& p = ports_[i];
    // With 2 saved ports out of 3, index 2 has no record; reading one here would consume the
    // interrupter values that follow.
    if (i >= savedPorts) {
      p = Port{xhci::portsc::usb3Empty, 0, 0, 0};
      continue;
    }
    p.sc = r.u32();
    p.pmsc = r.u32();
    p.li = r.u32();
    p.hlpmc = r.u32();
  }
  iman_ = r.u32();
  imod_ = r.u32();
  erstsz_ = r.u32();
  erstba_ = r.u64();
  erdp_ = r.u64();
  // Each count is checked against the bytes left before anything is allocated.
  uint32_t segments = r.u32();
  if (segments > 16) throw SuspendError::corrupt(r.context() + ": xHCI olay halkası bölütleri");
  std::vector<Segment> segs;
  for (uint32_t i = 0; i < segments; ++i) {
    Segment s;
    s.base = r.u64();
    s.size = r.u32();
    segs.push_back(s);
  }
  erSegs_ = std::move(segs);
  const uint32_t seg = r.u32();
  const uint32_t idx = r.u32();
  erPCS_ = r.boolean();
  // The enqueue position must lie inside its segment, as every flush leaves it; the ring
  // arithmetic counts on that.
  if (!erSegs_.empty() && (seg >= erSegs_.size() || idx >= erSegs_[seg].size)) {
    throw SuspendError::corrupt(r.context() + ": xHCI olay halkası dizini");
  }
  erSeg_ = static_cast<int>(seg);
  erIdx_ = static_cast<int>(idx);
  uint32_t events = r.u32();
  if (events > maxQueuedEvents) throw SuspendError::corrupt(r.context() + ": xHCI olay kuyruğu");
  std::deque<xhci::TRB> queue;
  for (uint32_t i = 0; i < events; ++i) {
    xhci::TRB e;
    e.p = r.u64();
    e.status = r.u32();
    e.control = r.u32();
    queue.push_back(e);
  }
  evQueue_ = std::move(queue);
  irqLevel_ = r.boolean();
  StateReader::expect(r.u32(), kSlotTableLength, "xHCI yuva sayısı");
  for (auto& slot : slots_) {
    if (!r.boolean()) {
      slot.reset();
      continue;
    }
    // Starts with all endpoints empty, so skipping an absent one leaves it empty and nothing of
    // the slot's earlier contents survives.
    Slot s;
    s.state = r.u32();
    s.port = static_cast<int>(r.u32());
    s.address = r.u8();
    for (auto& ep : s.eps) {
      if (!r.boolean()) continue;
      Endpoint e;
      e.deq = r.u64();
      e.cycle = r.boolean();
      e.state = r.u32();
      ep = e;
    }
    slot = s;
  }
  for (USBHIDDevice* d : portDevs_) restoreDevice(r, *d);
}

void XHCIController::restoreDevice(StateReader& r, USBHIDDevice& d) {
  d.address = r.u8();
  d.configuration = r.u8();
  d.idleRate = r.u8();
  d.protocolMode = r.u8();
  // keyboardLEDs() reads this without `lock_`, hence the atomic store.
  d.leds.store(r.u8(), std::memory_order_relaxed);
  d.remoteWakeup = r.boolean();
  d.modifiers = r.u8();
  d.keys = r.bytes();
  d.buttons = r.u8();
  d.x = r.u16();
  d.y = r.u16();
  uint32_t reports = r.u32();
  // Checked before the queue is cleared and filled, which bounds the reports read.
  if (reports > USBHIDDevice::maxPending) {
    throw SuspendError::corrupt(r.context() + ": USB rapor kuyruğu");
  }
  d.pending.clear();
  for (uint32_t i = 0; i < reports; ++i) d.pending.push_back(r.bytes());
  // Not part of the record: after a restore keyboardLEDsKnown() returns true, with the LED byte
  // just read.
  d.ledsReported.store(d.kind == USBHIDDevice::Kind::keyboard, std::memory_order_relaxed);
  d.pad = GamepadReport();
}

// Copies the level under `lock_` and raises the line after releasing it. A low level makes no
// call.
void XHCIController::snapshotResumed() {
  bool level;
  {
    std::lock_guard guard(lock_);
    level = irqLevel_;
  }
  if (level) intx_.set(true);
}

}  // namespace davoz
