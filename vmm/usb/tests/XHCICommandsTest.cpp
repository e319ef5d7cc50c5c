/*
 * Sends commands to the emulated xHCI controller as a guest driver would, and checks the
 * completion events and the contexts the controller writes to guest RAM. The fixture starts the
 * controller and discards the start-up events, so each test begins with an empty event ring. Most
 * tests then build raw TRBs with T, S and E, pass them to command() and read the resulting state
 * through slotDword3() and epDword0(). The ring tests queue commands and ring the doorbell
 * themselves, because there the number and order of completions matter.
 */
#include <gtest/gtest.h>

#include "vmm/usb/tests/XHCIRig.h"

namespace davoz {
namespace {

using namespace xhci;

// These three build the last dword of a command TRB: type from bit 10, endpoint from bit 16, slot
// from bit 24. For example, T(40) is 0xA000, S(1) is 0x01000000 and E(3) is 0x30000.
constexpr uint32_t T(uint32_t type) { return type << 10; }
constexpr uint32_t S(int slot) { return static_cast<uint32_t>(slot) << 24; }
constexpr uint32_t E(int dci) { return static_cast<uint32_t>(dci) << 16; }

class XHCICommands : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.driver.start();
    rig.driver.drainEvents();
  }
  // Dword 3 of the slot context holds the slot state in its top five bits and the USB device
  // address in its low byte.
  uint32_t slotDword3(int slot) {
    return static_cast<uint32_t>(rig.ram.read(rig.driver.outputContext(slot) + 12, 4));
  }
  // Contexts are 32 bytes each with the slot context at index 0, so endpoint dci starts at 32 *
  // dci. Index 1 is EP0 and 3 is endpoint 1 IN. The low three bits are the endpoint state.
  uint32_t epDword0(int slot, int dci) {
    return static_cast<uint32_t>(rig.ram.read(rig.driver.outputContext(slot) + 32 * dci, 4));
  }
  XHCIRig rig;
};

// Commands on an addressed slot 1 (port 1) with EP0 running; slot 2 never enabled.
TEST_F(XHCICommands, CompletionCodes) {
  auto& d = rig.driver;
  d.resetPort(1);
  ASSERT_EQ(d.enableSlot(), 1);
  ASSERT_EQ(d.addressDevice(1, 1), cc::success);
  struct Case {
    const char* name;
    TRB trb;
    uint32_t code;
    int slot;
  };
  // The cases run in order on the same slot, so one that changed its state would affect those
  // after it. The last column is the slot in the completion event: a no op reports 0 even though
  // its TRB names slot 5, while failed commands still return the slot they named.
  const Case cases[] = {
      {"no op", {0, 0, T(trb::noOpCommand) | S(5)}, cc::success, 0},
      {"negotiate bandwidth", {0, 0, T(trb::negotiateBandwidth) | S(1)}, cc::success, 1},
      {"force event", {0, 0, T(trb::forceEvent) | S(1)}, cc::trbError, 1},
      {"unknown type 40", {0, 0, T(40) | S(3)}, cc::trbError, 3},
      {"disable slot not enabled", {0, 0, T(trb::disableSlot) | S(2)}, cc::slotNotEnabled, 2},
      {"reset device slot 9", {0, 0, T(trb::resetDevice) | S(9)}, cc::slotNotEnabled, 9},
      {"address device slot 0", {0, 0, T(trb::addressDevice) | S(0)}, cc::slotNotEnabled, 0},
      {"reset endpoint while running", {0, 0, T(trb::resetEndpoint) | S(1) | E(1)},
       cc::contextStateError, 1},
      {"set dequeue while running", {0, 0, T(trb::setTRDequeue) | S(1) | E(1)},
       cc::contextStateError, 1},
      {"stop missing endpoint", {0, 0, T(trb::stopEndpoint) | S(1) | E(5)}, cc::contextStateError, 1},
      {"address twice", {0, 0, T(trb::addressDevice) | S(1)}, cc::parameterError, 1},
      {"evaluate context", {0, 0, T(trb::evaluateContext) | S(1)}, cc::success, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ev = d.command(c.trb);
    EXPECT_EQ(ev.type(), trb::commandCompletion);
    EXPECT_EQ(ev.code(), c.code);
    EXPECT_EQ(ev.slot(), c.slot);
  }
}

TEST_F(XHCICommands, EnableSlotHonoursMaxSlotsEnabled) {
  auto& d = rig.driver;
  uint32_t code = 0;
  // CONFIG may be changed only while the controller is stopped, so each change is wrapped in a
  // stop and a start.
  d.setRunning(false);
  d.setReg(reg::CONFIG, 0);
  d.setRunning(true);
  EXPECT_EQ(d.enableSlot(&code), 0);
  EXPECT_EQ(code, cc::noSlotsAvailable);
  d.setRunning(false);
  d.setReg(reg::CONFIG, 2);
  d.setRunning(true);
  EXPECT_EQ(d.enableSlot(), 1);
  EXPECT_EQ(d.enableSlot(), 2);
  EXPECT_EQ(d.enableSlot(&code), 0);
  EXPECT_EQ(code, cc::noSlotsAvailable);
  EXPECT_EQ(d.command({0, 0, T(trb::disableSlot) | S(1)}).code(), cc::success);
  // Slot 1 has just been freed while 2 is still in use, so the next enable must hand out 1 again.
  EXPECT_EQ(d.enableSlot(), 1);
}

TEST_F(XHCICommands, AddressDeviceWithAndWithoutBSR) {
  auto& d = rig.driver;
  d.resetPort(2);
  int slot = d.enableSlot();
  ASSERT_EQ(d.addressDevice(slot, 2, true), cc::success);
  // With BSR set no address is assigned: 0x08000000 is state 1, default, in the top five bits and
  // address 0. After the full command below, 0x10000000 is state 2, addressed, and the low byte
  // equals the slot ID.
  EXPECT_EQ(slotDword3(slot), 0x08000000u);
  EXPECT_EQ(epDword0(slot, 1) & 7, ep::running);
  // BSR is accepted only from the enabled state. The slot is already in default, from where only
  // the full command can go on.
  EXPECT_EQ(d.addressDevice(slot, 2, true), cc::contextStateError);
  ASSERT_EQ(d.addressDevice(slot, 2, false), cc::success);
  EXPECT_EQ(slotDword3(slot), 0x10000000u | static_cast<uint32_t>(slot));
  // The copied input slot context carries the root hub port.
  EXPECT_EQ((rig.ram.read(d.outputContext(slot) + 4, 4) >> 16) & 0xFF, 2u);
  EXPECT_EQ(d.addressDevice(slot, 2, false), cc::contextStateError);
}

TEST_F(XHCICommands, AddressDeviceNeedsAnEnabledPort) {
  auto& d = rig.driver;
  int slot = d.enableSlot();
  // Port 3 is the empty USB 3 port, 4 is past the last.
  for (int port : {0, 3, 4}) EXPECT_EQ(d.addressDevice(slot, port), cc::usbTransactionError) << port;
  EXPECT_EQ(d.addressDevice(slot, 1), cc::usbTransactionError);  // never reset: PED clear
  d.resetPort(1);
  EXPECT_EQ(d.addressDevice(slot, 1), cc::success);
}

TEST_F(XHCICommands, AddressDeviceRejectsBadInputAndMissingOutputContexts) {
  auto& d = rig.driver;
  d.resetPort(1);
  int slot = d.enableSlot();
  // An input context is a control context followed by 32 device contexts, the slot and 31
  // endpoints, hence 33 * 32 bytes.
  uint64_t input = rig.ram.alloc(33 * 32, 64);
  rig.ram.writeBytes(input, std::vector<uint8_t>(33 * 32, 0));
  // The add flags are at offset 4: bit 0 adds the slot context and bit 1 EP0. Address Device needs
  // both, so 1 is refused and 3 passes this check.
  rig.ram.write(input + 4, 4, 1);  // A1 missing
  EXPECT_EQ(d.command({input, 0, T(trb::addressDevice) | S(slot)}).code(), cc::parameterError);
  EXPECT_EQ(d.command({0x10, 0, T(trb::addressDevice) | S(slot)}).code(), cc::parameterError);
  rig.ram.write(input + 4, 4, 3);  // DCBAA entry still 0
  EXPECT_EQ(d.command({input, 0, T(trb::addressDevice) | S(slot)}).code(), cc::parameterError);
}

TEST_F(XHCICommands, ConfigureEndpointAddsAndDrops) {
  auto& d = rig.driver;
  d.resetPort(1);
  int slot = d.enableSlot();
  EXPECT_EQ(d.configureEndpoints(slot, 0, 1u << 3), cc::contextStateError);  // not addressed
  ASSERT_EQ(d.addressDevice(slot, 1), cc::success);
  EXPECT_EQ(d.configureEndpoints(slot, 0, 1u << 3), cc::success);
  EXPECT_EQ(slotDword3(slot) >> 27, slot::configured);
  EXPECT_EQ(epDword0(slot, 3) & 7, ep::running);
  // The second argument is the drop mask and the third the add mask. Dropping the only endpoint
  // besides EP0 takes the slot from configured back to addressed.
  EXPECT_EQ(d.configureEndpoints(slot, 1u << 3, 0), cc::success);
  EXPECT_EQ(slotDword3(slot) >> 27, slot::addressed);
  EXPECT_EQ(epDword0(slot, 3) & 7, ep::disabled);
  EXPECT_EQ(d.configureEndpoints(slot, 0, 1u << 5 | 1u << 7), cc::success);
  // With the dc flag the command removes every endpoint but EP0 and needs no input context, so the
  // pointer can be 0.
  EXPECT_EQ(d.command({0, 0, T(trb::configureEndpoint) | trb::dc | S(slot)}).code(), cc::success);
  EXPECT_EQ(slotDword3(slot) >> 27, slot::addressed);
  EXPECT_EQ(epDword0(slot, 5) & 7, ep::disabled);
}

TEST_F(XHCICommands, StopResetAndSetDequeue) {
  auto& d = rig.driver;
  int slot = d.attach(1);
  // A TD waiting on the interrupt endpoint is reported as stopped.
  uint64_t buffer = d.queueInterruptIn(slot, 8, false);
  (void)buffer;
  // TRBs are 16 bytes, so the one just queued is 16 before the enqueue position. The stopped event
  // must point at it.
  uint64_t td = d.transferRing(slot, 3).enqueue() - 16;
  EXPECT_EQ(d.command({0, 0, T(trb::stopEndpoint) | S(slot) | E(3)}).code(), cc::success);
  std::vector<testsupport::XHCIEvent> stopped;
  for (const auto& ev : d.takeStashed()) {
    if (ev.type() == trb::transferEvent) stopped.push_back(ev);
  }
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].code(), cc::stopped);
  EXPECT_EQ(stopped[0].trb.p, td);
  // A transfer event's length is what was not transferred: all 8 bytes here.
  EXPECT_EQ(stopped[0].length(), 8u);
  EXPECT_EQ(stopped[0].endpoint(), 3);
  EXPECT_EQ(epDword0(slot, 3) & 7, ep::stopped);
  // Reset Endpoint is for halted endpoints; a stopped one is refused, just as a running one is.
  // Set TR Dequeue, below, does accept the stopped state.
  EXPECT_EQ(d.command({0, 0, T(trb::resetEndpoint) | S(slot) | E(3)}).code(), cc::contextStateError);
  uint64_t newDeq = rig.ram.alloc(256, 64);
  // Bit 0 of the pointer is the cycle state the controller starts with, and it must arrive in the
  // endpoint context together with the address.
  EXPECT_EQ(d.command({newDeq | 1, 0, T(trb::setTRDequeue) | S(slot) | E(3)}).code(), cc::success);
  EXPECT_EQ(rig.ram.read(d.outputContext(slot) + 32 * 3 + 8, 8), newDeq | 1);
}

TEST_F(XHCICommands, ResetDeviceAndDisableSlotClearTheContexts) {
  auto& d = rig.driver;
  int slot = d.attach(1);
  EXPECT_EQ(d.command({0, 0, T(trb::resetDevice) | S(slot)}).code(), cc::success);
  // After a reset the slot is in default state with address 0, and only EP0 is still running.
  // Disabling the slot then clears even that.
  EXPECT_EQ(slotDword3(slot), 0x08000000u);
  EXPECT_EQ(epDword0(slot, 3) & 7, ep::disabled);
  EXPECT_EQ(epDword0(slot, 1) & 7, ep::running);
  EXPECT_EQ(d.command({0, 0, T(trb::disableSlot) | S(slot)}).code(), cc::success);
  EXPECT_EQ(slotDword3(slot), 0u);
  EXPECT_EQ(epDword0(slot, 1) & 7, 0u);
}

TEST_F(XHCICommands, GetPortBandwidthWritesOneBytePerPortUSB3Included) {
  auto& d = rig.driver;
  uint64_t buf = rig.ram.alloc(16, 16);
  // The 0xAA fill shows how far the controller writes: one zero byte, one byte for each of three
  // ports, and the fifth byte untouched.
  rig.ram.writeBytes(buf, std::vector<uint8_t>(16, 0xAA));
  auto ev = d.command({buf, 0, T(trb::getPortBandwidth) | S(1)});
  EXPECT_EQ(ev.code(), cc::success);
  EXPECT_EQ(ev.slot(), 0);
  EXPECT_EQ(rig.ram.readBytes(buf, 5), (std::vector<uint8_t>{0, 90, 90, 90, 0xAA}));
}

TEST_F(XHCICommands, LinkTRBWithToggleCycleIsFollowed) {
  auto& d = rig.driver;
  // A 4-entry ring: three commands, the link, then commands of the opposite cycle.
  d.setRunning(false);
  testsupport::XHCIRing& ring = d.commandRing();
  ring = testsupport::XHCIRing{rig.ram.alloc(64, 64), 4, 0, true};
  // Zeroed entries have cycle bit 0. As the ring starts with cycle 1, the controller stops at
  // entries that haven't been queued yet.
  rig.ram.writeBytes(ring.base, std::vector<uint8_t>(64, 0));
  // Bit 0 of CRCR is the controller's cycle state and must match the ring's initial true, or no
  // command would be seen as valid.
  d.setReg(reg::CRCR, ring.base | 1, 8);
  d.setRunning(true);
  d.drainEvents();
  std::vector<uint64_t> sent, seen;
  // Two rounds of three: the second round starts after the link, with the cycle bit cleared.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3; ++i) sent.push_back(d.queueCommand({0, 0, T(trb::noOpCommand)}));
    d.ringCommandDoorbell();
    while (auto ev = d.pollEvent()) seen.push_back(ev->trb.p);
  }
  EXPECT_EQ(seen, sent);
  // The fourth command lands in the first entry again, which shows that the driver's ring really
  // wrapped.
  EXPECT_EQ(sent[3], ring.base);
}

TEST_F(XHCICommands, AtMost4096CommandsPerDoorbell) {
  auto& d = rig.driver;
  d.setRunning(false);
  // The ring has 4200 entries, so the 4097 commands fit without reaching a link TRB. The event
  // ring below is as large, so that the completions fit as well.
  d.commandRing() = testsupport::XHCIRing{rig.ram.alloc(16 * 4200, 64), 4200, 0, true};
  rig.ram.writeBytes(d.commandRing().base, std::vector<uint8_t>(16 * 4200, 0));
  d.setReg(reg::CRCR, d.commandRing().base | 1, 8);
  d.setUpEventRing({4200});
  d.setRunning(true);
  d.drainEvents();
  for (int i = 0; i < 4097; ++i) d.queueCommand({0, 0, T(trb::noOpCommand)});
  d.ringCommandDoorbell();
  EXPECT_EQ(d.drainEvents().size(), 4096u);
  // The command left over from the first doorbell isn't lost: it stays on the ring until the next
  // one.
  d.ringCommandDoorbell();
  EXPECT_EQ(d.drainEvents().size(), 1u);
}

TEST_F(XHCICommands, ALinkTRBPointingAtItselfEndsAfterTheCap) {
  auto& d = rig.driver;
  uint64_t at = d.commandRing().enqueue();
  // The link's target is its own address, and its cycle bit of 1 stays valid because the toggle is
  // off, so only the cap on TRBs per doorbell ends the loop.
  rig.ram.write(at, 8, at);
  rig.ram.write(at + 8, 4, 0);
  rig.ram.write(at + 12, 4, T(trb::link) | 1);  // no toggle: the controller spins on it
  d.ringCommandDoorbell();
  EXPECT_TRUE(d.drainEvents().empty());
  // 8 is bit 3, Command Ring Running: reaching the cap leaves the ring running.
  EXPECT_EQ(d.reg(reg::CRCR), 8u);
}

TEST_F(XHCICommands, DoorbellZeroWithATargetIsIgnored) {
  auto& d = rig.driver;
  d.queueCommand({0, 0, T(trb::noOpCommand)});
  d.ringCommandDoorbell(1);
  EXPECT_TRUE(d.drainEvents().empty());
  // CRCR reads 0, so the running bit was never set and the queued command wasn't touched.
  EXPECT_EQ(d.reg(reg::CRCR), 0u);
}

}  // namespace
}  // namespace davoz
