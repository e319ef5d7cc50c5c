/*
 * Drives the emulated keyboard, tablet, mouse and gamepad through the whole controller: a test
 * driver enumerates them over guest RAM, host input calls produce reports, and the tests read what
 * lands in the transfer buffers and the event ring. Most cases share a fixture that has all four
 * devices attached and the event ring drained. Reports and TDs each wait for the other, so the
 * order of host input, queued TDs and doorbells decides what a test sees. The rest check
 * descriptors, control requests, TD edge cases and the helper functions without a guest.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "vmm/usb/tests/XHCIRig.h"
#include "vmm/virtio/KeyCodes.h"

namespace davoz {
namespace {

using namespace xhci;
using Bytes = std::vector<uint8_t>;

// Builds the expected string descriptor: total length, type 3, then each character with a zero
// high byte. "DAVoz" has 5 characters, so the first byte is 2 + 2 * 5 = 12. This holds for ASCII
// only, and for at most 126 characters because the length is one byte.
Bytes utf16(const std::string& s) {
  Bytes d{static_cast<uint8_t>(2 + 2 * s.size()), 3};
  for (char c : s) d.insert(d.end(), {static_cast<uint8_t>(c), 0});
  return d;
}

struct DeviceCase {
  int port;
  uint8_t product;
  Bytes iface;     // interface descriptor
  Bytes endpoint;  // endpoint descriptor
  // Must stay below 256: the expected HID descriptor is built with this in the low byte and a
  // fixed zero in the high byte.
  uint16_t reportLength;
  const char* name;
  const char* serial;
  uint8_t firstReportBytes[4];
};

// Every device enumerated by the test driver: descriptors byte for byte.
TEST(USBHID, EveryDeviceEnumeratesByteExact) {
  const DeviceCase cases[] = {
      {1, 1, {9, 4, 0, 0, 1, 3, 1, 1, 0}, {7, 5, 0x81, 3, 8, 0, 10}, 63, "DAVoz USB Keyboard", "DAVOZ-KBD-1", {5, 1, 9, 6}},
      {2, 2, {9, 4, 0, 0, 1, 3, 0, 0, 0}, {7, 5, 0x81, 3, 8, 0, 10}, 72, "DAVoz USB Tablet", "DAVOZ-TAB-1", {5, 1, 9, 2}},
      {3, 3, {9, 4, 0, 0, 1, 3, 1, 2, 0}, {7, 5, 0x81, 3, 8, 0, 1}, 52, "DAVoz USB Mouse", "DAVOZ-MOU-1", {5, 1, 9, 2}},
      {4, 4, {9, 4, 0, 0, 1, 3, 0, 0, 0}, {7, 5, 0x81, 3, 16, 0, 1}, 87, "DAVoz Gamepad", "DAVOZ-PAD-1", {5, 1, 9, 5}},
  };
  XHCIRig rig(true);
  auto& d = rig.driver;
  d.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int slot = d.attach(c.port, c.port % 2 == 0);  // half of them through BSR first
    EXPECT_EQ(d.getDescriptor(slot, 1, 0, 18),
              (Bytes{0x12, 1, 0x10, 1, 0, 0, 0, 0x40, 0x09, 0x12, c.product, 0, 0, 1, 1, 2, 3, 1}));
    Bytes hid{9, 0x21, 0x11, 1, 0, 1, 0x22, static_cast<uint8_t>(c.reportLength), 0};
    // The total length 0x22 is 34: 9 bytes here, 9 for the interface, 9 for the HID descriptor and
    // 7 for the endpoint. The order of the inserts is part of what is compared.
    Bytes config{9, 2, 0x22, 0, 1, 1, 0, 0xA0, 0x32};
    config.insert(config.end(), c.iface.begin(), c.iface.end());
    config.insert(config.end(), hid.begin(), hid.end());
    config.insert(config.end(), c.endpoint.begin(), c.endpoint.end());
    // Asking for 255 bytes returns just the descriptor, while asking for 9 returns a cut-off
    // prefix whose total length field still names all 34 bytes.
    EXPECT_EQ(d.getDescriptor(slot, 2, 0, 255), config);
    EXPECT_EQ(d.getDescriptor(slot, 2, 0, 9), Bytes(config.begin(), config.begin() + 9));
    EXPECT_EQ(d.getDescriptor(slot, 3, 0, 255), (Bytes{4, 3, 9, 4}));
    EXPECT_EQ(d.getDescriptor(slot, 3, 1, 255), utf16("DAVoz"));
    EXPECT_EQ(d.getDescriptor(slot, 3, 2, 255), utf16(c.name));
    EXPECT_EQ(d.getDescriptor(slot, 3, 3, 255), utf16(c.serial));
    // HID and report descriptors belong to the interface; RefusedRequestsStall shows the report
    // descriptor being refused when it is asked of the device.
    EXPECT_EQ(d.getDescriptor(slot, 0x21, 0, 255, 1), hid);
    auto report = d.getDescriptor(slot, 0x22, 0, 255, 1);
    // Has to be an ASSERT, since the checks after it read the first four bytes and the last one.
    ASSERT_EQ(report.size(), c.reportLength);
    EXPECT_EQ(Bytes(report.begin(), report.begin() + 4), Bytes(c.firstReportBytes, c.firstReportBytes + 4));
    EXPECT_EQ(report.back(), 0xC0);
  }
  // The static descriptors of the report types must match what the USB devices serve, or the bytes
  // they build would be parsed by a different layout.
  USBHIDDevice pad(USBHIDDevice::Kind::gamepad), mouse(USBHIDDevice::Kind::mouse);
  auto pd = GamepadReport::reportDescriptor();
  EXPECT_EQ(Bytes(pd.begin(), pd.end()), Bytes(pad.reportDescriptor().begin(), pad.reportDescriptor().end()));
  auto md = RelativeMouseReport::reportDescriptor();
  EXPECT_EQ(Bytes(md.begin(), md.end()), Bytes(mouse.reportDescriptor().begin(), mouse.reportDescriptor().end()));
}

// Enumeration checks only the length, the first four bytes and the last byte of these descriptors.
// Here every byte is pinned, on bare devices without a controller.
TEST(USBHID, TheKeyboardAndTabletReportDescriptorsAreTheDocumentedBytes) {
  USBHIDDevice kbd(USBHIDDevice::Kind::keyboard), tab(USBHIDDevice::Kind::tablet);
  const Bytes keyboard{0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15,
                       0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08,
                       0x81, 0x01, 0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91,
                       0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00,
                       0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};
  const Bytes tablet{0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01,
                     0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01,
                     0x75, 0x05, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x00, 0x26, 0xFF,
                     0x7F, 0x35, 0x00, 0x46, 0xFF, 0x7F, 0x75, 0x10, 0x95, 0x02, 0x81, 0x02, 0x09, 0x38,
                     0x15, 0x81, 0x25, 0x7F, 0x35, 0x00, 0x45, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06,
                     0xC0, 0xC0};
  EXPECT_EQ(Bytes(kbd.reportDescriptor().begin(), kbd.reportDescriptor().end()), keyboard);
  EXPECT_EQ(Bytes(tab.reportDescriptor().begin(), tab.reportDescriptor().end()), tablet);
}

class USBReports : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.driver.start();
    kbd = rig.driver.attach(1);
    tab = rig.driver.attach(2);
    mouse = rig.driver.attach(3);
    pad = rig.driver.attach(4);
    // Removes the events left by enumeration, so that event counts in the tests cover only their
    // own transfers.
    rig.driver.drainEvents();
  }
  // Queues a TD and returns the report it receives, if any.
  std::optional<Bytes> report(int slot, uint32_t length = 16) {
    // If no report is waiting, the TD stays on the ring and takes the next one. After an
    // EXPECT_FALSE on this helper, the following report is therefore read with nextReport; another
    // call here would leave a spare TD behind. The default of 16 bytes exceeds the 8-byte keyboard
    // and 13-byte gamepad reports.
    rig.driver.queueInterruptIn(slot, length);
    return rig.driver.nextReport(slot);
  }
  // The game devices must be enabled, because the mouse and the gamepad sit on ports 3 and 4.
  XHCIRig rig{true};
  int kbd = 0, tab = 0, mouse = 0, pad = 0;
};

TEST_F(USBReports, SendKeyPutsTheKeyboardReportIntoTheTD) {
  auto& x = *rig.xhci;
  // Reports queue up in the device before any TD exists and come out in order. Linux code 30 is
  // usage 4 in the key array; 42 is a modifier, so it sets bit 1 of the first byte and takes no
  // key position.
  x.sendKey(30, true);
  x.sendKey(30, false);
  x.sendKey(42, true);
  x.sendKey(30, true);
  EXPECT_EQ(report(kbd), (Bytes{0, 0, 4, 0, 0, 0, 0, 0}));
  EXPECT_EQ(report(kbd), (Bytes{0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(report(kbd), (Bytes{2, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(report(kbd), (Bytes{2, 0, 4, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(report(kbd));
  // A key already held or not held queues nothing; an unmapped code is ignored.
  x.sendKey(30, true);
  x.sendKey(31, false);
  x.sendKey(84, true);
  EXPECT_FALSE(rig.driver.nextReport(kbd));
}

TEST_F(USBReports, ATDQueuedBeforeTheKeyIsFilledAtOnce) {
  rig.driver.queueInterruptIn(kbd, 8);
  EXPECT_FALSE(rig.driver.nextReport(kbd));
  // No doorbell follows this call: the report goes into the waiting TD through pumpLocked.
  // sendHIDKey takes the HID usage itself, not a Linux code.
  rig.xhci->sendHIDKey(0x04, true);
  EXPECT_EQ(rig.driver.nextReport(kbd), (Bytes{0, 0, 4, 0, 0, 0, 0, 0}));
}

TEST_F(USBReports, SevenKeysRollOver) {
  auto& x = *rig.xhci;
  const uint16_t codes[] = {30, 31, 32, 33, 34, 35, 36};
  for (uint16_t c : codes) x.sendKey(c, true);
  // Discards the reports for one to five keys; the sixth fills all six key positions.
  for (int i = 0; i < 5; ++i) report(kbd);
  EXPECT_EQ(report(kbd), (Bytes{0, 0, 4, 0x16, 7, 9, 0x0A, 0x0B}));
  // Six positions cannot hold seven keys, so all of them carry the rollover code 1 while the
  // modifier byte stays valid.
  EXPECT_EQ(report(kbd), (Bytes{0, 0, 1, 1, 1, 1, 1, 1}));
  x.sendKey(31, false);
  // The seventh key was remembered during rollover: with 0x16 gone, the other six appear in press
  // order, ending with 0x0D.
  EXPECT_EQ(report(kbd), (Bytes{0, 0, 4, 7, 9, 0x0A, 0x0B, 0x0D}));
}

TEST_F(USBReports, PointerWheelRelativeAndGamepad) {
  auto& x = *rig.xhci;
  // The arguments are out of range on purpose. X is clamped to 32767, sent as FF 7F, and Y to 0;
  // of the button mask 9, binary 1001, the lower three bits remain, which gives 1.
  x.sendPointer(40000, -5, 9);
  EXPECT_EQ(report(tab), (Bytes{1, 0xFF, 0x7F, 0, 0, 0}));
  x.sendPointer(40000, -5, 9);  // unchanged
  x.sendWheel(0);
  EXPECT_FALSE(report(tab));
  // Fills the TD left waiting above. 300 is clamped to 127, and the position and button are
  // repeated because the tablet report carries its full state.
  x.sendWheel(300);
  EXPECT_EQ(rig.driver.nextReport(tab), (Bytes{1, 0xFF, 0x7F, 0, 0, 0x7F}));
  x.sendWheel(-2);
  EXPECT_EQ(report(tab), (Bytes{1, 0xFF, 0x7F, 0, 0, 0xFE}));

  EXPECT_TRUE(x.relativeMouseReady());
  x.sendRelative(0, 0, 1, 0);
  // No movement and the same button, so nothing is queued.
  x.sendRelative(0, 0, 1, 0);
  // -300 is clamped to -127, which is 0x81 as a byte, and five button bits are kept, giving 0x1F.
  x.sendRelative(-300, 5, 0xFF, 1);
  EXPECT_EQ(report(mouse), (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(report(mouse), (Bytes{0x1F, 0x81, 5, 1}));
  EXPECT_FALSE(report(mouse));

  GamepadReport g;
  g.set(GamepadReport::Button::a, true);
  g.set(GamepadReport::Button::home, true);
  g.hat = GamepadReport::hatFor(true, false, false, true);
  g.lx = GamepadReport::axis(1.5f, false);
  g.ly = GamepadReport::axis(-0.5f, true);
  g.rt = GamepadReport::trigger(0.5f);
  x.sendGamepad(g);
  x.sendGamepad(g);  // unchanged
  // Button a is bit 0 and home bit 10, so the mask 0x0401 is sent as 01 04. Up and right give hat
  // 1. The X axis saturates at 0x7FFF, the inverted Y becomes 0x4000, and the half-pressed trigger
  // rounds to 128.
  EXPECT_EQ(report(pad), (Bytes{0x01, 0x04, 1, 0xFF, 0x7F, 0x00, 0x40, 0, 0, 0, 0, 0, 128}));
  EXPECT_FALSE(report(pad));
}

TEST_F(USBReports, TheQueueKeeps64WithTheNewestLast) {
  auto& x = *rig.xhci;
  for (int i = 0; i < 65; ++i) x.sendPointer(i + 1, 0, 0);
  // Each pass queues one TD, and the last one finds no report and ends the loop.
  std::vector<Bytes> got;
  while (auto r = report(tab)) got.push_back(*r);
  ASSERT_EQ(got.size(), 64u);
  // X ran from 1 to 65, and its low byte is byte 1. Position 64 is the one missing: when the queue
  // is full, the new report replaces the last one, so the guest still ends at the latest position.
  EXPECT_EQ(got[62][1], 63);
  EXPECT_EQ(got[63][1], 65);
}

TEST_F(USBReports, OneReportPerTDAndTwoChainedTRBsTakeEightBytes) {
  auto& x = *rig.xhci;
  auto& d = rig.driver;
  x.sendKey(30, true);
  x.sendKey(31, true);
  x.sendKey(32, true);
  EXPECT_EQ(report(kbd)->at(2), 4);
  EXPECT_EQ(report(kbd)->at(3), 0x16);
  // The third report across two chained 4-byte Normal TRBs.
  uint64_t a = rig.ram.alloc(4, 4, true), b = rig.ram.alloc(4, 4, true);
  auto& ring = d.transferRing(kbd, 3);
  // The eight bytes split 4 and 4. Both buffers fill exactly, so neither is short, and only the
  // second TRB has IOC: one success event, naming the last TRB.
  d.push(ring, {a, 4, trb::normal << 10 | trb::chain});
  uint64_t last = d.push(ring, {b, 4, trb::normal << 10 | trb::ioc});
  d.ringDoorbell(kbd, 3);
  auto ev = d.pollEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->trb.p, last);
  EXPECT_EQ(ev->code(), cc::success);
  EXPECT_EQ(rig.ram.readBytes(a, 4), (Bytes{0, 0, 4, 0x16}));
  EXPECT_EQ(rig.ram.readBytes(b, 4), (Bytes{7, 0, 0, 0}));
}

TEST_F(USBReports, NothingIsQueuedBeforeSetConfigurationAndSettingItDropsTheQueue) {
  auto& x = *rig.xhci;
  EXPECT_EQ(rig.driver.setConfiguration(kbd, 0), cc::success);
  x.sendKey(30, true);  // not configured: dropped, the key is still held
  EXPECT_EQ(rig.driver.setConfiguration(kbd, 1), cc::success);
  x.sendKey(31, true);
  x.sendKey(32, true);
  // Setting the same configuration again drops the two queued reports but does not release the
  // held keys.
  EXPECT_EQ(rig.driver.setConfiguration(kbd, 1), cc::success);
  EXPECT_FALSE(report(kbd));
  x.sendKey(33, true);  // fills the TD left waiting above
  // All four keys are present, including 30, which was pressed while unconfigured. Only the
  // reports were lost, never the key state.
  EXPECT_EQ(rig.driver.nextReport(kbd), (Bytes{0, 0, 4, 0x16, 7, 9, 0, 0}));
}

TEST_F(USBReports, StallHaltsEP0UntilResetEndpoint) {
  auto& d = rig.driver;
  auto r = d.control(kbd, {0x00, 7, 0x0100, 0, 8});  // SET_DESCRIPTOR with data
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].code(), cc::stallError);
  EXPECT_EQ(r.events[0].length(), 8u);  // reported on the data TRB with its length
  // Contexts are 32 bytes and the slot context comes first, so EP0 starts at offset 32. The low
  // three bits of its first word are the endpoint state.
  uint32_t ep0 = static_cast<uint32_t>(rig.ram.read(d.outputContext(kbd) + 32, 4));
  EXPECT_EQ(ep0 & 7, ep::halted);
  // Further doorbells are ignored until Reset Endpoint and Set TR Dequeue Pointer.
  auto& ring = d.transferRing(kbd, 1);
  d.push(ring, {USBSetup{0x80, 8, 0, 0, 0}.encode(), 8, trb::setupStage << 10 | trb::idt | trb::ioc});
  uint64_t status = d.push(ring, {0, 0, trb::statusStage << 10 | trb::ioc});
  d.ringDoorbell(kbd, 1);
  EXPECT_TRUE(d.drainEvents().empty());
  // Reset Endpoint takes EP0 from halted to stopped, which has to come before the dequeue pointer
  // is set. The doorbell then sets it running again. Bits 16 and up hold the endpoint ID, here 1.
  EXPECT_EQ(d.command({0, 0, trb::resetEndpoint << 10 | uint32_t(kbd) << 24 | 1u << 16}).code(), cc::success);
  // The Setup TRB lies 16 bytes before the Status TRB, so this resumes at the request pushed
  // during the halt. Bit 0 passes the ring's cycle state along.
  EXPECT_EQ(d.command({(status - 16) | (ring.cycle ? 1 : 0), 0,
                       trb::setTRDequeue << 10 | uint32_t(kbd) << 24 | 1u << 16})
                .code(),
            cc::success);
  d.ringDoorbell(kbd, 1);
  auto events = d.drainEvents();
  // Setup and Status both asked for an event.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].trb.p, status);
  EXPECT_EQ(events[1].code(), cc::success);
}

TEST_F(USBReports, RefusedRequestsStall) {
  auto& d = rig.driver;
  struct Case {
    const char* name;
    USBSetup setup;
  };
  const Case cases[] = {
      {"string 4", {0x80, 6, 0x0304, 0, 255}},
      {"configuration 1", {0x80, 6, 0x0201, 0, 255}},
      {"report descriptor to the device", {0x80, 6, 0x2200, 0, 255}},
      {"vendor request", {0xC0, 1, 0, 0, 1}},
      {"SET_CONFIGURATION 2", {0x00, 9, 2, 0, 0}},
      {"SET_INTERFACE 1", {0x01, 11, 1, 0, 0}},
      {"GET_REPORT output", {0xA1, 1, 0x0200, 0, 8}},
      {"class request 5", {0x21, 5, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(d.control(tab, c.setup).code, cc::stallError);
    // Each refusal halts EP0, so it is recovered before the next case; otherwise the following
    // request would never run. The dequeue pointer goes to the enqueue position, with nothing old
    // left to execute.
    d.command({0, 0, trb::resetEndpoint << 10 | uint32_t(tab) << 24 | 1u << 16});
    auto& ring = d.transferRing(tab, 1);
    d.command({ring.enqueue() | (ring.cycle ? 1 : 0), 0, trb::setTRDequeue << 10 | uint32_t(tab) << 24 | 1u << 16});
  }
}

TEST_F(USBReports, ClassAndStandardRequests) {
  auto& d = rig.driver;
  auto& x = *rig.xhci;
  // The LED state counts as unknown until the guest has sent its first output report.
  EXPECT_FALSE(x.keyboardLEDsKnown());
  Bytes two{2};
  EXPECT_EQ(d.control(kbd, {0x21, 9, 0x0200, 0, 1}, two).code, cc::success);
  EXPECT_EQ(x.keyboardLEDs(), 2);
  EXPECT_TRUE(x.keyboardLEDsKnown());
  EXPECT_EQ(d.control(tab, {0x21, 9, 0x0200, 0, 1}, two).code, cc::success);
  // The high byte of wValue is the idle rate, and the next request must read the same 0x2A back.
  EXPECT_EQ(d.control(kbd, {0x21, 10, 0x2A00, 0, 0}).code, cc::success);
  EXPECT_EQ(d.control(kbd, {0xA1, 2, 0, 0, 1}).data, Bytes{0x2A});
  EXPECT_EQ(d.control(kbd, {0x21, 11, 0, 0, 0}).code, cc::success);
  EXPECT_EQ(d.control(kbd, {0xA1, 3, 0, 0, 1}).data, Bytes{0});
  x.sendKey(29, true);
  // Reads the current state over EP0 without using an interrupt TD. Code 29 is a modifier too,
  // here bit 0.
  EXPECT_EQ(d.control(kbd, {0xA1, 1, 0x0100, 0, 8}).data, (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(d.control(kbd, {0x80, 0, 0, 0, 2}).data, (Bytes{0, 0}));
  // Setting feature 1, remote wakeup, shows up as bit 1 of the device status, so the answer
  // changes from 0 to 2.
  EXPECT_EQ(d.control(kbd, {0x00, 3, 1, 0, 0}).code, cc::success);
  EXPECT_EQ(d.control(kbd, {0x80, 0, 0, 0, 2}).data, (Bytes{2, 0}));
  EXPECT_EQ(d.control(kbd, {0x82, 0, 0, 0x81, 2}).data, (Bytes{0, 0}));
  EXPECT_EQ(d.control(kbd, {0x80, 8, 0, 0, 1}).data, Bytes{1});
  EXPECT_EQ(d.control(kbd, {0x81, 10, 0, 0, 1}).data, Bytes{0});
  // Answered by executeControlTDLocked itself; the device does not see this request.
  EXPECT_EQ(d.control(kbd, {0x00, 5, 9, 0, 0}).code, cc::success);  // SET_ADDRESS
}

TEST_F(USBReports, ShortAndExactDataStages) {
  auto& d = rig.driver;
  auto r = d.control(kbd, {0x80, 6, 0x0100, 0, 64});
  // The guest asked for 64 bytes and the descriptor has 18, so the short packet event reports 64 -
  // 18 = 46 left over. The status event follows it.
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].code(), cc::shortPacket);
  EXPECT_EQ(r.events[0].length(), 46u);
  EXPECT_EQ(r.data.size(), 18u);
  r = d.control(kbd, {0x80, 6, 0x0100, 0, 8});
  ASSERT_EQ(r.events.size(), 1u);  // the data TRB filled exactly: no event without IOC
  EXPECT_EQ(r.data, (Bytes{0x12, 1, 0x10, 1, 0, 0, 0, 0x40}));
}

TEST_F(USBReports, APartlyQueuedControlTDWaits) {
  auto& d = rig.driver;
  auto& ring = d.transferRing(kbd, 1);
  uint64_t buf = rig.ram.alloc(18, 8, true);
  d.push(ring, {USBSetup{0x80, 6, 0x0100, 0, 18}.encode(), 8, trb::setupStage << 10 | trb::idt | 3u << 16});
  d.ringDoorbell(kbd, 1);
  // With the Status Stage still absent, gathering gives up and leaves the dequeue pointer on the
  // Setup, so each later doorbell starts the TD from its beginning.
  EXPECT_TRUE(d.drainEvents().empty());
  d.push(ring, {buf, 18, trb::dataStage << 10 | 1u << 16});
  d.ringDoorbell(kbd, 1);
  EXPECT_TRUE(d.drainEvents().empty());
  uint64_t status = d.push(ring, {0, 0, trb::statusStage << 10 | trb::ioc});
  d.ringDoorbell(kbd, 1);
  auto events = d.drainEvents();
  // The 18 bytes fill the data TRB exactly and it has no IOC, so only the status reports.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].trb.p, status);
  EXPECT_EQ(rig.ram.readBytes(buf, 2), (Bytes{0x12, 1}));
}

TEST_F(USBReports, EventDataTRBsReportTheBytesMoved) {
  auto& d = rig.driver;
  rig.xhci->sendKey(30, true);
  auto& ring = d.transferRing(kbd, 3);
  uint64_t buf = rig.ram.alloc(16, 8, true);
  // The 8-byte report leaves this TRB short, but it has neither IOC nor ISP. The chained Event
  // Data TRB speaks for the TD: its own parameter instead of an address, the short packet code and
  // the 8 bytes moved.
  d.push(ring, {buf, 16, trb::normal << 10 | trb::chain});
  d.push(ring, {0xABCD00, 0, trb::eventData << 10 | trb::ioc});
  d.ringDoorbell(kbd, 3);
  auto ev = d.pollEvent();
  ASSERT_TRUE(ev);
  EXPECT_TRUE(ev->eventData());
  EXPECT_EQ(ev->trb.p, 0xABCD00u);
  EXPECT_EQ(ev->code(), cc::shortPacket);
  EXPECT_EQ(ev->length(), 8u);
}

TEST_F(USBReports, AShortTRBWithoutIOCOrISPStillEndsTheTD) {
  auto& d = rig.driver;
  rig.xhci->sendKey(30, true);
  auto& ring = d.transferRing(kbd, 3);
  uint64_t at = d.push(ring, {rig.ram.alloc(16, 8, true), 16, trb::normal << 10});
  d.ringDoorbell(kbd, 3);
  auto ev = d.pollEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->trb.p, at);
  EXPECT_EQ(ev->code(), cc::shortPacket);
  // This is the residual, 16 - 8, posted by the fallback at the end of writeDataStageLocked.
  EXPECT_EQ(ev->length(), 8u);
}

TEST_F(USBReports, ATDLongerThan512TRBsIsLeftAlone) {
  auto& d = rig.driver;
  // A report must be pending, since without one the interrupt service returns before it looks at
  // the ring.
  rig.xhci->sendKey(30, true);
  // A ring whose Link TRB points at itself with the cycle matching: never a complete TD.
  auto& ring = d.transferRing(kbd, 3);
  uint64_t at = ring.enqueue();
  rig.ram.write(at, 8, at);
  rig.ram.write(at + 8, 4, 0);
  // Written without the toggle flag, so the expected cycle stays the same and matches on every
  // visit; only the TRB limit ends the walk.
  rig.ram.write(at + 12, 4, trb::link << 10 | (ring.cycle ? 1 : 0));
  d.ringDoorbell(kbd, 3);
  EXPECT_TRUE(d.drainEvents().empty());
  // The endpoint context with index 3 starts at 32 * 3 and holds the dequeue pointer at offset 8.
  // Its low bits are flags and are masked off. An unmoved pointer shows that nothing was consumed.
  EXPECT_EQ(rig.ram.read(d.outputContext(kbd) + 32 * 3 + 8, 8) & ~0xFull, at);
  // 513 chained Normal TRBs: the same.
  d.command({0, 0, trb::stopEndpoint << 10 | uint32_t(kbd) << 24 | 3u << 16});
  uint64_t big = rig.ram.alloc(16 * 520, 64);
  for (int i = 0; i < 513; ++i) {
    uint64_t t = big + 16 * uint64_t(i);
    rig.ram.write(t, 8, rig.ram.alloc(8, 8));
    rig.ram.write(t + 8, 4, 8);
    // TRBs 0 to 511 are chained and number 512 ends the TD, which makes it one TRB longer than the
    // limit. Every cycle bit is 1, matching the state passed with the new pointer.
    rig.ram.write(t + 12, 4, trb::normal << 10 | (i < 512 ? trb::chain : trb::ioc) | 1);
  }
  d.command({big | 1, 0, trb::setTRDequeue << 10 | uint32_t(kbd) << 24 | 3u << 16});
  d.drainEvents();
  d.ringDoorbell(kbd, 3);
  EXPECT_TRUE(d.drainEvents().empty());
  EXPECT_EQ(rig.ram.read(d.outputContext(kbd) + 32 * 3 + 8, 8), big | 1);
}

TEST(USBHID, NoDeviceBehindTheSlotFailsWithATransactionError) {
  XHCIRig rig;
  auto& d = rig.driver;
  d.start();
  int slot = d.attach(1);
  d.drainEvents();
  d.setReg(d.portsc(1), portsc::ped);  // the port goes away under the slot
  auto r = d.control(slot, {0x80, 6, 0x0100, 0, 18});
  EXPECT_EQ(r.code, cc::usbTransactionError);
  // A missing device halts EP0 just as a STALL does; only the completion code differs.
  EXPECT_EQ(rig.ram.read(d.outputContext(slot) + 32, 4) & 7, ep::halted);
}

TEST(USBHID, WithoutGameDevicesTheMouseAndPadAreUnreachable) {
  XHCIRig rig;
  rig.driver.start();
  // Neither call has a device to reach, and both must simply return.
  rig.xhci->sendRelative(1, 1, 1, 0);
  rig.xhci->sendGamepad(GamepadReport{.buttons = 1});
  EXPECT_FALSE(rig.xhci->relativeMouseReady());
  EXPECT_FALSE(rig.xhci->hasGamepad());
  EXPECT_EQ(rig.xhci->usb2Ports(), 2);
  // The keyboard and tablet ports plus one USB 3 port.
  EXPECT_EQ(rig.xhci->numPorts(), 3);
}

TEST(USBHID, GamepadHelpers) {
  EXPECT_EQ(GamepadReport::hatFor(true, false, false, true), 1);
  // The arguments are up, down, left, right. Opposite directions cancel, so up, down and right
  // leave right, which is 2; with all four pressed nothing remains and the hat is at its neutral
  // 8.
  EXPECT_EQ(GamepadReport::hatFor(true, true, false, true), 2);
  EXPECT_EQ(GamepadReport::hatFor(true, true, true, false), 6);
  EXPECT_EQ(GamepadReport::hatFor(true, false, true, true), 0);
  EXPECT_EQ(GamepadReport::hatFor(false, true, true, true), 4);
  EXPECT_EQ(GamepadReport::hatFor(true, true, true, true), 8);
  EXPECT_EQ(GamepadReport::hatFor(false, true, true, false), 5);
  EXPECT_EQ(GamepadReport::axis(1.5f, false), 32767);
  EXPECT_EQ(GamepadReport::axis(-0.5f, true), 16384);
  // NaN fails every comparison, so clamping alone would not catch it; it has to count as centred.
  EXPECT_EQ(GamepadReport::axis(NAN, false), 0);
  // The range is symmetric, ending at -32767 and not -32768, so inverting an axis cannot overflow.
  EXPECT_EQ(GamepadReport::axis(-2.0f, false), -32767);
  EXPECT_EQ(GamepadReport::trigger(-1), 0);
  EXPECT_EQ(GamepadReport::trigger(0.5f), 128);
  // An infinite value reads as released, not as fully pressed.
  EXPECT_EQ(GamepadReport::trigger(INFINITY), 0);
  EXPECT_FALSE(GamepadReport::button(11));
  EXPECT_EQ(GamepadReport::button(10), GamepadReport::Button::home);
  // A default report must have its hat at neutral, because 0 would mean up.
  EXPECT_EQ(GamepadReport().bytes()[2], 8);
}

// Every Linux code the shared Mac key table produces reaches the USB keyboard.
TEST(USBHID, EveryKeyOfTheSharedMacTableHasAUsage) {
  for (auto [mac, linux] : macToLinuxKeyCodes) {
    EXPECT_TRUE(XHCIController::hidUsage(linux)) << "linux code " << linux;
  }
  EXPECT_EQ(XHCIController::hidUsage(30), 0x04);
  EXPECT_EQ(XHCIController::hidUsage(127), 0x65);
  EXPECT_EQ(XHCIController::hidUsage(119), 0x48);
  // Three ways to have no usage: code 0, a gap inside the range, and a number far beyond it.
  EXPECT_FALSE(XHCIController::hidUsage(0));
  EXPECT_FALSE(XHCIController::hidUsage(84));
  EXPECT_FALSE(XHCIController::hidUsage(500));
}

}  // namespace
}  // namespace davoz

namespace davoz {
namespace {

// Key presses, button presses and wheel turns are announced as host input (the board hands
// them to the display's latency statistics); releases, bare moves and unmapped keys are not.
TEST(USBHID, KeyDownsAndClicksAnnounceHostInput) {
  XHCIRig rig;
  int announced = 0;
  rig.xhci->setOnHostInput([&] { ++announced; });
  // The key was not held, so this release changes nothing.
  rig.xhci->sendKey(30, false);
  rig.xhci->sendPointer(5, 5, 0);
  rig.xhci->sendKey(84, true);  // unmapped
  EXPECT_EQ(announced, 0);
  rig.xhci->sendKey(30, true);
  EXPECT_EQ(announced, 1);
  // The pointer has not moved since the call above; the newly pressed button alone makes this
  // count.
  rig.xhci->sendPointer(5, 5, 1);
  EXPECT_EQ(announced, 2);
  // A wheel call is announced even with a delta of 0, although it queues no report.
  rig.xhci->sendWheel(0);
  EXPECT_EQ(announced, 3);
}

}  // namespace
}  // namespace davoz
