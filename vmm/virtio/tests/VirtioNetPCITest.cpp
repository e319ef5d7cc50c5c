// The virtio network PCI function: identity on the bus, the device configuration, feature
// negotiation, frames both ways through the modern transport (MSI-X and INTx), link changes,
// reset, station addresses and the suspend section.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "vmm/machine/tests/LineLog.h"
#include "vmm/snapshot/SuspendError.h"
#include "vmm/snapshot/tests/SnapshotConformance.h"
#include "vmm/snapshot/tests/SuspendErrorOf.h"
#include "vmm/pci/PCIHost.h"
#include "vmm/virtio/VirtioNet.h"
#include "vmm/virtio/VirtioNetPlacement.h"
#include "vmm/virtio/tests/VirtioNetRig.h"
#include "vmm/virtio/tests/GuestLayout.h"

namespace davoz {
namespace {

using testing::concat;
using testing::frame;
using testing::kMAC;
using testing::kRxHeader;
using testsupport::FakeGuestRAM;
using testsupport::GuestRAM;
using testsupport::MMIOBus;
using testsupport::PCIDriver;
using testsupport::VirtioPCIDriver;
using Used = testsupport::VirtQueueDriver::Used;
using MAC = std::vector<uint8_t>;

using virtiotest::kRAM;
// 4 MiB, enough for the rings and buffers of both queues. The suspend tests use the same size, so
// that ring addresses mean the same in every RAM here.
constexpr uint64_t kNetRAMSize = 0x40'0000;
constexpr int kNetSlot = 7;
constexpr uint64_t kVersion1 = VirtioNet::featureVersion1;
constexpr uint64_t kStatus = VirtioNet::featureStatus;
constexpr uint64_t kMACFeature = VirtioNet::featureMAC;
// Common configuration offsets (virtio 1.2, 4.1.4.3).
constexpr int kConfigGeneration = 21, kQueueSelect = 22, kQueueSize = 24;

// A whole small machine around one card. Members are destroyed in reverse order, so guest RAM,
// declared first, outlives the driver, the window and the card. The destructor body runs before
// that and ends the receive thread while everything it uses is still there.
struct NetMachine {
  FakeGuestRAM memory{kRAM, kNetRAMSize};
  GuestRAM ram{memory, kRAM, kRAM + kNetRAMSize, 31};
  testing::SocketPair sockets;
  std::shared_ptr<machinetest::LineLog> gic = machinetest::LineLog::make();  // the host's SPIs, the MSIs
  std::shared_ptr<PCIHost> host = std::make_shared<PCIHost>(PCIHost::Options{.intx = gic->fourLines(PCIHost::firstSPI)});
  MMIOBus bus;
  PCIDriver firmware{bus};
  std::shared_ptr<VirtioNet> device;
  std::shared_ptr<VirtioPCIWindow> window;  // the card's PCI function
  std::unique_ptr<VirtioPCIDriver> driver;
  // Guards `lines` and `messages`: once start() has run, received frames raise interrupts from the
  // receive thread while the test thread reads the logs.
  std::mutex eventsLock;
  std::vector<bool> lines;           // INTx levels
  std::vector<uint32_t> messages;    // MSI-X data words
  base::Semaphore interrupted;       // every raised line or message
  bool started = false;

  // The recorders are installed before the card is wired up, so no early interrupt goes
  // unrecorded. `msix` selects the placement, which decides whether the function offers the MSI-X
  // capability.
  explicit NetMachine(bool msix = false, MAC mac = kMAC) {
    bus.attach(host);
    bus.attach(std::make_shared<PCIMemoryWindow>(*host, PCIHost::mmioBase, PCIHost::mmioSize));
    // Both levels are recorded, but only a rise wakes a waiter. The lock is released before the
    // signal, so the woken thread can read the log at once.
    gic->onLevel = [this](bool level) {
      {
        std::lock_guard guard(eventsLock);
        lines.push_back(level);
      }
      if (level) interrupted.signal();
    };
    gic->onMSI = [this](uint64_t, uint32_t data) {
      {
        std::lock_guard guard(eventsLock);
        messages.push_back(data);
      }
      interrupted.signal();
    };
    device = VirtioNet::create(std::move(mac), sockets.device);
    window = VirtioPCIWindow::make(memory, device, {host->intxLine(kNetSlot), gic->msi()}, virtioNetOnPCI(msix));
    // The function has to be in its slot before the firmware sets that slot up on the next line.
    host->add(window, kNetSlot);
    driver = std::make_unique<VirtioPCIDriver>(firmware, firmware.setUp(kNetSlot), ram);
  }
  // A test that has already seen the thread end clears `started`, which skips this wait.
  ~NetMachine() {
    if (started) {
      EXPECT_TRUE(testing::endReceiveThread(sockets, device->core()));
    }
  }

  void start() {
    // Set before the thread exists, so the destructor still ends the thread if the expectation
    // below fails.
    started = true;
    device->start();
    EXPECT_TRUE(testing::receiveThreadRuns(device->core()));
  }

  // Negotiates, sets up both queues (vectors 0 and 1 with MSI-X, config vector 2) and DRIVER_OK.
  void bringUp(uint64_t features = kVersion1 | kStatus | kMACFeature) {
    // A failed ASSERT returns from bringUp() only. The calling test goes on, with its queues not
    // set up.
    ASSERT_TRUE(driver->negotiate(features));
    const bool msix = window->msix() != nullptr;
    if (msix) {
      // The data words are 100, 101 and 102 for vectors 0, 1 and 2, so a recorded message tells
      // which vector fired: 100 for receive, 101 for transmit, 102 for configuration.
      for (int v = 0; v < 3; ++v) {
        firmware.msixProgram(driver->device(), v, 0x0802'0040, 100 + static_cast<uint32_t>(v), false);
      }
      firmware.msixControl(driver->device(), true, false);
      driver->setCommon(16, 2, 2);  // config vector
    }
    // 0xFFFF is virtio's "no vector" value, used when the function has no MSI-X and signals
    // through INTx.
    driver->setUpQueue(0, 8, msix ? 0 : 0xFFFF);
    driver->setUpQueue(1, 8, msix ? 1 : 0xFFFF);
    driver->driverOK();
  }

  // Returns a copy taken under the lock, so the caller can compare it while the receive thread may
  // still be adding levels.
  std::vector<bool> lineLevels() {
    std::lock_guard guard(eventsLock);
    return lines;
  }
  std::vector<uint32_t> msiData() {
    std::lock_guard guard(eventsLock);
    return messages;
  }

  // Takes the entries off the used ring as it goes, so a second call returns only what the device
  // has added since.
  std::vector<Used> used(int queue) {
    std::vector<Used> all;
    while (auto u = driver->queue(queue).takeUsed()) all.push_back(*u);
    return all;
  }

  // Reads the configuration one byte at a time, so the expected values can be written as plain
  // little-endian bytes.
  std::vector<uint8_t> config() {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < VirtioNet::configSize; ++i) {
      bytes.push_back(static_cast<uint8_t>(driver->deviceConfig(i, 1)));
    }
    return bytes;
  }
};

TEST(VirtioNetPCI, IdentityOnTheBus) {
  for (bool msix : {false, true}) {
    SCOPED_TRACE(msix);
    NetMachine m(msix);
    std::vector<testsupport::PCIDeviceInfo> found{m.driver->device()};
    EXPECT_EQ(found[0].slot, kNetSlot);
    EXPECT_EQ(found[0].vendorID, 0x1AF4);
    EXPECT_EQ(found[0].deviceID, 0x1041);
    EXPECT_EQ(found[0].classCode, 0x020000u);
    EXPECT_EQ(found[0].interruptPin, 1);
    // The subsystem register holds two halves: the vendor 0x1AF4 in the low 16 bits and the
    // subsystem ID 0x1100 in the high ones.
    EXPECT_EQ(m.firmware.cfgRead(kNetSlot, 0x2C), 0x1100'1AF4u);
    EXPECT_EQ(m.firmware.cfgRead(kNetSlot, 0x08, 1), 1u);
    // 0x11 is the MSI-X capability ID. It must be absent in the INTx placement, since bringUp()
    // and a guest driver choose their interrupt by it.
    EXPECT_EQ(m.firmware.findCapability(kNetSlot, 0x11).has_value(), msix);
    // The offer is bit 32 (VERSION_1), bit 16 (STATUS) and bit 5 (MAC), and nothing else.
    EXPECT_EQ(m.driver->deviceFeatures(), 0x1'0001'0020u);
    EXPECT_EQ(ExitStats::pciLabel(*m.window), "pci:VirtioNetPCI") << "its name in exit statistics";
    // The size register shows the queue chosen by the select register, so the select must be
    // written first.
    for (int q = 0; q < 2; ++q) {
      m.driver->setCommon(kQueueSelect, 2, static_cast<uint64_t>(q));
      EXPECT_EQ(m.driver->common(kQueueSize, 2), 256u) << "queue " << q;
    }
  }
}

// After the six address bytes come the link status, the number of queue pairs (1) and the MTU,
// each a little-endian 16-bit value: DC 05 is 0x05DC, or 1500. Four zero bytes end the block.
TEST(VirtioNetPCI, ConfigurationHoldsAddressStatusPairsAndMTU) {
  NetMachine m;
  EXPECT_EQ(m.config(), concat(kMAC, {0x01, 0x00, 0x01, 0x00, 0xDC, 0x05, 0, 0, 0, 0}));
  // The write covers the first four address bytes. The comparison after the link change shows that
  // they kept their values.
  m.driver->setDeviceConfig(0, 4, 0xFFFF'FFFF);  // read-only
  m.device->setLinkUp(false);
  EXPECT_EQ(m.config(), concat(kMAC, {0x00, 0x00, 0x01, 0x00, 0xDC, 0x05, 0, 0, 0, 0}));
  // A four-byte read may span fields: the last two address bytes 0B 0C form the low half, and the
  // link status, now 0, the high half.
  EXPECT_EQ(m.driver->deviceConfig(4, 4), 0x0000'0C0Bu);
}

TEST(VirtioNetPCI, NegotiatedFeaturesNeedFeaturesOK) {
  struct Case {
    uint64_t offered;
    bool accepted;
  } cases[] = {
      {kVersion1, true},
      {kVersion1 | kStatus | kMACFeature, true},
      {kStatus | kMACFeature, false},          // VERSION_1 is required
      {kVersion1 | (1ull << 0), false},        // CSUM is not offered
  };
  // Each case gets a new machine, so a refused negotiation cannot affect the next one. After a
  // refusal the device reports no features at all, not the acceptable part of the set.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    NetMachine m;
    EXPECT_EQ(m.driver->negotiate(c.offered), c.accepted);
    EXPECT_EQ(m.device->negotiatedFeatures(), c.accepted ? c.offered : 0);
  }
  NetMachine m;
  // Status 3 is ACKNOWLEDGE and DRIVER. The feature word is then written through select 0, but
  // without FEATURES_OK the device must not act on it.
  m.driver->setStatus(3);
  m.driver->setCommon(8, 4, 0);
  m.driver->setCommon(12, 4, kStatus);
  EXPECT_EQ(m.device->negotiatedFeatures(), 0u) << "before FEATURES_OK";
}

class VirtioNetPCIFrames : public ::testing::TestWithParam<bool> {};

TEST_P(VirtioNetPCIFrames, FramesOf60And1514BytesCrossBothWays) {
  const bool msix = GetParam();
  NetMachine m(msix);
  m.bringUp();
  auto& rx = m.driver->queue(0);
  auto& tx = m.driver->queue(1);
  // 1526 bytes are the 12-byte receive header plus the largest frame, 1514. The second chain has
  // the same room split as 12, 700 and 814, so its frame crosses a buffer boundary. Both are
  // posted before start(), so the first frame finds a buffer.
  auto small = rx.chain().writable(1526).build();
  auto large = rx.chain().writable(12).writable(700).writable(814).build();
  m.start();
  // INTx is a level: the driver reads the ISR (which lowers it) before the next frame.
  m.sockets.send(frame(60, 1));
  ASSERT_TRUE(m.interrupted.waitFor(5));
  // Bit 0 of the ISR means a queue interrupt. If the line stayed high, the next frame would cause
  // no new rise and the wait below would time out.
  if (!msix) {
    EXPECT_EQ(m.driver->readISR(), 1u);
  }
  m.sockets.send(frame(1514, 2));
  ASSERT_TRUE(m.interrupted.waitFor(5));
  if (!msix) {
    EXPECT_EQ(m.driver->readISR(), 1u);
  }
  // Used lengths count the header too: 12 + 60 = 72 and 12 + 1514 = 1526.
  EXPECT_EQ(m.used(0), (std::vector<Used>{{small.head, 72}, {large.head, 1526}}));
  // Only the first 72 bytes of the 1526-byte buffer belong to the frame, so the rest is cut off
  // before the comparison.
  auto a = rx.read(small.buffers[0]);
  a.resize(72);
  EXPECT_EQ(a, concat(kRxHeader, frame(60, 1)));
  EXPECT_EQ(concat(concat(rx.read(large.buffers[0]), rx.read(large.buffers[1])),
                   rx.read(large.buffers[2])),
            concat(kRxHeader, frame(1514, 2)));

  // The transmit header is filled with 0x5A so that any of it leaking into the sent frame would
  // show. The first chain keeps header and frame in separate buffers, the second joins them in
  // one, and both must send the bare frame.
  const std::vector<uint8_t> header(12, 0x5A);
  auto t1 = tx.chain().readable(header).readable(frame(60, 3)).build();
  auto t2 = tx.chain().readable(concat(header, frame(1514, 4))).build();
  // The transmit chains are already posted, so this also shows that notifying queue 0 does not
  // drain queue 1.
  m.driver->kick(0);  // receive notifications do nothing
  EXPECT_EQ(m.sockets.received(), std::nullopt);
  m.driver->kick(1);
  EXPECT_EQ(m.sockets.received(), frame(60, 3));
  EXPECT_EQ(m.sockets.received(), frame(1514, 4));
  // The device writes nothing into a transmit chain, so its used length is 0.
  EXPECT_EQ(m.used(1), (std::vector<Used>{{t1.head, 0}, {t2.head, 0}}));

  if (msix) {
    // One message per received frame (each arrived alone), one for the two-chain drain.
    EXPECT_EQ(m.msiData(), (std::vector<uint32_t>{100, 100, 101}));
    EXPECT_TRUE(m.lineLevels().empty());
  } else {
    // Two received frames each give a rise and then a fall when the ISR is read. The last rise is
    // the single interrupt for both transmit chains, and it stays up until the read below.
    EXPECT_EQ(m.lineLevels(), (std::vector<bool>{true, false, true, false, true}));
    EXPECT_EQ(m.driver->readISR(), 1u);
    EXPECT_EQ(m.lineLevels().back(), false);
  }
}

INSTANTIATE_TEST_SUITE_P(Interrupts, VirtioNetPCIFrames, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "MSIX" : "INTx"; });

// A link change always updates the configuration and its generation, but it interrupts only when
// the driver accepted STATUS and has set DRIVER_OK. The three cases take these conditions away one
// at a time.
TEST(VirtioNetPCI, LinkChangeInterruptsOnlyADriverThatTookStatus) {
  struct Case {
    const char* name;
    uint64_t features;
    bool driverOK;
    bool interrupt;
  } cases[] = {
      {"status accepted, running", kVersion1 | kStatus, true, true},
      {"status not accepted", kVersion1 | kMACFeature, true, false},
      {"before DRIVER_OK", kVersion1 | kStatus, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetMachine m;
    ASSERT_TRUE(m.driver->negotiate(c.features));
    if (c.driverOK) m.driver->driverOK();
    auto generation = m.driver->common(kConfigGeneration, 1);
    m.device->setLinkUp(false);
    EXPECT_FALSE(m.device->isLinkUp());
    EXPECT_EQ(m.driver->deviceConfig(6, 2), 0u);
    // The generation register is one byte wide, so the expected value wraps from 255 to 0. It
    // moves even where no interrupt is due, because a driver uses it to notice that the
    // configuration changed between its reads.
    EXPECT_EQ(m.driver->common(kConfigGeneration, 1), (generation + 1) & 0xFF);
    EXPECT_EQ(m.lineLevels(), c.interrupt ? std::vector<bool>{true} : std::vector<bool>{});
    // Bit 1 of the ISR, value 2, marks a configuration change. This read also clears it, which is
    // why the repeated setLinkUp(false) can be checked for 0 afterwards.
    EXPECT_EQ(m.driver->readISR(), c.interrupt ? 2u : 0u);
    m.device->setLinkUp(false);  // no change: nothing at all
    EXPECT_EQ(m.driver->common(kConfigGeneration, 1), (generation + 1) & 0xFF);
    EXPECT_EQ(m.driver->readISR(), 0u);
  }
}

TEST(VirtioNetPCI, ResetRestoresFullSizeQueuesAndKeepsTheLink) {
  NetMachine m;
  m.bringUp();
  m.device->setLinkUp(false);
  m.driver->reset();
  // Everything but the size is at its default. bringUp() had set both queues to 8 entries, so 256
  // shows that reset gives back the full size.
  VirtQueueState fresh;
  fresh.num = 256;
  EXPECT_EQ(m.window->transport().queues(), (std::vector<VirtQueueState>{fresh, fresh}));
  // The link state belongs to the host side, so a guest reset must not bring the link back up.
  EXPECT_FALSE(m.device->isLinkUp());
  EXPECT_EQ(m.device->negotiatedFeatures(), 0u);
  // A second bring-up works on the new rings.
  m.device->setLinkUp(true);
  m.bringUp();
  auto chain = m.driver->queue(0).chain().writable(100).build();
  // Frames are handed straight to the engine, without a receive thread, so the result can be
  // checked without waiting. 60 bytes plus the header give 72.
  EXPECT_TRUE(m.device->core()->deliver(frame(60)));
  EXPECT_EQ(m.used(0), (std::vector<Used>{{chain.head, 72}}));
}

TEST(VirtioNetPCI, PeerCloseEndsTheReceiveThread) {
  NetMachine m;
  m.bringUp();
  m.start();
  // A weak pointer does not count as an owner. The count is therefore 2 while the thread holds the
  // engine and 1 once only the card does.
  std::weak_ptr<VirtioNetCore> core = m.device->core();
  m.sockets.closePeer();
  EXPECT_TRUE(testing::eventually([&] { return core.use_count() == 1; }));
  // The thread is already gone, so the destructor need not end it again.
  m.started = false;
}

// Both ":" and "-" separate, even mixed, and empty pieces are skipped, which is why doubled and
// trailing separators pass. Exactly six hex pieces must remain, each at most 0xFF: "0002" is 2,
// while "100" is 256 and refused. The 19-digit piece would become 2 if cut to 64 bits, so an
// overflowing value has to be rejected, not truncated.
TEST(VirtioNetPCI, ParseMAC) {
  const MAC expected{0x02, 0x48, 0x56, 0x0A, 0x0B, 0x0C};
  struct Case {
    const char* text;
    std::optional<MAC> mac;
  } cases[] = {
      {"02:48:56:0a:0b:0c", expected},
      {"02-48-56-0A-0B-0C", expected},
      {"2:48:56:a:b:c", expected},
      {"02::48:56:0a:0b:0c", expected},
      {"02:48-56:0a:0b:0c:", expected},
      {"+2:48:56:0a:0b:0c", expected},
      {"0002:48:56:0a:0b:0c", expected},
      {"ff:FF:00:01:10:7f", MAC{0xFF, 0xFF, 0x00, 0x01, 0x10, 0x7F}},
      {"02:48:56:0a:0b", std::nullopt},
      {"02:48:56:0a:0b:0c:0d", std::nullopt},
      {"100:48:56:0a:0b:0c", std::nullopt},
      {"zz:48:56:0a:0b:0c", std::nullopt},
      {"+:48:56:0a:0b:0c", std::nullopt},
      {"-2:48:56:0a:0b:0c", expected},  // the "-" is a separator
      {"0x2:48:56:0a:0b:0c", std::nullopt},
      {" 2:48:56:0a:0b:0c", std::nullopt},
      {"1000000000000000002:48:56:0a:0b:0c", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(VirtioNet::parseMAC(c.text), c.mac) << c.text;
}

// The address is the fixed prefix 02:48:56 followed by the low 24 bits of the hash, high byte
// first: 0xE40C292C gives 0C:29:2C. Without a seed, or with an empty one, the suffix is 00:00:01.
TEST(VirtioNetPCI, DefaultMACFollowsTheDiskPath) {
  // Standard 32-bit FNV-1a: "a" = 0xE40C292C, "foobar" = 0xBF9CF968.
  struct Case {
    std::optional<std::string> seed;
    MAC mac;
  } cases[] = {
      {std::nullopt, {0x02, 0x48, 0x56, 0x00, 0x00, 0x01}},
      {"", {0x02, 0x48, 0x56, 0x00, 0x00, 0x01}},
      {"a", {0x02, 0x48, 0x56, 0x0C, 0x29, 0x2C}},
      {"foobar", {0x02, 0x48, 0x56, 0x9C, 0xF9, 0x68}},
  };
  for (const auto& c : cases) EXPECT_EQ(VirtioNet::defaultMAC(c.seed), c.mac) << c.seed.value_or("none");
  // The same path must give the same address on each call, and these two disk paths must give
  // different ones.
  EXPECT_EQ(VirtioNet::defaultMAC("/vm/disk.img"), VirtioNet::defaultMAC("/vm/disk.img"));
  EXPECT_NE(VirtioNet::defaultMAC("/vm/disk.img"), VirtioNet::defaultMAC("/vm/disk2.img"));
}

// --- suspend ---

FakeGuestRAM& snapshotRAM() {
  // Static because make() below returns only the window, and the RAM has to outlive it. Its
  // contents are not cleared between tests.
  static FakeGuestRAM memory{kRAM, kNetRAMSize};
  return memory;
}

// Tells the shared snapshot tests how to build a card and how to bring it into a state worth
// saving. The card has no back end and no interrupt lines, so only its state matters.
struct NetPCITraits {
  using Device = VirtioPCIWindow;
  static std::shared_ptr<VirtioPCIWindow> make() {
    return VirtioPCIWindow::make(snapshotRAM(), VirtioNet::create(kMAC, -1), {}, virtioNetOnPCI(true));
  }
  static void exercise(VirtioPCIWindow& window) {
    MMIOBus bus;
    auto host = std::make_shared<PCIHost>();
    bus.attach(host);
    bus.attach(std::make_shared<PCIMemoryWindow>(*host, PCIHost::mmioBase, PCIHost::mmioSize));
    // The host wants shared ownership, but the caller owns the window. The empty deleter keeps the
    // host, which goes away at the end of this function, from destroying it.
    host->add(std::shared_ptr<VirtioPCIWindow>(&window, [](VirtioPCIWindow*) {}), kNetSlot);
    PCIDriver firmware(bus);
    GuestRAM ram(snapshotRAM(), kRAM, kRAM + kNetRAMSize);
    VirtioPCIDriver driver(firmware, firmware.setUp(kNetSlot), ram);
    ASSERT_TRUE(driver.negotiate(kVersion1 | kStatus));
    // The two queues differ in size and vector, so a record that mixed them up would not pass
    // unnoticed.
    driver.setUpQueue(0, 16, 0);
    driver.setUpQueue(1, 32, 1);
    driver.driverOK();
    static_cast<VirtioNet&>(*window.device()).setLinkUp(false);  // raises the configuration interrupt
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(VirtioNetPCI, SnapshotConformance, NetPCITraits);

// The address in a record has to match the card's own. The check must come before any state is
// applied, which is shown by comparing the second card's whole record before and after the refused
// restore.
TEST(VirtioNetPCI, RestoreRefusesAnotherAddressAndChangesNothing) {
  StateWriter saved;
  {
    auto d = NetPCITraits::make();
    NetPCITraits::exercise(*d);
    d->snapshotSave(saved);
  }
  auto other = VirtioPCIWindow::make(snapshotRAM(), VirtioNet::create({2, 0, 0, 0, 0, 1}, -1), {}, virtioNetOnPCI(true));
  StateWriter before;
  other->snapshotSave(before);
  StateReader reader(saved.data, "t");
  EXPECT_EQ(errorOf([&] { other->snapshotRestore(reader, 1); }),
            SuspendError::mismatch("virtio-net MAC adresi"));
  StateWriter after;
  other->snapshotSave(after);
  EXPECT_EQ(after.data, before.data);
}

// Machine a is saved with its interrupt line high and is then continued in machine b. Restoring
// sets state without driving the line; only snapshotResumed() does that.
TEST(VirtioNetPCI, ResumeDrivesAHighLineAgainAndReceivesAgain) {
  StateWriter saved;
  NetMachine a;
  a.bringUp(kVersion1 | kStatus);
  a.device->setLinkUp(false);
  ASSERT_EQ(a.lineLevels(), std::vector<bool>{true});
  // The card is frozen before it is saved. The buffer posted next is there to be used, so
  // deliver() returns false because of the freeze and not for lack of room.
  a.device->snapshotQuiesce();
  a.driver->queue(0).chain().writable(1526).build();
  EXPECT_FALSE(a.device->core()->deliver(frame(60))) << "frozen";
  a.window->snapshotSave(saved);

  NetMachine b;
  // b's RAM as a's was saved, with the receive buffer the driver posted.
  std::memcpy(*b.memory.hostPointer(kRAM, kNetRAMSize), *a.memory.hostPointer(kRAM, kNetRAMSize), kNetRAMSize);
  StateReader reader(saved.data, "t");
  b.window->snapshotRestore(reader, 1);
  // Machine a was saved with its link down, yet b's stays up: the link state is not taken from the
  // record.
  EXPECT_TRUE(b.device->isLinkUp());
  EXPECT_EQ(b.window->transport().queues()[0].num, 8u);
  EXPECT_TRUE(b.lineLevels().empty());
  b.window->snapshotResumed();
  EXPECT_EQ(b.lineLevels(), std::vector<bool>{true});
  EXPECT_TRUE(b.device->core()->deliver(frame(60))) << "the restored card receives before its guest touches it";
  // Saving does not use up the original. Once resumed, a delivers into the same posted buffer in
  // its own RAM.
  a.window->snapshotResumed();
  EXPECT_TRUE(a.device->core()->deliver(frame(60)));
}

// --- the record, byte for byte ---

// Common configuration registers in BAR 0 of the compact layout.
void commonWrite(VirtioPCIWindow& w, uint64_t offset, int size, uint64_t value) { w.barWrite(0, offset, size, value); }

// A driver that negotiated both feature words, gave both queues and the configuration a vector
// (MSI-X itself stays off) and enabled both queues; the link then went down.
void driveForThePCIRecord(VirtioPCIWindow& w) {
  // The steps follow the order of a real bring-up: ACKNOWLEDGE and DRIVER, both feature words,
  // FEATURES_OK, vectors and queues, then DRIVER_OK.
  commonWrite(w, 20, 1, 1 | 2);
  commonWrite(w, 8, 4, 0);
  commonWrite(w, 12, 4, 0x0001'0020);
  // Select 1 addresses features 32 to 63, so writing 1 here accepts bit 32, VERSION_1.
  commonWrite(w, 8, 4, 1);
  commonWrite(w, 12, 4, 1);
  commonWrite(w, 20, 1, 1 | 2 | 8);
  commonWrite(w, 16, 2, 2);
  // Each value depends on the queue: sizes 16 and 32, vectors 0 and 1, and addresses one apart.
  // Swapped queues or fields would then change the bytes of the record.
  for (uint16_t i = 0; i < 2; ++i) {
    commonWrite(w, kQueueSelect, 2, i);
    commonWrite(w, kQueueSize, 2, 16u << i);
    commonWrite(w, 26, 2, i);
    commonWrite(w, 32, 8, 0x4000'1000 + i);
    commonWrite(w, 40, 8, 0x4000'2000 + i);
    commonWrite(w, 48, 8, 0x4000'3000 + i);
    // The queue is enabled last, once its size, vector and addresses are in place.
    commonWrite(w, 28, 2, 1);
  }
  commonWrite(w, 20, 1, 1 | 2 | 8 | 4);
  // Leaves the device feature select at 1, so that this field too is non-zero in the record.
  commonWrite(w, 0, 4, 1);
  auto& card = static_cast<VirtioNet&>(*w.device());
  // Set directly because no ring is run here. It is stored low byte first, as 34 12.
  w.transport().queues()[1].lastAvail = 0x1234;
  // With STATUS accepted and DRIVER_OK set, this leaves ISR 2, INTx level 1 and configuration
  // generation 1 in the record.
  card.setLinkUp(false);
}

// What that card wrote before its transport moved into the window: the address as a blob, then
// the transport's record as a blob.
const char* const kOldPCIRecord =
    "0600000000000000"  // address blob length
    "0248560a0b0c"  // address
    "6600000000000000"  // transport blob length
    "0f"  // status
    "01000000"  // device feature select
    "01000000"  // driver feature select
    "2000010001000000"  // driver features
    "0100"  // queue select
    "0200"  // configuration vector
    "0200000000000000"  // queue vector count
    "0000"  // queue 0 vector
    "0100"  // queue 1 vector
    "02"  // ISR
    "01"  // INTx level
    "01"  // configuration generation
    "02000000"  // queue count
    "10000000"  // queue 0 size
    "01"  // queue 0 ready
    "0010004000000000"  // queue 0 descriptors
    "0020004000000000"  // queue 0 driver area
    "0030004000000000"  // queue 0 device area
    "0000"  // queue 0 next available
    "20000000"  // queue 1 size
    "01"  // queue 1 ready
    "0110004000000000"  // queue 1 descriptors
    "0120004000000000"  // queue 1 driver area
    "0130004000000000"  // queue 1 device area
    "3412";  // queue 1 next available

// The expected transport length 0x66 is 102: 40 bytes of common state plus 31 for each of the two
// queues (4 size, 1 ready, 24 addresses, 2 next available). A changed field width or order fails
// here, and records already stored would no longer load.
TEST(VirtioNetPCI, TheRecordKeepsItsBytes) {
  auto w = NetPCITraits::make();
  driveForThePCIRecord(*w);
  EXPECT_EQ(w->snapshotKind(), "virtio-net");
  StateWriter saved;
  w->snapshotSave(saved);
  EXPECT_EQ(testing::hexOf(saved.data), kOldPCIRecord);
}

TEST(VirtioNetPCI, ARecordWrittenBeforeRestores) {
  auto gic = machinetest::LineLog::make();
  std::vector<bool> lines;
  gic->onLevel = [&](bool level) { lines.push_back(level); };
  auto w = VirtioPCIWindow::make(snapshotRAM(), VirtioNet::create(kMAC, -1), {gic->line(3), gic->msi()},
                                 virtioNetOnPCI(true));
  auto& card = static_cast<VirtioNet&>(*w->device());
  StateReader reader(testing::bytesOfHex(kOldPCIRecord), "t");
  w->snapshotRestore(reader, 1);
  // The whole record must be consumed; bytes left over would mean that reader and layout disagree.
  EXPECT_TRUE(reader.atEnd());
  EXPECT_EQ(w->barRead(0, 20, 1), 15u) << "status";
  EXPECT_EQ(w->barRead(0, kConfigGeneration, 1), 1u);
  EXPECT_EQ(w->barRead(0, 0, 4), 1u) << "device feature select";
  EXPECT_EQ(w->barRead(0, 16, 2), 2u) << "configuration vector";
  EXPECT_EQ(w->barRead(0, kQueueSelect, 2), 1u);
  EXPECT_EQ(w->barRead(0, 26, 2), 1u) << "queue 1's vector";
  EXPECT_EQ(card.negotiatedFeatures(), 0x1'0001'0020u);
  EXPECT_EQ(w->transport().queues()[0], (VirtQueueState{.num = 16, .ready = true, .desc = 0x4000'1000, .avail = 0x4000'2000,
                                               .used = 0x4000'3000, .lastAvail = 0}));
  EXPECT_EQ(w->transport().queues()[1], (VirtQueueState{.num = 32, .ready = true, .desc = 0x4000'1001, .avail = 0x4000'2001,
                                               .used = 0x4000'3001, .lastAvail = 0x1234}));
  // Saved again before resuming and before the ISR is read, since that read clears the pending
  // interrupt that the record contains.
  StateWriter again;
  w->snapshotSave(again);
  EXPECT_EQ(testing::hexOf(again.data), kOldPCIRecord);
  EXPECT_TRUE(lines.empty());
  w->snapshotResumed();
  // MSI-X was never switched on in the record, so the interrupt goes to the INTx line although the
  // function offers MSI-X.
  EXPECT_EQ(lines, std::vector<bool>{true}) << "the pending configuration interrupt";
  EXPECT_EQ(w->barRead(0, 0x1000, 1), 2u) << "ISR";
}

}  // namespace
}  // namespace davoz
