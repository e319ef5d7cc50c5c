/*
 * Models the controller's registers, root hub ports and event ring on behalf of the guest.
 * Register accesses take the lock, split into dwords and go to the Locked methods, which expect
 * the lock to be held; doorbell writes start the command ring or a slot's transfers. Events go
 * first into an internal queue and from there into the guest's ring as space allows, and whether
 * the interrupt line is raised is worked out anew afterwards. The guest has to write ERSTBA before
 * events can reach memory, since that write loads the ring segments.
 */
#include "vmm/usb/XHCIController.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "base/Clock.h"
#include "base/Log.h"
#include "vmm/machine/GuestAccess.h"

namespace davoz {

using namespace xhci;

namespace {

const char* truth(bool b) { return b ? "true" : "false"; }

}  // namespace

XHCIController::XHCIController(GuestMemory& memory, bool gameDevices, bool trace, IRQLine intx)
    : mem_(memory), trace_(trace), hasGamepad_(gameDevices), intx_(std::move(intx)) {
  // The position in this list is the port number minus one: keyboard on port 1, tablet on 2, then
  // mouse and gamepad. The empty USB 3 ports follow. ports_ must have its full size before
  // resetLocked, which fills each entry.
  portDevs_ = {&keyboard_, &tablet_};
  if (gameDevices) {
    portDevs_.push_back(&mouse_);
    portDevs_.push_back(&pad_);
  }
  ports_.resize(portDevs_.size() + usb3Ports);
  std::lock_guard guard(lock_);
  resetLocked();
}

bool XHCIController::irqLevel() {
  std::lock_guard guard(lock_);
  return irqLevel_;
}

// ---- Register access -------------------------------------------------------------------------

uint64_t XHCIController::barRead(int bar, uint64_t offset, int size) {
  if (bar != 0) return 0;
  std::lock_guard guard(lock_);
  if (size == 8) {
    return uint64_t{readDwordLocked(offset)} | uint64_t{readDwordLocked(offset + 4)} << 32;
  }
  // A narrow read takes the aligned dword and shifts the wanted bytes down: two bytes at offset 2
  // of a dword holding 0x01000040 give 0x0100.
  uint32_t v = readDwordLocked(offset & ~uint64_t{3}) >> (8 * (offset & 3));
  if (size >= 1 && size <= 3) v &= (1u << (8 * size)) - 1;
  return v;
}

void XHCIController::barWrite(int bar, uint64_t offset, int size, uint64_t value) {
  if (bar != 0) return;
  std::lock_guard guard(lock_);
  if (size == 4) {
    writeDwordLocked(offset, static_cast<uint32_t>(value));
  } else if (size == 8) {
    // The low half goes first. Registers with a side effect on each half, such as ERSTBA, act
    // twice, and the second time they see the full address.
    writeDwordLocked(offset, static_cast<uint32_t>(value));
    writeDwordLocked(offset + 4, static_cast<uint32_t>(value >> 32));
  } else if (trace_) {
    traceLocked("alt-dword yazımı yok sayıldı off=" + hex(offset) + " size=" + std::to_string(size));
  }
}

uint32_t XHCIController::readDwordLocked(uint64_t offset) {
  uint32_t n = static_cast<uint32_t>(numPorts());
  if (offset >= reg::PORTSC0 && offset < reg::PORTSC0 + reg::portStride * n) {
    const Port& p = ports_[(offset - reg::PORTSC0) / reg::portStride];
    switch ((offset - reg::PORTSC0) % reg::portStride) {
      case 0x0: return p.sc;
      case 0x4: return p.pmsc;
      case 0x8: return p.li;
      case 0xC: return p.hlpmc;
      default: return 0;
    }
  }
  switch (offset) {
    case reg::CAPLENGTH: return 0x01000040;
    case reg::HCSPARAMS1: return n << 24 | 0x108;
    case reg::HCSPARAMS2: return 0x40;
    case reg::HCCPARAMS1: return 0x02000001;
    case reg::DBOFF: return 0x2000;
    case reg::RTSOFF: return 0x1000;
    case reg::USBCMD: return usbcmd_;
    case reg::USBSTS: return usbsts_;
    case reg::PAGESIZE: return 1;
    case reg::DNCTRL: return dnctrl_;
    // The ring pointer is not readable; the guest sees just the running flag in bit 3.
    case reg::CRCR: return crr_ ? 8 : 0;
    case reg::DCBAAP: return static_cast<uint32_t>(dcbaap_);
    case reg::DCBAAP_HI: return static_cast<uint32_t>(dcbaap_ >> 32);
    case reg::CONFIG: return config_;
    // USB 2.0, next capability 4 dwords on; USB 3.0, the last one. Name "USB ", then the
    // compatible port count and the first port.
    case reg::SUPPORTED_PROTOCOL: return 0x02000402;
    case reg::SUPPORTED_PROTOCOL + 4: return 0x20425355;
    case reg::SUPPORTED_PROTOCOL + 8: return static_cast<uint32_t>(usb2Ports()) << 8 | 1;
    case reg::SUPPORTED_PROTOCOL_USB3: return 0x03000002;
    case reg::SUPPORTED_PROTOCOL_USB3 + 4: return 0x20425355;
    case reg::SUPPORTED_PROTOCOL_USB3 + 8:
      return uint32_t{usb3Ports} << 8 | static_cast<uint32_t>(usb2Ports() + 1);
    // A counter that advances once per 125000 ticks and wraps at 0x4000: a tick value of
    // 2048000000 divides to 16384 and reads as 0.
    case reg::MFINDEX: return static_cast<uint32_t>((base::hostTicks() / 125000) % 0x4000);
    case reg::IMAN: return iman_;
    case reg::IMOD: return imod_;
    case reg::ERSTSZ: return erstsz_;
    case reg::ERSTBA: return static_cast<uint32_t>(erstba_);
    case reg::ERSTBA_HI: return static_cast<uint32_t>(erstba_ >> 32);
    case reg::ERDP: return static_cast<uint32_t>(erdp_);
    case reg::ERDP_HI: return static_cast<uint32_t>(erdp_ >> 32);
    default: return 0;
  }
}

void XHCIController::writeDwordLocked(uint64_t offset, uint32_t v) {
  uint64_t n = static_cast<uint64_t>(numPorts());
  if (offset >= reg::PORTSC0 && offset < reg::PORTSC0 + reg::portStride * n) {
    size_t i = (offset - reg::PORTSC0) / reg::portStride;
    switch ((offset - reg::PORTSC0) % reg::portStride) {
      case 0x0: writePORTSCLocked(static_cast<int>(i), v); return;
      case 0x4: ports_[i].pmsc = v; return;
      case 0x8: return;  // PORTLI is read-only and stays 0
      case 0xC: ports_[i].hlpmc = v; return;
      default: break;
    }
    ignoredWriteLocked(offset, v);
    return;
  }
  if (offset >= reg::DOORBELL0 && offset < reg::DOORBELL0 + 4 * (maxSlots + 1) && offset % 4 == 0) {
    // Doorbells are ignored while the controller is stopped, so no ring is processed before the
    // guest sets the run bit.
    if ((usbcmd_ & usbcmd::rs) == 0) return;
    int n = static_cast<int>((offset - reg::DOORBELL0) / 4);
    if (n == 0) {
      commandDoorbellLocked(v & 0xFF);
    } else {
      slotDoorbellLocked(n, v & 0xFF);
    }
    return;
  }
  switch (offset) {
    case reg::USBCMD: writeUSBCMDLocked(v); return;
    case reg::USBSTS:
      // Status bits clear by writing 1, and just these four; the halted flag cannot be changed
      // from here.
      usbsts_ &= ~(v & (usbsts::hse | usbsts::eint | usbsts::pcd | usbsts::sre));
      evaluateIRQLocked();
      return;
    case reg::DNCTRL: dnctrl_ = v & 0xFFFF; return;
    case reg::CRCR: writeCRCRLocked(v); return;
    case reg::CRCR_HI:
      // Like the low half, the pointer may change only while the ring is not running, or a live
      // ring would jump to a half-updated address.
      if (!crr_) crDeq_ = (crDeq_ & 0xFFFFFFFFull) | uint64_t{v} << 32;
      return;
    case reg::DCBAAP: dcbaap_ = (dcbaap_ & ~0xFFFFFFFFull) | (v & ~0x3Fu); return;
    case reg::DCBAAP_HI: dcbaap_ = (dcbaap_ & 0xFFFFFFFFull) | uint64_t{v} << 32; return;
    case reg::CONFIG: config_ = v & 0x3FF; return;
    case reg::IMAN:
      // Bit 1 is the enable and is stored; bit 0 is the pending flag and clears by writing 1. From
      // a value of 3, writing 3 leaves 2, while writing 2 leaves 3 with the interrupt still
      // pending.
      iman_ = (iman_ & ~2u) | (v & 2u);
      if (v & 1) iman_ &= ~1u;
      evaluateIRQLocked();
      return;
    case reg::IMOD: imod_ = v; return;
    // Stored only: a new size takes effect at the next ERSTBA write, which reloads the table.
    case reg::ERSTSZ: erstsz_ = v & 0xFFFF; return;
    case reg::ERSTBA:
      erstba_ = (erstba_ & ~0xFFFFFFFFull) | (v & ~0x3Fu);
      loadSegmentsLocked();
      return;
    case reg::ERSTBA_HI:
      erstba_ = (erstba_ & 0xFFFFFFFFull) | uint64_t{v} << 32;
      loadSegmentsLocked();
      return;
    case reg::ERDP: {
      // EHB (bit 3) is write-one-to-clear; every other low bit takes the written value.
      uint32_t ehb = (v & 8) ? 0 : (static_cast<uint32_t>(erdp_) & 8);
      erdp_ = (erdp_ & ~0xFFFFFFFFull) | (v & ~8u) | ehb;
      // A moved dequeue pointer may have freed slots, so events that were waiting go out now.
      flushEventsLocked();
      return;
    }
    case reg::ERDP_HI:
      erdp_ = (erdp_ & 0xFFFFFFFFull) | uint64_t{v} << 32;
      flushEventsLocked();
      return;
    default: ignoredWriteLocked(offset, v); return;
  }
}

void XHCIController::ignoredWriteLocked(uint64_t offset, uint64_t value) const {
  if (trace_) traceLocked("yok sayılan yazım off=" + hex(offset) + " v=" + hex(value));
}

std::string XHCIController::hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

void XHCIController::traceLocked(const std::string& message) const {
  if (trace_) base::logDebug(base::LogTag::none, "xhci " + message);
}

// ---- Reset, run/stop, ports ------------------------------------------------------------------

void XHCIController::resetLocked() {
  usbcmd_ = 0;
  usbsts_ = usbsts::hch;
  dnctrl_ = 0;
  config_ = 0;
  dcbaap_ = 0;
  crDeq_ = 0;
  crCycle_ = false;
  crr_ = false;
  iman_ = 0;
  imod_ = 4000;
  erstsz_ = 0;
  erstba_ = 0;
  erdp_ = 0;
  erSegs_.clear();
  erSeg_ = 0;
  erIdx_ = 0;
  // The producer starts with cycle 1, so its first entries stand out from a ring the guest has
  // zeroed.
  erPCS_ = true;
  evQueue_.clear();
  for (auto& s : slots_) s.reset();
  for (size_t i = 0; i < ports_.size(); ++i) {
    if (i < portDevs_.size()) {
      portDevs_[i]->busReset();
      ports_[i] = Port{portsc::afterReset, 0, 0, 0};
    } else {
      ports_[i] = Port{portsc::usb3Empty, 0, 0, 0};
    }
  }
  // The level and the line are set directly, because evaluateIRQLocked skips the line when the
  // stored level already matches.
  irqLevel_ = false;
  intx_.set(false);
}

void XHCIController::writeUSBCMDLocked(uint32_t v) {
  // Reset wins over the other bits of the same write, which are discarded.
  if (v & usbcmd::hcrst) {
    traceLocked("HCRST");
    resetLocked();
    return;
  }
  bool wasRunning = (usbcmd_ & usbcmd::rs) != 0;
  usbcmd_ = v & usbcmd::writable;
  bool running = (usbcmd_ & usbcmd::rs) != 0;
  if (running && !wasRunning) {
    usbsts_ &= ~usbsts::hch;
    traceLocked("çalıştır");
    // Port changes made while stopped have set their bits but queued no event, so starting reports
    // each of them now. The port number is in the top byte of the low dword: port 2 gives
    // 0x02000000.
    for (size_t i = 0; i < ports_.size(); ++i) {
      if (ports_[i].sc & portsc::changeBits) {
        usbsts_ |= usbsts::pcd;
        queueEventLocked(uint64_t{i + 1} << 24, cc::success << 24, trb::portStatusChange << 10);
      }
    }
  } else if (!running && wasRunning) {
    usbsts_ |= usbsts::hch;
    // The next command doorbell sets the flag again; until then the guest may write a new ring
    // pointer.
    crr_ = false;
    traceLocked("durdur");
  }
  // The interrupt enable bit is part of this register, so the line can change even when the run
  // bit does not.
  evaluateIRQLocked();
}

// Works on a copy of the port value in a fixed order: clear change bits, disable, wake bits, link
// state, reset. Because reset comes last, a write that asks for both disable and reset leaves the
// port enabled.
void XHCIController::writePORTSCLocked(int index, uint32_t v) {
  if (index >= usb2Ports()) {
    writeUSB3PORTSCLocked(index, v);
    return;
  }
  Port& port = ports_[static_cast<size_t>(index)];
  uint32_t old = port.sc;
  uint32_t sc = old & ~(v & portsc::changeBits);
  // Writing 1 to the enable bit disables the port; the guest cannot enable it this way, only
  // through a reset.
  if (v & portsc::ped) sc &= ~portsc::ped;
  sc = (sc & ~portsc::wakeBits) | (v & portsc::wakeBits);
  bool change = false;
  // A link state needs its strobe bit and a port that is still enabled. States 3 and 15 are stored
  // without an event, returning from either to 0 reports a link change, and other values are
  // ignored.
  if ((v & portsc::lws) && (sc & portsc::ped)) {
    uint32_t pls = (v & portsc::plsMask) >> portsc::plsShift;
    uint32_t oldPLS = (old & portsc::plsMask) >> portsc::plsShift;
    if (pls == 0) {
      sc &= ~portsc::plsMask;
      if (oldPLS == 3 || oldPLS == 15) {
        sc |= portsc::plc;
        change = true;
      }
    } else if (pls == 3 || pls == 15) {
      sc = (sc & ~portsc::plsMask) | (pls << portsc::plsShift);
    }
  }
  // The reset finishes within the write, so the guest does not see the reset bit as 1: it finds
  // the port enabled and the change bit set. An empty port ignores the request.
  if ((v & portsc::pr) && (sc & portsc::ccs)) {
    portDevs_[static_cast<size_t>(index)]->busReset();
    sc &= ~(portsc::pr | portsc::plsMask);
    sc |= portsc::ped | portsc::prc;
    traceLocked("port " + std::to_string(index + 1) + " reset");
    change = true;
  }
  port.sc = sc;
  if (change) portChangeLocked(index);
}

// An empty USB 3 port: the change bits clear by writing 1, the wake bits are stored, and a warm
// reset (WPR, which reads 0) completes at once with nothing found: WRC and PRC set, the link back
// in RxDetect. PR, PED and link state writes find no device and change nothing.
void XHCIController::writeUSB3PORTSCLocked(int index, uint32_t v) {
  Port& port = ports_[static_cast<size_t>(index)];
  // Clearing comes before the warm reset below, so a write that does both still ends with the new
  // change bits set.
  uint32_t sc = port.sc & ~(v & portsc::changeBits);
  sc = (sc & ~portsc::wakeBits) | (v & portsc::wakeBits);
  const bool warmReset = (v & portsc::wpr) != 0;
  if (warmReset) {
    sc = (sc & ~(portsc::plsMask | portsc::ped | portsc::ccs)) |
         portsc::plsRxDetect << portsc::plsShift | portsc::wrc | portsc::prc;
  }
  port.sc = sc;
  if (warmReset) portChangeLocked(index);
}

// The status bit is set even while stopped, but an event is queued only while running;
// writeUSBCMDLocked makes up for the missing ones at start.
void XHCIController::portChangeLocked(int index) {
  usbsts_ |= usbsts::pcd;
  if (usbcmd_ & usbcmd::rs) {
    queueEventLocked(uint64_t(index + 1) << 24, cc::success << 24, trb::portStatusChange << 10);
  }
}

void XHCIController::writeCRCRLocked(uint32_t v) {
  if (!crr_) {
    crDeq_ = (crDeq_ & ~0xFFFFFFFFull) | (v & ~0x3Fu);
    crCycle_ = (v & 1) != 0;
    return;
  }
  // While the ring runs, a write can only stop it. The event carries the address of the next
  // command not yet executed, and crDeq_ keeps it, so a later doorbell carries on there unless the
  // guest sets another pointer.
  if (v & 6) {  // CS or CA
    crr_ = false;
    queueEventLocked(crDeq_, cc::commandRingStopped << 24, trb::commandCompletion << 10);
  }
}

// ---- Interrupter and event ring --------------------------------------------------------------

void XHCIController::loadSegmentsLocked() {
  erSegs_.clear();
  erSeg_ = 0;
  erIdx_ = 0;
  erPCS_ = true;
  uint32_t n = std::min<uint32_t>(erstsz_, 16);
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t entry = erstba_ + 16 * uint64_t{i};
    auto base = loadGuest(mem_, entry, 8);
    auto size = loadGuest(mem_, entry + 8, 4);
    // Unreadable entries, bases below 64 and zero sizes are skipped, so each stored segment has at
    // least one slot and the index arithmetic in flushEventsLocked holds.
    if (!base || !size || *base < 64 || (*size & 0xFFFF) == 0) continue;
    erSegs_.push_back({*base & ~0x3Full, static_cast<uint32_t>(*size & 0xFFFF)});
  }
  traceLocked("olay halkası: " + std::to_string(erSegs_.size()) + " bölüt");
}

// The line is high while the interrupt is both pending and enabled and the controller's own enable
// bit is set. The line is touched only when the level changes, so this may be called after any
// register change.
void XHCIController::evaluateIRQLocked() {
  bool level = (iman_ & 3) == 3 && (usbcmd_ & usbcmd::inte) != 0;
  if (level == irqLevel_) return;
  irqLevel_ = level;
  if (trace_) {
    traceLocked(std::string("irq=") + truth(level) + " iman=" + hex(iman_) + " usbcmd=" +
                hex(usbcmd_));
  }
  intx_.set(level);
}

void XHCIController::queueEventLocked(uint64_t p, uint32_t status, uint32_t control) {
  // When the guest does not drain its ring, the oldest waiting event is dropped to bound memory.
  // Before the segments are loaded, events simply wait here.
  if (evQueue_.size() >= maxQueuedEvents) evQueue_.pop_front();
  evQueue_.push_back({p, status, control & ~1u});
  flushEventsLocked();
}

// Moves waiting events into the guest's ring. With one segment of 4 slots and the dequeue pointer
// at slot 0, events go to slots 0, 1 and 2; from slot 3 the next position would be slot 0, so the
// fourth event stays queued until the guest moves ERDP.
void XHCIController::flushEventsLocked() {
  if (!erSegs_.empty()) {
    uint64_t dequeue = erdp_ & ~0xFull;
    auto address = [this](int seg, int idx) {
      return erSegs_[static_cast<size_t>(seg)].base + 16 * static_cast<uint64_t>(idx);
    };
    while (!evQueue_.empty()) {
      int seg = erSeg_, idx = erIdx_ + 1;
      bool pcs = erPCS_;
      if (idx >= static_cast<int>(erSegs_[static_cast<size_t>(seg)].size)) {
        idx = 0;
        if (++seg >= static_cast<int>(erSegs_.size())) {
          seg = 0;
          // The cycle value flips when the producer wraps from the last segment to the first, not
          // between segments.
          pcs = !pcs;
        }
      }
      // The ring never fills its last slot: a full ring and an empty one must differ.
      if (address(seg, idx) == dequeue) break;
      xhci::TRB ev = evQueue_.front();
      evQueue_.pop_front();
      uint64_t at = address(erSeg_, erIdx_);
      write64(at, ev.p);
      write32(at + 8, ev.status);
      // The dword with the cycle bit goes last, after the fence. That bit hands the entry to the
      // guest, which could otherwise read a half-written event. It uses the cycle value of the
      // current slot, not the one computed for the next.
      std::atomic_thread_fence(std::memory_order_release);
      write32(at + 12, (ev.control & ~1u) | (erPCS_ ? 1u : 0u));
      erSeg_ = seg;
      erIdx_ = idx;
      erPCS_ = pcs;
    }
    // Raises the interrupt if unread events remain and the busy bit is clear. Setting that bit
    // holds back further interrupts until the guest acknowledges by writing 1 to it in ERDP.
    if (address(erSeg_, erIdx_) != dequeue && (erdp_ & 8) == 0) {
      iman_ |= 1;
      erdp_ |= 8;
      usbsts_ |= usbsts::eint;
    }
  }
  evaluateIRQLocked();
}

// ---- Guest memory ----------------------------------------------------------------------------

std::optional<xhci::TRB> XHCIController::readTRB(uint64_t gpa) {
  auto p = guestBytes(mem_, gpa, 16);
  if (!p) return std::nullopt;
  return xhci::TRB{loadLE(*p, 8), static_cast<uint32_t>(loadLE(*p + 8, 4)),
                   static_cast<uint32_t>(loadLE(*p + 12, 4))};
}

// An unreadable address gives 0, the same as a stored zero. Code that must tell the two apart
// calls loadGuest itself, as loadSegmentsLocked does.
uint32_t XHCIController::read32(uint64_t gpa) {
  return static_cast<uint32_t>(loadGuest(mem_, gpa, 4).value_or(0));
}

uint64_t XHCIController::read64(uint64_t gpa) { return loadGuest(mem_, gpa, 8).value_or(0); }

void XHCIController::write32(uint64_t gpa, uint32_t v) { storeGuest(mem_, gpa, 4, v); }

void XHCIController::write64(uint64_t gpa, uint64_t v) { storeGuest(mem_, gpa, 8, v); }

}  // namespace davoz
