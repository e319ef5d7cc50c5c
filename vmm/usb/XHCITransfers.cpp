// Transfer rings: gathering TDs, control transfers on EP0 and the interrupt-IN report path.
#include <algorithm>

#include "vmm/machine/GuestAccess.h"
#include "vmm/usb/XHCIController.h"

namespace davoz {

using namespace xhci;

namespace {

// A device context index is twice the endpoint number plus one for IN, so endpoint 1 IN is 2 * 1 +
// 1 = 3. It indexes eps directly.
constexpr int kInterruptInDCI = 3;  // endpoint 1 IN

bool hasIOC(const xhci::TRB& t) { return (t.control & trb::ioc) != 0; }

}  // namespace

// Packs the fields into a Transfer Event: slot 2, endpoint 3 gives 0x02030000 in the control word,
// below which sit type and flag. With eventData set, p is the parameter of an Event Data TRB,
// otherwise the address of the TRB being reported.
void XHCIController::transferEventLocked(int slotID, int epID, uint64_t p, uint32_t code,
                                         uint32_t length, bool eventData) {
  queueEventLocked(p, code << 24 | (length & 0xFFFFFF),
                   static_cast<uint32_t>(slotID) << 24 | static_cast<uint32_t>(epID) << 16 |
                       trb::transferEvent << 10 | (eventData ? trb::eventDataFlag : 0));
}

void XHCIController::slotDoorbellLocked(int slotID, uint32_t target) {
  // The target comes from a doorbell write, so it is bounded before it indexes eps. slotID must
  // already be a valid index into slots_.
  if (target < 1 || target > 31 || !slots_[static_cast<size_t>(slotID)]) return;
  auto& ep = slots_[static_cast<size_t>(slotID)]->eps[target];
  if (!ep) return;
  // A doorbell restarts a stopped endpoint, and the guest's context is updated before any TD runs.
  // In other states, such as halted, it is ignored until commands have brought the endpoint back.
  if (ep->state == ep::stopped) {
    ep->state = ep::running;
    writeBackEndpointLocked(slotID, static_cast<int>(target));
  } else if (ep->state != ep::running) {
    return;
  }
  if (target == 1) {
    controlServiceLocked(slotID);
  } else if (target == kInterruptInDCI) {
    interruptServiceLocked(slotID, kInterruptInDCI);
  }
}

// Reads ahead on copies of the dequeue pointer and cycle, so a TD that is not fully queued leaves
// the endpoint untouched and the next doorbell starts again from its first TRB.
std::optional<XHCIController::TD> XHCIController::gatherTDLocked(const Endpoint& ep, bool control) {
  TD td;
  uint64_t pos = ep.deq;
  bool cycle = ep.cycle;
  bool sawStatus = false;
  // Link TRBs count against the limit too; that is what ends the walk when a Link points at
  // itself.
  for (int n = 0; n < maxTDTRBs; ++n) {
    auto t = readTRB(pos);
    if (!t || t->cycle() != cycle) return std::nullopt;
    if (t->type() == trb::link) {
      pos = t->p & ~0xFull;
      // The producer flips its cycle bit when it passes such a Link, so the expected value must
      // flip with it or the next lap would look empty.
      if (t->control & trb::toggleCycle) cycle = !cycle;
      continue;
    }
    td.trbs.push_back({pos, *t});
    pos += 16;
    sawStatus = sawStatus || t->type() == trb::statusStage;
    if (t->control & trb::chain) continue;
    bool complete;
    if (control) {
      // Setup, Data and Status are separate unchained TRBs, so a control TD runs on until a Status
      // Stage has been seen. A first TRB that is not a Setup, such as a No Op, forms a TD alone.
      complete = sawStatus || (td.trbs.size() == 1 && t->type() != trb::setupStage);
    } else {
      complete = true;
    }
    if (complete) {
      td.next = pos;
      td.cycle = cycle;
      return td;
    }
  }
  return std::nullopt;
}

void XHCIController::controlServiceLocked(int slotID) {
  // Limits the work done under one doorbell; TDs beyond it stay on the ring. The state check in
  // each pass stops the loop after a request has halted EP0.
  for (int n = 0; n < maxControlTDs; ++n) {
    auto& slot = slots_[static_cast<size_t>(slotID)];
    if (!slot || !slot->eps[1] || slot->eps[1]->state != ep::running) return;
    auto td = gatherTDLocked(*slot->eps[1], true);
    if (!td) return;
    // The pointer moves past the TD before it runs, so a failed request also leaves it behind.
    slot->eps[1]->deq = td->next;
    slot->eps[1]->cycle = td->cycle;
    slot->eps[1]->state = ep::running;
    executeControlTDLocked(slotID, td->trbs);
    // Written after execution so that a halt set there reaches the guest's context.
    writeBackEndpointLocked(slotID, 1);
  }
}

void XHCIController::executeControlTDLocked(int slotID, const std::vector<TDTRB>& trbs) {
  auto successFor = [&](const TDTRB& t) {
    bool ed = t.trb.type() == trb::eventData;
    transferEventLocked(slotID, 1, ed ? t.trb.p : t.addr, cc::success, 0, ed);
  };
  const TDTRB& first = trbs.front();
  if (first.trb.type() != trb::setupStage) {
    if (hasIOC(first.trb)) successFor(first);
    return;
  }
  USBSetup setup = USBSetup::decode(first.trb.p);
  auto statusIt = std::find_if(trbs.begin() + 1, trbs.end(),
                               [](const TDTRB& t) { return t.trb.type() == trb::statusStage; });
  std::vector<TDTRB> data(trbs.begin() + 1, statusIt);
  const TDTRB* status = statusIt != trbs.end() ? &*statusIt : nullptr;
  if (trace_) {
    traceLocked("kontrol yuva=" + std::to_string(slotID) + " bmRT=" + hex(setup.bmRequestType) +
                " bR=" + std::to_string(setup.bRequest) + " wV=" + hex(setup.wValue) +
                " wL=" + std::to_string(setup.wLength));
  }
  // A failed request is reported on the first data TRB, else the status, else the setup.
  auto failWith = [&](uint32_t code) {
    const TDTRB& at = !data.empty() ? data.front() : status ? *status : first;
    // The length field holds the bytes not transferred. Nothing moved, so it is the full TRB
    // length: 8 for a refused 8-byte data stage.
    transferEventLocked(slotID, 1, at.addr, code, at.trb.transferLength(), false);
    slots_[static_cast<size_t>(slotID)]->eps[1]->state = ep::halted;
  };
  USBHIDDevice* device = deviceForSlotLocked(slotID);
  if (!device) return failWith(cc::usbTransactionError);

  std::vector<uint8_t> out;
  if (!setup.deviceToHost()) {
    for (const auto& t : data) {
      uint32_t type = t.trb.type();
      if (type != trb::normal && type != trb::dataStage) continue;
      uint32_t length = t.trb.transferLength();
      // With IDT the parameter holds the data itself, lowest byte first, and has room for 8 bytes
      // at most.
      if (t.trb.control & trb::idt) {
        for (uint32_t i = 0; i < std::min<uint32_t>(length, 8); ++i) {
          out.push_back(static_cast<uint8_t>(t.trb.p >> (8 * i)));
        }
      } else if (auto p = guestBytes(mem_, t.trb.p, length)) {
        out.insert(out.end(), *p, *p + length);
      }
    }
  }
  // An empty vector means success without data; no value means the device refused, which becomes a
  // STALL.
  std::optional<std::vector<uint8_t>> response;
  if (setup.type() == 0 && setup.bRequest == 5) {
    response.emplace();  // SET_ADDRESS: the address came with Address Device
  } else {
    response = device->controlRequest(setup, out);
  }
  if (!response) {
    if (trace_) traceLocked("STALL bR=" + std::to_string(setup.bRequest) + " wV=" + hex(setup.wValue));
    return failWith(cc::stallError);
  }
  // Held back until the request is accepted, so a stalled request yields one error event and no
  // success for its Setup.
  if (hasIOC(first.trb)) transferEventLocked(slotID, 1, first.addr, cc::success, 0, false);
  if (setup.deviceToHost()) {
    // The guest may ask for less than exists: an 18-byte descriptor read with wLength 8 is cut to
    // 8 bytes.
    if (response->size() > setup.wLength) response->resize(setup.wLength);
    writeDataStageLocked(data, *response, slotID, 1);
  } else {
    for (const auto& t : data) {
      if (hasIOC(t.trb)) successFor(t);
    }
  }
  if (status && hasIOC(status->trb)) successFor(*status);
  if (status) {
    for (auto it = statusIt + 1; it != trbs.end(); ++it) {
      if (it->trb.type() == trb::eventData && hasIOC(it->trb)) successFor(*it);
    }
  }
}

// Spreads bytes over the TRBs of one TD, for EP0 and interrupt IN alike. consumed never passes
// bytes.size(), which keeps the subtraction below from wrapping.
void XHCIController::writeDataStageLocked(const std::vector<TDTRB>& trbs,
                                          std::span<const uint8_t> bytes, int slotID, int epID) {
  size_t consumed = 0;
  uint32_t sinceEventData = 0;
  bool shortData = false;
  bool posted = false;
  const TDTRB* silentShort = nullptr;  // where the data ran out without IOC or ISP
  uint32_t silentResidual = 0;
  for (const auto& t : trbs) {
    switch (t.trb.type()) {
      case trb::normal:
      case trb::dataStage: {
        // Once the data has run out, later buffers are skipped, but Event Data and No Op TRBs
        // still post their events.
        if (shortData) break;
        uint32_t length = t.trb.transferLength();
        size_t n = std::min<size_t>(bytes.size() - consumed, length);
        if (auto p = guestBytes(mem_, t.trb.p, n)) std::copy_n(bytes.data() + consumed, n, *p);
        consumed += n;
        sinceEventData += static_cast<uint32_t>(n);
        if (n == length) {
          if (hasIOC(t.trb)) {
            transferEventLocked(slotID, epID, t.addr, cc::success, 0, false);
            posted = true;
          }
        } else {
          // Data ending exactly on a TRB boundary makes the next buffer the short one: 8 bytes
          // over two 8-byte TRBs fill the first and leave a residual of 8 on the second.
          shortData = true;
          uint32_t residual = length - static_cast<uint32_t>(n);
          if (t.trb.control & (trb::ioc | trb::isp)) {
            transferEventLocked(slotID, epID, t.addr, cc::shortPacket, residual, false);
            posted = true;
          } else {
            silentShort = &t;
            silentResidual = residual;
          }
        }
        break;
      }
      case trb::eventData:
        if (hasIOC(t.trb)) {
          transferEventLocked(slotID, epID, t.trb.p, shortData ? cc::shortPacket : cc::success,
                              sinceEventData, true);
          posted = true;
        }
        // Each Event Data TRB reports the bytes moved since the previous one, not a residual.
        sinceEventData = 0;
        break;
      case trb::noOp:
        if (hasIOC(t.trb)) {
          transferEventLocked(slotID, epID, t.addr, cc::success, 0, false);
          posted = true;
        }
        break;
      default: break;
    }
  }
  // A short transfer must end the TD for the guest even when nothing asked for an event.
  if (silentShort && !posted) {
    transferEventLocked(slotID, epID, silentShort->addr, cc::shortPacket, silentResidual, false);
  }
}

void XHCIController::interruptServiceLocked(int slotID, int dci) {
  USBHIDDevice* device = deviceForSlotLocked(slotID);
  if (!device) return;
  while (device->hasReports()) {
    auto& ep = slots_[static_cast<size_t>(slotID)]->eps[static_cast<size_t>(dci)];
    if (!ep || ep->state != ep::running) return;
    auto td = gatherTDLocked(*ep, false);
    if (!td) return;
    ep->deq = td->next;
    ep->cycle = td->cycle;
    // Popped only once a complete TD is in hand; until then the report stays queued in the device.
    // Each TD takes one report, even if its buffers have room for more.
    auto report = device->popReport();
    writeDataStageLocked(td->trbs, *report, slotID, dci);
    writeBackEndpointLocked(slotID, dci);
  }
}

// Delivers reports to TDs that were queued earlier, without a new doorbell. While the controller
// is stopped nothing is taken from the device. Ports and slots count from 1.
void XHCIController::pumpLocked(const USBHIDDevice& device) {
  if ((usbcmd_ & usbcmd::rs) == 0) return;
  auto it = std::find(portDevs_.begin(), portDevs_.end(), &device);
  if (it == portDevs_.end()) return;
  int port = static_cast<int>(it - portDevs_.begin()) + 1;
  for (int s = 1; s <= maxSlots; ++s) {
    if (slots_[static_cast<size_t>(s)] && slots_[static_cast<size_t>(s)]->port == port) {
      interruptServiceLocked(s, kInterruptInDCI);
    }
  }
}

}  // namespace davoz
