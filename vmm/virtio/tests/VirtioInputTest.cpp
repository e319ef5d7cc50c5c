// The virtio keyboard and tablet: configuration answers, event batches into guest buffers, the
// pending limit, the status queue, and the key and event codes against the kernel's header.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "vmm/snapshot/SuspendError.h"
#include "vmm/virtio/KeyCodes.h"
#include "vmm/virtio/tests/SavedMMIORecords.h"
#include "vmm/virtio/tests/VirtioInputRig.h"

namespace davoz {
namespace {

using namespace virtiommio;
using testing::InputRig;
using Event = InputRig::Event;
using Mode = VirtioInput::Mode;

// Selects one configuration answer and returns its data. Select and subsel go out in one two-byte
// write, select in the low byte, so the device never shows an answer for a half-changed pair. The
// device's own size byte at Config + 2 decides how many bytes belong to the answer, and the rest
// of the 128-byte data area must read as zero, so leftovers of a longer earlier answer would fail
// here.
std::vector<uint8_t> answer(InputRig& rig, uint8_t select, uint8_t subsel) {
  rig.set(Config, select | subsel << 8, 2);
  auto size = rig.reg(Config + 2, 1);
  std::vector<uint8_t> data;
  for (uint64_t i = 0; i < size; ++i) data.push_back(static_cast<uint8_t>(rig.reg(Config + 8 + i, 1)));
  for (uint64_t i = size; i < 128; ++i) EXPECT_EQ(rig.reg(Config + 8 + i, 1), 0u) << "padding";
  return data;
}

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(VirtioInput, ConfigurationAnswers) {
  // Bit n of a code bitmap is bit n % 8 of byte n / 8. The buttons 0x110 to 0x112 are 272 to 274,
  // which gives byte 34, bits 0 to 2, hence 35 bytes ending in 0x07.
  std::vector<uint8_t> tabletKeys(35, 0);
  tabletKeys[34] = 0x07;
  // Five little-endian 32-bit words. The second is 0x7FFF = 32767, the upper bound that
  // sendPointer() clamps both axes to.
  const std::vector<uint8_t> absInfo{0, 0, 0, 0, 0xFF, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // An empty `data` means the device must report size 0. Bitmaps are as long as their last
  // non-zero byte: 0x03 for select 17, subsel 0 is event types 0 and 1, and the tablet's 0x0F adds
  // 2 and 3. Selects 1 and 3 give the same answer for another subsel, while for 17 and 18 the
  // subsel picks the event type or the axis.
  struct Case {
    Mode mode;
    uint8_t select, subsel;
    std::vector<uint8_t> data;
  } cases[] = {
      {Mode::keyboard, 1, 0, bytes("DAVoz Virtual Keyboard")},
      {Mode::keyboard, 1, 9, bytes("DAVoz Virtual Keyboard")},
      {Mode::tablet, 1, 0, bytes("DAVoz Virtual Tablet")},
      {Mode::keyboard, 2, 0, {}},
      {Mode::tablet, 4, 0, {}},
      {Mode::keyboard, 3, 0, {0x06, 0, 0x4B, 0x48, 0x01, 0, 0x01, 0}},
      {Mode::tablet, 3, 5, {0x06, 0, 0x4B, 0x48, 0x02, 0, 0x01, 0}},
      {Mode::keyboard, 17, 0, {0x03}},
      {Mode::tablet, 17, 0, {0x0F}},
      {Mode::keyboard, 17, 1,
       {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x1F, 0x00, 0x80, 0x01, 0x92, 0x16, 0x00, 0x60}},
      {Mode::tablet, 17, 1, tabletKeys},
      {Mode::keyboard, 17, 2, {}},
      {Mode::tablet, 17, 2, {0x00, 0x01}},
      {Mode::keyboard, 17, 3, {}},
      {Mode::tablet, 17, 3, {0x03}},
      {Mode::tablet, 17, 4, {}},
      {Mode::tablet, 18, 0, absInfo},
      {Mode::tablet, 18, 1, absInfo},
      {Mode::tablet, 18, 2, {}},
      {Mode::keyboard, 18, 0, {}},
      {Mode::keyboard, 0, 0, {}},
      {Mode::tablet, 255, 255, {}},
  };
  // A new rig for each row, so no selection carries over from the row before.
  for (const auto& c : cases) {
    InputRig rig(c.mode);
    EXPECT_EQ(answer(rig, c.select, c.subsel), c.data)
        << (c.mode == Mode::tablet ? "tablet" : "keyboard") << " select " << int(c.select)
        << " subsel " << int(c.subsel);
  }
}

// Delivery happens inside sendKey(): the buffers are posted beforehand and QueueNotify is never
// written. Status is not written either, so a ready queue is enough for events to flow.
TEST(VirtioInput, KeyBatchFillsOneBufferPerEventEachWithItsInterrupt) {
  InputRig rig;
  rig.setUpQueue(0);
  auto chains = rig.post(0, 2);
  rig.device.sendKey(30, true);
  // Eight little-endian bytes: type 1, code 30 = 0x1E, value 1 for pressed.
  EXPECT_EQ(rig.queues[0]->read(chains[0].buffers[0]),
            (std::vector<uint8_t>{0x01, 0x00, 0x1E, 0x00, 0x01, 0x00, 0x00, 0x00}));
  // The batch ends with a SYN event, which is all zeros. The used length of 8 below is what shows
  // that it was really written.
  EXPECT_EQ(rig.queues[0]->read(chains[1].buffers[0]), std::vector<uint8_t>(8, 0));
  auto used = rig.used(0);
  ASSERT_EQ(used.size(), 2u);
  EXPECT_EQ(used[0], (testsupport::VirtQueueDriver::Used{chains[0].head, 8}));
  EXPECT_EQ(used[1], (testsupport::VirtQueueDriver::Used{chains[1].head, 8}));
  // The line is set high once for each returned buffer, with no low level in between, because
  // nobody has acknowledged the first interrupt.
  EXPECT_EQ(rig.irq, (std::vector<bool>{true, true}));
  EXPECT_EQ(rig.reg(InterruptStatus), 1u);
}

TEST(VirtioInput, EventsWaitForReadyAndForBuffers) {
  InputRig rig;
  // Everything but the final QueueReady write is done, so the rings are filled in while the device
  // may not use them yet.
  rig.setUpQueue(0, 8, false);
  auto chains = rig.post(0, 3);
  // Press and release make two batches of two events: key 1, SYN, key 0, SYN. With three buffers,
  // the cut falls inside the second batch.
  rig.device.sendKey(44, true);
  rig.device.sendKey(44, false);
  EXPECT_TRUE(rig.irq.empty()) << "nothing offered before the queue is ready";
  rig.set(QueueReady, 1);  // offers three of the four pending events
  EXPECT_EQ(rig.used(0).size(), 3u);
  EXPECT_EQ(rig.event(chains[0]), (Event{1, 44, 1}));
  EXPECT_EQ(rig.event(chains[1]), (Event{0, 0, 0}));
  EXPECT_EQ(rig.event(chains[2]), (Event{1, 44, 0}));
  // One buffer more than the device needs. It has to stay unused, which shows that delivered
  // events are not sent a second time.
  auto last = rig.post(0, 2);
  rig.set(QueueNotify, 0);
  EXPECT_EQ(rig.used(0).size(), 1u) << "only the SYN was still pending";
  EXPECT_EQ(rig.event(last[0]), (Event{0, 0, 0}));
}

// The runner routes host input by this: a driver counts from DRIVER_OK until it resets the
// device.
TEST(VirtioInput, DriverIsReadyFromDriverOKUntilReset) {
  InputRig rig;
  EXPECT_FALSE(rig.device.driverReady());
  rig.set(Status, 1 | 2 | 8);  // acknowledge, driver, features OK
  rig.setUpQueue(0);
  // A ready event queue does not count by itself. driverReady() turns true with the status bit of
  // value 4, written next.
  EXPECT_FALSE(rig.device.driverReady());
  rig.set(Status, 1 | 2 | 8 | 4);
  EXPECT_TRUE(rig.device.driverReady());
  // Writing 0 to Status is the device reset, and it takes the driver's readiness with it.
  rig.set(Status, 0);
  EXPECT_FALSE(rig.device.driverReady());
}

// Four buffers are offered in ring order: too short, read-only for the device, outside RAM, and
// usable. The key event has to wait at the front of the pending list until the fourth, or the
// guest would lose a key press.
TEST(VirtioInput, UnusableBuffersComeBackEmptyAndKeepTheEvent) {
  InputRig rig;
  auto& q = rig.setUpQueue(0);
  auto small = rig.post(0, 1, 4);
  std::vector<uint8_t> readOnly(8, 0xAA);
  auto ro = q.chain().readable(readOnly).build();
  // A descriptor pointing outside guest RAM.
  q.writeDescriptor(7, 0x1000, 8, VirtQueue::WRITE, 0);
  q.makeAvailable(7);
  auto good = rig.post(0, 1);
  rig.device.sendKey(16, true);
  // The three unusable buffers return with length 0, which tells the driver that nothing was
  // written. The good one takes the key event, and the SYN stays pending because no buffer is
  // left.
  auto used = rig.used(0);
  ASSERT_EQ(used.size(), 4u);
  EXPECT_EQ(used[0], (testsupport::VirtQueueDriver::Used{small[0].head, 0}));
  EXPECT_EQ(used[1], (testsupport::VirtQueueDriver::Used{ro.head, 0}));
  EXPECT_EQ(used[2], (testsupport::VirtQueueDriver::Used{7, 0}));
  EXPECT_EQ(used[3], (testsupport::VirtQueueDriver::Used{good[0].head, 8}));
  EXPECT_EQ(rig.event(good[0]), (Event{1, 16, 1}));
  // The device must leave a buffer it may only read untouched, even though the event would have
  // fitted its eight bytes.
  EXPECT_EQ(q.read(ro.buffers[0]), readOnly);
  // Buffers returned empty raise the interrupt as well, so the driver learns that it can reclaim
  // them.
  EXPECT_EQ(rig.irq.size(), 4u);
}

// An event is eight bytes and the head descriptor has room for it, so the device has no reason to
// follow the chain. Broken links behind the head must neither cost the event nor hang the device.
TEST(VirtioInput, OnlyTheHeadDescriptorOfAnEventBufferCounts) {
  InputRig rig;
  auto& q = rig.setUpQueue(0);
  auto badLink = rig.post(0, 1)[0];
  auto loop = rig.post(0, 1)[0];
  // NEXT makes the `next` field count. Both buffers are already posted, so the descriptors are
  // rewritten in place with the same address and length, and just the link changes.
  const uint16_t next = VirtQueue::WRITE | VirtQueue::NEXT;
  // Index 999 lies far outside the queue of 8.
  q.writeDescriptor(badLink.head, badLink.buffers[0].address, 8, next, 999);
  // This descriptor names itself as its successor, so a walk along the chain would not end.
  q.writeDescriptor(loop.head, loop.buffers[0].address, 8, next, loop.head);
  rig.device.sendKey(30, true);
  auto used = rig.used(0);
  ASSERT_EQ(used.size(), 2u);
  EXPECT_EQ(used[0], (testsupport::VirtQueueDriver::Used{badLink.head, 8}));
  EXPECT_EQ(used[1], (testsupport::VirtQueueDriver::Used{loop.head, 8}));
  EXPECT_EQ(rig.event(badLink), (Event{1, 30, 1}));
  EXPECT_EQ(rig.event(loop), (Event{0, 0, 0}));
}

// The steps share one device, because each expectation depends on the buttons of the step before.
// Bits 0, 1 and 2 stand for codes 0x110, 0x111 and 0x112. Going from 1 to 6 releases the first and
// presses the other two; 0xFE then masks to 6 again, so no button event follows. Both coordinates
// are sent each time, even when they have not moved.
TEST(VirtioInput, PointerBatchesClampAndReportChangedButtons) {
  InputRig rig(Mode::tablet);
  rig.setUpQueue(0, 16);
  struct Step {
    int64_t x, y;
    uint8_t buttons;
    std::vector<Event> events;
  } steps[] = {
      {100, 200, 0, {{3, 0, 100}, {3, 1, 200}, {0, 0, 0}}},
      {40000, -5, 1, {{3, 0, 32767}, {3, 1, 0}, {1, 0x110, 1}, {0, 0, 0}}},
      {40000, -5, 1, {{3, 0, 32767}, {3, 1, 0}, {0, 0, 0}}},
      {0x7FFF, 0x8000, 6, {{3, 0, 32767}, {3, 1, 32767}, {1, 0x110, 0}, {1, 0x111, 1}, {1, 0x112, 1}, {0, 0, 0}}},
      {-1, 1, 0xFE, {{3, 0, 0}, {3, 1, 1}, {0, 0, 0}}},  // bits above 2 are not buttons
  };
  for (const auto& s : steps) {
    // After the first step five of the eight buffers are still posted, so later batches may be
    // written before deliver() notifies. It collects used buffers in ring order, so the result is
    // the same either way.
    rig.device.sendPointer(s.x, s.y, s.buttons);
    EXPECT_EQ(rig.deliver(8), s.events) << s.x << "," << s.y << " buttons " << int(s.buttons);
  }
}

TEST(VirtioInput, WheelWrapsAndKeyboardIgnoresPointerInput) {
  InputRig tablet(Mode::tablet);
  tablet.setUpQueue(0);
  tablet.device.sendWheel(-3);
  // The wheel value is cut to 32 bits: 2^32 + 2 arrives as 2.
  tablet.device.sendWheel((int64_t{1} << 32) + 2);
  EXPECT_EQ(tablet.deliver(8), (std::vector<Event>{{2, 8, -3}, {0, 0, 0}, {2, 8, 2}, {0, 0, 0}}));

  InputRig keyboard;
  keyboard.setUpQueue(0);
  keyboard.device.sendWheel(1);
  keyboard.device.sendPointer(5, 5, 1);
  // Code 0x110 is beyond the 16-byte key bitmap the keyboard announces, so sendKey() does not
  // check codes against it. The two calls before leave no trace, not even a SYN.
  keyboard.device.sendKey(0x110, true);  // any code goes through sendKey
  EXPECT_EQ(keyboard.deliver(8), (std::vector<Event>{{1, 0x110, 1}, {0, 0, 0}}));
}

// The pending list holds at most 256 events, and a batch that does not fit is dropped whole, so
// the guest never sees a batch without its closing SYN. No queue is set up during the filling, so
// nothing drains.
TEST(VirtioInput, FullPendingListDropsWholeBatches) {
  InputRig rig(Mode::tablet);
  // 255 pending events: 127 key batches and one extra via a 3-event pointer batch (3 + 252).
  rig.device.sendPointer(1, 1, 0);
  // Even rounds press and odd rounds release. The last round is 125, a release, which is the key
  // event checked further down.
  for (int i = 0; i < 126; ++i) rig.device.sendKey(30, i % 2 == 0);
  rig.device.sendKey(31, true);             // 255 + 2 > 256: dropped
  rig.device.sendPointer(2, 2, 1);          // 255 + 4: dropped, buttons not remembered
  rig.device.sendWheel(1);                  // dropped
  rig.setUpQueue(0, 64);
  std::vector<Event> all;
  // The first four rounds bring 60 events each and the fifth the remaining 15. A round stays below
  // the queue size of 64, since the driver has no more descriptors than that.
  for (int round = 0; round < 5; ++round) {
    auto part = rig.deliver(60);
    all.insert(all.end(), part.begin(), part.end());
  }
  ASSERT_EQ(all.size(), 255u);
  EXPECT_EQ(all.back(), (Event{0, 0, 0}));
  // The last key event is the release of 30, so the press of 31 did not get in, although there was
  // room for one of its two events.
  EXPECT_EQ(all[all.size() - 2], (Event{1, 30, 0}));
  // With the list empty again the next press is reported as a change.
  rig.device.sendPointer(2, 2, 1);
  EXPECT_EQ(rig.deliver(8), (std::vector<Event>{{3, 0, 2}, {3, 1, 2}, {1, 0x110, 1}, {0, 0, 0}}));
}

// Queue 1 carries events from the guest to the device, such as this one of type 0x11. The device
// writes nothing back, so the used length is 0, but each buffer must return with an interrupt or
// the driver would run out of them.
TEST(VirtioInput, StatusQueueIsDrainedWithEmptyElements) {
  InputRig rig;
  rig.setUpQueue(1);
  std::vector<uint8_t> led{0x11, 0, 0, 0, 1, 0, 0, 0};
  for (int i = 0; i < 3; ++i) rig.queues[1]->chain().readable(led).build();
  rig.set(QueueNotify, 1);
  auto used = rig.used(1);
  ASSERT_EQ(used.size(), 3u);
  for (const auto& u : used) EXPECT_EQ(u.length, 0u);
  EXPECT_EQ(rig.irq.size(), 3u);
  // A second notify with nothing new posted must not return the same buffers again.
  rig.set(QueueNotify, 1);
  EXPECT_TRUE(rig.used(1).empty());
}

// Saves a tablet in the middle of a batch, wipes the device and restores it. Each piece of state
// is given a value other than its reset value first, so a field left out of the record would show.
TEST(VirtioInput, SnapshotCarriesRegistersQueuesPendingEventsAndButtons) {
  InputRig rig(Mode::tablet);
  rig.set(Status, 0xF);
  rig.setUpQueue(0);
  // Queue 1 is set up last, which leaves QueueSel at 1 for the check after the restore.
  rig.setUpQueue(1);
  rig.set(DeviceFeaturesSel, 1);
  rig.device.sendPointer(10, 20, 1);  // four events, no buffers: all pending
  ASSERT_EQ(rig.deliver(1), (std::vector<Event>{{3, 0, 10}}));  // interruptStatus 1, three left
  // Select 0x11 = 17 in the low byte, subsel 1 in the high byte.
  rig.set(Config, 0x0111, 2);
  StateWriter writer;
  rig.window->snapshotSave(writer);
  EXPECT_EQ(rig.device.snapshotKind(), "virtio-input-tablet");
  EXPECT_EQ(InputRig().device.snapshotKind(), "virtio-input-keyboard");
  // Registers, bytes, queue count, two queues, pending count, three 8-byte blobs.
  EXPECT_EQ(writer.data.size(), 20u + 3 + 4 + 2 * 31 + 4 + 3 * 16);

  // Reset clears queues, pending events and buttons; selectors are changed by hand. The guest's
  // rings stay in its RAM, as across a real suspend.
  rig.set(Status, 0);
  rig.set(DeviceFeaturesSel, 0);
  rig.set(QueueSel, 0);
  rig.set(Config, 0x0203, 2);
  rig.irq.clear();
  StateReader reader(writer.data, "virtio-input");
  // The rig's queue drivers are kept and not set up again, so the restored ring positions must
  // match the rings in RAM, or events would land in the wrong buffers.
  rig.window->snapshotRestore(reader, 1);
  EXPECT_TRUE(reader.atEnd());
  // Restoring must not touch the interrupt line. snapshotResumed() raises it later because the
  // restored InterruptStatus is still 1.
  EXPECT_TRUE(rig.irq.empty());
  EXPECT_EQ(rig.reg(Status), 0xFu);
  EXPECT_EQ(rig.reg(InterruptStatus), 1u);
  EXPECT_EQ(rig.reg(DeviceFeatures), 1u);
  EXPECT_EQ(rig.reg(QueueReady), 1u) << "QueueSel 1 restored";
  EXPECT_EQ(rig.reg(Config, 2), 0x0111u);
  rig.window->snapshotResumed();
  EXPECT_EQ(rig.irq, std::vector<bool>{true});
  // The remaining events continue where the device stopped, and the pressed button is
  // remembered.
  rig.device.sendPointer(10, 20, 1);
  EXPECT_EQ(rig.deliver(8), (std::vector<Event>{{3, 1, 20}, {1, 0x110, 1}, {0, 0, 0},
                                                {3, 0, 10}, {3, 1, 20}, {0, 0, 0}}));
}

// Each damaged record must be refused with the right kind of error, and the device's own pending
// events must survive the attempt. That requires the whole list to be read before the old one is
// replaced.
TEST(VirtioInput, RestoreRefusesBadPayloads) {
  StateWriter good;
  InputRig(Mode::keyboard).window->snapshotSave(good);
  // Builds a record that claims one pending event. A fresh device's record ends in a four-byte
  // count of 0; it is cut off, replaced by 1, and followed by a raw eight-byte length and the
  // given bytes, which need not agree.
  auto withPending = [](std::vector<uint8_t> blobLength, std::vector<uint8_t> blob) {
    StateWriter w;
    InputRig rig;
    rig.window->snapshotSave(w);
    w.data.resize(w.data.size() - 4);
    w.u32(1);
    w.data.insert(w.data.end(), blobLength.begin(), blobLength.end());
    w.data.insert(w.data.end(), blob.begin(), blob.end());
    return w.data;
  };
  // Changes one byte of a valid record. Offset 23 follows 20 bytes of registers and 3 single
  // bytes, and is the low byte of the queue count. The first queue starts at 27, so 31 lies inside
  // it, on a boolean.
  auto patched = [&](size_t at, uint8_t value) {
    auto d = good.data;
    d.at(at) = value;
    return d;
  };
  struct Case {
    std::vector<uint8_t> payload;
    SuspendError::Case error;
    std::string text;
  } cases[] = {
      {patched(23, 3), SuspendError::Case::mismatch, "virtio-input kuyruk sayısı"},
      {patched(31, 2), SuspendError::Case::corrupt, "virtio-input: geçersiz mantıksal değer 2"},
      {withPending({0xFF, 0xFF, 0, 0, 0, 0, 0, 0}, {}), SuspendError::Case::truncated,
       "virtio-input: dizi uzunluğu 65535"},
      {withPending({4, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 2, 0}), SuspendError::Case::corrupt,
       "virtio-input: geçersiz olay uzunluğu 4"},
      {std::vector<uint8_t>(good.data.begin(), good.data.end() - 1), SuspendError::Case::truncated, ""},
  };
  for (const auto& c : cases) {
    InputRig rig;
    rig.device.sendKey(30, true);  // two events pending before the failed restore
    StateReader reader(c.payload, "virtio-input");
    try {
      rig.window->snapshotRestore(reader, 1);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const SuspendError& e) {
      EXPECT_EQ(e.errorCase(), c.error) << e.description();
      EXPECT_NE(e.description().find(c.text), std::string::npos) << e.description();
    }
    // The queue is set up after the failed restore, so the check rests on the pending list and not
    // on whatever queue state was left.
    rig.setUpQueue(0);
    EXPECT_EQ(rig.deliver(4), (std::vector<Event>{{1, 30, 1}, {0, 0, 0}})) << "pending list kept: " << c.text;
  }
}

// The drive savedTabletRecord was saved from.
void driveSavedTablet(InputRig& rig) {
  // The saved bytes depend on this sequence: the selectors keep their last values, and one buffer
  // for four events leaves three pending. A change here breaks the comparison with
  // savedTabletRecord.
  rig.set(Status, 0xF);
  rig.setUpQueue(0);
  rig.setUpQueue(1);
  rig.set(DeviceFeaturesSel, 1);
  rig.set(DriverFeaturesSel, 1);
  rig.set(DriverFeatures, 1);
  rig.device.sendPointer(10, 20, 1);
  // A failing ASSERT_EQ leaves just this function, and the calling test goes on.
  ASSERT_EQ(rig.deliver(1), (std::vector<Event>{{3, 0, 10}}));
  rig.set(Config, 0x0111, 2);
}

// Pins the stored format byte for byte, so that suspended machines can still be restored. A round
// trip alone would not notice a change made to both saving and restoring.
TEST(VirtioInput, TheRecordKeepsItsBytesAndKind) {
  InputRig rig(Mode::tablet);
  driveSavedTablet(rig);
  EXPECT_EQ(rig.window->snapshotKind(), "virtio-input-tablet");
  EXPECT_EQ(InputRig(Mode::keyboard).window->snapshotKind(), "virtio-input-keyboard");
  StateWriter w;
  rig.window->snapshotSave(w);
  EXPECT_EQ(w.data, testing::savedTabletRecord);
}

TEST(VirtioInput, ASavedRecordRestoresAndItsEventsFollow) {
  InputRig rig(Mode::tablet);
  // The saved drive again, for the rings in RAM; then a reset and other selectors, so that only
  // the record brings the registers, the queues, the buttons and the pending events back.
  driveSavedTablet(rig);
  rig.set(Status, 0);
  rig.set(DeviceFeaturesSel, 0);
  rig.set(DriverFeaturesSel, 0);
  rig.set(QueueSel, 0);
  rig.set(Config, 0x0203, 2);
  rig.irq.clear();
  restoreSnapshotSection(*rig.window, "dev:0@b010600:virtio-input-tablet", 1, testing::savedTabletRecord);
  EXPECT_TRUE(rig.irq.empty());
  EXPECT_EQ(rig.reg(Status), 0xFu);
  EXPECT_EQ(rig.reg(InterruptStatus), 1u);
  EXPECT_EQ(rig.reg(DeviceFeatures), 1u) << "DeviceFeaturesSel 1";
  EXPECT_EQ(rig.reg(QueueReady), 1u) << "QueueSel 1";
  EXPECT_EQ(rig.reg(Config, 2), 0x0111u);
  StateWriter again;
  rig.window->snapshotSave(again);
  // Saving again at once gives the same bytes, so the restore lost nothing, including fields no
  // register check above covers.
  EXPECT_EQ(again.data, testing::savedTabletRecord);
  rig.window->snapshotResumed();
  EXPECT_EQ(rig.irq, std::vector<bool>{true});
  // The three pending events, then a new batch: the button stays pressed, so it is not sent.
  rig.device.sendPointer(30, 40, 1);
  EXPECT_EQ(rig.deliver(8), (std::vector<Event>{{3, 1, 20}, {1, 0x110, 1}, {0, 0, 0},
                                                {3, 0, 30}, {3, 1, 40}, {0, 0, 0}}));
}

// A restored device whose driver had its event queue up, with or without DRIVER_OK, takes host
// events into buffers the guest posts after the restore, before it notifies.
TEST(VirtioInput, ARestoredEventQueueTakesEventsBeforeTheGuestNotifies) {
  for (bool driverOK : {true, false}) {
    SCOPED_TRACE(driverOK ? "DRIVER_OK" : "queue ready only");
    InputRig rig;
    // Without this write Status stays 0, and just the ready queue shows that a driver is there.
    if (driverOK) rig.set(Status, 0xF);
    rig.setUpQueue(0);
    StateWriter saved;
    rig.window->snapshotSave(saved);
    // The reset forgets the live queue, so the events below can arrive only through the restored
    // one.
    rig.set(Status, 0);
    StateReader reader(saved.data, "virtio-input");
    rig.window->snapshotRestore(reader, 1);
    // No QueueNotify follows. sendKey() has to look for new buffers itself, or input would stall
    // until the guest's next notify.
    rig.post(0, 2);
    rig.device.sendKey(30, true);
    EXPECT_EQ(rig.used(0).size(), 2u);
  }
}

// Numeric #defines of a kernel header.
std::map<std::string, long> kernelDefines(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::map<std::string, long> defines;
  // Takes names defined as a plain hex or decimal number. Aliases of other names and expressions
  // in brackets do not match and are left out.
  std::regex line(R"(^#define\s+(\w+)\s+(0x[0-9a-fA-F]+|[0-9]+)\b)");
  std::smatch m;
  for (std::string s; std::getline(in, s);) {
    // Base 0 lets std::stol read both 0x110 and 272.
    if (std::regex_search(s, m, line)) defines[m[1]] = std::stol(m[2], nullptr, 0);
  }
  return defines;
}

TEST(VirtioInput, KeyAndEventCodesMatchTheKernel) {
  auto codes = kernelDefines("/usr/include/linux/input-event-codes.h");
  auto input = kernelDefines("/usr/include/linux/input.h");
  // A missing or unreadable header gives an empty map, so the test stops here before the lookups
  // below.
  ASSERT_GT(codes.size(), 500u);

  // Mac virtual key code and the Linux key it stands for.
  const std::pair<uint16_t, const char*> keys[] = {
      {0, "KEY_A"}, {1, "KEY_S"}, {2, "KEY_D"}, {3, "KEY_F"}, {4, "KEY_H"}, {5, "KEY_G"},
      {6, "KEY_Z"}, {7, "KEY_X"}, {8, "KEY_C"}, {9, "KEY_V"}, {11, "KEY_B"}, {12, "KEY_Q"},
      {13, "KEY_W"}, {14, "KEY_E"}, {15, "KEY_R"}, {16, "KEY_Y"}, {17, "KEY_T"}, {18, "KEY_1"},
      {19, "KEY_2"}, {20, "KEY_3"}, {21, "KEY_4"}, {22, "KEY_6"}, {23, "KEY_5"},
      {24, "KEY_EQUAL"}, {25, "KEY_9"}, {26, "KEY_7"}, {27, "KEY_MINUS"}, {28, "KEY_8"},
      {29, "KEY_0"}, {30, "KEY_RIGHTBRACE"}, {31, "KEY_O"}, {32, "KEY_U"},
      {33, "KEY_LEFTBRACE"}, {34, "KEY_I"}, {35, "KEY_P"}, {36, "KEY_ENTER"}, {37, "KEY_L"},
      {38, "KEY_J"}, {39, "KEY_APOSTROPHE"}, {40, "KEY_K"}, {41, "KEY_SEMICOLON"},
      {42, "KEY_BACKSLASH"}, {43, "KEY_COMMA"}, {44, "KEY_SLASH"}, {45, "KEY_N"}, {46, "KEY_M"},
      {47, "KEY_DOT"}, {48, "KEY_TAB"}, {49, "KEY_SPACE"}, {50, "KEY_GRAVE"},
      {51, "KEY_BACKSPACE"}, {53, "KEY_ESC"}, {54, "KEY_RIGHTMETA"}, {55, "KEY_LEFTMETA"},
      {56, "KEY_LEFTSHIFT"}, {57, "KEY_CAPSLOCK"}, {58, "KEY_LEFTALT"}, {59, "KEY_LEFTCTRL"},
      {60, "KEY_RIGHTSHIFT"}, {61, "KEY_RIGHTALT"}, {62, "KEY_RIGHTCTRL"}, {122, "KEY_F1"},
      {120, "KEY_F2"}, {99, "KEY_F3"}, {118, "KEY_F4"}, {96, "KEY_F5"}, {97, "KEY_F6"},
      {98, "KEY_F7"}, {100, "KEY_F8"}, {101, "KEY_F9"}, {109, "KEY_F10"}, {103, "KEY_F11"},
      {111, "KEY_F12"}, {123, "KEY_LEFT"}, {124, "KEY_RIGHT"}, {125, "KEY_DOWN"},
      {126, "KEY_UP"},
  };
  ASSERT_EQ(std::size(keys), 77u);
  // The key bitmap is built from the table above and grows just as far as the highest code needs,
  // which matches the device's answer without trailing zeros.
  std::vector<uint8_t> expectedBits;
  for (auto [mac, name] : keys) {
    ASSERT_TRUE(codes.count(name)) << name;
    const long linux_code = codes.at(name);
    EXPECT_EQ(VirtioInput::linuxKeyCode(mac), std::optional<uint16_t>(linux_code)) << name;
    if (expectedBits.size() <= size_t(linux_code / 8)) expectedBits.resize(linux_code / 8 + 1);
    // KEY_A is 30, so it sets bit 6 of byte 3.
    expectedBits[linux_code / 8] |= uint8_t(1u << (linux_code % 8));
  }
  // Keypad, forward delete, Home, End, Page Up/Down, ISO section and out-of-range codes.
  for (uint16_t mac : {10, 52, 65, 67, 69, 75, 76, 82, 92, 115, 116, 117, 119, 121, 127, 0xFFFF}) {
    EXPECT_EQ(linuxKeyCode(mac), std::nullopt) << mac;
  }

  InputRig keyboard;
  // The announced keys must be exactly those the mapping can produce: Linux ignores events whose
  // code the device did not announce.
  EXPECT_EQ(answer(keyboard, 17, 1), expectedBits);
  EXPECT_EQ(answer(keyboard, 17, 0),
            std::vector<uint8_t>{uint8_t(1 << codes.at("EV_SYN") | 1 << codes.at("EV_KEY"))});
  EXPECT_EQ(answer(keyboard, 3, 0).at(0), input.at("BUS_VIRTUAL"));

  InputRig tablet(Mode::tablet);
  std::vector<uint8_t> relBits(codes.at("REL_WHEEL") / 8 + 1);
  // The remainder is taken before the shift. REL_WHEEL is 8, which sets bit 0 of byte 1 and gives
  // 0x00, 0x01.
  relBits[codes.at("REL_WHEEL") / 8] |= uint8_t(1 << codes.at("REL_WHEEL") % 8);
  EXPECT_EQ(answer(tablet, 17, codes.at("EV_REL")), relBits);
  EXPECT_EQ(answer(tablet, 17, codes.at("EV_ABS")),
            std::vector<uint8_t>{uint8_t(1 << codes.at("ABS_X") | 1 << codes.at("ABS_Y"))});
  // All three buttons share byte 34, so one comparison with 7 covers them.
  EXPECT_EQ(answer(tablet, 17, codes.at("EV_KEY")).at(codes.at("BTN_LEFT") / 8),
            1 << codes.at("BTN_LEFT") % 8 | 1 << codes.at("BTN_RIGHT") % 8 | 1 << codes.at("BTN_MIDDLE") % 8);

  // The codes the events carry.
  tablet.setUpQueue(0, 16);
  // Buttons 7 presses all three at once: six events with the SYN, and two more from the wheel.
  tablet.device.sendPointer(7, 9, 7);
  tablet.device.sendWheel(1);
  auto ev = [&](const char* type, const char* code, int32_t value) {
    return Event{uint16_t(codes.at(type)), uint16_t(codes.at(code)), value};
  };
  EXPECT_EQ(tablet.deliver(16), (std::vector<Event>{
                                     ev("EV_ABS", "ABS_X", 7), ev("EV_ABS", "ABS_Y", 9),
                                     ev("EV_KEY", "BTN_LEFT", 1), ev("EV_KEY", "BTN_RIGHT", 1),
                                     ev("EV_KEY", "BTN_MIDDLE", 1), ev("EV_SYN", "SYN_REPORT", 0),
                                     ev("EV_REL", "REL_WHEEL", 1), ev("EV_SYN", "SYN_REPORT", 0)}));
}

}  // namespace
}  // namespace davoz
