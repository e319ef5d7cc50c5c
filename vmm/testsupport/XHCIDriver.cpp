/*
 * Plays the host side of an xHCI controller through its registers and guest RAM. Commands and
 * transfers are pushed on producer rings, a doorbell is rung, and the answer is looked up on the
 * event ring. Events that waitFor passes over go to a stash that later waits search first, so they
 * are not lost. Nothing here sleeps or retries, so the controller has to post its events before
 * the doorbell write returns. start comes first, and a slot must be addressed before it is used
 * for transfers.
 */
#include "vmm/testsupport/XHCIDriver.h"

#include <gtest/gtest.h>

namespace davoz::testsupport {

using namespace xhci;

namespace {

constexpr uint32_t typeBits(uint32_t type) { return type << 10; }
constexpr int kMaxSlots = 8;

}  // namespace

XHCIRing XHCIDriver::newRing(int trbs) {
  XHCIRing ring;
  ring.size = trbs;
  ring.base = ram_->alloc(16 * static_cast<uint64_t>(trbs), 64, true);
  for (int i = 0; i < trbs; ++i) {
    // Zeroed TRBs carry cycle 0 while both producer and consumer start at cycle 1, so entries not
    // yet written read as invalid.
    ram_->writeBytes(ring.base + 16 * static_cast<uint64_t>(i), std::vector<uint8_t>(16, 0));
  }
  return ring;
}

uint64_t XHCIDriver::push(XHCIRing& ring, TRB trb) {
  // The last entry is kept for the Link TRB. In a ring of 32, pushes fill entries 0 to 30; the
  // next one writes the link at 31 with the old cycle, flips the cycle and lands at entry 0.
  if (ring.index == ring.size - 1) {
    uint64_t link = ring.enqueue();
    ram_->write(link, 8, ring.base);
    ram_->write(link + 8, 4, 0);
    ram_->write(link + 12, 4, typeBits(trb::link) | trb::toggleCycle | (ring.cycle ? 1u : 0u));
    ring.index = 0;
    ring.cycle = !ring.cycle;
  }
  uint64_t at = ring.enqueue();
  ram_->write(at, 8, trb.p);
  ram_->write(at + 8, 4, trb.status);
  // The control word goes last because its cycle bit hands the TRB to the controller; bit 0 of the
  // caller's value is replaced.
  ram_->write(at + 12, 4, (trb.control & ~1u) | (ring.cycle ? 1u : 0u));
  ++ring.index;
  return at;
}

void XHCIDriver::start(const Options& o, bool run) {
  setReg(reg::USBCMD, usbcmd::hcrst);
  EXPECT_TRUE(reg(reg::USBSTS) & usbsts::hch);
  slots_.clear();
  stash_.clear();
  dcbaa_ = ram_->alloc(8 * (kMaxSlots + 1), 64, true);
  for (int i = 0; i <= kMaxSlots; ++i) ram_->write(dcbaa_ + 8 * uint64_t(i), 8, 0);
  setReg(reg::DCBAAP, dcbaa_, 8);
  setReg(reg::CONFIG, static_cast<uint32_t>(o.maxSlotsEnabled));
  commandRing_ = newRing(o.commandTRBs);
  // Bit 0 is the ring cycle state and must match the fresh ring's starting cycle of 1.
  setReg(reg::CRCR, commandRing_.base | 1, 8);
  setUpEventRing(o.eventSegments);
  if (o.interrupts) setReg(reg::IMAN, 2);
  setReg(reg::USBCMD, o.interrupts ? usbcmd::inte : 0);
  // Running comes last, once the structures the controller reads are in place. setRunning changes
  // only R/S, so the interrupt enable just written survives.
  if (run) setRunning(true);
}

void XHCIDriver::setRunning(bool run) {
  uint32_t cmd = reg(reg::USBCMD);
  setReg(reg::USBCMD, run ? (cmd | usbcmd::rs) : (cmd & ~usbcmd::rs));
}

void XHCIDriver::setUpEventRing(const std::vector<int>& sizes) {
  segments_.clear();
  uint64_t table = ram_->alloc(16 * sizes.size(), 64, true);
  for (size_t i = 0; i < sizes.size(); ++i) {
    XHCIRing seg = newRing(sizes[i]);
    segments_.push_back({seg.base, sizes[i]});
    ram_->write(table + 16 * i, 8, seg.base);
    ram_->write(table + 16 * i + 8, 4, static_cast<uint32_t>(sizes[i]));
    ram_->write(table + 16 * i + 12, 4, 0);
  }
  evSeg_ = 0;
  evIdx_ = 0;
  evCycle_ = true;
  setReg(reg::ERSTSZ, static_cast<uint32_t>(sizes.size()));
  setReg(reg::ERDP, segments_[0].base, 8);
  // Writing ERSTBA is what brings the event ring into use, so the table size and the dequeue
  // pointer are set before it.
  setReg(reg::ERSTBA, table, 8);
}

std::optional<XHCIEvent> XHCIDriver::pollEvent(bool updateERDP) {
  if (segments_.empty()) return std::nullopt;
  uint64_t at = eventDequeue();
  uint32_t control = static_cast<uint32_t>(ram_->read(at + 12, 4));
  if (((control & 1) != 0) != evCycle_) return std::nullopt;
  XHCIEvent ev{TRB{ram_->read(at, 8), static_cast<uint32_t>(ram_->read(at + 8, 4)), control}};
  if (++evIdx_ == segments_[static_cast<size_t>(evSeg_)].size) {
    evIdx_ = 0;
    // The expected cycle flips only after the last segment, as the controller flips its own once
    // per pass over the whole table. With segments of 16 and 32 TRBs, that is after 48 events.
    if (++evSeg_ == static_cast<int>(segments_.size())) {
      evSeg_ = 0;
      evCycle_ = !evCycle_;
    }
  }
  if (updateERDP) writeERDP(true);
  return ev;
}

// The dequeue address is 16-byte aligned, which leaves bit 3 free for EHB, a bit cleared by
// writing 1.
void XHCIDriver::writeERDP(bool clearEHB) { setReg(reg::ERDP, eventDequeue() | (clearEHB ? 8 : 0), 8); }

std::vector<XHCIEvent> XHCIDriver::drainEvents() {
  std::vector<XHCIEvent> all = takeStashed();
  while (auto ev = pollEvent()) all.push_back(*ev);
  return all;
}

std::vector<XHCIEvent> XHCIDriver::takeStashed() {
  std::vector<XHCIEvent> out;
  out.swap(stash_);
  return out;
}

std::optional<XHCIEvent> XHCIDriver::waitFor(const std::function<bool(const XHCIEvent&)>& match) {
  for (auto it = stash_.begin(); it != stash_.end(); ++it) {
    if (match(*it)) {
      XHCIEvent ev = *it;
      stash_.erase(it);
      return ev;
    }
  }
  while (auto ev = pollEvent()) {
    if (match(*ev)) return ev;
    stash_.push_back(*ev);
  }
  return std::nullopt;
}

uint64_t XHCIDriver::queueCommand(TRB trb) { return push(commandRing_, trb); }

XHCIEvent XHCIDriver::command(TRB trb) {
  uint64_t at = queueCommand(trb);
  ringCommandDoorbell();
  auto ev = waitFor([at](const XHCIEvent& e) {
    return e.type() == trb::commandCompletion && e.trb.p == at;
  });
  if (!ev) {
    ADD_FAILURE() << "no completion for the command at 0x" << std::hex << at;
    return {};
  }
  return *ev;
}

// Some PORTSC bits act when 1 is written: PED would disable the port and the change bits would be
// cleared. They are masked out so that writing the value back only adds the reset.
uint32_t XHCIDriver::resetPort(int port) {
  setReg(portsc(port), (reg(portsc(port)) & ~(portsc::ped | portsc::changeBits)) | portsc::pr);
  return reg(portsc(port));
}

int XHCIDriver::enableSlot(uint32_t* code) {
  auto ev = command({0, 0, typeBits(trb::enableSlot)});
  if (code) *code = ev.code();
  return ev.code() == cc::success ? ev.slot() : 0;
}

uint32_t XHCIDriver::addressDevice(int slot, int port, bool bsr) {
  SlotState& s = slots_[slot];
  // Only the first call for a slot creates the output context and the EP0 ring. A second one, as
  // after BSR, reuses them, and the dequeue pointer below then follows the ring's present position
  // and cycle.
  if (s.output == 0) {
    s.output = ram_->alloc(32 * 32, 64, true);
    ram_->writeBytes(s.output, std::vector<uint8_t>(32 * 32, 0));
    ram_->write(dcbaa_ + 8 * static_cast<uint64_t>(slot), 8, s.output);
    s.rings[1] = newRing(32);
  }
  // The input context is 33 blocks of 32 bytes: the control context at 0, the slot context at 32,
  // then the endpoint with DCI n at 32 + 32n, so EP0 is at 64.
  uint64_t input = ram_->alloc(33 * 32, 64, true);
  ram_->writeBytes(input, std::vector<uint8_t>(33 * 32, 0));
  ram_->write(input + 4, 4, 3);  // A0 | A1
  // Slot context: one context entry, full speed, root hub port.
  ram_->write(input + 32, 4, 1u << 27 | 2u << 20);
  ram_->write(input + 32 + 4, 4, static_cast<uint32_t>(port) << 16);
  // EP0: control endpoint (type 4), max packet 64, error count 3.
  XHCIRing& ep0 = s.rings[1];
  ram_->write(input + 64 + 4, 4, 64u << 16 | 4u << 3 | 3u << 1);
  ram_->write(input + 64 + 8, 8, ep0.enqueue() | (ep0.cycle ? 1 : 0));
  ram_->write(input + 64 + 16, 4, 8);
  return command({input, 0, typeBits(trb::addressDevice) | (bsr ? trb::bsr : 0u) |
                                static_cast<uint32_t>(slot) << 24})
      .code();
}

uint32_t XHCIDriver::configureInterruptIn(int slot, uint16_t maxPacket, uint8_t interval) {
  SlotState& s = slots_[slot];
  s.rings[3] = newRing(32);
  uint64_t input = ram_->alloc(33 * 32, 64, true);
  ram_->writeBytes(input, std::vector<uint8_t>(33 * 32, 0));
  ram_->write(input + 4, 4, 1u | 1u << 3);  // A0 | A3
  ram_->write(input + 32, 4, 3u << 27 | 2u << 20);
  // Carries the root hub port over from the output context, so the slot must have been addressed
  // before.
  ram_->write(input + 32 + 4, 4, ram_->read(s.output + 4, 4));
  uint64_t ep = input + 32 + 32 * 3;
  // The interval is an exponent over 125 µs units: the default of 10 means 1024 × 125 µs, or 128
  // ms.
  ram_->write(ep, 4, static_cast<uint32_t>(interval) << 16);
  ram_->write(ep + 4, 4, static_cast<uint32_t>(maxPacket) << 16 | 7u << 3 | 3u << 1);  // Interrupt IN
  ram_->write(ep + 8, 8, s.rings[3].enqueue() | 1);
  ram_->write(ep + 16, 4, maxPacket);
  return command({input, 0, typeBits(trb::configureEndpoint) | static_cast<uint32_t>(slot) << 24})
      .code();
}

uint32_t XHCIDriver::configureEndpoints(int slot, uint32_t drop, uint32_t add) {
  SlotState& s = slots_[slot];
  uint64_t input = ram_->alloc(33 * 32, 64, true);
  ram_->writeBytes(input, std::vector<uint8_t>(33 * 32, 0));
  ram_->write(input, 4, drop);
  ram_->write(input + 4, 4, add);
  // DCI 0 and 1 are the slot context and EP0, which get no new ring here. The ring made for an
  // added endpoint replaces the driver's old one before the completion code is known.
  for (int dci = 2; dci < 32; ++dci) {
    if ((add & (1u << dci)) == 0) continue;
    s.rings[dci] = newRing(16);
    ram_->write(input + 32 + 32 * uint64_t(dci) + 8, 8, s.rings[dci].enqueue() | 1);
  }
  return command({input, 0, typeBits(trb::configureEndpoint) | static_cast<uint32_t>(slot) << 24})
      .code();
}

XHCIControlResult XHCIDriver::control(int slot, const USBSetup& setup, std::span<const uint8_t> out) {
  XHCIRing& ring = slots_[slot].rings[1];
  bool in = setup.deviceToHost();
  // The transfer type announces the data stage in the Setup TRB: 0 for none, 2 for OUT, 3 for IN.
  uint32_t trt = setup.wLength == 0 ? 0u : in ? 3u : 2u;
  push(ring, {setup.encode(), 8, typeBits(trb::setupStage) | trb::idt | trt << 16});
  uint64_t buffer = 0;
  uint64_t dataAt = 0;
  if (setup.wLength > 0) {
    buffer = ram_->alloc(setup.wLength, 8, true);
    if (!in) ram_->writeBytes(buffer, out.subspan(0, std::min<size_t>(out.size(), setup.wLength)));
    dataAt = push(ring, {buffer, setup.wLength,
                         typeBits(trb::dataStage) | trb::isp | (in ? 1u << 16 : 0u)});
  }
  // The status stage runs opposite to the data stage, and IN when there is none.
  bool statusIn = !in || setup.wLength == 0;
  uint64_t statusAt = push(ring, {0, 0, typeBits(trb::statusStage) | trb::ioc | (statusIn ? 1u << 16 : 0u)});
  ringDoorbell(slot, 1);

  XHCIControlResult result;
  uint32_t received = setup.wLength;
  while (auto ev = waitFor([slot](const XHCIEvent& e) {
           return e.type() == trb::transferEvent && e.slot() == slot && e.endpoint() == 1;
         })) {
    result.events.push_back(*ev);
    result.code = ev->code();
    // A short packet event carries the count of bytes not transferred: wLength 255 with 237 left
    // means 18 received. The status event is still to come, so the loop goes on.
    if (ev->trb.p == dataAt && ev->code() == cc::shortPacket) received = setup.wLength - ev->length();
    if (ev->trb.p == statusAt || (ev->code() != cc::success && ev->code() != cc::shortPacket)) break;
  }
  if (result.events.empty()) ADD_FAILURE() << "no transfer event for the control transfer";
  if (in && buffer && result.code == cc::success) result.data = ram_->readBytes(buffer, received);
  return result;
}

std::vector<uint8_t> XHCIDriver::getDescriptor(int slot, uint8_t type, uint8_t index,
                                               uint16_t length, uint8_t recipient, uint32_t* code) {
  auto r = control(slot, {static_cast<uint8_t>(0x80 | recipient), 6,
                          static_cast<uint16_t>(type << 8 | index), 0, length});
  if (code) *code = r.code;
  return r.data;
}

uint32_t XHCIDriver::setConfiguration(int slot, uint16_t value) {
  return control(slot, {0x00, 9, value, 0, 0}).code;
}

int XHCIDriver::attach(int port, bool bsr) {
  resetPort(port);
  int slot = enableSlot();
  EXPECT_NE(slot, 0);
  // With BSR the controller sets up the slot without sending SET_ADDRESS to the device, so the
  // call after it does the actual addressing.
  if (bsr) {
    EXPECT_EQ(addressDevice(slot, port, true), cc::success);
  }
  EXPECT_EQ(addressDevice(slot, port, false), cc::success);
  EXPECT_EQ(setConfiguration(slot, 1), cc::success);
  EXPECT_EQ(configureInterruptIn(slot), cc::success);
  return slot;
}

uint64_t XHCIDriver::queueInterruptIn(int slot, uint32_t length, bool ring) {
  SlotState& s = slots_[slot];
  uint64_t buffer = ram_->alloc(length, 8, true);
  ram_->writeBytes(buffer, std::vector<uint8_t>(length, 0xEE));
  uint64_t at = push(s.rings[3], {buffer, length, typeBits(trb::normal) | trb::ioc | trb::isp});
  s.pendingIn[at] = length;
  s.buffers[at] = buffer;
  if (ring) ringDoorbell(slot, 3);
  return buffer;
}

std::optional<std::vector<uint8_t>> XHCIDriver::nextReport(int slot) {
  auto ev = waitFor([slot](const XHCIEvent& e) {
    return e.type() == trb::transferEvent && e.slot() == slot && e.endpoint() == 3;
  });
  if (!ev) return std::nullopt;
  SlotState& s = slots_[slot];
  auto it = s.pendingIn.find(ev->trb.p);
  if (it == s.pendingIn.end()) {
    ADD_FAILURE() << "interrupt event for an unknown TRB";
    return std::nullopt;
  }
  // The event length is what was left over: 16 bytes queued with 8 left gives 8. The min keeps a
  // remainder larger than the TD from wrapping.
  uint32_t got = it->second - std::min(it->second, ev->length());
  auto bytes = ram_->readBytes(s.buffers[ev->trb.p], got);
  s.pendingIn.erase(it);
  return bytes;
}

}  // namespace davoz::testsupport
