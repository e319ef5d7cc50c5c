#include <gtest/gtest.h>

#include "vmm/snapshot/tests/SnapshotConformance.h"
#include "vmm/snapshot/tests/SuspendErrorOf.h"
#include "vmm/usb/tests/XHCIOldRecords.h"
#include "vmm/usb/tests/XHCIRig.h"

namespace davoz {
namespace {

using namespace xhci;
using Bytes = std::vector<uint8_t>;

std::vector<uint8_t> save(Snapshotable& d) {
  StateWriter w;
  d.snapshotSave(w);
  return w.data;
}

void restore(Snapshotable& d, const std::vector<uint8_t>& payload) {
  restoreSnapshotSection(d, "dev:0@0:xhci", 1, payload);
}

// The controller keeps running in the rig's guest RAM; the fresh device of the conformance suite
// gets its own.
struct XHCITraits {
  using Device = XHCIController;
  static std::shared_ptr<XHCIController> make() {
    static testsupport::FakeGuestRAM mem(XHCIRig::kRAMBase, XHCIRig::kRAMSize);
    return std::make_shared<XHCIController>(mem, true);
  }
  static void exercise(XHCIController& x) {
    // Drive a rig's controller, then copy its state into `x` through a snapshot, so that the
    // suite sees slots, endpoints, segments, queued events and reports.
    auto rig = std::make_unique<XHCIRig>(true);
    auto& d = rig->driver;
    d.start({.eventSegments = {16, 8}});
    d.attach(1);
    d.attach(2, true);
    rig->xhci->sendKey(42, true);
    rig->xhci->sendKey(30, true);
    rig->xhci->sendPointer(100, 200, 1);
    d.control(1, {0x21, 9, 0x0200, 0, 1}, Bytes{1});
    for (int i = 0; i < 20; ++i) d.queueCommand({0, 0, trb::noOpCommand << 10});
    d.ringCommandDoorbell();
    restore(x, save(*rig->xhci));
  }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(XHCI, SnapshotConformance, XHCITraits);

namespace {

TEST(XHCISnapshot, KindAndVersion) {
  XHCIRig rig;
  EXPECT_EQ(rig.xhci->snapshotKind(), "xhci");
  EXPECT_EQ(rig.xhci->snapshotVersion(), 1u);
  EXPECT_FALSE(rig.xhci->snapshotBlocker());
}

TEST(XHCISnapshot, GameDevicesDoNotRestoreIntoAPlainController) {
  XHCIRig game(true), plain(false);
  auto e = errorOf([&] { restore(*plain.xhci, save(*game.xhci)); });
  EXPECT_EQ(e, SuspendError::mismatch("xHCI port sayısı: kayıtta 5, şimdi 3"));
  const Bytes old(std::begin(xhcifixture::kFourPortRecord), std::end(xhcifixture::kFourPortRecord));
  e = errorOf([&] { restore(*plain.xhci, old); });
  EXPECT_EQ(e, SuspendError::mismatch("xHCI port sayısı: kayıtta 4, şimdi 3"));
}

// Records saved before the controller had its USB 3 port: the USB 2 ports, slots, rings and
// devices come back as the current controller holds them, the USB 3 port empty, and the guest
// carries on where it was.
TEST(XHCISnapshot, RecordsWithoutTheUSB3PortRestore) {
  struct Case {
    bool game;
    Bytes record;
  };
  const Case cases[] = {
      {false, Bytes(std::begin(xhcifixture::kTwoPortRecord), std::end(xhcifixture::kTwoPortRecord))},
      {true, Bytes(std::begin(xhcifixture::kFourPortRecord), std::end(xhcifixture::kFourPortRecord))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.game ? "game devices" : "plain");
    // The guest's side as it was when the record was saved.
    XHCIRig rig(c.game);
    auto& d = rig.driver;
    d.start({.eventSegments = {16}});
    int kbd = d.attach(1);
    d.attach(2, true);
    d.control(kbd, {0x21, 9, 0x0200, 0, 1}, Bytes{2});
    rig.xhci->sendKey(30, true);
    rig.xhci->sendPointer(100, 200, 1);
    const Bytes now = save(*rig.xhci);

    auto resumed = std::make_shared<XHCIController>(rig.mem, c.game);
    restore(*resumed, c.record);
    EXPECT_EQ(save(*resumed), now);
    EXPECT_EQ(resumed->barRead(0, reg::PORTSC0 + reg::portStride * uint64_t(c.game ? 4 : 2), 4),
              portsc::pp | 5u << 5);
    EXPECT_EQ(resumed->keyboardLEDs(), 2);
    rig.xhci = resumed;
    d.queueInterruptIn(kbd, 16);
    EXPECT_EQ(d.nextReport(kbd), (Bytes{0, 0, 4, 0, 0, 0, 0, 0}));
  }
}

// The USB 3 port never carries a device, whatever a record says of it.
TEST(XHCISnapshot, ARecordCannotPutADeviceOnTheUSB3Port) {
  XHCIRig rig;
  auto& d = rig.driver;
  d.start();
  int slot = d.enableSlot();
  auto payload = save(*rig.xhci);
  // Port 3's PORTSC after the count, registers, pointers, booleans and two ports: CCS and PED.
  const size_t port3 = 4 + 16 + 16 + 2 + 32;
  ASSERT_EQ(payload[port3], 0xA0);
  payload[port3] |= portsc::ccs | portsc::ped;
  restore(*rig.xhci, payload);
  EXPECT_EQ(d.addressDevice(slot, 3), cc::usbTransactionError);
  rig.xhci->sendKey(30, true);
}

TEST(XHCISnapshot, DamagedPayloads) {
  XHCIRig rig;
  rig.driver.start();
  rig.driver.attach(1);
  auto payload = save(*rig.xhci);
  // Offsets: ports 4, registers 16, dcbaap/crDeq 16, booleans 2, ports 48, iman.. 12, erstba/erdp
  // 16, segment count 4 + 12, erSeg/erIdx 8, PCS 1, event count 4 (+16 each), IRQ 1, slot table 4.
  size_t crCycle = 4 + 16 + 16;
  size_t segCount = crCycle + 2 + 48 + 12 + 16;
  size_t erSeg = segCount + 4 + 12;
  size_t events = erSeg + 9;
  uint32_t queued = payload[events];
  size_t slotTable = events + 4 + 16 * queued + 1;
  size_t slot0 = slotTable + 4;
  size_t slot1 = slot0 + 1;
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
    SuspendError error;
  };
  const Case cases[] = {
      {"bad boolean", crCycle, 2, SuspendError::corrupt("dev:0@0:xhci: geçersiz mantıksal değer 2")},
      {"segment index", erSeg, 1, SuspendError::corrupt("dev:0@0:xhci: xHCI olay halkası dizini")},
      {"TRB index past its segment", erSeg + 4, 0xFF, SuspendError::corrupt("dev:0@0:xhci: xHCI olay halkası dizini")},
      {"TRB index with its top bit set", erSeg + 7, 0x80,
       SuspendError::corrupt("dev:0@0:xhci: xHCI olay halkası dizini")},
      {"slot table length", slotTable, 10, SuspendError::mismatch("xHCI yuva sayısı: kayıtta 10, şimdi 9")},
      {"slot presence 2", slot0, 2, SuspendError::corrupt("dev:0@0:xhci: geçersiz mantıksal değer 2")},
      {"endpoint presence 3", slot1 + 1 + 4 + 4 + 1 + 1, 3,
       SuspendError::corrupt("dev:0@0:xhci: geçersiz mantıksal değer 3")},
      {"too many segments", segCount, 17, SuspendError::corrupt("dev:0@0:xhci: xHCI olay halkası bölütleri")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto damaged = payload;
    damaged[c.at] = c.value;
    XHCIRig fresh;
    EXPECT_EQ(errorOf([&] { restore(*fresh.xhci, damaged); }), c.error);
  }
}

TEST(XHCISnapshot, AHugeKeyListLengthIsTruncation) {
  XHCIRig rig;
  rig.driver.start();
  auto payload = save(*rig.xhci);
  // The tablet's device payload is the last 24 bytes (no keys, no reports); its key list
  // length sits 7 bytes into it. Make it 2^32.
  size_t tablet = payload.size() - 24;
  ASSERT_EQ(payload[tablet + 7], 0);
  payload[tablet + 7 + 4] = 0x01;
  XHCIRig fresh;
  auto e = errorOf([&] { restore(*fresh.xhci, payload); });
  EXPECT_EQ(e.errorCase(), SuspendError::Case::truncated);
  EXPECT_NE(e.detail().find(": dizi uzunluğu "), std::string::npos) << e.detail();
}

TEST(XHCISnapshot, ResumedControllerDeliversQueuedReportsAndKnowsTheLEDs) {
  XHCIRig rig(true);
  auto& d = rig.driver;
  d.start();
  int kbd = d.attach(1);
  d.attach(2);
  d.attach(3);
  int pad = d.attach(4);
  d.control(kbd, {0x21, 9, 0x0200, 0, 1}, Bytes{4});
  rig.xhci->sendKey(30, true);
  GamepadReport g;
  g.lx = 100;
  rig.xhci->sendGamepad(g);
  d.queueInterruptIn(pad, 16);
  ASSERT_TRUE(d.nextReport(pad));
  auto payload = save(*rig.xhci);

  // The same guest RAM, a fresh controller: the guest carries on without enumerating again.
  auto resumed = std::make_shared<XHCIController>(rig.mem, true);
  restore(*resumed, payload);
  EXPECT_TRUE(resumed->keyboardLEDsKnown());
  EXPECT_EQ(resumed->keyboardLEDs(), 4);
  rig.xhci = resumed;
  d.queueInterruptIn(kbd, 16);
  EXPECT_EQ(d.nextReport(kbd), (Bytes{0, 0, 4, 0, 0, 0, 0, 0}));
  // The gamepad's last state is not restored: the same state is news again.
  d.queueInterruptIn(pad, 16);
  resumed->sendGamepad(g);
  auto r = d.nextReport(pad);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[3], 100);
}

TEST(XHCISnapshot, LEDsAreKnownAfterResumeEvenIfNeverWritten) {
  XHCIRig rig;
  auto payload = save(*rig.xhci);
  XHCIRig fresh;
  restore(*fresh.xhci, payload);
  EXPECT_TRUE(fresh.xhci->keyboardLEDsKnown());
  EXPECT_EQ(fresh.xhci->keyboardLEDs(), 0);
}

TEST(XHCISnapshot, ResumedWithTheLineHighRaisesItOnce) {
  XHCIRig rig;
  rig.driver.start();
  ASSERT_TRUE(rig.xhci->irqLevel());
  auto payload = save(*rig.xhci);
  XHCIRig fresh;
  fresh.irq.clear();
  restore(*fresh.xhci, payload);
  EXPECT_TRUE(fresh.irq.empty());
  fresh.xhci->snapshotResumed();
  EXPECT_EQ(fresh.irq, std::vector<bool>{true});
}

}  // namespace
}  // namespace davoz
