// The virtio serial device driven by the test guest driver through the PCI host: bring-up,
// the control protocol, data in both directions, the host-side limits, resets, interrupts,
// the agent session on a port and suspend state.
#include <gtest/gtest.h>

#include <cstdlib>

#include "vmm/machine/tests/LineLog.h"
#include "vmm/agent/AgentHostSession.h"
#include "vmm/snapshot/tests/SnapshotConformance.h"
#include "vmm/virtio/tests/VirtioSerialRig.h"
#include "vmm/machine/MonitorSettings.h"

namespace davoz {
namespace {

using serialtest::Bytes;
using serialtest::bytesOf;
using serialtest::Control;
using serialtest::encode;
using serialtest::SerialRig;
using Event = VirtioSerialPCI::Event;
using PortConfig = VirtioSerialPCI::PortConfig;
using Strings = std::vector<std::string>;

const std::string kAgent = VirtioSerialPCI::agentPortName;

// The device sizes itself by the highest port id, not by the number of ports: the maximum is the
// highest id plus one, with a floor of 2, and there are 2 * maximum + 2 queues. Ports 5 and 1 give
// 6 and 14; port 30 gives 31 and 64, and its transmit queue, 2 * 30 + 3 = 63, is then the last
// one.
TEST(VirtioSerial, IdentityAndConfigurationFollowThePortList) {
  struct Case {
    std::vector<PortConfig> ports;
    uint32_t maxPorts;
    int queues;
  };
  const Case cases[] = {
      {{}, 2, 6},
      {serialtest::agentOnly(), 2, 6},
      {{{5, "b", false}, {1, "a", true}}, 6, 14},
      {{{30, "last", false}}, 31, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxPorts);
    SerialRig rig(c.ports, true);
    auto& info = rig.driver->device();
    EXPECT_EQ(info.vendorID, 0x1AF4);
    EXPECT_EQ(info.deviceID, 0x1043);
    EXPECT_EQ(info.classCode, 0x078000u);
    EXPECT_EQ(info.interruptPin, 1);
    EXPECT_EQ(rig.firmware.cfgRead(SerialRig::kSlot, 0x2C), 0x1100'1AF4u);
    EXPECT_EQ(rig.firmware.cfgRead(SerialRig::kSlot, 0x08) & 0xFF, 1u);
    // Bit 32 is VERSION_1 and bit 1 is multiport. The console size feature is not offered, which
    // is why the size field below reads 0 and why a driver asking for it is refused in the next
    // test.
    EXPECT_EQ(rig.driver->deviceFeatures(), 0x1'0000'0002u);
    EXPECT_EQ(rig.driver->common(18, 2), static_cast<uint64_t>(c.queues));
    // One vector for each queue plus one for configuration changes, so 6 queues need a table of 7.
    EXPECT_EQ(rig.window->msix()->tableSize(), c.queues + 1);
    EXPECT_EQ(rig.driver->deviceConfig(0, 4), 0u) << "no console size";
    EXPECT_EQ(rig.driver->deviceConfig(4, 4), c.maxPorts);
    EXPECT_EQ(rig.driver->deviceConfig(8, 4), 0u);
    rig.driver->setDeviceConfig(4, 4, 0x55);
    EXPECT_EQ(rig.driver->deviceConfig(4, 4), c.maxPorts) << "configuration writes are ignored";
  }
  SerialRig intx;
  EXPECT_EQ(intx.window->msix(), nullptr);
  // Lookup by name returns the very object in the port list, and a name no port has gives null
  // instead of failing.
  EXPECT_EQ(intx.device->port(kAgent), intx.device->ports().at(0));
  EXPECT_EQ(intx.device->port("org.kelto.agent.1"), nullptr);
}

// Negotiation succeeds only for VERSION_1 and multiport together. Leaving either out is refused,
// and so is adding a feature the device does not offer; after a refusal the negotiated set reads
// 0, not the driver's request.
TEST(VirtioSerial, FeaturesOKNeedsMultiport) {
  struct Case {
    uint64_t features;
    bool accepted;
  };
  const Case cases[] = {
      {VirtioPCITransport::featureVersion1, false},
      {VirtioPCITransport::featureVersion1 | VirtioSerialPCI::featureMultiport, true},
      {VirtioPCITransport::featureVersion1 | VirtioSerialPCI::featureMultiport |
           VirtioSerialPCI::featureSize,
       false},
      {VirtioSerialPCI::featureMultiport, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.features);
    SerialRig rig;
    EXPECT_EQ(rig.driver->negotiate(c.features), c.accepted);
    EXPECT_EQ(rig.device->negotiatedFeatures(), c.accepted ? c.features : 0);
  }
}

// Port 3 is created before port 1, so announcing by id would give the other order and fail here.
// Control buffers are posted first because the answers go into queue 2, and each controls() call
// takes what has come back since the last one.
TEST(VirtioSerial, BringUpAnnouncesEveryPortInCreationOrder) {
  SerialRig rig({{3, "konsol", true}, {1, kAgent, false}});
  ASSERT_TRUE(rig.bringUp());
  rig.post(2, 16, 64);

  rig.control(0, Event::deviceReady, 0);
  EXPECT_TRUE(rig.controls().empty()) << "DEVICE_READY 0 announces nothing";

  rig.control(0, Event::deviceReady, 1);
  EXPECT_EQ(rig.controls(),
            (std::vector<Control>{{3, Event::portAdd, 0, ""}, {1, Event::portAdd, 0, ""}}));

  // PORT_READY is answered for that port alone: name, then the host's own PORT_OPEN. A console
  // port gets CONSOLE_PORT ahead of both, as port 3 shows below.
  rig.control(1, Event::portReady, 1);
  EXPECT_EQ(rig.controls(), (std::vector<Control>{{1, Event::portName, 1, kAgent},
                                                  {1, Event::portOpen, 1, ""}}));
  rig.control(3, Event::portReady, 1);
  EXPECT_EQ(rig.controls(), (std::vector<Control>{{3, Event::consolePort, 1, ""},
                                                  {3, Event::portName, 1, "konsol"},
                                                  {3, Event::portOpen, 1, ""}}));
  // The PORT_OPEN just received says that the host side is open. isOpen() follows the other
  // direction, the PORT_OPEN that the guest sends.
  EXPECT_FALSE(rig.port(1)->isOpen()) << "the guest has not opened the port yet";
  EXPECT_TRUE(rig.takeEvents().empty());
}

TEST(VirtioSerial, SendIsRefusedUntilTheGuestOpensThePort) {
  SerialRig rig;
  EXPECT_FALSE(rig.send(1, bytesOf("x"))) << "no driver";
  ASSERT_TRUE(rig.bringUp());
  rig.post(2, 8, 64);
  rig.control(0, Event::deviceReady, 1);
  rig.control(1, Event::portReady, 1);
  EXPECT_FALSE(rig.send(1, bytesOf("x"))) << "ready is not open";
  EXPECT_FALSE(rig.port(1)->isOpen());

  rig.control(1, Event::portOpen, 1);
  EXPECT_EQ(rig.takeEvents(), Strings{"open 1"});
  EXPECT_TRUE(rig.port(1)->isOpen());

  // Bytes without guest buffers wait; a buffer notification delivers them.
  EXPECT_TRUE(rig.send(1, bytesOf("hello, ")));
  // Both sends join one byte stream of 12 bytes, so send boundaries are not kept: two 5-byte
  // buffers take "hello" and ", wor", and the 2 bytes left wait for the next buffer.
  EXPECT_TRUE(rig.send(1, bytesOf("world")));
  EXPECT_TRUE(rig.received(1).empty());
  rig.post(SerialRig::rxQueue(1), 2, 5);
  auto chunks = rig.returned(SerialRig::rxQueue(1));
  EXPECT_EQ(chunks, (std::vector<Bytes>{bytesOf("hello"), bytesOf(", wor")}));
  rig.post(SerialRig::rxQueue(1), 1, 64);
  EXPECT_EQ(rig.received(1), bytesOf("ld"));

  // With buffers in place, a send goes out at once, split across them.
  rig.post(SerialRig::rxQueue(1), 3, 4);
  // Ten bytes over three 4-byte buffers fill 4, 4 and 2. The last chain comes back with a used
  // length of 2, which returned() uses to cut the buffer to what was written.
  EXPECT_TRUE(rig.send(1, bytesOf("0123456789")));
  EXPECT_EQ(rig.returned(SerialRig::rxQueue(1)),
            (std::vector<Bytes>{bytesOf("0123"), bytesOf("4567"), bytesOf("89")}));
}

// The limit counts bytes waiting, not bytes sent. A send that would pass it is refused whole and
// leaves the backlog as it was, while an empty send at exactly the limit adds nothing and is
// accepted.
TEST(VirtioSerial, UndeliveredBytesAreCappedAt8MiBPerPort) {
  SerialRig rig;
  ASSERT_TRUE(rig.bringUp());
  rig.openPort(1);
  auto port = rig.port(1);
  EXPECT_TRUE(port->send(Bytes(VirtioSerialPCI::maxPendingBytes - 1, 'a')));
  EXPECT_TRUE(port->send(bytesOf("b"))) << "exactly 8 MiB waiting is accepted";
  EXPECT_FALSE(port->send(bytesOf("c")));
  EXPECT_TRUE(port->send({})) << "empty data still passes";

  // Delivered bytes make room again.
  rig.post(SerialRig::rxQueue(1), 1, 16);
  EXPECT_EQ(rig.received(1), Bytes(16, 'a'));
  // The 16 bytes just delivered leave room for exactly 16 more, which puts the backlog back at the
  // limit, so the next single byte is refused.
  EXPECT_TRUE(port->send(Bytes(16, 'd')));
  EXPECT_FALSE(port->send(bytesOf("e")));
}

// A drain takes at most 16 * 5000 = 80,000 bytes. Two drains of 300,000 leave 140,000 waiting;
// 70,000 more and a third drain leave 130,000, and the single byte makes 130,001. The loop then
// needs two rounds, the second using 10 full buffers and one byte of an eleventh.
TEST(VirtioSerial, LongStreamsArriveWholeAndInOrder) {
  SerialRig rig;
  ASSERT_TRUE(rig.bringUp());
  rig.openPort(1);
  Bytes sent;
  auto more = [&](size_t n) {
    Bytes b(n);
    // Each byte is computed from its position in the whole stream, since sent.size() still
    // excludes this block, so a block that is lost, repeated or moved shows up in the final
    // comparison.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((sent.size() + i) * 2654435761u >> 13);
    EXPECT_TRUE(rig.send(1, b));
    sent.insert(sent.end(), b.begin(), b.end());
  };
  // Partial deliveries move the head past 64 KiB and past half the backlog, so the delivered
  // prefix is dropped while bytes still wait and more arrive.
  Bytes got;
  auto drain = [&](int buffers, uint32_t size) {
    rig.post(SerialRig::rxQueue(1), buffers, size);
    auto part = rig.received(1);
    got.insert(got.end(), part.begin(), part.end());
  };
  more(300'000);
  drain(16, 5000);
  drain(16, 5000);
  more(70'000);
  drain(16, 5000);
  more(1);
  // The bound of 4 rounds turns a stalled stream into a failed size check instead of an endless
  // loop.
  for (int i = 0; i < 4 && got.size() < sent.size(); ++i) drain(16, 5000);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

// A chain the device can't write to goes back with used length 0, and the bytes meant for it stay
// at the head of the backlog for the next usable buffer.
TEST(VirtioSerial, UnusableGuestBuffersLoseNoBytes) {
  struct Case {
    const char* name;
    uint64_t address;
    uint16_t flags;
    uint16_t next;
  };
  const Case cases[] = {
      {"buffer outside RAM", 0x10'0000'0000, VirtQueue::WRITE, 0},
      {"indirect table", SerialRig::kRAM + 0x1000, VirtQueue::INDIRECT, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SerialRig rig;
    ASSERT_TRUE(rig.bringUp());
    rig.openPort(1);
    auto& rx = rig.queue(SerialRig::rxQueue(1));
    // Descriptor 15 is the last of the 16 in a port queue. It is written by hand because the chain
    // builder makes only ordinary buffers in guest RAM.
    rx.writeDescriptor(15, c.address, 64, c.flags, c.next);
    rx.makeAvailable(15);
    EXPECT_TRUE(rig.send(1, bytesOf("kept")));
    // Head 15 must be taken here: it did not go through post(), so the received() call below would
    // report it as a head that was not posted.
    auto used = rx.takeUsed();
    ASSERT_TRUE(used.has_value());
    EXPECT_EQ(*used, (serialtest::VirtQueueDriver::Used{15, 0}));
    rig.post(SerialRig::rxQueue(1), 1, 64);
    EXPECT_EQ(rig.received(1), bytesOf("kept"));
  }
}

// One kick gives one handler call, whatever the number of chains: "abc" and "defgh" arrive joined.
// A notification without any readable byte still makes a call, with empty data, which the rig
// records as "recv 1 " with nothing after the space.
TEST(VirtioSerial, GuestBytesArriveAsOneBatchPerNotification) {
  struct Case {
    const char* name;
    std::vector<Bytes> chains;  // an empty element is a chain without readable bytes
    Strings events;
  };
  const Case cases[] = {
      {"two chains", {bytesOf("abc"), bytesOf("defgh")}, {"recv 1 abcdefgh"}},
      {"no readable bytes", {Bytes{}}, {"recv 1 "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SerialRig rig;
    ASSERT_TRUE(rig.bringUp());
    // The open state is not checked on the way in.
    rig.transmit(1, c.chains);
    EXPECT_EQ(rig.takeEvents(), c.events);
    auto& tx = rig.queue(SerialRig::txQueue(1));
    for (size_t i = 0; i < c.chains.size(); ++i) {
      auto used = tx.takeUsed();
      ASSERT_TRUE(used.has_value());
      // The used length counts bytes the device wrote, so it is 0 on a transmit queue, even for
      // the chain whose only buffer is writable.
      EXPECT_EQ(used->length, 0u);
    }
    EXPECT_FALSE(tx.takeUsed().has_value());
  }
}

TEST(VirtioSerial, AChainEndsAtABadLinkKeepingTheBuffersBeforeIt) {
  SerialRig rig;
  ASSERT_TRUE(rig.bringUp());
  rig.openPort(1);
  // Drops the "open 1" event, so that the comparison below sees the received bytes alone.
  rig.takeEvents();
  auto& tx = rig.queue(SerialRig::txQueue(1));
  auto out = tx.chain().readable(bytesOf("abc")).build();
  // Rewrites the finished head descriptor so that it links to 999, far beyond the 16 descriptors
  // of the queue. The 3 bytes ahead of the bad link still count as the chain's data, and the chain
  // is returned as usual.
  tx.writeDescriptor(out.head, out.buffers[0].address, 3, VirtQueue::NEXT, 999);
  rig.driver->kick(SerialRig::txQueue(1));
  rig.settle();
  EXPECT_EQ(rig.takeEvents(), (Strings{"recv 1 abc"}));
  auto used = tx.takeUsed();
  ASSERT_TRUE(used.has_value());
  EXPECT_EQ(*used, (serialtest::VirtQueueDriver::Used{out.head, 0}));

  auto& rx = rig.queue(SerialRig::rxQueue(1));
  auto in = rx.chain().writable(64).build();
  // The same bad link on the receive side. Unlike the unusable buffers in the test above, this
  // chain has one good buffer before the link, so the 4 bytes are written there and the used
  // length says 4.
  rx.writeDescriptor(in.head, in.buffers[0].address, 64, VirtQueue::WRITE | VirtQueue::NEXT, 999);
  EXPECT_TRUE(rig.send(1, bytesOf("kept")));
  used = rx.takeUsed();
  ASSERT_TRUE(used.has_value());
  EXPECT_EQ(*used, (serialtest::VirtQueueDriver::Used{in.head, 4}));
  auto bytes = rx.read(in.buffers[0]);
  // read() gives the whole 64-byte buffer, so only the part covered by the used length is
  // compared.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), bytesOf("kept"));
}

TEST(VirtioSerial, BytesOnPortZeroAreConsumedAndDropped) {
  SerialRig rig;
  ASSERT_TRUE(rig.bringUp());
  // Queues 0 and 1 belong to port 0 and are named by number, because the rig's rxQueue() and
  // txQueue() hold from port 1 on: txQueue(0) would be 3, the control transmit queue.
  rig.queue(1).chain().readable(bytesOf("console")).build();
  rig.driver->kick(1);
  auto used = rig.queue(1).takeUsed();
  ASSERT_TRUE(used.has_value());
  EXPECT_EQ(used->length, 0u);
  rig.driver->kick(0);  // ignored
  EXPECT_TRUE(rig.takeEvents().empty());
}

// Closing discards the backlog, so bytes queued for one opening of the port do not reach the next:
// after the reopen the guest reads "fresh" without "stale" before it. Handlers are called on a
// change of state only, so repeated opens and closes are silent.
TEST(VirtioSerial, GuestClosingThePortDropsQueuedBytes) {
  SerialRig rig;
  ASSERT_TRUE(rig.bringUp());
  rig.openPort(1);
  EXPECT_EQ(rig.takeEvents(), Strings{"open 1"});
  rig.control(1, Event::portOpen, 1);
  EXPECT_TRUE(rig.takeEvents().empty()) << "a repeated open reports nothing";

  EXPECT_TRUE(rig.send(1, bytesOf("stale")));
  rig.control(1, Event::portOpen, 0);
  EXPECT_EQ(rig.takeEvents(), Strings{"closed 1"});
  EXPECT_FALSE(rig.port(1)->isOpen());
  EXPECT_FALSE(rig.send(1, bytesOf("refused")));
  rig.control(1, Event::portOpen, 2);  // anything but 1 means closed
  EXPECT_TRUE(rig.takeEvents().empty());

  rig.control(1, Event::portOpen, 1);
  EXPECT_EQ(rig.takeEvents(), Strings{"open 1"});
  rig.post(SerialRig::rxQueue(1), 1, 64);
  EXPECT_TRUE(rig.send(1, bytesOf("fresh")));
  EXPECT_EQ(rig.received(1), bytesOf("fresh"));
}

// Each case gets its own rig and must leave three things unchanged: no answer, no handler call,
// and a port that still refuses data. Control buffers are posted beforehand, since without them an
// unwanted answer would wait in the device unseen.
TEST(VirtioSerial, BadControlMessagesChangeNothing) {
  struct Case {
    const char* name;
    Bytes message;
  };
  Bytes shortMessage = encode(1, Event::portOpen, 1);
  // Seven bytes, one less than the 8-byte header of id, event and value.
  shortMessage.pop_back();
  const Case cases[] = {
      {"shorter than a header", shortMessage},
      {"no readable bytes", {}},
      {"unknown port", encode(7, Event::portOpen, 1)},
      {"unknown event", encode(1, 99, 1)},
      {"host-only PORT_ADD", encode(1, Event::portAdd, 1)},
      {"host-only PORT_NAME", encode(1, Event::portName, 1)},
      {"DEVICE_READY with value 2", encode(0, Event::deviceReady, 2)},
      {"PORT_READY 0", encode(1, Event::portReady, 0)},
      {"PORT_READY for an unknown port", encode(2, Event::portReady, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SerialRig rig;
    ASSERT_TRUE(rig.bringUp());
    rig.post(2, 8, 64);
    if (c.message.empty()) {
      // A lone writable buffer forms a chain from which the device has nothing to read. Its used
      // entry is collected by the control() call further down, which empties the queue.
      rig.queue(3).chain().writable(8).build();
      rig.driver->kick(3);
    } else {
      rig.control(c.message);
    }
    EXPECT_TRUE(rig.controls().empty());
    EXPECT_TRUE(rig.takeEvents().empty());
    EXPECT_FALSE(rig.send(1, bytesOf("x")));
    // The device still answers a well-formed guest.
    Bytes withTail = encode(0, Event::deviceReady, 1);
    // Bytes after the 8-byte header are ignored; they do not make the message invalid.
    withTail.insert(withTail.end(), {0xDE, 0xAD});
    rig.control(withTail);
    EXPECT_EQ(rig.controls(), (std::vector<Control>{{1, Event::portAdd, 0, ""}}));
  }
}

// A 10-byte buffer holds the 8-byte header and 2 of the name's 17 bytes. The rest of the name is
// lost, not carried into the next buffer, which starts with the next message.
TEST(VirtioSerial, ControlMessageLongerThanTheBufferIsCut) {
  SerialRig rig;
  ASSERT_TRUE(rig.bringUp());
  rig.post(2, 2, 10);
  rig.control(1, Event::portReady, 1);
  EXPECT_EQ(rig.controls(), (std::vector<Control>{{1, Event::portName, 1, kAgent.substr(0, 2)},
                                                  {1, Event::portOpen, 1, ""}}));
}

// When the backlog is full the newest message is dropped and the older ones stay. Each
// DEVICE_READY queues one PORT_ADD for each of the two ports, 2 * 128 = 256, so nothing is left
// for the name and open messages that PORT_READY would bring.
TEST(VirtioSerial, AtMost256ControlMessagesWaitForBuffers) {
  SerialRig rig({{3, "c", false}, {1, "a", false}});
  ASSERT_TRUE(rig.bringUp());
  // 128 DEVICE_READY fill the backlog with 256 PORT_ADDs; the answers to PORT_READY are lost.
  for (int i = 0; i < 128; ++i) {
    rig.queue(3).chain().readable(encode(0, Event::deviceReady, 1)).build();
  }
  rig.queue(3).chain().readable(encode(1, Event::portReady, 1)).build();
  // A single kick hands over all 129 messages, with no control buffer posted yet, so every answer
  // has to wait in the device.
  rig.driver->kick(3);

  rig.post(2, 200, 16);
  auto first = rig.controls();
  rig.post(2, 56, 16);
  auto second = rig.controls();
  rig.post(2, 8, 16);
  EXPECT_TRUE(rig.controls().empty()) << "the 257th message was dropped";
  ASSERT_EQ(first.size(), 200u);
  ASSERT_EQ(second.size(), 56u);
  first.insert(first.end(), second.begin(), second.end());
  for (size_t i = 0; i < first.size(); ++i) {
    // Each DEVICE_READY adds port 3 and then port 1, so even positions hold 3 and odd ones 1. A
    // lost or reordered message would shift the pattern.
    ASSERT_EQ(first[i], (Control{i % 2 == 0 ? 3u : 1u, Event::portAdd, 0, ""})) << i;
  }
}

// A reset closes the ports and drops both backlogs, the port's bytes and the unsent control
// messages. Port 2 was not opened, so it reports nothing, and a second reset finds no open port to
// report.
TEST(VirtioSerial, DriverResetClosesOpenPortsOnce) {
  SerialRig rig({{1, kAgent, false}, {2, "ikinci", false}});
  ASSERT_TRUE(rig.bringUp());
  rig.openPort(1);
  rig.control(1, Event::portReady, 1);  // answers wait: no control buffers
  EXPECT_TRUE(rig.send(1, bytesOf("stale")));
  EXPECT_EQ(rig.takeEvents(), Strings{"open 1"});

  rig.driver->reset();
  EXPECT_EQ(rig.takeEvents(), Strings{"closed 1"}) << "only the open port reports";
  EXPECT_FALSE(rig.port(1)->isOpen());
  EXPECT_FALSE(rig.send(1, bytesOf("x")));
  rig.driver->reset();
  EXPECT_TRUE(rig.takeEvents().empty());

  ASSERT_TRUE(rig.bringUp());
  rig.post(2, 8, 64);
  EXPECT_TRUE(rig.controls().empty()) << "queued control messages went with the reset";
  // PORT_OPEN alone opens the port after the new bring-up; DEVICE_READY and PORT_READY need not
  // come first.
  rig.control(1, Event::portOpen, 1);
  EXPECT_EQ(rig.takeEvents(), Strings{"open 1"});
  rig.post(SerialRig::rxQueue(1), 1, 64);
  EXPECT_TRUE(rig.send(1, bytesOf("new")));
  EXPECT_EQ(rig.received(1), bytesOf("new"));
}

// bringUp() gives queue q vector q and programs each vector with its own number as data, so an
// MSI's data names its queue: 5 for port 1's transmit queue, 4 for its receive queue.
TEST(VirtioSerial, OneInterruptPerOperation) {
  SerialRig rig({{1, kAgent, false}}, true);
  ASSERT_TRUE(rig.bringUp());
  rig.openPort(1);
  size_t before = rig.msiCount();
  rig.transmit(1, {bytesOf("a"), bytesOf("b"), bytesOf("c")});
  EXPECT_EQ(rig.msiCount(), before + 1);
  EXPECT_EQ(rig.msis.back().second, static_cast<uint32_t>(SerialRig::txQueue(1)));

  rig.post(SerialRig::rxQueue(1), 4, 2);
  // The count is taken again after the buffers are posted, so it covers the send alone. Seven
  // bytes fill the four 2-byte buffers as 2, 2, 2 and 1: four used entries, still one message.
  before = rig.msiCount();
  EXPECT_TRUE(rig.send(1, bytesOf("1234567")));
  EXPECT_EQ(rig.msiCount(), before + 1);
  EXPECT_EQ(rig.msis.back().second, static_cast<uint32_t>(SerialRig::rxQueue(1)));
  EXPECT_TRUE(rig.lines.empty()) << "no INTx while MSI-X is on";
}

// The serial switches of the monitor's defaults with one of them changed.
VirtioSerialSwitches switchesWith(void (*change)(MonitorSettings&)) {
  MonitorSettings settings;
  change(settings);
  // The initialisation goes by position: first the trace switch, then whether the guest's
  // no-interrupt flag is honoured. Swapping the two would still compile.
  return {settings.traceVirtio, settings.serialNoInterrupt};
}

TEST(VirtioSerial, NoInterruptFlagIsHonouredOnlyOnINTx) {
  struct Case {
    const char* name;
    bool msix;
    bool honourNoInterrupt;  // HV_SERIAL_NOINT not "0"
    bool quiet;
  };
  const Case cases[] = {
      {"INTx", false, true, true},
      {"INTx, HV_SERIAL_NOINT=0", false, false, false},
      {"MSI-X", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SerialRig rig({{1, kAgent, false}}, c.msix, VirtioSerialSwitches{MonitorSettings{}.traceVirtio, c.honourNoInterrupt});
    ASSERT_TRUE(rig.bringUp());
    rig.openPort(1);
    rig.driver->readISR();  // lowers the line raised by the bring-up
    // Value 1 in the available ring's flags is the guest's request for no interrupts on this
    // queue. It is a hint about interrupts only; buffers are still filled and returned.
    rig.queue(SerialRig::rxQueue(1)).setAvailFlags(1);
    rig.post(SerialRig::rxQueue(1), 1, 8);
    // Sampled after the post, so that only a message caused by the send counts. On INTx the level
    // itself is checked, which works because the ISR read above left the line low.
    size_t msis = rig.msiCount();
    EXPECT_TRUE(rig.send(1, bytesOf("quiet")));
    EXPECT_EQ(rig.received(1), bytesOf("quiet")) << "the bytes are delivered either way";
    bool raised = c.msix ? rig.msiCount() > msis : rig.lineHigh();
    EXPECT_EQ(raised, !c.quiet);
    if (!c.msix && c.quiet) {
      // Clearing the flag on the same queue brings the interrupt back, which shows that the flag,
      // and not a dead line, kept it quiet.
      rig.queue(SerialRig::rxQueue(1)).setAvailFlags(0);
      rig.post(SerialRig::rxQueue(1), 1, 8);
      EXPECT_TRUE(rig.send(1, bytesOf("loud")));
      EXPECT_TRUE(rig.lineHigh());
    }
  }
}

// The one switch turns on two traces: the device's control messages and, since the rig passes it
// on to the PCI placement, the transport's queue notifications.
TEST(VirtioSerial, ControlTraceWithHVTraceVirtio) {
  for (const bool traced : {true, false}) {
    SCOPED_TRACE(traced ? "traced" : "quiet");
    SerialRig rig(serialtest::agentOnly(), false,
                  traced ? switchesWith([](MonitorSettings& s) { s.traceVirtio = true; }) : switchesWith([](MonitorSettings&) {}));
    ASSERT_TRUE(rig.bringUp());
    rig.post(2, 4, 64);
    ::testing::internal::CaptureStderr();
    // Capture starts after the bring-up, so the text holds the output of this one message, and the
    // quiet case can demand an empty string.
    rig.control(1, Event::portReady, 1);
    std::string err = ::testing::internal::GetCapturedStderr();
    if (traced) {
      // Both lines are searched as one string, so the answer must directly follow its request.
      // Event 3 is PORT_READY, 7 is PORT_NAME and 6 is PORT_OPEN; "+17B" is the length of the port
      // name that follows the header.
      EXPECT_NE(err.find("[serial ctl] konuk→host id=1 olay=3 değer=1\n"
                         "[serial ctl] host→konuk id=1 olay=7 değer=1 +17B\n"),
                std::string::npos)
          << err;
      EXPECT_NE(err.find("[serial ctl] host→konuk id=1 olay=6 değer=1\n"), std::string::npos);
      EXPECT_NE(err.find("[trace serial] notify q=3\n"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

// The buffers are posted before the port opens, so the host's hello has somewhere to go. The
// guest's hello is then sent as a frame through the transmit queue, and the session takes the
// guest's version, 4, from it.
TEST(VirtioSerial, AgentSessionExchangesHelloOverThePort) {
  SerialRig rig;
  auto session = AgentHostSession::create(rig.port(1), "pivla");
  std::mutex lock;
  std::vector<std::string> seen;
  session->onMessage = [&](const AgentMessage& m) {
    std::lock_guard guard(lock);
    seen.push_back(m.type());
  };
  ASSERT_TRUE(rig.bringUp());
  rig.post(SerialRig::rxQueue(1), 4, 256);
  rig.openPort(1);

  rig.transmit(1, {AgentCodec::frame(AgentMessage{AgentMessage::Hello{4, "agent"}})});
  // The message handler runs on the callback queue. Waiting for that queue is what makes the
  // unlocked read of `seen` below well ordered.
  rig.settle();
  EXPECT_EQ(seen, Strings{"hello"});
  EXPECT_EQ(session->guestVersion(), 4);
  EXPECT_TRUE(session->isReady());

  AgentFramer framer;
  // received() joins the returned buffers, because a frame may be split over several; the framer
  // finds the frame boundaries again. Exactly one frame means that the host sent its hello once.
  auto frames = framer.push(rig.received(1));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(AgentCodec::decodeJSON(frames[0]),
            (AgentMessage{AgentMessage::Hello{AgentMessage::protocolVersion, "pivla"}}));
}

// A caller may still hold a port after its device is gone. The port then acts as closed and
// refuses data, and destroying the device does not count as a change of open state for the
// handler.
TEST(VirtioSerial, HandlersOutliveNeitherPortNorDevice) {
  auto queue = serialtest::callbackQueue();
  testsupport::FakeGuestRAM ram(SerialRig::kRAM, 1 << 20);
  auto device = VirtioSerialPCI::create(serialtest::agentOnly(), queue);
  auto port = device->ports().at(0);
  bool called = false;
  port->setOpenChangeHandler([&](bool) { called = true; });
  device.reset();
  EXPECT_FALSE(port->send(bytesOf("x")));
  EXPECT_FALSE(port->isOpen());
  // Runs whatever is still queued before `called` is checked; without it a late handler call could
  // be missed.
  queue->sync([] {});
  EXPECT_FALSE(called);
}

// Valid ids are 1 to 30, each used once: 0 and 31 lie just outside, while the first test creates a
// port 30. The dying process must print "port id", so a crash for some other reason does not pass.
TEST(VirtioSerialDeathTest, PortIDsOutsideTheRangeOrRepeatedStopCreation) {
  const std::vector<std::vector<PortConfig>> lists = {
      {{0, "zero", false}}, {{31, "past", false}}, {{1, "a", false}, {1, "b", false}}};
  for (const auto& ports : lists) {
    testsupport::FakeGuestRAM ram(SerialRig::kRAM, 4096);
    EXPECT_DEATH(VirtioSerialPCI::create(ports, nullptr), "port id");
  }
}

// ---- Suspend state ----

testsupport::FakeGuestRAM& conformanceRAM() {
  // Built on first use and kept until the process ends, so it outlives the devices that make()
  // places on it.
  static testsupport::FakeGuestRAM ram(SerialRig::kRAM, SerialRig::kSize);
  return ram;
}
std::shared_ptr<base::SerialQueue> conformanceQueue() {
  // The device made by make() and the rig in exercise() have to share this queue: the rig's
  // settle() waits on the queue it was given and would miss handler calls posted to a different
  // one.
  static auto queue = serialtest::callbackQueue();
  return queue;
}

struct SerialTraits {
  using Device = VirtioPCIWindow;
  // Returns a new device with the same two ports and an MSI-X table on each call. The interrupt
  // lines are left empty, as the rig in exercise() does not connect an existing window to its own.
  static std::shared_ptr<VirtioPCIWindow> make() {
    auto serial =
        VirtioSerialPCI::create({{1, kAgent, false}, {2, "org.kelto.other.0", true}}, conformanceQueue());
    const VirtioPCIPlacement placement = serialtest::serialOnPCI(*serial, true);
    return VirtioPCIWindow::make(conformanceRAM(), std::move(serial), {}, placement);
  }
  // An open port with bytes waiting, and control messages waiting for buffers.
  static void exercise(VirtioPCIWindow& window) {
    // The caller keeps ownership of the window, so the shared pointer gets a deleter that does
    // nothing; an ordinary one would destroy the window along with the rig. The rig's destructor
    // also clears the port handlers, which capture the rig.
    SerialRig rig(std::shared_ptr<VirtioPCIWindow>(&window, [](VirtioPCIWindow*) {}), conformanceRAM(),
                  conformanceQueue());
    ASSERT_TRUE(rig.bringUp());
    rig.openPort(1);
    // No control buffers are posted, so the answers for port 2 stay queued, just as the bytes sent
    // below stay queued for lack of receive buffers. Posting either would empty the state that
    // this is meant to fill.
    rig.control(2, Event::portReady, 1);
    ASSERT_TRUE(rig.send(1, bytesOf("waiting for the guest")));
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(VirtioSerial, SnapshotConformance, SerialTraits);

// The function's record, as the machine's suspend file holds it.
Bytes save(Snapshotable& device) {
  StateWriter w;
  device.snapshotSave(w);
  return w.data;
}

void restore(Snapshotable& device, const Bytes& payload) {
  StateReader r(payload, "dev:9@0:virtio-serial");
  device.snapshotRestore(r, 1);
  // Reached only if the restore did not throw; bytes left over would mean that the reader and the
  // writer disagree about the layout.
  EXPECT_TRUE(r.atEnd());
}

// The record keeps the layout it had when the device held its transport: the transport's record
// as a blob, then the ports' state.
TEST(VirtioSerialSnapshot, RecordIsTheTransportsBlobThenThePorts) {
  SerialRig rig;
  ASSERT_TRUE(rig.bringUp());
  rig.openPort(1);
  ASSERT_TRUE(rig.send(1, bytesOf("waiting")));
  StateWriter transport;
  rig.window->transport().snapshotSave(transport);
  StateWriter ports;
  rig.device->snapshotSave(ports);
  StateWriter expected;
  // bytes() wraps the transport's record as one blob, which a reader can step over with nested().
  // The ports' state is appended as it is, without a wrapper, so the order of the two parts is
  // fixed.
  expected.bytes(transport.data);
  Bytes whole = expected.data;
  whole.insert(whole.end(), ports.data.begin(), ports.data.end());
  EXPECT_EQ(save(*rig.window), whole);
  EXPECT_EQ(rig.window->snapshotKind(), "virtio-serial");
}

TEST(VirtioSerialSnapshot, KeepsOnlyUndeliveredBytes) {
  SerialRig rig;
  ASSERT_TRUE(rig.bringUp());
  rig.openPort(1);
  EXPECT_EQ(rig.takeEvents(), Strings{"open 1"});
  rig.post(SerialRig::rxQueue(1), 1, 100);
  Bytes sent(110, 0);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(rig.send(1, sent));
  EXPECT_EQ(rig.received(1), Bytes(sent.begin(), sent.begin() + 100));

  auto payload = save(*rig.window);
  // The payload ends with the port's three flags and its undelivered bytes.
  Bytes tail(payload.end() - 21, payload.end());
  // guestReady, guestOpen and hostOpen are each 1, then comes the length 10 as eight little-endian
  // bytes. With the 10 bytes themselves that makes 3 + 8 + 10 = 21. The 100 delivered bytes leave
  // no trace.
  Bytes expected{1, 1, 1, 10, 0, 0, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), sent.begin() + 100, sent.end());
  EXPECT_EQ(tail, expected);

  // More bytes after the save are gone once it is restored; the saved ones arrive.
  ASSERT_TRUE(rig.send(1, bytesOf("later")));
  // Restoring replaces the backlog and does not add to it: the 10 saved bytes stand alone, and
  // "later" is dropped.
  restore(*rig.window, payload);
  EXPECT_EQ(save(*rig.window), payload) << "restored bytes start at the head";
  EXPECT_TRUE(rig.port(1)->isOpen());
  EXPECT_TRUE(rig.takeEvents().empty()) << "restore posts no handler call";
  rig.post(SerialRig::rxQueue(1), 1, 100);
  EXPECT_EQ(rig.received(1), Bytes(sent.begin() + 100, sent.end()));
}

TEST(VirtioSerialSnapshot, RestoredBacklogPastTheCapTakesNothingMore) {
  SerialRig rig;
  ASSERT_TRUE(rig.bringUp());
  rig.openPort(1);
  auto payload = save(*rig.window);
  // Replace the empty backlog at the end with one byte more than the cap.
  payload.resize(payload.size() - 8);
  // The record ends with a 64-bit backlog length, 0 here, and no data. Those 8 bytes are replaced
  // by the new length, low byte first, and that many bytes of 'z'. Restore accepts a length past
  // the limit.
  uint64_t n = VirtioSerialPCI::maxPendingBytes + 1;
  for (int i = 0; i < 8; ++i) payload.push_back(static_cast<uint8_t>(n >> (8 * i)));
  payload.insert(payload.end(), n, 'z');
  restore(*rig.window, payload);
  EXPECT_FALSE(rig.send(1, bytesOf("x")));
  // An empty send is accepted at exactly the limit but refused here, as the backlog is already one
  // byte past it.
  EXPECT_FALSE(rig.send(1, {}));
  rig.post(SerialRig::rxQueue(1), 1, 64);
  EXPECT_EQ(rig.received(1), Bytes(64, 'z')) << "the backlog still drains";
  // Delivering 64 bytes brings the backlog from one over the limit to 63 under it, so a byte fits
  // again.
  EXPECT_TRUE(rig.send(1, bytesOf("x")));
}

TEST(VirtioSerialSnapshot, ResumeRaisesAnAssertedLineAgain) {
  SerialRig rig;
  ASSERT_TRUE(rig.bringUp());
  // The returned transmit chain raises INTx, and nothing reads the ISR afterwards, so the line is
  // still high when the record is saved.
  rig.transmit(1, {bytesOf("x")});
  ASSERT_TRUE(rig.lineHigh());
  auto payload = save(*rig.window);

  testsupport::FakeGuestRAM ram(SerialRig::kRAM, 1 << 20);
  std::vector<bool> levels;
  auto line = machinetest::LineLog::make();
  line->onLevel = [&](bool level) { levels.push_back(level); };
  // The port list must match the rig's, since restore refuses a record with other ports. The new
  // window drives its own line log, so `levels` shows what this device does and nothing from the
  // rig.
  auto fresh = VirtioPCIWindow::make(ram, VirtioSerialPCI::create(serialtest::agentOnly(), rig.callbacks),
                                     {line->line(), {}}, {.classCode = 0x078000});
  restore(*fresh, payload);
  EXPECT_TRUE(levels.empty()) << "restore itself does not drive the line";
  // Driving the line is a separate step after the restore: the level comes back from the record,
  // but the interrupt controller hears of it only now, once.
  fresh->snapshotResumed();
  EXPECT_EQ(levels, std::vector<bool>{true});

  auto quiet = VirtioPCIWindow::make(ram, VirtioSerialPCI::create(serialtest::agentOnly(), rig.callbacks),
                                     {line->line(), {}}, {.classCode = 0x078000});
  quiet->snapshotResumed();
  EXPECT_EQ(levels, std::vector<bool>{true}) << "a low line stays low";
}

// Ports are compared in creation order, so the same two ports listed the other way round are
// refused too, at the first position where the ids differ. The checks give their own message for
// count, id and name.
TEST(VirtioSerialSnapshot, RestoreRefusesAnotherPortSetAndLeavesTheDevice) {
  const std::string tag = "dev:9@0:virtio-serial";
  struct Case {
    const char* name;
    std::vector<PortConfig> saved, current;
    std::string error;
  };
  const Case cases[] = {
      {"port count", serialtest::agentOnly(), {},
       "askı durumu bu yapılandırmayla uyuşmuyor: virtio-serial port sayısı: kayıtta 1, şimdi 0"},
      {"port id", {{1, "a", false}, {2, "b", false}}, {{2, "b", false}, {1, "a", false}},
       "askı durumu bu yapılandırmayla uyuşmuyor: port kimliği: kayıtta 1, şimdi 2"},
      {"port name", serialtest::agentOnly(), {{1, "org.kelto.agent.9", false}},
       "askı durumu bu yapılandırmayla uyuşmuyor: virtio-serial port adı: kayıtta "
       "org.kelto.agent.0, şimdi org.kelto.agent.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SerialRig source(c.saved);
    ASSERT_TRUE(source.bringUp());
    // Opening a port makes the saved fields differ from the target's, whose ports stay closed. A
    // restore that copied some of them before refusing would therefore show in the comparison
    // below.
    source.openPort(c.saved.front().id);
    auto payload = save(*source.window);

    SerialRig target(c.current);
    ASSERT_TRUE(target.bringUp());
    auto before = save(*target.window);
    try {
      restore(*target.window, payload);
      ADD_FAILURE() << "accepted";
    } catch (const SuspendError& e) {
      EXPECT_EQ(e.description(), c.error);
    }
    auto after = save(*target.window);
    // The transport part may have been restored; the device's own fields are untouched.
    StateReader b(before, tag), a(after, tag);
    // Steps over the transport's blob in each record, so that pos() is where the device's own
    // fields begin and only those are compared.
    b.nested();
    a.nested();
    EXPECT_EQ(Bytes(before.begin() + static_cast<ptrdiff_t>(b.pos()), before.end()),
              Bytes(after.begin() + static_cast<ptrdiff_t>(a.pos()), after.end()));
  }
}

TEST(VirtioSerialSnapshot, CorruptFlagsAndNamesAreRefused) {
  const std::string tag = "dev:9@0:virtio-serial";
  SerialRig rig;
  ASSERT_TRUE(rig.bringUp());
  auto payload = save(*rig.window);
  // Tail: name, guestReady, guestOpen, hostOpen, u64 0 (nothing pending).
  const size_t flags = payload.size() - 11;
  struct Case {
    const char* name;
    size_t offset;
    uint8_t value;
    std::string error;
  };
  // Flags must be 0 or 1, and 0xFF can't occur in UTF-8. Setting the low length byte to 1 promises
  // one byte of data where the record already ends, so that case is reported as cut short and not
  // as corrupt.
  const Case cases[] = {
      {"guestReady 2", flags, 2, "askı durumu bozuk: " + tag + ": geçersiz mantıksal değer 2"},
      {"hostOpen 255", flags + 2, 255, "askı durumu bozuk: " + tag + ": geçersiz mantıksal değer 255"},
      {"name not UTF-8", flags - 1, 0xFF, "askı durumu bozuk: " + tag + ": UTF-8 değil"},
      {"pending length past the end", flags + 3, 1,
       "askı durumu kesik: " + tag + ": dizi uzunluğu 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the intact record, so exactly one byte is wrong at a time.
    auto bad = payload;
    bad[c.offset] = c.value;
    try {
      restore(*rig.window, bad);
      ADD_FAILURE() << "accepted";
    } catch (const SuspendError& e) {
      EXPECT_EQ(e.description(), c.error);
    }
  }
}

}  // namespace
}  // namespace davoz
