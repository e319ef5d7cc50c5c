// The device side of the split virtqueue against chains the test driver writes into guest RAM.
#include <gtest/gtest.h>

#include "vmm/testsupport/VirtioDriver.h"
#include "vmm/virtio/core/VirtQueue.h"
#include "vmm/virtio/tests/GuestLayout.h"

namespace davoz {
namespace {

using testsupport::FakeGuestRAM;
using testsupport::GuestRAM;
using testsupport::VirtQueueDriver;

using virtiotest::kRAM;
// The bounds tests derive their out-of-range addresses from this size, while the fixed buffers at
// kRAM + 0x8'0000 stay well inside it.
constexpr uint64_t kQueueRAMSize = 0x10'0000;

// Member order matters: ram is built on memory, driver on ram, and state takes its ring addresses
// from driver, and members are initialised in the order they are declared. The queue position
// lives in state, not in the VirtQueue, so a test can drop one queue and open another that carries
// on from the same place.
struct Rings {
  FakeGuestRAM memory{kRAM, kQueueRAMSize};
  GuestRAM ram{memory, kRAM, kRAM + kQueueRAMSize, 7};
  VirtQueueDriver driver{ram, 8};
  // The final field, usedIdx, starts empty, so the first open takes the used index from the ring
  // in RAM. The 0 before it is lastAvail.
  VirtQueueState state{8, true, driver.desc(), driver.avail(), driver.used(), 0, std::nullopt};
  VirtQueue open() {
    auto q = VirtQueue::open(memory, state);
    EXPECT_TRUE(q.has_value());
    return std::move(*q);
  }
};

TEST(VirtQueue, ChainPartsAreReadAndWrittenAcrossGaps) {
  Rings r;
  std::vector<uint8_t> header{1, 2, 3}, body{4, 5, 6, 7, 8};
  auto built = r.driver.chain().readable(header).readable(body).writable(2).writable(4).build();
  VirtQueue q = r.open();
  auto chain = q.pop();
  ASSERT_TRUE(chain.has_value());
  ASSERT_TRUE(chain->usable());
  EXPECT_EQ(chain->head(), built.head);
  EXPECT_TRUE(chain->readableFirst());
  EXPECT_EQ(chain->readableBytes(), 8u);
  EXPECT_EQ(chain->writableBytes(), 6u);
  EXPECT_EQ(chain->readAll(r.memory, 100), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(chain->readAll(r.memory, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  std::vector<uint8_t> mid(3);
  // Offset 2 counts across the whole readable part: the 3 is the last byte of header, then 4 and 5
  // come from the start of body.
  EXPECT_EQ(chain->read(r.memory, 2, mid), 3u);
  EXPECT_EQ(mid, (std::vector<uint8_t>{3, 4, 5}));

  // Writes never pass the writable part, whatever is asked.
  std::vector<uint8_t> reply{9, 8, 7, 6, 5, 4, 3, 2};
  // The writable part holds 2 + 4 = 6 bytes, so from offset 1 there is room for 5 of the 8. The 9
  // lands in the second byte of the first buffer, and 8, 7, 6, 5 fill the other.
  EXPECT_EQ(chain->write(r.memory, 1, reply), 5u);
  EXPECT_EQ(r.driver.read(built.buffers[2]), (std::vector<uint8_t>{0, 9}));
  EXPECT_EQ(r.driver.read(built.buffers[3]), (std::vector<uint8_t>{8, 7, 6, 5}));
  // The byte right after the last buffer must still be zero, or the dropped tail of reply has
  // spilled into guest memory.
  EXPECT_EQ(r.ram.read(built.buffers[3].address + 4, 1), 0u);
  EXPECT_EQ(r.driver.read(built.buffers[0]), header) << "readable buffers untouched";

  EXPECT_FALSE(q.pop().has_value());
  q.push(std::move(*chain), 6);
  EXPECT_FALSE(r.driver.takeUsed().has_value()) << "nothing visible before publish";
  EXPECT_TRUE(q.publish());
  EXPECT_EQ(r.driver.takeUsed(), (VirtQueueDriver::Used{built.head, 6}));
  EXPECT_EQ(r.state.lastAvail, 1);
}

// A broken chain is still handed out by pop, unusable and without descriptors, so that its head
// can go back to the driver. If pop swallowed it, the driver would wait for that entry forever.
TEST(VirtQueue, HostileChainsComeBackWithLengthZero) {
  struct Desc {
    uint16_t index;
    uint64_t address;
    uint32_t length;
    uint16_t flags;
    uint16_t next;
  };
  struct Case {
    const char* name;
    uint16_t head;
    std::vector<Desc> table;
  };
  // Well inside guest RAM, so a refusal can only come from the flags, the links or the head, not
  // from the buffer address.
  const uint64_t buf = kRAM + 0x8'0000;
  const Case cases[] = {
      {"IndirectDescriptorIsRefused", 0, {{0, buf, 16, VirtQueue::INDIRECT, 0}}},
      {"NextPastTheTableIsRefused", 0, {{0, buf, 16, VirtQueue::NEXT, 8}}},
      {"LoopIsRefused", 0, {{0, buf, 16, VirtQueue::NEXT, 1}, {1, buf, 16, VirtQueue::NEXT, 0}}},
      {"HeadPastTheTableIsRefused", 9, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rings r;
    for (const Desc& d : c.table) r.driver.writeDescriptor(d.index, d.address, d.length, d.flags, d.next);
    r.driver.makeAvailable(c.head);
    VirtQueue q = r.open();
    auto chain = q.pop();
    ASSERT_TRUE(chain.has_value());
    EXPECT_FALSE(chain->usable());
    EXPECT_TRUE(chain->descriptors().empty());
    std::vector<uint8_t> out(4);
    EXPECT_EQ(chain->read(r.memory, 0, out), 0u);
    // The 99 is there to be ignored: for an unusable chain the driver sees length 0 whatever the
    // caller passes.
    q.push(std::move(*chain), 99);
    q.publish();
    EXPECT_EQ(r.driver.takeUsed(), (VirtQueueDriver::Used{c.head, 0}));
  }
}

// Buffer addresses are judged when bytes are copied, not when the chain is walked. The chain is
// therefore usable, and the copy ends before the first buffer that does not lie wholly in RAM.
TEST(VirtQueue, BufferOutsideRAMStopsTheCopy) {
  Rings r;
  std::vector<uint8_t> data{1, 2, 3, 4};
  uint64_t inside = r.ram.allocBytes(data);
  r.driver.writeDescriptor(0, inside, 4, VirtQueue::NEXT, 1);
  // Two of these four bytes are still inside RAM, yet none of them may appear in the result: a
  // buffer that does not fit adds nothing, not even its valid start.
  r.driver.writeDescriptor(1, kRAM + kQueueRAMSize - 2, 4, VirtQueue::NEXT, 2);  // runs off the end
  r.driver.writeDescriptor(2, ~0ull - 1, 4, 0, 0);                      // wraps around
  r.driver.makeAvailable(0);
  VirtQueue q = r.open();
  auto chain = q.pop();
  ASSERT_TRUE(chain.has_value());
  EXPECT_TRUE(chain->usable());
  EXPECT_EQ(chain->readAll(r.memory, 64), data);
}

TEST(VirtQueue, OpenRefusesQueuesThatDoNotFit) {
  struct Case {
    const char* name;
    VirtQueueState state;
  };
  const uint64_t d = kRAM, a = kRAM + 0x1000, u = kRAM + 0x2000;
  // Each case breaks one rule and keeps the rest as in the good state below. Eight descriptors of
  // 16 bytes need 128 bytes, so a table 64 bytes before the end of RAM is aligned but does not
  // fit. In the same way kRAM - 4 is aligned for a used ring but lies outside RAM.
  const Case cases[] = {
      {"not ready", {8, false, d, a, u, 0, std::nullopt}},
      {"size not a power of two", {12, true, d, a, u, 0, std::nullopt}},
      {"size zero", {0, true, d, a, u, 0, std::nullopt}},
      {"descriptor table past RAM", {8, true, kRAM + kQueueRAMSize - 64, a, u, 0, std::nullopt}},
      {"used ring before RAM", {8, true, d, a, kRAM - 4, 0, std::nullopt}},
      {"misaligned descriptor table", {8, true, d + 8, a, u, 0, std::nullopt}},
      {"misaligned used ring", {8, true, d, a, u + 2, 0, std::nullopt}},
  };
  FakeGuestRAM memory(kRAM, kQueueRAMSize);
  for (const Case& c : cases) {
    // open takes the state by a reference it may change, so each case is copied out of the const
    // table first.
    VirtQueueState s = c.state;
    EXPECT_FALSE(VirtQueue::open(memory, s).has_value()) << c.name;
  }
  // The control: the same three addresses with nothing broken must open, which shows that the
  // refusals above come from the broken field.
  VirtQueueState good{8, true, d, a, u, 0, std::nullopt};
  EXPECT_TRUE(VirtQueue::open(memory, good).has_value());
}

// publish returns whether the driver should be interrupted. The no-interrupt flag changes that
// answer only when honour is true, and the used element becomes visible to the driver in both
// cases.
TEST(VirtQueue, PublishHonoursNoInterruptOnlyWhenAsked) {
  Rings r;
  r.driver.setAvailFlags(VirtQueue::AVAIL_F_NO_INTERRUPT);
  for (bool honour : {false, true}) {
    std::vector<uint8_t> one{1};
    r.driver.chain().readable(one).build();
    VirtQueue q = r.open();
    EXPECT_FALSE(q.publish(honour)) << "nothing pushed";
    q.push(std::move(*q.pop()), 0);
    EXPECT_EQ(q.publish(honour), !honour);
    EXPECT_TRUE(r.driver.takeUsed().has_value());
  }
}

TEST(VirtQueue, RingIndicesWrapAround) {
  Rings r;
  std::vector<uint8_t> one{1};
  // 27 rounds are three full laps of the eight slots plus three more, so slots are reused several
  // times and the run does not end on a lap boundary.
  for (int round = 0; round < 3 * 8 + 3; ++round) {
    auto built = r.driver.chain().readable(one).writable(1).build();
    VirtQueue q = r.open();
    auto chain = q.pop();
    ASSERT_TRUE(chain && chain->usable());
    EXPECT_EQ(chain->head(), built.head);
    q.push(std::move(*chain), 1);
    q.publish();
    EXPECT_EQ(r.driver.takeUsed(), (VirtQueueDriver::Used{built.head, 1}));
  }
  // The position counts entries and is not reduced to a slot number: it is 27 here, not 27 % 8 =
  // 3.
  EXPECT_EQ(r.state.lastAvail, 27);
}

TEST(VirtQueue, TheDeviceKeepsItsOwnUsedIndex) {
  Rings r;
  std::vector<uint8_t> one{1};
  std::vector<uint16_t> heads;
  for (int round = 0; round < 2; ++round) {
    heads.push_back(r.driver.chain().readable(one).writable(1).build().head);
    VirtQueue q = r.open();
    auto chain = q.pop();
    ASSERT_TRUE(chain && chain->usable());
    q.push(std::move(*chain), 1);
    q.publish();
    // A write into the ring's pages (the guest's own, or a device read landing there) must not
    // move where the device puts its next element.
    r.ram.write(r.driver.used() + 2, 2, 0x7000);
  }
  // A used ring has 4 bytes of flags and index, then 8-byte elements of head and length. 0x7000 is
  // a multiple of 8, so a device that trusted the overwritten index would put its second element
  // in slot 0, over heads[0], and not in slot 1 at offset 12.
  EXPECT_EQ(r.ram.read(r.driver.used() + 4, 4), heads[0]);
  EXPECT_EQ(r.ram.read(r.driver.used() + 4 + 8, 4), heads[1]);
  EXPECT_EQ(r.state.usedIdx, 2);

  // Enabling the queue again starts both indices from zero.
  r.state.start();
  // The index is a real zero here, not empty. Were it empty, the next open would take 0x7000 from
  // the ring.
  EXPECT_EQ(r.state.usedIdx, 0);
  EXPECT_EQ(r.state.lastAvail, 0);
}

TEST(VirtQueue, AfterARestoreTheUsedIndexIsTakenFromTheRingOnce) {
  Rings r;
  r.ram.write(r.driver.used() + 2, 2, 5);  // what the device published before the save
  VirtQueueState restored = r.state;
  // An empty index is what tells open to read it from the ring. From then on the value kept in the
  // state counts, here 5, and publishing one element writes 6.
  restored.usedIdx.reset();
  r.state = restored;
  EXPECT_EQ(r.state, restored) << "the used index is derived, not saved state";
  std::vector<uint8_t> one{1};
  r.driver.chain().readable(one).writable(1).build();
  VirtQueue q = r.open();
  EXPECT_EQ(r.state.usedIdx, 5);
  auto chain = q.pop();
  ASSERT_TRUE(chain);
  q.push(std::move(*chain), 1);
  q.publish();
  EXPECT_EQ(r.ram.read(r.driver.used() + 2, 2), 6u);
}

// Each looser option against the chain the defaults refuse, alone, so one option never stands in
// for another.
TEST(VirtQueue, OptionsServeWhatTheDefaultsRefuse) {
  // No address or length is needed: the loop below gives every entry a 16-byte buffer at buf plus
  // its index.
  struct Desc {
    uint16_t index;
    uint16_t flags;
    uint16_t next;
  };
  struct Case {
    const char* name;
    VirtQueue::Options options;
    uint16_t head;
    std::vector<Desc> table;
    size_t descriptors;  // of a usable chain; an unusable one has none
    bool usable;
  };
  constexpr uint16_t N = VirtQueue::NEXT;
  const VirtQueue::Options strict{};
  // With this option the walk stops once it has as many descriptors as the queue has entries, so
  // the loop 0, 1, 0, 1 and so on yields 8 and stays usable.
  const VirtQueue::Options cut{.cutLongChains = true};
  const VirtQueue::Options end{.endAtBadLink = true};
  // Every option that does not end a chain at a bad link: none of them lets a link leave the table.
  const VirtQueue::Options lenient{.anySize = true, .cutLongChains = true, .ignoreIndirect = true,
                                   .stopAtUnreadableEntry = true};
  const VirtQueue::Options indirect{.ignoreIndirect = true};
  const std::vector<Desc> loop{{0, N, 1}, {1, N, 0}};
  // Entry 8 is a well-formed last descriptor just past the eight-entry table. A walk that followed
  // the link would end normally with three descriptors, so the expected 2 or 0 shows that it was
  // not followed.
  const std::vector<Desc> pastTable{{0, N, 1}, {1, N, 8}, {8, 0, 0}};
  const std::vector<Desc> withIndirect{{0, N | VirtQueue::INDIRECT, 1}, {1, 0, 0}};
  const Case cases[] = {
      {"loop refused", strict, 0, loop, 0, false},
      {"loop cut at the queue size", cut, 0, loop, 8, true},
      {"loop not cut by the other options", end, 0, loop, 0, false},
      {"next past the table refused", strict, 0, pastTable, 0, false},
      {"next past the table ends the chain", end, 0, pastTable, 2, true},
      {"next past the table refused by the other options", lenient, 0, pastTable, 0, false},
      {"head past the table gives an empty chain", end, 9, {}, 0, true},
      {"head past the table refused, entry 8 unread", lenient, 8, pastTable, 0, false},
      {"indirect refused", strict, 0, withIndirect, 0, false},
      {"indirect taken as direct", indirect, 0, withIndirect, 2, true},
      {"indirect refused by the other options", end, 0, withIndirect, 0, false},
  };
  const uint64_t buf = kRAM + 0x8'0000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rings r;
    for (const Desc& d : c.table) {
      // Entry 8 lies just past the table, still in guest RAM.
      const uint64_t at = r.driver.desc() + 16 * uint64_t{d.index};
      // The fields are written by hand in the split ring's layout: address at 0, length at 8,
      // flags at 12, next at 14.
      r.ram.write(at, 8, buf + d.index);
      r.ram.write(at + 8, 4, 16);
      r.ram.write(at + 12, 2, d.flags);
      r.ram.write(at + 14, 2, d.next);
    }
    r.driver.makeAvailable(c.head);
    auto q = VirtQueue::open(r.memory, r.state, c.options);
    ASSERT_TRUE(q.has_value());
    auto chain = q->pop();
    ASSERT_TRUE(chain.has_value());
    EXPECT_EQ(chain->usable(), c.usable);
    ASSERT_EQ(chain->descriptors().size(), c.descriptors);
    if (!c.table.empty() && c.descriptors > 0) {
      // Since each address carries its entry's index, this shows that the walk began at the entry
      // the head names.
      EXPECT_EQ(chain->descriptors()[0].address, buf + c.table[0].index);
    }
    q->push(std::move(*chain), 7);
    EXPECT_TRUE(q->publish());
    // An empty chain can still be usable, as with head 9 under endAtBadLink, and then it keeps its
    // length of 7. Only unusable chains are forced to 0.
    EXPECT_EQ(r.driver.takeUsed(), (VirtQueueDriver::Used{c.head, c.usable ? 7u : 0u}));
  }
}

// Sizes that are no power of two, rings anywhere: every access is checked as it is made.
TEST(VirtQueue, AnySizeQueuesCheckEachRingAccess) {
  FakeGuestRAM memory(kRAM, kQueueRAMSize);
  GuestRAM ram(memory, kRAM, kRAM + kQueueRAMSize, 7);
  // None of the three has its ring's natural alignment: the table is off its 16-byte grid, the
  // available ring is at an odd address and the used ring is only 2-byte aligned.
  const uint64_t desc = kRAM + 8, avail = kRAM + 0x1001, used = kRAM + 0x2002;
  VirtQueueState s{5, true, desc, avail, used, 0, std::nullopt};
  EXPECT_FALSE(VirtQueue::open(memory, s).has_value());
  VirtQueue::Options any{.anySize = true};
  // anySize drops the size and alignment rules only. A queue of size zero, or one that is not
  // ready, is still refused.
  EXPECT_FALSE(VirtQueue::open(memory, s = {0, true, desc, avail, used, 0, std::nullopt}, any));
  EXPECT_FALSE(VirtQueue::open(memory, s = {5, false, desc, avail, used, 0, std::nullopt}, any));
  s = {5, true, desc, avail, used, 0, std::nullopt};
  auto q = VirtQueue::open(memory, s, any);
  ASSERT_TRUE(q.has_value());
  // Entries 0..6 cycle through slots 0..4 of the five-entry ring.
  for (uint16_t i = 0; i < 7; ++i) {
    ram.write(desc + 16 * uint64_t{i % 5u}, 8, kRAM + 0x8000);
    ram.write(desc + 16 * uint64_t{i % 5u} + 8, 4, 4);
    ram.write(desc + 16 * uint64_t{i % 5u} + 12, 2, 0);
    ram.write(avail + 4 + 2 * uint64_t{i % 5u}, 2, i % 5u);
    // The index goes up after the slot is filled, and it counts on past the ring size: at i = 5
    // the head sits in slot 0 again while the index becomes 6. The queue was opened once before
    // the loop, so available must read the index from RAM each time.
    ram.write(avail + 2, 2, i + 1u);
    EXPECT_EQ(q->available(), 1);
    auto chain = q->pop();
    ASSERT_TRUE(chain && chain->usable());
    EXPECT_EQ(chain->head(), i % 5u);
    q->push(std::move(*chain), i);
    q->publish();
    EXPECT_EQ(ram.read(used + 4 + 8 * uint64_t{i % 5u}, 4), i % 5u);
    EXPECT_EQ(ram.read(used + 8 + 8 * uint64_t{i % 5u}, 4), i);
  }
  EXPECT_EQ(ram.read(used + 2, 2), 7u);
  EXPECT_EQ(q->available(), 0);
}

// The available ring's entry past the end of RAM: by default a head past the table is answered;
// with `stopAtUnreadableEntry` the entry stays for later.
TEST(VirtQueue, AnUnreadableRingEntryIsAnsweredOrLeft) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "left" : "answered");
    FakeGuestRAM memory(kRAM, kQueueRAMSize);
    GuestRAM ram(memory, kRAM, kRAM + kQueueRAMSize, 7);
    // The flags and the index take the last 4 bytes of RAM, so entry 0 would begin exactly at its
    // end.
    const uint64_t avail = kRAM + kQueueRAMSize - 4;  // index readable, entry 0 not
    VirtQueueState s{4, true, kRAM, avail, kRAM + 0x1000, 0, std::nullopt};
    auto q = VirtQueue::open(memory, s, {.anySize = true, .stopAtUnreadableEntry = stop});
    ASSERT_TRUE(q.has_value());
    ram.write(avail + 2, 2, 1);
    EXPECT_EQ(q->available(), 1);
    auto chain = q->pop();
    EXPECT_EQ(chain.has_value(), !stop);
    // When the entry is left, the position stays at 0 and a later pop tries the same entry again.
    // When it is answered, the entry is consumed.
    EXPECT_EQ(s.lastAvail, stop ? 0 : 1);
    if (chain) {
      // An entry that cannot be read gives head 0xFFFF, which is past the four-entry table, so the
      // chain comes out unusable like one with any other bad head.
      EXPECT_EQ(chain->head(), 0xFFFF);
      EXPECT_FALSE(chain->usable());
    }
  }
}

// A request answered later is returned by its head alone.
TEST(VirtQueue, AHeadKeptFromAnEarlierPopIsReturned) {
  Rings r;
  std::vector<uint8_t> one{1};
  auto built = r.driver.chain().readable(one).writable(4).build();
  uint16_t head;
  {
    VirtQueue q = r.open();
    head = q.pop()->head();
  }
  // The two queues share nothing but r.state. The first pop has already moved lastAvail there, so
  // the request is not offered a second time while its answer is pending.
  VirtQueue later = r.open();
  later.pushHead(head, 3);
  EXPECT_TRUE(later.publish());
  EXPECT_EQ(r.driver.takeUsed(), (VirtQueueDriver::Used{built.head, 3}));
}

}  // namespace
}  // namespace davoz
