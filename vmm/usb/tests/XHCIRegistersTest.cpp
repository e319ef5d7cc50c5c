/*
 * Drives the xHCI controller's registers as a guest would and checks the values, events and
 * interrupt levels that come back. Each test but the PCI one builds its own XHCIRig, whose driver
 * and controller share one fake guest RAM; register writes go through barWrite, and commands and
 * events travel through rings in that RAM. Most tests call start first and then drain the port
 * change events that running the controller produces, so that later counts and interrupt checks
 * see only what the test itself caused. The last test compares trace text captured from standard
 * error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vmm/pci/PCIHost.h"
#include "vmm/testsupport/MMIOBus.h"
#include "vmm/testsupport/PCIDriver.h"
#include "vmm/usb/tests/XHCIRig.h"

namespace davoz {
namespace {

using namespace xhci;

TEST(XHCIRegisters, PCIIdentityAsTheFirmwareEnumeratesIt) {
  testsupport::FakeGuestRAM mem(0x4000'0000, 0x10000);
  auto host = std::make_shared<PCIHost>();
  // Added before the bus and driver touch the host, so that setUp finds a function in slot 8.
  host->add(std::make_shared<XHCIController>(mem, false), 8);
  testsupport::MMIOBus bus;
  bus.attach(host);
  testsupport::PCIDriver pci(bus);
  auto dev = pci.setUp(8);
  EXPECT_EQ(dev.vendorID, 0x1B36);
  EXPECT_EQ(dev.deviceID, 0x000D);
  EXPECT_EQ(dev.classCode, 0x0C0330u);
  EXPECT_EQ(dev.interruptPin, 1);
  // The subsystem pair: vendor 0x1AF4 in the low half, subsystem ID 0x1100 in the high half.
  EXPECT_EQ(pci.cfgRead(8, 0x2C), 0x11001AF4u);
  EXPECT_EQ(dev.bars[0].size, 0x10000u);
  for (int b = 1; b < 6; ++b) EXPECT_EQ(dev.bars[b].size, 0u) << b;
  // Without capabilities there is no MSI or MSI-X, which leaves the interrupt pin checked above.
  EXPECT_TRUE(pci.capabilities(8).empty());
}

// One read of BAR 0 and its exact result. `game` picks the controller variant, which changes the
// port count and with it some capability values.
struct CapabilityCase {
  uint64_t offset;
  int size;
  bool game;
  uint64_t value;
};

// Reads narrower than a dword return the bytes at that offset, little-endian: with 0x01000040 at
// 0, two bytes at 2 give 0x0100 and three bytes at 1 give 0x010000. An 8-byte read puts the dword
// at 4 in the upper half. In 0x03000108 the top byte is the port count, 3, which becomes 5 with
// game devices.
TEST(XHCIRegisters, CapabilityRegistersAndSubDwordReads) {
  const CapabilityCase cases[] = {
      {0x00, 4, false, 0x01000040}, {0x04, 4, false, 0x03000108}, {0x04, 4, true, 0x05000108},
      {0x08, 4, false, 0x40},       {0x0C, 4, false, 0},          {0x10, 4, false, 0x02000001},
      {0x14, 4, false, 0x2000},     {0x18, 4, false, 0x1000},     {0x1C, 4, false, 0},
      {0x02, 2, false, 0x0100},     {0x00, 1, false, 0x40},       {0x01, 3, false, 0x010000},
      {0x00, 8, false, 0x0300010801000040},
      // USB 2 ports from 1, then the USB 3 port after them; "USB " names both.
      {0x800, 4, false, 0x02000402}, {0x804, 4, false, 0x20425355}, {0x808, 4, false, 0x201},
      {0x808, 4, true, 0x401},      {0x80C, 4, false, 0},         {0x810, 4, false, 0x03000002},
      {0x814, 4, false, 0x20425355}, {0x818, 4, false, 0x103},   {0x818, 4, true, 0x105},
      {0x81C, 4, false, 0},         {0x820, 4, false, 0},         {0x48, 4, false, 1},
      {0x44, 4, false, 1},          {0x1024, 4, false, 4000},     {0x3000, 4, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.offset << " size " << c.size);
    // A rig per case, because the variant is fixed at construction.
    XHCIRig rig(c.game);
    EXPECT_EQ(rig.xhci->barRead(0, c.offset, c.size), c.value);
  }
  XHCIRig rig;
  // BAR 0 is the one BAR with registers; a read of another gives zero.
  EXPECT_EQ(rig.xhci->barRead(1, 0, 4), 0u);
}

TEST(XHCIRegisters, WritesOfOtherSizesAndToReadOnlyRegistersChangeNothing) {
  XHCIRig rig;
  auto& d = rig.driver;
  // The last argument is the access size: these registers take whole dwords, so the narrower
  // writes are dropped rather than merged in.
  d.setReg(reg::CONFIG, 5, 2);
  d.setReg(reg::USBCMD, 1, 1);
  d.setReg(reg::HCSPARAMS1, 0xFFFFFFFF);
  d.setReg(reg::DCBAAP, 0x12345678, 2);
  EXPECT_EQ(d.reg(reg::CONFIG), 0u);
  EXPECT_EQ(d.reg(reg::USBCMD), 0u);
  EXPECT_EQ(d.reg(reg::HCSPARAMS1), 0x03000108u);
  EXPECT_EQ(d.reg(reg::DCBAAP), 0u);
  // The array pointer is 64-byte aligned, so the low six bits are dropped: 0x7F becomes 0x40.
  d.setReg(reg::DCBAAP, 0x1234567F);
  EXPECT_EQ(d.reg(reg::DCBAAP), 0x12345640u);
  // Ten bits are kept.
  d.setReg(reg::CONFIG, 0xFFFFFFFF);
  EXPECT_EQ(d.reg(reg::CONFIG), 0x3FFu);
  // Bits 0, 2, 3, 8 to 11 and 13 read back. HCRST is left out because it would reset the
  // controller and wipe the value under test.
  d.setReg(reg::USBCMD, 0xFFFFFFFD);  // everything but HCRST
  EXPECT_EQ(d.reg(reg::USBCMD), 0x2F0Du);
}

TEST(XHCIRegisters, PortStatusAfterResetClearAndPortReset) {
  XHCIRig rig;
  auto& d = rig.driver;
  // Configured but not yet running, so the connect changes are still pending without an event.
  d.start({}, false);
  EXPECT_EQ(d.reg(d.portsc(1)), portsc::afterReset);
  // Writing CSC as 1 clears it. PP is 0 in the same write, yet power stays on: 0x6E1 is CCS, link
  // state 7, PP and speed 1.
  d.setReg(d.portsc(1), 0x00020000);
  EXPECT_EQ(d.reg(d.portsc(1)), 0x000006E1u);
  d.setRunning(true);
  auto changes = d.drainEvents();  // port 2 still had CSC set when R/S went to 1
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].type(), trb::portStatusChange);
  // The port number sits in bits 31 to 24 of the TRB's first quadword. Port 1 is silent because
  // its change was cleared before the run bit was set.
  EXPECT_EQ(changes[0].trb.p, 2ull << 24);
  EXPECT_EQ(changes[0].code(), cc::success);

  // The reset completes within the write, so the next read already shows the port enabled.
  d.setReg(d.portsc(1), portsc::pr);
  EXPECT_EQ(d.reg(d.portsc(1)), 0x00200603u);  // CCS PED PP PRC, U0, full speed
  auto ev = d.pollEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->trb.p, 1ull << 24);
  EXPECT_TRUE(d.reg(reg::USBSTS) & usbsts::pcd);
  // PED is cleared by writing 1 only; writing 0 keeps the port enabled.
  d.setReg(d.portsc(1), 0);
  EXPECT_TRUE(d.reg(d.portsc(1)) & portsc::ped);
  d.setReg(d.portsc(1), portsc::ped);
  EXPECT_FALSE(d.reg(d.portsc(1)) & portsc::ped);
}

TEST(XHCIRegisters, RunningReportsEveryPortWithAPendingChangeInPortOrder) {
  XHCIRig rig(true);
  rig.driver.start({}, true);
  auto events = rig.driver.drainEvents();
  // Four USB 2 ports start with a device connected; the fifth, USB 3, port has no change to
  // report.
  ASSERT_EQ(events.size(), 4u);
  for (int p = 0; p < 4; ++p) EXPECT_EQ(events[p].trb.p, uint64_t(p + 1) << 24);
}

TEST(XHCIRegisters, TheUSB3PortIsEmptyPoweredAndWarmResets) {
  // With PP at bit 9 and the link state in bits 8 to 5, this is 0x200 + 0xA0 = 0x2A0.
  const uint32_t empty = portsc::pp | 5u << 5;  // powered, RxDetect, nothing connected, no speed
  for (bool game : {false, true}) {
    SCOPED_TRACE(game ? "game devices" : "plain");
    XHCIRig rig(game);
    auto& d = rig.driver;
    // The USB 3 port follows the USB 2 ports, of which there are four or two.
    const int port = game ? 5 : 3;
    d.start({}, true);
    d.drainEvents();  // the USB 2 ports' connect changes
    // Kept to show at the end that nothing done to the USB 3 port leaked into port 1.
    const uint32_t usb2Port = d.reg(d.portsc(1));
    EXPECT_EQ(d.reg(d.portsc(port)), empty);
    EXPECT_EQ(d.reg(d.portsc(port) + 8), 0u);   // no link errors
    EXPECT_EQ(d.reg(d.portsc(port + 1)), 0u);  // past the last port
    // Port reset, enable and link-state writes find no device.
    for (uint32_t v : {portsc::pr, portsc::ped | portsc::pp, portsc::lws, portsc::lws | 3u << 5}) {
      d.setReg(d.portsc(port), v);
      EXPECT_EQ(d.reg(d.portsc(port)), empty) << std::hex << v;
    }
    EXPECT_TRUE(d.drainEvents().empty());
    // A warm reset completes at once with nothing found: WRC and PRC, and a change event.
    d.setReg(d.portsc(port), portsc::pp | portsc::wpr);
    EXPECT_EQ(d.reg(d.portsc(port)), empty | portsc::wrc | portsc::prc);
    auto events = d.drainEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type(), trb::portStatusChange);
    EXPECT_EQ(events[0].trb.p, uint64_t(port) << 24);
    // One write does two things: WRC and PRC are cleared by their 1 bits, while the wake bits are
    // plain storage and stay set.
    d.setReg(d.portsc(port), portsc::pp | portsc::wrc | portsc::prc | portsc::wakeBits);
    EXPECT_EQ(d.reg(d.portsc(port)), empty | portsc::wakeBits);
    // The USB 2 ports are untouched by all of it, and a controller reset empties the port again.
    EXPECT_EQ(d.reg(d.portsc(1)), usb2Port);
    d.setReg(reg::USBCMD, usbcmd::hcrst);
    // The wake bits written above are gone too.
    EXPECT_EQ(d.reg(d.portsc(port)), empty);
    EXPECT_EQ(d.reg(d.portsc(port - 1)), portsc::afterReset);
  }
}

TEST(XHCIRegisters, LinkStateWritesNeedLWSAndAnEnabledPort) {
  XHCIRig rig;
  auto& d = rig.driver;
  d.start({}, true);
  d.drainEvents();
  // Bits 8 to 5 hold the link state. It reads 7 until the port is reset, and 3 here asks for U3.
  d.setReg(d.portsc(1), 3u << 5);  // no LWS: ignored
  EXPECT_EQ((d.reg(d.portsc(1)) >> 5) & 0xF, 7u);
  d.setReg(d.portsc(1), portsc::lws | 3u << 5);  // port not enabled yet
  EXPECT_EQ((d.reg(d.portsc(1)) >> 5) & 0xF, 7u);
  d.resetPort(1);
  d.drainEvents();
  // PRC is written as 1 to clear the reset change. Entering U3 on request raises no event, unlike
  // the resume below.
  d.setReg(d.portsc(1), portsc::prc | portsc::lws | 3u << 5);
  EXPECT_EQ((d.reg(d.portsc(1)) >> 5) & 0xF, 3u);
  EXPECT_TRUE(d.drainEvents().empty());
  d.setReg(d.portsc(1), portsc::lws);  // resume to U0 from U3: PLC and an event
  EXPECT_EQ((d.reg(d.portsc(1)) >> 5) & 0xF, 0u);
  EXPECT_TRUE(d.reg(d.portsc(1)) & portsc::plc);
  EXPECT_EQ(d.drainEvents().size(), 1u);
}

// One entry stays free, since a completely full ring would look the same as an empty one. Of 20
// completions 15 fit in the 16 entries and 5 wait inside the controller.
TEST(XHCIRegisters, EventRingHoldsFifteenOfSixteenUntilERDPMoves) {
  XHCIRig rig;
  auto& d = rig.driver;
  d.start({.eventSegments = {16}}, true);
  d.drainEvents();
  for (int i = 0; i < 20; ++i) d.queueCommand({0, 0, trb::noOpCommand << 10});
  d.ringCommandDoorbell();
  int written = 0;
  while (d.pollEvent(false)) ++written;
  EXPECT_EQ(written, 15);
  // Moving ERDP is itself what makes the controller write the waiting events; no doorbell is
  // needed.
  d.writeERDP();  // room for the rest
  int more = 0;
  while (d.pollEvent()) ++more;
  EXPECT_EQ(more, 5);
}

TEST(XHCIRegisters, EventsSpanSegmentsAndToggleTheCycleAfterTheLast) {
  XHCIRig rig;
  auto& d = rig.driver;
  // Seven entries in all, of which six can be in use. Two port changes and 20 completions pass the
  // end of the last segment three times, so both cycle values are used. Five commands a round
  // always fit.
  d.start({.eventSegments = {4, 3}}, true);
  d.drainEvents();
  std::vector<uint64_t> sent, seen;
  for (int round = 0; round < 4; ++round) {
    // queueCommand returns the command's address, which its completion event carries back, so
    // comparing the lists checks both order and loss.
    for (int i = 0; i < 5; ++i) sent.push_back(d.queueCommand({0, 0, trb::noOpCommand << 10}));
    d.ringCommandDoorbell();
    while (auto ev = d.pollEvent()) seen.push_back(ev->trb.p);
  }
  EXPECT_EQ(seen, sent);
}

TEST(XHCIRegisters, EHBAndIPFollowUnreadEvents) {
  XHCIRig rig;
  auto& d = rig.driver;
  d.start({}, true);
  d.drainEvents();
  // IP is cleared by writing 1 and IE is kept by writing 1, hence 3 and not 1.
  d.setReg(reg::IMAN, 3);  // acknowledge the port change interrupt
  rig.irq.clear();
  d.queueCommand({0, 0, trb::noOpCommand << 10});
  d.queueCommand({0, 0, trb::noOpCommand << 10});
  d.ringCommandDoorbell();
  EXPECT_EQ(d.reg(reg::IMAN), 3u);
  EXPECT_EQ(d.reg(reg::ERDP) & 8, 8u);
  EXPECT_TRUE(d.reg(reg::USBSTS) & usbsts::eint);
  // Two completions raise the line once, as it is already high for the second.
  EXPECT_EQ(rig.irq, std::vector<bool>{true});
  // Acknowledge IP, consume one event and clear EHB: one remains, so IP and EHB come back.
  d.setReg(reg::IMAN, 3);
  EXPECT_EQ(rig.irq, (std::vector<bool>{true, false}));
  ASSERT_TRUE(d.pollEvent(false));
  d.writeERDP(true);
  EXPECT_EQ(d.reg(reg::IMAN), 3u);
  EXPECT_EQ(d.reg(reg::ERDP) & 8, 8u);
  // Consuming the last one and clearing EHB leaves both clear.
  d.setReg(reg::IMAN, 3);
  ASSERT_TRUE(d.pollEvent(false));
  d.writeERDP(true);
  // IE alone: no unread event is left to set IP again.
  EXPECT_EQ(d.reg(reg::IMAN), 2u);
  EXPECT_EQ(d.reg(reg::ERDP) & 8, 0u);
  // Writing EHB as 0 keeps it set.
  d.queueCommand({0, 0, trb::noOpCommand << 10});
  d.ringCommandDoorbell();
  d.writeERDP(false);
  EXPECT_EQ(d.reg(reg::ERDP) & 8, 8u);
  // EINT is also cleared by writing 1.
  d.setReg(reg::USBSTS, usbsts::eint);
  EXPECT_FALSE(d.reg(reg::USBSTS) & usbsts::eint);
}

TEST(XHCIRegisters, InterruptLineNeedsIPIEAndINTE) {
  XHCIRig rig;
  auto& d = rig.driver;
  d.start({.interrupts = false}, true);
  // Sets IE while INTE stays clear, so that each condition can be switched separately.
  d.setReg(reg::IMAN, 2);
  d.drainEvents();
  d.queueCommand({0, 0, trb::noOpCommand << 10});
  d.ringCommandDoorbell();
  EXPECT_EQ(d.reg(reg::IMAN), 3u);
  EXPECT_FALSE(rig.xhci->irqLevel());
  // The line follows the three bits themselves: setting INTE raises it at once for the event
  // already pending.
  d.setReg(reg::USBCMD, d.reg(reg::USBCMD) | usbcmd::inte);
  EXPECT_TRUE(rig.xhci->irqLevel());
  // IP is written as 0 and so is not acknowledged; the line falls because of IE alone.
  d.setReg(reg::IMAN, 0);  // IE off
  EXPECT_FALSE(rig.xhci->irqLevel());
  EXPECT_EQ(rig.irq.back(), false);
}

TEST(XHCIRegisters, CommandRingStopCompletesWithTheDequeuePointer) {
  XHCIRig rig;
  auto& d = rig.driver;
  d.start({}, true);
  d.drainEvents();
  d.ringCommandDoorbell();  // empty ring: CRR stays set
  // Bit 3, CRR, is all that reads back; the ring pointer is not shown.
  EXPECT_EQ(d.reg(reg::CRCR), 8u);
  d.setReg(reg::CRCR_HI, 0x1234);  // ignored while running
  d.setReg(reg::CRCR, 2);          // CS
  EXPECT_EQ(d.reg(reg::CRCR), 0u);
  auto ev = d.pollEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type(), trb::commandCompletion);
  EXPECT_EQ(ev->code(), cc::commandRingStopped);
  // No command ran, so the dequeue pointer is still the ring's base, and the ignored 0x1234 must
  // not show up in it.
  EXPECT_EQ(ev->trb.p, d.commandRing().base);
  EXPECT_EQ(ev->slot(), 0);
}

TEST(XHCIRegisters, AtMost256EventsWaitAndTheOldestAreDropped) {
  XHCIRig rig;
  auto& d = rig.driver;
  // 400 command TRBs let all 300 commands be queued before a single doorbell.
  d.start({.commandTRBs = 400, .eventSegments = {16}}, true);
  d.drainEvents();
  std::vector<uint64_t> sent;
  for (int i = 0; i < 300; ++i) sent.push_back(d.queueCommand({0, 0, trb::noOpCommand << 10}));
  d.ringCommandDoorbell();
  std::vector<uint64_t> seen;
  while (auto ev = d.pollEvent()) seen.push_back(ev->trb.p);
  // 15 written at once, 256 of the remaining 285 kept: the 29 after the first 15 were lost.
  ASSERT_EQ(seen.size(), 15u + 256u);
  EXPECT_EQ(std::vector<uint64_t>(seen.begin(), seen.begin() + 15),
            std::vector<uint64_t>(sent.begin(), sent.begin() + 15));
  // Index 44 is 15 + 29, and 300 - 44 leaves the 256 newest.
  EXPECT_EQ(std::vector<uint64_t>(seen.begin() + 15, seen.end()),
            std::vector<uint64_t>(sent.begin() + 44, sent.end()));
}

TEST(XHCIRegisters, ResetLowersTheLineAndHaltsEverything) {
  XHCIRig rig;
  auto& d = rig.driver;
  d.start({}, true);
  ASSERT_TRUE(rig.xhci->irqLevel());  // the port change events
  d.setReg(reg::USBCMD, usbcmd::hcrst);
  EXPECT_FALSE(rig.xhci->irqLevel());
  // HCHalted alone; the port change and interrupt bits are gone as well.
  EXPECT_EQ(d.reg(reg::USBSTS), 1u);
  EXPECT_EQ(d.reg(reg::IMOD), 4000u);
  EXPECT_EQ(d.reg(reg::ERSTSZ), 0u);
  EXPECT_EQ(d.reg(d.portsc(1)), portsc::afterReset);
  // Doorbells are ignored while halted.
  d.queueCommand({0, 0, trb::noOpCommand << 10});
  d.ringCommandDoorbell();
  // CRR stays clear, so the doorbell did not start the command ring.
  EXPECT_EQ(d.reg(reg::CRCR), 0u);
}

// Runs a guest's bring-up, a descriptor read, a refused request, two ignored writes, a stop and
// a reset; returns what the controller wrote to standard error, line by line.
std::vector<std::string> traceOfABringUp(bool trace) {
  XHCIRig rig(false, trace);
  // Capture begins after the rig is built, so the lines come from the calls below.
  testing::internal::CaptureStderr();
  rig.driver.start();
  const int slot = rig.driver.attach(1);
  rig.driver.control(slot, {0x80, 6, 0x0100, 0, 18});
  // Request 7 with type 0x00 is SET_DESCRIPTOR, which the device answers with a stall.
  rig.driver.control(slot, {0x00, 7, 0x0200, 0, 0});
  rig.xhci->barWrite(0, reg::USBSTS, 2, 0xFFFF);
  rig.xhci->barWrite(0, reg::PAGESIZE, 4, 0x1F);
  rig.driver.setRunning(false);
  rig.xhci->barWrite(0, reg::USBCMD, 4, 2);
  const std::string out = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  size_t at = 0;
  // `at` ends just past the last line feed, so it equals the size only if no unfinished line
  // follows.
  for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(out.substr(at, nl - at));
  EXPECT_EQ(at, out.size()) << "every line ends with a line feed";
  return lines;
}

TEST(XHCIRegisters, TraceLinesNameEachEventInTheControllersWords) {
  const auto lines = traceOfABringUp(true);
  // The setup fields are in hexadecimal except wL: 0x0100 prints as 100 and a length of 18 as 18.
  // usbcmd=5 is the run bit and INTE.
  const char* expected[] = {
      "xhci HCRST",
      "xhci olay halkası: 1 bölüt",
      "xhci çalıştır",
      "xhci irq=true iman=3 usbcmd=5",
      "xhci port 1 reset",
      "xhci komut tür=9 yuva=0",
      "xhci adres: yuva 1 port 1 bsr=false",
      "xhci kontrol yuva=1 bmRT=80 bR=6 wV=100 wL=18",
      "xhci kontrol yuva=1 bmRT=0 bR=7 wV=200 wL=0",
      "xhci STALL bR=7 wV=200",
      "xhci alt-dword yazımı yok sayıldı off=44 size=2",
      "xhci yok sayılan yazım off=48 v=1f",
      "xhci durdur",
  };
  // Presence is checked, not order, and other lines may appear between these.
  for (const char* line : expected) EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  for (const auto& line : lines) EXPECT_EQ(line.rfind("xhci ", 0), 0u) << line;
  // HCRST at the start of the bring-up and once more at the end.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "xhci HCRST"), 2);
  EXPECT_TRUE(traceOfABringUp(false).empty()) << "nothing without HV_TRACE";
}

}  // namespace
}  // namespace davoz
