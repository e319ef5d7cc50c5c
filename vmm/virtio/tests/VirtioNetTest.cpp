/*
 * Drives a virtio-net card through its mmio register window and compares what the guest, the
 * back-end socket and the interrupt line get to see. The device tests build a NetRig, bring the
 * driver side up with bringUp(), post descriptor chains on rig.queues (0 receives, 1 transmits),
 * and then call deliver() on the engine, write QueueNotify, or start the receive thread and send
 * through rig.sockets. Results are read back from the used ring, guest RAM, InterruptStatus and
 * the recorded line levels in rig.irqs(). The suspend tests work without a rig: NetTraits makes
 * bare windows, puts state into them, and the StateWriter bytes are compared before and after a
 * restore.
 */
#include <fcntl.h>
// The virtio-mmio network card and its frame engine: registers, receive delivery into guest
// chains, transmit from guest chains to the back-end socket, the receive thread, link changes,
// reset and the suspend payload.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "vmm/machine/GuestAccess.h"
#include "vmm/snapshot/SuspendError.h"
#include "vmm/snapshot/tests/SnapshotConformance.h"
#include "vmm/snapshot/tests/SuspendErrorOf.h"
#include "vmm/storage/ActivityCounters.h"
#include "vmm/virtio/NetRxRewrite.h"
#include "vmm/virtio/tests/VirtioNetRig.h"

namespace davoz {
namespace {

using namespace virtiommio;
using testing::concat;
using testing::frame;
using testing::kMAC;
using testing::kRxHeader;
using testing::NetRig;
using Used = testsupport::VirtQueueDriver::Used;

TEST(VirtioNet, TheCardTakesTheDriverStateFromTheMMIOTransport) {
  // The card is the one PCI also serves; on this bus its status and features come from the mmio
  // registers.
  NetRig rig;
  VirtioNet& card = *rig.card;
  EXPECT_EQ(rig.window->transport().status(), 0u);
  EXPECT_EQ(rig.window->snapshotKind(), "virtio-net-mmio");
  rig.set(Status, 3);
  rig.set(DriverFeaturesSel, 0);
  rig.set(DriverFeatures, 0x20);
  rig.set(DriverFeaturesSel, 1);
  rig.set(DriverFeatures, 1);
  // The two feature words are already written here, but they count as negotiated only once the
  // status holds FEATURES_OK (8). The driver is still at 3, ACKNOWLEDGE and DRIVER.
  EXPECT_EQ(card.negotiatedFeatures(), 0u) << "before FEATURES_OK";
  rig.set(Status, 11);
  // Status 11 is 1 + 2 + 8. The word written under select 1 becomes the upper half, so 1 and 0x20
  // join to 0x1'0000'0020: bit 32 (VERSION_1) and bit 5 (MAC).
  EXPECT_EQ(card.negotiatedFeatures(), 0x1'0000'0020u);
  rig.set(Status, 0);
  EXPECT_EQ(card.negotiatedFeatures(), 0u) << "after a reset";
}

TEST(VirtioNet, RegisterValues) {
  struct Case {
    // Written to DeviceFeaturesSel before the read, so it decides the DeviceFeatures rows: 0 gives
    // bits 5 and 16, and 1 gives bit 32 as 0x00000001. Selects 2 and 7 read the same as 1 on this
    // transport, not zero. The row with 3 shows that the select register itself reads back 0.
    uint64_t featuresSel;
    uint64_t offset;
    uint64_t value;
  } cases[] = {
      {0, MagicValue, 0x74726976}, {0, Version, 2},
      {0, DeviceID, 1},            {0, VendorID, 0x56484F4D},
      {0, DeviceFeatures, 0x00010020}, {1, DeviceFeatures, 0x00000001},
      {2, DeviceFeatures, 0x00000001}, {7, DeviceFeatures, 0x00000001},
      {0, QueueNumMax, 256},       {0, SHMLenLow, 0xFFFFFFFF},
      {0, SHMLenHigh, 0xFFFFFFFF}, {0, ConfigGeneration, 0},
      {3, DeviceFeaturesSel, 0},   {0, 0x0C0, 0},
  };
  for (const auto& c : cases) {
    // A rig per row keeps the selector written for one row from reaching the next.
    NetRig rig;
    rig.set(DeviceFeaturesSel, c.featuresSel);
    EXPECT_EQ(rig.reg(c.offset), c.value) << "offset " << c.offset << " sel " << c.featuresSel;
  }
}

TEST(VirtioNet, UnknownOffsetsAndConfigurationWritesChangeNothing) {
  // The offsets the loop must leave out because a write there acts on the device. Read-only
  // registers such as MagicValue are left off the list on purpose: the loop writes to them and
  // expects no effect.
  const std::set<uint64_t> known{DeviceFeaturesSel, DriverFeaturesSel, QueueSel, QueueNum,
                                 QueueReady, QueueNotify, InterruptACK, Status,
                                 QueueDescLow, QueueDescHigh, QueueDriverLow, QueueDriverHigh,
                                 QueueDeviceLow, QueueDeviceHigh};
  NetRig rig;
  rig.bringUp();
  std::vector<bool> irqBefore = rig.irqs();
  StateWriter before;
  rig.window->snapshotSave(before);
  // The step of 2 also hits offsets between registers. An 8-byte write at 0x12, for instance,
  // spans DeviceFeaturesSel at 0x14 and must not spill into it. The upper bound runs well into the
  // configuration space at 0x100.
  for (uint64_t offset = 0; offset < 0x200; offset += 2) {
    if (known.count(offset)) continue;
    // All ones in the width of the access: size 1 shifts by 56 and leaves 0xFF, size 8 shifts by 0
    // and leaves all 64 bits. A size of 0 would shift by 64, which C++ leaves undefined.
    for (int size : {1, 2, 4, 8}) rig.set(offset, ~0ull >> (64 - 8 * size), size);
  }
  StateWriter after;
  rig.window->snapshotSave(after);
  // The payload carries the status, the selectors, the interrupt status and both queues, so one
  // comparison covers a stray write to any of them.
  EXPECT_EQ(after.data, before.data);
  EXPECT_EQ(rig.irqs(), irqBefore);
  // The configuration is not compared through the payload alone, so it is read here: little-endian
  // bytes 02 48 56 0A 0B 0C for the address, then 0x0001 for link up.
  EXPECT_EQ(rig.reg(Config, 8), 0x00010C0B0A564802u);
}

TEST(VirtioNet, QueueNumIsClampedToTheMaximum) {
  struct Case {
    // 0 and anything above 256 become 256; values from 1 to 256 are kept as written. 255 shows
    // that no power of two is demanded here.
    uint32_t written, size;
  } cases[] = {{0, 256}, {256, 256}, {1000, 256}, {128, 128}, {1, 1}, {255, 255}};
  for (const auto& c : cases) {
    NetRig rig;
    // Queue 1 is selected rather than the default 0, so that the untouched size of queue 0 proves
    // the write follows the selector.
    rig.set(QueueSel, 1);
    rig.set(QueueNum, c.written);
    EXPECT_EQ(rig.window->transport().queues()[1].num, c.size) << "written " << c.written;
    EXPECT_EQ(rig.window->transport().queues()[0].num, 0u);
  }
  // A selector past the two queues reaches neither.
  NetRig rig;
  rig.set(QueueSel, 2);
  rig.set(QueueNum, 16);
  rig.set(QueueReady, 1);
  rig.set(QueueDescLow, 0x1000);
  EXPECT_EQ(rig.reg(QueueReady), 0u);
  // Size, ready flag and descriptor address were all written under select 2. Comparing whole
  // states with a default one catches a write that lands in either queue.
  for (const auto& q : rig.window->transport().queues()) EXPECT_EQ(q, VirtQueueState{});
}

TEST(VirtioNet, ConfigurationHoldsAddressAndLinkStatus) {
  NetRig rig;
  struct Case {
    // The space is six address bytes, a 16-bit link status at offset 6, then zeros. A read may
    // start and end anywhere: four bytes at offset 4 give 0B 0C 01 00, which is 0x00010C0B, and
    // four bytes at offset 7 start on the high byte of the status and run past its end into zeros.
    uint64_t offset;
    int size;
    uint64_t value;
  } up[] = {
      {Config, 4, 0x0A564802},       {Config + 4, 4, 0x00010C0B}, {Config + 5, 1, 0x0C},
      {Config + 6, 2, 0x0001},       {Config + 7, 4, 0x00},       {Config + 8, 4, 0},
      {Config + 0, 8, 0x00010C0B0A564802}, {Config + 100, 4, 0},
  };
  for (const auto& c : up) EXPECT_EQ(rig.reg(c.offset, c.size), c.value) << c.offset;
  rig.card->setLinkUp(false);
  EXPECT_FALSE(rig.card->isLinkUp());
  // Only the status half of the word changes with the link; the address bytes 0B 0C stay.
  EXPECT_EQ(rig.reg(Config + 4, 4), 0x00000C0Bu);
  rig.set(Config, 0xFFFFFFFF);  // read-only
  EXPECT_EQ(rig.reg(Config, 4), 0x0A564802u);
}

TEST(VirtioNet, FramesReachTheGuestBehindTheReceiveHeader) {
  struct Case {
    size_t length;
    // Header and frame are one byte stream that ignores buffer borders. With {5, 30, 37} the
    // 12-byte header takes 5 + 7 bytes, the frame continues with 23 bytes in the second buffer and
    // ends with 37 in the third. {72} and {12, 60} fit with no byte to spare, and a frame of
    // length 0 still delivers its header.
    std::vector<uint32_t> buffers;  // writable descriptor lengths
  } cases[] = {
      {60, {1526}},           {60, {72}},  {60, {12, 60}}, {60, {5, 30, 37}},
      {1514, {1526}},         {1514, {12, 1514}}, {1514, {1000, 600}}, {0, {12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    NetRig rig;
    rig.bringUp();
    auto builder = rig.queues[0]->chain();
    for (uint32_t b : c.buffers) builder.writable(b);
    auto chain = builder.build();
    auto f = frame(c.length);
    uint64_t before = HVActivity::net().value();
    EXPECT_TRUE(rig.card->core()->deliver(f));
    EXPECT_EQ(HVActivity::net().value(), before) << "the receive thread counts, not delivery";
    // The used length counts the header too, so a 60-byte frame is reported as 72.
    EXPECT_EQ(rig.used(0), (std::vector<Used>{{chain.head, static_cast<uint32_t>(c.length + 12)}}));
    auto bytes = rig.written(chain);
    // written() covers the whole chain, which may be longer than the delivery (1526 against 72),
    // so the unused tail is cut off before comparing.
    bytes.resize(c.length + 12);
    EXPECT_EQ(bytes, concat(kRxHeader, f));
    EXPECT_EQ(rig.irqs(), std::vector<bool>{true});
    EXPECT_EQ(rig.reg(InterruptStatus), 1u);
  }
}

TEST(VirtioNet, OnlyTheReceiveQueueAsksForNoNotifications) {
  // The receive thread never waits for a notify; the transmit queue is driven by one.
  NetRig rig;
  rig.bringUp();
  // Reads the 16-bit flags at the start of a used ring straight from guest memory. If the address
  // does not map, 0xDEAD comes back, which matches neither of the expected values 0 and 1.
  auto usedFlags = [&](int queue) {
    auto p = rig.memory.hostPointer(rig.queues[queue]->used(), 2);
    return p ? loadLE(*p, 2) : 0xDEADu;
  };
  rig.queues[0]->chain().writable(1526).build();
  rig.queues[1]->chain().readable(concat(std::vector<uint8_t>(12), frame(60))).build();
  // The transmit queue is served before its flags are checked, so the 0 expected for queue 1 is
  // the state of a ring that the device has already written to.
  rig.set(QueueNotify, 1);
  EXPECT_EQ(usedFlags(0), 0u) << "not before the first frame";
  EXPECT_TRUE(rig.card->core()->deliver(frame(60)));
  EXPECT_EQ(usedFlags(0), 1u) << "VIRTQ_USED_F_NO_NOTIFY";
  EXPECT_EQ(usedFlags(1), 0u);
  EXPECT_EQ(rig.used(0).size(), 1u);
  EXPECT_EQ(rig.used(1).size(), 1u);
}

TEST(VirtioNet, FrameWithoutPostedBufferIsLostAndRingUntouched) {
  NetRig rig;
  rig.bringUp();
  // 70 bytes: flags and index (4), eight entries of 8 bytes, and the trailing 2-byte event field.
  // Comparing all of it shows that a lost frame moves no index and does not set the no-notify flag
  // either.
  auto usedBefore = rig.ram.readBytes(rig.queues[0]->used(), 6 + 8 * 8);
  EXPECT_FALSE(rig.card->core()->deliver(frame(60, 1)));
  EXPECT_EQ(rig.ram.readBytes(rig.queues[0]->used(), 6 + 8 * 8), usedBefore);
  EXPECT_TRUE(rig.irqs().empty());
  // The lost frame is not kept: the next buffer gets the next frame.
  auto chain = rig.queues[0]->chain().writable(1526).build();
  EXPECT_TRUE(rig.card->core()->deliver(frame(60, 2)));
  auto bytes = rig.written(chain);
  // Bytes 12 to 71 are the frame behind the header. Seed 2 tells it apart from the lost frame with
  // seed 1.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 12, bytes.begin() + 72), frame(60, 2));
}

TEST(VirtioNet, ReceiveChainsThatCannotTakeTheFrameComeBackEmpty) {
  // capacity71 is one byte short of the 72 that a 60-byte frame needs. readableOnly offers nothing
  // to write to. indirect uses a descriptor kind whose feature bit (28) the card does not offer.
  // loop links 5 to 6 and back to 5. nextPastTable continues at index 4000, outside the descriptor
  // table.
  enum Shape { capacity71, readableOnly, indirect, loop, nextPastTable };
  for (Shape shape : {capacity71, readableOnly, indirect, loop, nextPastTable}) {
    SCOPED_TRACE(shape);
    NetRig rig;
    rig.bringUp();
    auto& q = *rig.queues[0];
    // The head for the three shapes written by hand as descriptor 5. The other two replace it with
    // the head that the builder picked.
    uint16_t head = 5;
    const uint64_t buffer = NetRig::kRAM + 0x1000;
    std::vector<uint8_t> someBytes(100, 0xEE);
    switch (shape) {
      case capacity71: head = q.chain().writable(40).writable(31).build().head; break;
      case readableOnly: head = q.chain().readable(someBytes).build().head; break;
      case indirect:
        q.writeDescriptor(5, buffer, 1526, VirtQueue::WRITE | VirtQueue::INDIRECT, 0);
        q.makeAvailable(5);
        break;
      case loop:
        // Each descriptor alone could hold the frame, so a refusal here comes from the endless
        // link and not from a lack of room.
        q.writeDescriptor(5, buffer, 1526, VirtQueue::WRITE | VirtQueue::NEXT, 6);
        q.writeDescriptor(6, buffer, 1526, VirtQueue::WRITE | VirtQueue::NEXT, 5);
        q.makeAvailable(5);
        break;
      case nextPastTable:
        q.writeDescriptor(5, buffer, 10, VirtQueue::WRITE | VirtQueue::NEXT, 4000);
        q.makeAvailable(5);
        break;
    }
    auto ringBefore = rig.ram.readBytes(buffer, 1526);
    EXPECT_FALSE(rig.card->core()->deliver(frame(60)));
    // The chain goes back with length 0 instead of staying with the device; otherwise the driver
    // would never get these buffers back and the queue would slowly run dry.
    EXPECT_EQ(rig.used(0), (std::vector<Used>{{head, 0}}));
    // deliver() reports the frame as lost, yet the interrupt still comes, because the used ring
    // has moved and the driver has a chain to reclaim.
    EXPECT_EQ(rig.irqs(), std::vector<bool>{true});
    EXPECT_EQ(rig.ram.readBytes(buffer, 1526), ringBefore) << "nothing written";
  }
}

TEST(VirtioNet, BufferRunningOutOfRAMStopsTheCopyButCountsTheFrame) {
  NetRig rig;
  rig.bringUp();
  auto& q = *rig.queues[0];
  // Twenty bytes before the end of RAM, while the descriptor below claims 1526. The 12-byte header
  // alone would fit, so a copy that checked piece by piece would leave traces in the 0xEE pattern.
  const uint64_t tail = NetRig::kRAM + NetRig::kSize - 20;
  rig.ram.writeBytes(tail, std::vector<uint8_t>(20, 0xEE));
  q.writeDescriptor(5, tail, 1526, VirtQueue::WRITE, 0);
  q.makeAvailable(5);
  EXPECT_TRUE(rig.card->core()->deliver(frame(60)));
  // The chain completes with the full 12 + 60 bytes although no byte was stored. This differs from
  // a chain too small for the frame, which completes with 0 and makes deliver() return false.
  EXPECT_EQ(rig.used(0), (std::vector<Used>{{5, 72}}));
  EXPECT_EQ(rig.ram.readBytes(tail, 20), std::vector<uint8_t>(20, 0xEE))
      << "a buffer that does not fit RAM as a whole is not written";
}

TEST(VirtioNet, FramesAreDroppedWhileNotReadyOrFrozen) {
  NetRig rig;
  rig.bringUp();
  rig.set(QueueSel, 0);
  // The chain below is posted while the queue is off. The frame is dropped, but the chain stays
  // available for later.
  rig.set(QueueReady, 0);
  auto chain = rig.queues[0]->chain().writable(1526).build();
  EXPECT_FALSE(rig.card->core()->deliver(frame(60)));
  rig.set(QueueReady, 1);
  // Quiesce stops delivery without touching QueueReady; snapshotResumed() below is what lets
  // frames through again.
  rig.window->snapshotQuiesce();
  EXPECT_FALSE(rig.card->core()->deliver(frame(60)));
  // Neither dropped frame used up the chain, so the delivery after the resume still finds it.
  EXPECT_TRUE(rig.used(0).empty());
  rig.window->snapshotResumed();
  EXPECT_TRUE(rig.card->core()->deliver(frame(60)));
  EXPECT_EQ(rig.used(0), (std::vector<Used>{{chain.head, 72}}));
}

TEST(VirtioNet, TransmitSendsThePayloadAfterTheHeader) {
  const std::vector<uint8_t> header(12, 0xAB);  // content ignored
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> readable;
    // Puts a 40-byte writable buffer between the second and third readable ones. It must add
    // nothing to the frame and does not end it.
    bool writableInBetween;
    // nullopt means that no datagram leaves. Payloads from 14 bytes (an Ethernet header) to 65535
    // are sent; 13, 65536 and anything without a payload are dropped, but the chain completes all
    // the same.
    std::optional<std::vector<uint8_t>> sent;
  } cases[] = {
      {"header then 60", {header, frame(60)}, false, frame(60)},
      {"one 72-byte buffer", {concat(header, frame(60))}, false, frame(60)},
      {"header over two buffers", {std::vector<uint8_t>(5), concat(std::vector<uint8_t>(7), frame(60))}, false, frame(60)},
      {"header then 1514", {header, frame(1514)}, false, frame(1514)},
      {"1514 in three", {header, frame(1000), frame(514, 9)}, false, concat(frame(1000), frame(514, 9))},
      {"writable buffer skipped", {header, frame(30), frame(30, 5)}, true, concat(frame(30), frame(30, 5))},
      {"13 bytes", {header, frame(13)}, false, std::nullopt},
      {"14 bytes", {header, frame(14)}, false, frame(14)},
      {"header only", {header}, false, std::nullopt},
      {"shorter than a header", {std::vector<uint8_t>(8)}, false, std::nullopt},
      {"65535 bytes", {header, frame(65535)}, false, frame(65535)},
      {"65536 bytes", {header, frame(65536)}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetRig rig;
    rig.bringUp();
    auto builder = rig.queues[1]->chain();
    for (size_t i = 0; i < c.readable.size(); ++i) {
      builder.readable(c.readable[i]);
      // i counts the readable buffers: 0 is the header and 1 the first half of the frame, so the
      // writable buffer lands between the two halves.
      if (c.writableInBetween && i == 1) builder.writable(40);
    }
    auto chain = builder.build();
    uint64_t before = HVActivity::net().value();
    rig.set(QueueNotify, 1);
    // The first call takes the datagram, the second must find the socket empty. A frame sent in
    // pieces, one per buffer, would show up in the second call.
    EXPECT_EQ(rig.sockets.received(), c.sent);
    EXPECT_EQ(rig.sockets.received(), std::nullopt) << "one datagram per chain";
    EXPECT_EQ(HVActivity::net().value() - before, c.sent ? 1u : 0u);
    // Transmit chains complete with length 0 because the device writes nothing into them, not even
    // when a writable buffer is present.
    EXPECT_EQ(rig.used(1), (std::vector<Used>{{chain.head, 0}}));
    EXPECT_EQ(rig.irqs(), std::vector<bool>{true});
  }
}

TEST(VirtioNet, TransmitDrainsEveryPostedChainAndOnlyOnQueueOneNotify) {
  NetRig rig;
  rig.bringUp();
  auto& q = *rig.queues[1];
  const std::vector<uint8_t> header(12);
  auto a = q.chain().readable(concat(header, frame(60, 1))).build();
  // Sits between two good chains on purpose: it completes with length 0 and must not stop the
  // drain before the chain behind it.
  q.writeDescriptor(6, 0x1000, 72, 0, 0);  // outside RAM: unusable
  q.makeAvailable(6);
  auto b = q.chain().readable(header).readable(frame(60, 2)).build();
  // Queue 0 is the receive queue and queue 2 does not exist. Three chains are waiting on queue 1
  // at this point, so a drain started by the wrong notify would show on the socket.
  rig.set(QueueNotify, 0);
  rig.set(QueueNotify, 2);
  EXPECT_EQ(rig.sockets.received(), std::nullopt) << "only queue 1 transmits";
  rig.set(QueueNotify, 1);
  EXPECT_EQ(rig.sockets.received(), frame(60, 1));
  EXPECT_EQ(rig.sockets.received(), frame(60, 2));
  EXPECT_EQ(rig.used(1), (std::vector<Used>{{a.head, 0}, {6, 0}, {b.head, 0}}));
  EXPECT_EQ(rig.irqs(), (std::vector<bool>{true})) << "one interrupt for the whole drain";
}

TEST(VirtioNet, InterruptAckFollowsTheRemainingBits) {
  NetRig rig;
  rig.bringUp();
  rig.queues[0]->chain().writable(1526).build();
  rig.card->core()->deliver(frame(60));
  rig.card->setLinkUp(false);
  // Bit 0 comes from the used ring of the delivered frame, bit 1 from the configuration change of
  // the link.
  EXPECT_EQ(rig.reg(InterruptStatus), 3u);
  rig.set(InterruptACK, 1);
  EXPECT_EQ(rig.reg(InterruptStatus), 2u);
  rig.set(InterruptACK, 2);
  EXPECT_EQ(rig.reg(InterruptStatus), 0u);
  // In order: the frame raises the line, the link change raises it again, the acknowledge of bit 0
  // leaves bit 1 set and so drives the line high once more, and the acknowledge of bit 1 lowers
  // it.
  EXPECT_EQ(rig.irqs(), (std::vector<bool>{true, true, true, false}));
}

TEST(VirtioNet, LinkChangeRaisesConfigInterruptOnlyAfterDriverOK) {
  NetRig rig;
  // 11 lacks DRIVER_OK (4). The link change is visible in the configuration at once, but no
  // interrupt status is kept for later: setting 15 below does not raise one after the fact.
  rig.set(Status, 11);
  rig.card->setLinkUp(false);
  EXPECT_EQ(rig.reg(Config + 6, 2), 0u);
  EXPECT_EQ(rig.reg(InterruptStatus), 0u);
  EXPECT_TRUE(rig.irqs().empty());
  rig.set(Status, 15);
  rig.card->setLinkUp(false);  // no change
  EXPECT_TRUE(rig.irqs().empty());
  rig.card->setLinkUp(true);
  EXPECT_EQ(rig.reg(Config + 6, 2), 1u);
  EXPECT_EQ(rig.reg(InterruptStatus), 2u);
  EXPECT_EQ(rig.irqs(), std::vector<bool>{true});
  // The generation stays 0 even though the link status in the configuration has changed twice.
  EXPECT_EQ(rig.reg(ConfigGeneration), 0u);
}

TEST(VirtioNet, StatusZeroResetsQueuesAndInterruptsButKeepsSelectorsAndLink) {
  NetRig rig;
  rig.bringUp();
  rig.queues[0]->chain().writable(1526).build();
  rig.card->core()->deliver(frame(60));
  rig.card->setLinkUp(false);
  rig.set(DeviceFeaturesSel, 1);
  rig.set(QueueSel, 1);
  rig.set(Status, 0);
  EXPECT_EQ(rig.reg(Status), 0u);
  EXPECT_EQ(rig.reg(InterruptStatus), 0u);
  // The reset clears the pending bits without an acknowledge from the driver, so it has to lower
  // the line itself; otherwise the guest would see an interrupt with no cause.
  EXPECT_EQ(rig.irqs().back(), false);
  for (const auto& q : rig.window->transport().queues()) EXPECT_EQ(q, VirtQueueState{});
  EXPECT_EQ(rig.reg(DeviceFeatures), 1u) << "selector kept";
  // No QueueSel is written after the reset. The size landing in queue 1 proves that the earlier
  // selection is still in force.
  rig.set(QueueNum, 64);
  EXPECT_EQ(rig.window->transport().queues()[1].num, 64u) << "queue selector kept";
  EXPECT_FALSE(rig.card->isLinkUp());
  // After a reset a fresh bring-up serves frames from the start of the new rings.
  rig.bringUp();
  auto chain = rig.queues[0]->chain().writable(1526).build();
  EXPECT_TRUE(rig.card->core()->deliver(frame(60)));
  EXPECT_EQ(rig.used(0), (std::vector<Used>{{chain.head, 72}}));
}

// --- the receive thread ---

TEST(VirtioNet, ReceiveThreadDeliversFramesFromTheSocket) {
  NetRig rig;
  rig.bringUp();
  auto small = rig.queues[0]->chain().writable(1526).build();
  // Split exactly at the header border: 12 bytes for the header and 1514 for the largest frame of
  // this test, 1526 together.
  auto large = rig.queues[0]->chain().writable(12).writable(1514).build();
  uint64_t before = HVActivity::net().value();
  rig.start();
  rig.sockets.send(frame(60, 3));
  // Waiting here before the second send keeps the two frames apart. Frames that wait together
  // share one interrupt, and then the second wait would time out.
  ASSERT_TRUE(rig.raised.waitFor(5));
  rig.sockets.send(frame(1514, 4));
  ASSERT_TRUE(rig.raised.waitFor(5));
  EXPECT_EQ(rig.used(0), (std::vector<Used>{{small.head, 72}, {large.head, 1526}}));
  auto a = rig.written(small);
  a.resize(72);
  EXPECT_EQ(a, concat(kRxHeader, frame(60, 3)));
  EXPECT_EQ(rig.written(large), concat(kRxHeader, frame(1514, 4)));
  // On the receive side the activity counter is moved by the thread, once for each of the two
  // frames.
  EXPECT_EQ(HVActivity::net().value() - before, 2u);
}

TEST(VirtioNet, ReceiveThreadAlsoServesANonBlockingBackEndSocket) {
  NetRig rig;
  rig.bringUp();
  // The other descriptor flags are read first and kept. With O_NONBLOCK a receive on an empty
  // socket fails with EAGAIN at once; the thread must live through that, since the frame is sent
  // only after it has started.
  ASSERT_EQ(::fcntl(rig.sockets.device, F_SETFL, ::fcntl(rig.sockets.device, F_GETFL) | O_NONBLOCK), 0);
  auto chain = rig.queues[0]->chain().writable(1526).build();
  rig.start();
  rig.sockets.send(frame(60, 5));
  ASSERT_TRUE(rig.raised.waitFor(5));
  EXPECT_EQ(rig.used(0), (std::vector<Used>{{chain.head, 72}}));
  auto bytes = rig.written(chain);
  bytes.resize(72);
  EXPECT_EQ(bytes, concat(kRxHeader, frame(60, 5)));
}

TEST(VirtioNet, RewriteHookMayReplaceReceivedFrames) {
  struct Case {
    const char* name;
    // Returns an optional frame. nullopt keeps the received one, while an empty vector is a real
    // replacement: the guest then gets the bare 12-byte header.
    NetRxRewrite::Hook hook;
    std::vector<uint8_t> delivered;
  } cases[] = {
      {"no hook", nullptr, concat(kRxHeader, frame(60))},
      {"hook keeps the frame", [](const std::vector<uint8_t>&) { return std::nullopt; },
       concat(kRxHeader, frame(60))},
      {"hook empties the frame", [](const std::vector<uint8_t>&) { return std::vector<uint8_t>{}; },
       kRxHeader},
      {"hook replaces the frame",
       [](const std::vector<uint8_t>& f) { return concat(f, {0xDE, 0xAD}); },
       concat(kRxHeader, concat(frame(60), {0xDE, 0xAD}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hook is shared by the whole process. It is set before the rig exists and cleared after
    // the inner scope has destroyed the rig, so that no receive thread runs while it changes.
    NetRxRewrite::hook() = c.hook;
    {
      NetRig rig;
      rig.bringUp();
      auto chain = rig.queues[0]->chain().writable(1526).build();
      rig.start();
      rig.sockets.send(frame(60));
      ASSERT_TRUE(rig.raised.waitFor(5));
      auto used = rig.used(0);
      ASSERT_EQ(used.size(), 1u);
      // The used length follows the replaced frame, not the received one: 72 for the two unchanged
      // cases, 12 for the emptied frame and 74 with the two bytes added.
      EXPECT_EQ(used[0].length, c.delivered.size());
      auto bytes = rig.written(chain);
      bytes.resize(c.delivered.size());
      EXPECT_EQ(bytes, c.delivered);
    }
    NetRxRewrite::hook() = nullptr;
  }
}

TEST(VirtioNet, PeerCloseEndsTheReceiveThreadAndTransmitStillCompletes) {
  NetRig rig;
  rig.bringUp();
  rig.start();
  // Watches the engine without keeping it alive. A strong reference would raise the count and the
  // wait for 1 below would never succeed.
  std::weak_ptr<VirtioNetCore> core = rig.card->core();
  rig.sockets.closePeer();
  // The thread lets go of the engine when it ends; only the device holds it then.
  ASSERT_TRUE(testing::eventually([&] { return core.use_count() == 1; }));
  auto chain = rig.queues[1]->chain().readable(concat(std::vector<uint8_t>(12), frame(60))).build();
  rig.set(QueueNotify, 1);  // the send fails without a signal or an error
  // The chain must complete although nothing can be sent; a driver that never got it back would
  // see its transmit queue stall.
  EXPECT_EQ(rig.used(1), (std::vector<Used>{{chain.head, 0}}));
  rig.started = false;
}

TEST(VirtioNet, StopEndsTheReceiveThreadWithinAPollPeriod) {
  NetRig rig;
  rig.start();
  std::weak_ptr<VirtioNetCore> core = rig.card->core();
  // Taken before stop(), so the limit below covers the call itself as well as the wait for the
  // engine to be let go. The bound is generous for slow machines.
  auto stopped = std::chrono::steady_clock::now();
  rig.card->stop();
  ASSERT_TRUE(testing::eventually([&] { return core.use_count() == 1; }));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(2));
  rig.started = false;
}

TEST(VirtioNet, StopAndDestructionJoinTheReceiveThread) {
  // Many cards in one process, stopped or simply dropped while the thread waits or has a frame
  // on hand: the thread must be gone (and off guest RAM) when stop() or the destructor returns.
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    NetRig rig;
    rig.bringUp();
    rig.queues[0]->chain().writable(1526).build();
    rig.start();
    std::weak_ptr<VirtioNetCore> core = rig.card->core();
    // i modulo 4 gives four situations, ten rounds each: 0 stops an idle thread, 1 drops the card
    // with an idle thread, 2 stops with a frame on the way, 3 drops the card with a frame on the
    // way.
    if (i % 4 >= 2) rig.sockets.send(frame(60, static_cast<uint8_t>(i)));
    if (i % 2 == 0) {
      rig.card->stop();
      // Checked directly instead of through eventually(): the count must already be 1 when stop()
      // returns, because the owner may free guest RAM right after it.
      EXPECT_EQ(core.use_count(), 1) << "stop() returned while the thread still held the engine";
      rig.card->stop();  // a second stop is harmless
    } else {
      // The window shares ownership of the card, so both references have to go before the card's
      // destructor runs.
      rig.window.reset();
      rig.card.reset();
      EXPECT_TRUE(core.expired()) << "the card went but its receive thread lived on";
    }
    rig.started = false;
  }
}

TEST(VirtioNet, CardDroppedFromItsOwnInterruptDoesNotJoinItself) {
  // The interrupt runs on the receive thread with the card held only there: the card's
  // destructor then runs on that thread, which must not wait for itself.
  NetRig rig;
  rig.bringUp();
  rig.queues[0]->chain().writable(1526).build();
  std::weak_ptr<VirtioNetCore> core = rig.card->core();
  // Becomes the last owner once the rig's two references are reset below. The interrupt callback
  // gives it up and thereby destroys window and card on the receive thread.
  std::shared_ptr<VirtioMMIOWindow> held = rig.window;
  base::Semaphore dropped;
  rig.line->onLevel = [&held, &dropped](bool level) {
    // Lowering the line and any level after the first drop are ignored, so the card is released
    // exactly once.
    if (!level || !held) return;
    held.reset();
    dropped.signal();
  };
  rig.card->start();
  rig.window.reset();
  rig.card.reset();
  // Sent after the rig has let go of its references. An earlier frame could raise the interrupt
  // while the rig still owned the card, and the destructor would then run on the test thread.
  rig.sockets.send(frame(60));
  ASSERT_TRUE(dropped.waitFor(5));
  // Polled, because a thread that cannot wait for itself may still be on its way out, with the
  // engine in its hands, when the signal arrives.
  EXPECT_TRUE(testing::eventually([&] { return core.expired(); }));
}

TEST(VirtioNet, FramesWaitingTogetherArePublishedWithOneInterruptUnlessSuppressed) {
  struct Case {
    const char* name;
    uint16_t availFlags;
    // How often the line goes high for all five frames together, not per frame.
    size_t interrupts;
  } cases[] = {
      {"interrupts wanted", 0, 1},
      {"VIRTQ_AVAIL_F_NO_INTERRUPT", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetRig rig;
    rig.bringUp();
    rig.queues[0]->setAvailFlags(c.availFlags);
    std::vector<uint16_t> heads;
    for (int i = 0; i < 5; ++i) heads.push_back(rig.queues[0]->chain().writable(1526).build().head);
    // Queued before the thread starts, so that its first receive takes all of them.
    for (int i = 0; i < 5; ++i) rig.sockets.send(frame(60 + i, static_cast<uint8_t>(i)));
    rig.start();
    std::vector<Used> got;
    // The used ring is polled instead of waiting for an interrupt, since the suppressed case never
    // raises one. takeUsed() hands out each entry once, so the results pile up in got over several
    // polls.
    ASSERT_TRUE(testing::eventually([&] {
      while (auto u = rig.queues[0]->takeUsed()) got.push_back(*u);
      return got.size() == 5;
    }));
    rig.card->stop();  // joined: any interrupt it was going to raise is in
    rig.started = false;
    std::vector<Used> expected;
    // Frame i is 60 + i bytes long, which makes 72 + i with the header. The different lengths also
    // show that the frames kept their order.
    for (int i = 0; i < 5; ++i) expected.push_back({heads[static_cast<size_t>(i)], static_cast<uint32_t>(72 + i)});
    EXPECT_EQ(got, expected);
    const auto irqs = rig.irqs();
    // Counts the high levels only, after the join above has made sure that no late one can follow.
    EXPECT_EQ(static_cast<size_t>(std::count(irqs.begin(), irqs.end(), true)), c.interrupts);
  }
}

// --- suspend ---

struct NetTraits {
  using Device = VirtioMMIOWindow;
  static std::shared_ptr<VirtioMMIOWindow> make(IRQLine line = {}) {
    // Static, so that the memory outlives the windows made from it, which are handed out to the
    // callers.
    static testsupport::FakeGuestRAM memory{NetRig::kRAM, 0x1000};
    return VirtioMMIOWindow::make(memory, NetRig::kBase, 3, VirtioNet::create(kMAC, -1), std::move(line),
                                  virtioNetOnMMIO());
  }
  // Moves the device away from its defaults, with values that differ per queue (64 and 128
  // entries, addresses ending in 0 and 1), so that a restore that swaps the queues or skips a
  // field is noticed.
  static void exercise(VirtioMMIOWindow& d) {
    // DRIVER_OK has to be set before the link change at the end, as the configuration interrupt is
    // not raised without it.
    d.write(Status, 4, 15);
    d.write(DeviceFeaturesSel, 4, 1);
    d.write(DriverFeaturesSel, 4, 1);
    for (uint32_t i = 0; i < 2; ++i) {
      d.write(QueueSel, 4, i);
      d.write(QueueNum, 4, 64 << i);
      d.write(QueueDescLow, 4, 0x1000 + i);
      d.write(QueueDescHigh, 4, 0x2 + i);
      d.write(QueueDriverLow, 4, 0x3000 + i);
      d.write(QueueDeviceHigh, 4, 0x4 + i);
      d.write(QueueReady, 4, 1);
    }
    // Set by hand because no chain is served here that would advance it. The two different bytes
    // also show the byte order in the payload.
    testing::cardOf(d).core()->q[1].lastAvail = 0x1234;
    testing::cardOf(d).setLinkUp(false);  // sets InterruptStatus bit 1
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(VirtioNet, SnapshotConformance, NetTraits);

TEST(VirtioNet, RestoreRefusesForeignOrBrokenPayloadsAndChangesNothing) {
  StateWriter good;
  {
    auto d = NetTraits::make();
    NetTraits::exercise(*d);
    d->snapshotSave(good);
  }
  // Offsets in the payload: MAC blob 0-13, five registers 14-33, queue count 34, queue 0 at 38
  // (num 38, ready 42), queue 1 at 69 (num 69, ready 73).
  auto patched = [&](size_t at, std::vector<uint8_t> bytes) {
    auto p = good.data;
    std::copy(bytes.begin(), bytes.end(), p.begin() + static_cast<ptrdiff_t>(at));
    return p;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    // A mismatch stands for a well-formed payload that belongs to another device; corrupt stands
    // for a value that does not fit at all, such as a ready byte of 2 or the size bytes 01 01,
    // which read as 257 and exceed 256.
    SuspendError error;
  } cases[] = {
      {"other MAC", patched(13, {0x0D}), SuspendError::mismatch("virtio-net (mmio) MAC adresi")},
      {"queue count", patched(34, {3}),
       SuspendError::mismatch("virtio-net (mmio) kuyruk sayısı: kayıtta 3, şimdi 2")},
      {"ready byte", patched(42, {2}), SuspendError::corrupt("t: geçersiz mantıksal değer 2")},
      {"queue size", patched(69, {0x01, 0x01}),
       SuspendError::corrupt("virtio-net (mmio) kuyruk boyu 257")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device at its defaults for each case. The broken fields come after valid ones: the
    // size at 69 follows the registers and all of queue 0. Equal bytes afterwards therefore show
    // that nothing is applied before the whole payload has passed.
    auto d = NetTraits::make();
    StateWriter before;
    d->snapshotSave(before);
    StateReader reader(c.payload, "t");
    EXPECT_EQ(errorOf([&] { d->snapshotRestore(reader, 1); }), c.error);
    StateWriter after;
    d->snapshotSave(after);
    EXPECT_EQ(after.data, before.data);
  }
}

TEST(VirtioNet, RestoredDeviceHasLinkUpAndResumeRaisesAPendingInterrupt) {
  StateWriter saved;
  auto a = NetTraits::make();
  NetTraits::exercise(*a);
  a->snapshotSave(saved);
  auto line = machinetest::LineLog::make();
  auto b = NetTraits::make(line->line(3));
  std::vector<bool> irq;
  line->onLevel = [&](bool level) { irq.push_back(level); };
  StateReader reader(saved.data, "t");
  b->snapshotRestore(reader, 1);
  EXPECT_FALSE(testing::cardOf(*a).isLinkUp());
  EXPECT_TRUE(testing::cardOf(*b).isLinkUp()) << "the link is not part of the payload";
  EXPECT_EQ(b->read(InterruptStatus, 4), 2u);
  // The restore brings the pending bit back but leaves the line alone. The line goes up at
  // snapshotResumed(), driven by the InterruptStatus of 2.
  EXPECT_TRUE(irq.empty());
  b->snapshotResumed();
  EXPECT_EQ(irq, std::vector<bool>{true});
}

// --- the record, byte for byte ---

// A driver that negotiated both feature words and enabled both queues, with a pending
// configuration interrupt.
void driveForTheRecord(VirtioMMIOWindow& w) {
  // Follows the order in which a driver comes up: ACKNOWLEDGE and DRIVER, both feature words,
  // FEATURES_OK, the queues, DRIVER_OK. Features written after FEATURES_OK would come too late.
  w.write(Status, 4, 1 | 2);
  w.write(DriverFeaturesSel, 4, 0);
  w.write(DriverFeatures, 4, 0x0001'0020);
  w.write(DriverFeaturesSel, 4, 1);
  w.write(DriverFeatures, 4, 1);
  w.write(Status, 4, 1 | 2 | 8);
  for (uint32_t i = 0; i < 2; ++i) {
    w.write(QueueSel, 4, i);
    w.write(QueueNum, 4, 64 << i);
    w.write(QueueDescLow, 4, 0x1000 + i);
    w.write(QueueDescHigh, 4, 0x2 + i);
    // The high half of the driver area and the low half of the device area are never written and
    // stay 0, which is why the record shows 0x3000 and 0x4'0000'0000 for queue 0.
    w.write(QueueDriverLow, 4, 0x3000 + i);
    w.write(QueueDeviceHigh, 4, 0x4 + i);
    w.write(QueueReady, 4, 1);
  }
  // Must precede setLinkUp(false) below; without DRIVER_OK the record would hold an interrupt
  // status of 0 instead of 2.
  w.write(Status, 4, 1 | 2 | 8 | 4);
  w.write(DeviceFeaturesSel, 4, 1);
  testing::cardOf(w).core()->q[1].lastAvail = 0x1234;
  testing::cardOf(w).setLinkUp(false);
}

// What that card wrote before its register file moved into the window: the address as a blob,
// then bare the status, device and driver feature selects, queue select and interrupt status
// (no driver feature words), the queue count and each queue (size, ready, three ring addresses,
// next available index).
const char* const kOldMMIORecord =
    "0600000000000000"  // address blob length
    "0248560a0b0c"  // address
    "0f000000"  // status
    "01000000"  // device feature select
    "01000000"  // driver feature select
    "01000000"  // queue select
    "02000000"  // interrupt status
    "02000000"  // queue count
    "40000000"  // queue 0 size
    "01"  // queue 0 ready
    "0010000002000000"  // queue 0 descriptors
    "0030000000000000"  // queue 0 driver area
    "0000000004000000"  // queue 0 device area
    "0000"  // queue 0 next available
    "80000000"  // queue 1 size
    "01"  // queue 1 ready
    "0110000003000000"  // queue 1 descriptors
    "0130000000000000"  // queue 1 driver area
    "0000000005000000"  // queue 1 device area
    "3412";  // queue 1 next available

TEST(VirtioNet, TheRecordKeepsItsBytes) {
  auto w = NetTraits::make();
  driveForTheRecord(*w);
  EXPECT_EQ(w->snapshotKind(), "virtio-net-mmio");
  StateWriter saved;
  w->snapshotSave(saved);
  // 100 bytes in all: 14 for the address with its length, 20 for five registers, 4 for the queue
  // count and 31 for each of the two queues. Moving, widening or adding a field breaks this
  // comparison and with it the restore of records already saved.
  EXPECT_EQ(testing::hexOf(saved.data), kOldMMIORecord);
}

TEST(VirtioNet, ARecordWrittenBeforeRestores) {
  auto line = machinetest::LineLog::make();
  std::vector<bool> irq;
  line->onLevel = [&](bool level) { irq.push_back(level); };
  auto w = NetTraits::make(line->line(3));
  StateReader reader(testing::bytesOfHex(kOldMMIORecord), "t");
  w->snapshotRestore(reader, 1);
  // A restore that stops short would leave bytes behind for whoever reads next from the same
  // stream.
  EXPECT_TRUE(reader.atEnd());
  EXPECT_EQ(w->read(Status, 4), 15u);
  EXPECT_EQ(w->read(InterruptStatus, 4), 2u);
  EXPECT_EQ(w->read(DeviceFeatures, 4), 1u) << "the second word is selected";
  EXPECT_EQ(w->read(QueueReady, 4), 1u) << "queue 1 is selected";
  const auto& q = testing::cardOf(*w).core()->q;
  // Each address is joined from its halves: the record holds 0x1000 below 0x2 for the descriptors
  // of queue 0, which gives 0x2'0000'1000.
  EXPECT_EQ(q[0], (VirtQueueState{.num = 64, .ready = true, .desc = 0x2'0000'1000, .avail = 0x3000,
                                  .used = 0x4'0000'0000, .lastAvail = 0}));
  EXPECT_EQ(q[1], (VirtQueueState{.num = 128, .ready = true, .desc = 0x3'0000'1001, .avail = 0x3001,
                                  .used = 0x5'0000'0000, .lastAvail = 0x1234}));
  EXPECT_EQ(testing::cardOf(*w).negotiatedFeatures(), 0u) << "the record holds no driver feature words";
  EXPECT_TRUE(irq.empty());
  w->snapshotResumed();
  EXPECT_EQ(irq, std::vector<bool>{true});
  StateWriter again;
  // Saving the restored card gives the same bytes again. The missing driver features do not show
  // here, because the record has no field for them.
  w->snapshotSave(again);
  EXPECT_EQ(testing::hexOf(again.data), kOldMMIORecord);
}

}  // namespace
}  // namespace davoz
