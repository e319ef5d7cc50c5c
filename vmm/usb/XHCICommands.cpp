// The command ring, device slots and the write-back of slot and endpoint state into the guest's
// output device contexts.
#include <algorithm>

#include "vmm/machine/GuestAccess.h"
#include "vmm/usb/XHCIController.h"

namespace davoz {

using namespace xhci;

namespace {

// Offsets inside an input context: control context, then slot context, then endpoint DCI i.
constexpr uint64_t kInputSlot = kContextSize;
// An input context starts with the control context, which pushes each entry one place further than
// in the output context: endpoint 1 sits at 2 * kContextSize here and at 1 * kContextSize there.
uint64_t inputEndpoint(int dci) { return kContextSize + kContextSize * static_cast<uint64_t>(dci); }
uint64_t outputEndpoint(int dci) { return kContextSize * static_cast<uint64_t>(dci); }

}  // namespace

// Runs commands until it meets a TRB whose cycle bit differs from crCycle_, which the guest has
// not handed over yet. Link TRBs count towards maxCommandTRBs as well, so a ring that links to
// itself cannot hold the lock forever. The ring stays marked as running when the loop ends.
void XHCIController::commandDoorbellLocked(uint32_t target) {
  if (target != 0) return;
  crr_ = true;
  for (int n = 0; n < maxCommandTRBs && crr_; ++n) {
    auto trb = readTRB(crDeq_);
    if (!trb || trb->cycle() != crCycle_) return;
    if (trb->type() == trb::link) {
      crDeq_ = trb->p & ~0xFull;
      // The expected cycle value flips just on links that ask for it, as the guest flips its own
      // on the same link.
      if (trb->control & trb::toggleCycle) crCycle_ = !crCycle_;
      continue;
    }
    // The completion event must name the command's own address, so that is saved before the
    // dequeue pointer moves on.
    uint64_t addr = crDeq_;
    crDeq_ += 16;
    executeCommandLocked(*trb, addr);
  }
}

void XHCIController::executeCommandLocked(const xhci::TRB& trb, uint64_t addr) {
  uint32_t type = trb.type();
  int slotID = static_cast<int>(trb.control >> 24);
  int dci = static_cast<int>((trb.control >> 16) & 0x1F);
  traceLocked("komut tür=" + std::to_string(type) + " yuva=" + std::to_string(slotID));
  auto complete = [&](uint32_t code, int slot) {
    queueEventLocked(addr, code << 24, static_cast<uint32_t>(slot) << 24 | trb::commandCompletion << 10);
  };
  // Commands in this range act on an existing slot. Rejecting a bad or empty slot here is what
  // lets the cases below dereference slot and index slots_ without a check; a command type outside
  // the range must not rely on either.
  if (type >= trb::disableSlot && type <= trb::resetDevice &&
      (slotID < 1 || slotID > maxSlots || !slots_[static_cast<size_t>(slotID)])) {
    complete(cc::slotNotEnabled, slotID);
    return;
  }
  Slot* slot = (slotID >= 1 && slotID <= maxSlots && slots_[static_cast<size_t>(slotID)])
                   ? &*slots_[static_cast<size_t>(slotID)]
                   : nullptr;
  switch (type) {
    case trb::enableSlot: {
      // The guest's configured slot count limits the search, capped at maxSlots. With a count of 0
      // no slot is found and the command reports that none is available.
      int limit = std::min<int>(config_ & 0xFF, maxSlots);
      for (int s = 1; s <= limit; ++s) {
        if (!slots_[static_cast<size_t>(s)]) {
          slots_[static_cast<size_t>(s)] = Slot{};
          complete(cc::success, s);
          return;
        }
      }
      complete(cc::noSlotsAvailable, 0);
      return;
    }
    case trb::disableSlot: {
      slots_[static_cast<size_t>(slotID)].reset();
      // The slot is already empty here, and writeBackSlotLocked does nothing for an empty slot, so
      // the slot and endpoint states in the guest's context are cleared by hand.
      if (uint64_t out = outputContextLocked(slotID)) {
        write32(out + 12, 0);
        for (int i = 1; i < 32; ++i) write32(out + outputEndpoint(i), read32(out + outputEndpoint(i)) & ~7u);
      }
      complete(cc::success, slotID);
      return;
    }
    case trb::addressDevice: complete(addressDeviceLocked(slotID, trb), slotID); return;
    case trb::configureEndpoint: complete(configureEndpointLocked(slotID, trb), slotID); return;
    case trb::evaluateContext: complete(evaluateContextLocked(slotID, trb), slotID); return;
    case trb::resetEndpoint: {
      auto& ep = slot->eps[static_cast<size_t>(dci)];
      // Reset applies to a halted endpoint only and leaves it stopped, the state from which the
      // guest may then set a new dequeue pointer.
      if (!ep || ep->state != ep::halted) return complete(cc::contextStateError, slotID);
      ep->state = ep::stopped;
      writeBackEndpointLocked(slotID, dci);
      return complete(cc::success, slotID);
    }
    case trb::stopEndpoint: complete(stopEndpointLocked(slotID, dci), slotID); return;
    case trb::setTRDequeue: {
      auto& ep = slot->eps[static_cast<size_t>(dci)];
      if (!ep || (ep->state != ep::stopped && ep->state != ep::error)) {
        return complete(cc::contextStateError, slotID);
      }
      // The low four bits are not part of the address; bit 0 is the cycle state the endpoint
      // expects next. A value of 0x1001 means ring position 0x1000 with cycle 1.
      ep->deq = trb.p & ~0xFull;
      ep->cycle = (trb.p & 1) != 0;
      writeBackEndpointLocked(slotID, dci);
      return complete(cc::success, slotID);
    }
    case trb::resetDevice:
      // The loop starts at 2 because endpoint 1, the default control endpoint, survives a device
      // reset.
      for (int i = 2; i < 32; ++i) {
        slot->eps[static_cast<size_t>(i)].reset();
        writeBackEndpointLocked(slotID, i);
      }
      slot->state = slot::defaultState;
      slot->address = 0;
      writeBackSlotLocked(slotID);
      return complete(cc::success, slotID);
    case trb::negotiateBandwidth: return complete(cc::success, slotID);
    case trb::getPortBandwidth: {
      // One byte per port after a leading zero, with 90 for each port. If the buffer is not
      // accessible nothing is written and the command still succeeds.
      std::vector<uint8_t> bw(static_cast<size_t>(numPorts()) + 1, 90);
      bw[0] = 0;
      if (auto p = guestBytes(mem_, trb.p & ~0xFull, bw.size())) std::copy(bw.begin(), bw.end(), *p);
      return complete(cc::success, 0);
    }
    case trb::noOpCommand: return complete(cc::success, 0);
    default: return complete(cc::trbError, slotID);
  }
}

// Binds a slot to the device on a port and starts its control endpoint. The checks come before the
// first write, so a rejected command leaves the slot and the guest's output context as they were.
// With bsr set the slot stops in the default state without an address.
uint32_t XHCIController::addressDeviceLocked(int slotID, const xhci::TRB& trb) {
  Slot& slot = *slots_[static_cast<size_t>(slotID)];
  uint64_t input = trb.p & ~0xFull;
  bool bsr = (trb.control & trb::bsr) != 0;
  auto add = loadGuest(mem_, input + 4, 4);
  // Both the slot context and endpoint 1 must be flagged as present in the input.
  if (!add || (*add & 3) != 3) return cc::parameterError;
  if (slot.state > slot::defaultState || (bsr && slot.state == slot::defaultState)) {
    return cc::contextStateError;
  }
  uint64_t out = outputContextLocked(slotID);
  if (out == 0) return cc::parameterError;
  int port = static_cast<int>((read32(input + kInputSlot + 4) >> 16) & 0xFF);
  USBHIDDevice* device = enabledDeviceLocked(port);
  if (!device) return cc::usbTransactionError;
  // The copies bring in whatever state fields the guest left in its input; the write-backs at the
  // end replace them with the controller's own, so they have to come later.
  copyContextLocked(input + kInputSlot, out);
  copyContextLocked(input + inputEndpoint(1), out + outputEndpoint(1));
  slot.port = port;
  uint64_t tr = read64(input + inputEndpoint(1) + 8);
  slot.eps[1] = Endpoint{tr & ~0xFull, (tr & 1) != 0, ep::running};
  if (bsr) {
    slot.state = slot::defaultState;
    slot.address = 0;
  } else {
    slot.state = slot::addressed;
    // The slot number doubles as the USB address, which keeps addresses distinct between slots.
    slot.address = static_cast<uint8_t>(slotID);
    device->address = static_cast<uint8_t>(slotID);
  }
  writeBackSlotLocked(slotID);
  writeBackEndpointLocked(slotID, 1);
  traceLocked("adres: yuva " + std::to_string(slotID) + " port " + std::to_string(port) +
              " bsr=" + (bsr ? "true" : "false"));
  return cc::success;
}

// Drops are handled before adds, so an endpoint flagged for both is removed and then set up again
// with the new ring. Endpoint 1 is not touched. An input context that cannot be read counts as
// zero flags and changes no endpoint.
uint32_t XHCIController::configureEndpointLocked(int slotID, const xhci::TRB& trb) {
  Slot& slot = *slots_[static_cast<size_t>(slotID)];
  if (slot.state != slot::addressed && slot.state != slot::configured) return cc::contextStateError;
  if (trb.control & trb::dc) {
    for (int i = 2; i < 32; ++i) {
      slot.eps[static_cast<size_t>(i)].reset();
      writeBackEndpointLocked(slotID, i);
    }
    slot.state = slot::addressed;
    writeBackSlotLocked(slotID);
    return cc::success;
  }
  uint64_t input = trb.p & ~0xFull;
  uint64_t out = outputContextLocked(slotID);
  uint32_t drop = read32(input), add = read32(input + 4);
  for (int i = 2; i < 32; ++i) {
    if (drop & (1u << i)) {
      slot.eps[static_cast<size_t>(i)].reset();
      writeBackEndpointLocked(slotID, i);
    }
  }
  for (int i = 2; i < 32; ++i) {
    if ((add & (1u << i)) == 0) continue;
    if (out) copyContextLocked(input + inputEndpoint(i), out + outputEndpoint(i));
    uint64_t tr = read64(input + inputEndpoint(i) + 8);
    slot.eps[static_cast<size_t>(i)] = Endpoint{tr & ~0xFull, (tr & 1) != 0, ep::running};
    writeBackEndpointLocked(slotID, i);
  }
  if ((add & 1) && out) {
    // Three dwords only: the fourth holds the slot state and address, which belong to the
    // controller and are written below.
    for (int d = 0; d < 3; ++d) write32(out + 4 * static_cast<uint64_t>(d), read32(input + kInputSlot + 4 * static_cast<uint64_t>(d)));
  }
  bool any = std::any_of(slot.eps.begin() + 2, slot.eps.end(), [](const auto& e) { return e.has_value(); });
  // The state follows from what is left: dropping the last endpoint above 1 takes the slot back to
  // addressed.
  slot.state = any ? slot::configured : slot::addressed;
  writeBackSlotLocked(slotID);
  return cc::success;
}

// Merges a few guest-set fields into the output context and leaves the rest alone: the low half of
// slot dword 1, the top ten bits of slot dword 2 and the high half of endpoint 1 dword 1. The
// controller's own Slot record does not change.
uint32_t XHCIController::evaluateContextLocked(int slotID, const xhci::TRB& trb) {
  if (slots_[static_cast<size_t>(slotID)]->state == slot::enabled) return cc::contextStateError;
  uint64_t input = trb.p & ~0xFull;
  uint64_t out = outputContextLocked(slotID);
  uint32_t add = read32(input + 4);
  if (out && (add & 1)) {
    uint32_t in1 = read32(input + kInputSlot + 4), in2 = read32(input + kInputSlot + 8);
    write32(out + 4, (read32(out + 4) & ~0xFFFFu) | (in1 & 0xFFFF));
    write32(out + 8, (read32(out + 8) & 0x003FFFFFu) | (in2 & 0xFFC00000u));
  }
  if (out && (add & 2)) {
    uint32_t in = read32(input + inputEndpoint(1) + 4);
    write32(out + outputEndpoint(1) + 4, (read32(out + outputEndpoint(1) + 4) & 0xFFFF) | (in & 0xFFFF0000u));
  }
  return cc::success;
}

uint32_t XHCIController::stopEndpointLocked(int slotID, int dci) {
  auto& ep = slots_[static_cast<size_t>(slotID)]->eps[static_cast<size_t>(dci)];
  if (!ep) return cc::contextStateError;
  if (ep->state == ep::running) {
    if (dci != 1) {
      // Report the TD the endpoint stopped on: the first TRB the guest has handed over.
      uint64_t pos = ep->deq;
      bool cycle = ep->cycle;
      // Follows at most nine TRBs, so links that form a loop end the search. The search works on
      // copies; the endpoint's dequeue pointer stays put. The event is queued before the caller
      // queues the command completion, so the guest sees it first.
      for (int links = 0; links <= 8; ++links) {
        auto trb = readTRB(pos);
        if (!trb || trb->cycle() != cycle) break;
        if (trb->type() != trb::link) {
          transferEventLocked(slotID, dci, pos, cc::stopped, trb->transferLength(), false);
          break;
        }
        pos = trb->p & ~0xFull;
        if (trb->control & trb::toggleCycle) cycle = !cycle;
      }
    }
    ep->state = ep::stopped;
  }
  writeBackEndpointLocked(slotID, dci);
  return cc::success;
}

// Returns 0 when there is no usable context: no array set, an unreadable entry, or an address
// below 64. Callers must test for 0 before writing, or they would write near guest address 0.
uint64_t XHCIController::outputContextLocked(int slotID) {
  if (dcbaap_ == 0) return 0;
  uint64_t entry = read64(dcbaap_ + 8 * static_cast<uint64_t>(slotID)) & ~0x3Full;
  return entry >= 64 ? entry : 0;
}

// Replaces just the three state bits of the first dword. A missing endpoint is shown as disabled,
// and its dequeue pointer in guest memory is left as it was. Callers therefore update or reset the
// endpoint record first.
void XHCIController::writeBackEndpointLocked(int slotID, int dci) {
  uint64_t out = outputContextLocked(slotID);
  if (out == 0) return;
  const auto& slot = slots_[static_cast<size_t>(slotID)];
  const std::optional<Endpoint>* ep = slot ? &slot->eps[static_cast<size_t>(dci)] : nullptr;
  uint64_t at = out + outputEndpoint(dci);
  uint32_t state = (ep && *ep) ? (*ep)->state : ep::disabled;
  write32(at, (read32(at) & ~7u) | state);
  if (ep && *ep) write64(at + 8, (*ep)->deq | ((*ep)->cycle ? 1 : 0));
}

void XHCIController::writeBackSlotLocked(int slotID) {
  const auto& slot = slots_[static_cast<size_t>(slotID)];
  uint64_t out = outputContextLocked(slotID);
  if (!slot || out == 0) return;
  write32(out + 12, slot->state << 27 | slot->address);
}

USBHIDDevice* XHCIController::deviceForSlotLocked(int slotID) {
  if (slotID < 1 || slotID > maxSlots) return nullptr;
  const auto& slot = slots_[static_cast<size_t>(slotID)];
  if (!slot) return nullptr;
  return enabledDeviceLocked(slot->port);
}

// A port gives a device only while it is both connected and enabled, so a port the guest has
// disabled or not yet reset behaves as if nothing were attached.
USBHIDDevice* XHCIController::enabledDeviceLocked(int port) {
  // Only USB 2 ports carry devices; a restored record may claim a connected USB 3 port.
  if (port < 1 || port > usb2Ports()) return nullptr;
  const uint32_t need = portsc::ccs | portsc::ped;
  if ((ports_[static_cast<size_t>(port - 1)].sc & need) != need) return nullptr;
  return portDevs_[static_cast<size_t>(port - 1)];
}

void XHCIController::copyContextLocked(uint64_t from, uint64_t to) {
  // The buffer starts zeroed, so an unreadable source clears the destination instead of leaving
  // old data there.
  uint8_t bytes[kContextSize] = {};
  if (auto p = guestBytes(mem_, from, kContextSize)) std::copy(*p, *p + kContextSize, bytes);
  if (auto q = guestBytes(mem_, to, kContextSize)) std::copy(bytes, bytes + kContextSize, *q);
}

}  // namespace davoz
