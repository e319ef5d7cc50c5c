// The virtio PCI transport driven by the test guest driver through ECAM and the memory windows.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "vmm/machine/tests/LineLog.h"
#include "vmm/pci/PCIHost.h"
#include "vmm/testsupport/VirtioDriver.h"
#include "vmm/virtio/core/VirtioMMIOWindow.h"
#include "vmm/virtio/tests/EchoDevice.h"
#include "vmm/virtio/tests/GuestLayout.h"

namespace davoz {
namespace {

using pcitest::EchoDevice;
using testsupport::FakeGuestRAM;
using testsupport::GuestRAM;
using testsupport::MMIOBus;
using testsupport::PCIDriver;
using testsupport::VirtioPCIDriver;
using testsupport::VirtQueueDriver;
using Message = std::pair<uint64_t, uint32_t>;

using virtiotest::kRAM;
// The one feature besides VERSION_1 that the echo device offers; as a low bit it also exercises
// the first feature word.
constexpr uint64_t kFeatureB1 = 1ull << 1;
constexpr int kTransportSlot = 3;

// A small machine: fake guest RAM, a PCI host with one echo device in its slot, and a guest driver
// that reaches the device through the bus. The members are built in declaration order and depend
// on it: the host takes its lines from gic, the firmware driver uses the bus, and the virtio
// driver, made last, needs the configured slot.
struct TransportMachine {
  FakeGuestRAM memory{kRAM, 1 << 20};
  GuestRAM ram{memory, kRAM, kRAM + (1 << 20)};
  std::shared_ptr<machinetest::LineLog> gic = machinetest::LineLog::make();  // the host's SPIs, the MSIs
  std::shared_ptr<PCIHost> host = std::make_shared<PCIHost>(PCIHost::Options{.intx = gic->fourLines(PCIHost::firstSPI)});
  MMIOBus bus;
  PCIDriver firmware{bus};
  std::shared_ptr<EchoDevice> device;
  std::shared_ptr<VirtioPCIWindow> window;
  // Filled by the callbacks below without a lock, so they suit tests that raise interrupts from
  // one thread. A test with several threads has to replace the callbacks first.
  std::vector<bool> lines;
  std::vector<Message> messages;
  std::unique_ptr<VirtioPCIDriver> driver;

  explicit TransportMachine(VirtioPCITransport::Options options) {
    bus.attach(host);
    // The bus gets two targets: the host itself for configuration accesses, and this window for
    // the memory range in which the BARs are placed.
    bus.attach(std::make_shared<PCIMemoryWindow>(*host, PCIHost::mmioBase, PCIHost::mmioSize));
    // Recording is set up before the device exists, so that no level or message can slip by.
    gic->onLevel = [this](bool level) { lines.push_back(level); };
    gic->onMSI = [this](uint64_t a, uint32_t d) { messages.emplace_back(a, d); };
    device = EchoDevice::make(options);
    window = VirtioPCIWindow::make(memory, device, {host->intxLine(kTransportSlot), gic->msi()}, device->placement());
    // The window has to be in its slot before setUp() runs on that slot in the next statement.
    host->add(window, kTransportSlot);
    driver = std::make_unique<VirtioPCIDriver>(firmware, firmware.setUp(kTransportSlot), ram);
  }
  // The last recorded level counts. With nothing recorded the line was never driven and is taken
  // as low.
  bool lineHigh() const { return !lines.empty() && lines.back(); }
};

// The limits set here return as expected values in the tests: sizes above 1024 are refused, the
// configuration ends after 8 bytes, and vectors 0 to 2 exist, so 3 is the first invalid one.
VirtioPCITransport::Options options(VirtioPCILayout layout, bool msix, int queues = 2) {
  VirtioPCITransport::Options o;
  o.numQueues = queues;
  o.maxQueueSize = 1024;
  o.configSize = 8;
  o.msixVectors = 3;
  o.noMSIX = !msix;
  o.layout = layout;
  return o;
}

struct TransportMode {
  VirtioPCILayout layout;
  bool msix;
};
// googletest finds this overload through the parameter's namespace and uses it to print the mode
// when a case fails.
void PrintTo(const TransportMode& m, std::ostream* out) {
  *out << toString(m.layout) << (m.msix ? " MSI-X" : " INTx");
}

class VirtioBringUp : public ::testing::TestWithParam<TransportMode> {};

TEST_P(VirtioBringUp, DriverComesUpAndAQueueServesChains) {
  TransportMode mode = GetParam();
  TransportMachine m(options(mode.layout, mode.msix));
  VirtioPCIDriver& d = *m.driver;
  // Region 1 is the common configuration. The compact layout has it in BAR 0, the qemu layout in
  // BAR 4.
  EXPECT_EQ(d.region(1).bar, mode.layout == VirtioPCILayout::compact ? 0 : 4);
  EXPECT_EQ(d.notifyMultiplier(), 4u);
  EXPECT_EQ(d.deviceFeatures(), VirtioPCITransport::featureVersion1 | kFeatureB1);
  ASSERT_TRUE(d.negotiate(VirtioPCITransport::featureVersion1 | kFeatureB1));
  // Offset 18 of the common configuration is the number of queues.
  EXPECT_EQ(d.common(18, 2), 2u);
  // The configuration holds the bytes 1 to 8, so four bytes from offset 2 are 03 04 05 06, read as
  // little endian.
  EXPECT_EQ(d.deviceConfig(2, 4), 0x0605'0403u);
  if (mode.msix) {
    // Vector 1 gets its address and data (301) and is left unmasked before the queue is told to
    // use it, so the first completion can be delivered straight away.
    d.pci().msixProgram(d.device(), 1, 0x0802'0040, 301, false);
    d.pci().msixControl(d.device(), true, false);
  }
  // 0xFFFF is the virtio value for no vector; without MSI-X the queue signals through INTx.
  auto& q = d.setUpQueue(1, 16, mode.msix ? 1 : 0xFFFF);
  d.driverOK();
  EXPECT_EQ(d.status(), 1 | 2 | 4 | 8);

  const std::vector<uint8_t> hello{'h', 'e', 'l', 'l', 'o', '!'};
  // The six bytes are split 2 + 4 on the way in and the reply has room for 4 + 8, so neither side
  // can rely on one buffer holding a whole message.
  auto chain = q.chain().readable(std::span(hello).first(2)).readable(std::span(hello).subspan(2))
                   .writable(4).writable(8).build();
  d.kick(1);
  auto used = q.takeUsed();
  ASSERT_TRUE(used.has_value());
  // The used length is the 6 bytes written, not the 12 bytes of room.
  EXPECT_EQ(*used, (VirtQueueDriver::Used{chain.head, 6}));
  auto first = q.read(chain.buffers[2]);
  auto second = q.read(chain.buffers[3]);
  // The device answers with the input reversed: "hello!" becomes "!olleh", of which "!oll" fills
  // the first writable buffer and "eh" starts the second.
  EXPECT_EQ(first, (std::vector<uint8_t>{'!', 'o', 'l', 'l'}));
  EXPECT_EQ(std::vector<uint8_t>(second.begin(), second.begin() + 2), (std::vector<uint8_t>{'e', 'h'}));
  EXPECT_EQ(second[2], 0) << "nothing written past the reply";

  if (mode.msix) {
    EXPECT_EQ(m.messages, (std::vector<Message>{{0x0802'0040, 301}}));
    EXPECT_TRUE(m.lines.empty()) << "no INTx while MSI-X is on";
    // With MSI-X on, the qemu layout still records the queue bit in the ISR while the compact
    // layout leaves it 0.
    EXPECT_EQ(d.readISR(), mode.layout == VirtioPCILayout::qemu ? 1 : 0);
  } else {
    EXPECT_TRUE(m.lineHigh());
    // Reading clears the register, so the same read can neither be repeated nor left out: the line
    // stays high until it is done, and the next read gives 0.
    EXPECT_EQ(d.readISR(), 1);
    EXPECT_FALSE(m.lineHigh()) << "reading the ISR lowers INTx";
    EXPECT_EQ(d.readISR(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, VirtioBringUp,
                         ::testing::Values(TransportMode{VirtioPCILayout::compact, true},
                                           TransportMode{VirtioPCILayout::compact, false},
                                           TransportMode{VirtioPCILayout::qemu, true},
                                           TransportMode{VirtioPCILayout::qemu, false}),
                         [](const auto& info) {
                           // Test names may hold letters, digits and underscores only, so this is
                           // written without the space and hyphen that PrintTo uses.
                           return toString(info.param.layout) + (info.param.msix ? "MSIX" : "INTx");
                         });

TEST(VirtioPCITransport, FeatureSelectsAndFeaturesOK) {
  TransportMachine m(options(VirtioPCILayout::compact, true));
  VirtioPCIDriver& d = *m.driver;
  struct Select {
    uint32_t sel;
    uint64_t value;
  };
  // Offset 0 selects a word of the device features and offset 4 reads it. Word 0 holds bit 1
  // (value 2), word 1 holds bit 32 (value 1), and words past these read 0.
  for (Select s : {Select{0, 2}, Select{1, 1}, Select{2, 0}, Select{0xFFFF'FFFF, 0}}) {
    d.setCommon(0, 4, s.sel);
    EXPECT_EQ(d.common(4, 4), s.value) << s.sel;
  }

  // A reference, so that assigning to it for each case changes the answer of the device itself.
  bool& veto = m.device->veto;
  struct Case {
    const char* name;
    uint64_t features;
    bool vetoed;
    // Whether FEATURES_OK held. The driver may ask for fewer bits than offered, but VERSION_1 must
    // be among them, a bit that was not offered spoils the whole set, and the device can still say
    // no.
    bool accepted;
  };
  const Case cases[] = {
      {"version 1 and bit 1", VirtioPCITransport::featureVersion1 | kFeatureB1, false, true},
      {"without version 1", kFeatureB1, false, false},
      {"a bit the device lacks", VirtioPCITransport::featureVersion1 | 1ull << 5, false, false},
      {"a bit above 32 the device lacks", VirtioPCITransport::featureVersion1 | 1ull << 40, false,
       false},
      {"vetoed by the device", VirtioPCITransport::featureVersion1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    veto = c.vetoed;
    EXPECT_EQ(d.negotiate(c.features), c.accepted);
    // A refusal costs the driver FEATURES_OK only; ACKNOWLEDGE and DRIVER stay set, so it could
    // try again.
    EXPECT_EQ(d.status() & 3, 3);
  }

  // Once FEATURES_OK holds, the driver features are frozen until a reset.
  veto = false;
  ASSERT_TRUE(d.negotiate(VirtioPCITransport::featureVersion1));
  // Offset 8 selects a word of the driver features and offset 12 writes it. The low word was
  // negotiated as 0, so the ignored write of 2 reads back as 0.
  d.setCommon(8, 4, 0);
  d.setCommon(12, 4, 2);
  EXPECT_EQ(d.common(12, 4), 0u);
  // Direct looks at the transport are made under the device lock. It is taken after the last
  // register access because BAR accesses take the same lock, and holding it across one would hang.
  std::lock_guard guard(m.device->lock);
  EXPECT_EQ(m.window->transport().driverFeatures(), VirtioPCITransport::featureVersion1);
}

TEST(VirtioPCITransport, TheBoundDeviceSeesTheDriverStateItWrote) {
  TransportMachine m(options(VirtioPCILayout::compact, false));
  VirtioPCIDriver& d = *m.driver;
  EchoDevice& device = *m.device;
  ASSERT_EQ(device.boundTransport(), &m.window->transport());
  // Takes the lock per call and releases it on return, so the driver accesses between the checks
  // can get it.
  auto state = [&] {
    std::lock_guard guard(device.lock);
    return std::pair(device.driverActive(), device.boundTransport()->negotiatedFeatures());
  };
  EXPECT_EQ(state(), std::pair(false, uint64_t{0}));
  ASSERT_TRUE(d.negotiate(VirtioPCITransport::featureVersion1 | kFeatureB1));
  // The features count from FEATURES_OK on, the driver as active from DRIVER_OK on. The stage in
  // between, with features but no activity, is what this line pins down.
  EXPECT_EQ(state(), std::pair(false, VirtioPCITransport::featureVersion1 | kFeatureB1));
  d.driverOK();
  EXPECT_EQ(state(), std::pair(true, VirtioPCITransport::featureVersion1 | kFeatureB1));
  d.reset();
  EXPECT_EQ(state(), std::pair(false, uint64_t{0}));
}

TEST(VirtioPCITransport, DeviceConfigurationStopsAtItsEnd) {
  for (VirtioPCILayout layout : {VirtioPCILayout::compact, VirtioPCILayout::qemu}) {
    SCOPED_TRACE(toString(layout));
    TransportMachine m(options(layout, false));
    VirtioPCIDriver& d = *m.driver;
    // The qemu layout announces a full 4 KiB page although only 8 bytes of configuration exist;
    // the compact layout announces exactly those 8.
    EXPECT_EQ(d.region(4).length, layout == VirtioPCILayout::compact ? 8u : 0x1000u);
    // Starts inside and ends outside: offsets 6 and 7 give 07 and 08, and the two bytes past the
    // end are filled with 0.
    EXPECT_EQ(d.deviceConfig(6, 4), 0x0807u);
    EXPECT_EQ(d.deviceConfig(0, 8), 0x0807'0605'0403'0201u);
    d.setDeviceConfig(1, 2, 0xBBAA);
    // The two bytes AA BB land at offsets 1 and 2 and leave their neighbours alone: 01 AA BB 04
    // reads as 0x04BB'AA01.
    EXPECT_EQ(d.deviceConfig(0, 4), 0x04BB'AA01u);
    // Offset 8 is still within the region in this layout only; in the compact one the region ends
    // there.
    if (layout == VirtioPCILayout::qemu) {
      EXPECT_EQ(d.deviceConfig(8, 4), 0u);
    }
  }
}

TEST(VirtioPCITransport, QueueRegistersFreezeOnceEnabled) {
  TransportMachine m(options(VirtioPCILayout::compact, true));
  VirtioPCIDriver& d = *m.driver;
  d.setCommon(22, 2, 0);
  // 1000 is not a power of two, 0 is no size, and 2048 exceeds the maximum of 1024. Each is
  // refused and the size stays 0.
  for (uint64_t bad : {1000u, 0u, 2048u}) {
    d.setCommon(24, 2, bad);
    EXPECT_EQ(d.common(24, 2), 0u) << bad;
  }
  d.setCommon(24, 2, 256);
  EXPECT_EQ(d.common(24, 2), 256u);
  d.setCommon(32, 8, 0x1111'2222'3333'4440);
  // Offset 36 is the upper half of the 64-bit descriptor address at 32. Guests may write such an
  // address in two 32-bit steps, so each half must be kept on its own.
  d.setCommon(36, 4, 0x5555'6666);
  EXPECT_EQ(d.common(32, 8), 0x5555'6666'3333'4440u) << "a high-half write keeps the low half";
  d.setCommon(26, 2, 3);
  // A driver learns from this read-back that its vector was not accepted; 0xFFFF means none is
  // assigned.
  EXPECT_EQ(d.common(26, 2), 0xFFFFu) << "vector beyond the table";
  // Offset 16 is the vector for configuration changes. 2 is the last of the three vectors and is
  // accepted.
  d.setCommon(16, 2, 2);
  EXPECT_EQ(d.common(16, 2), 2u);
  // Enables queue 0. Its size and addresses are fixed from here on, as the writes below show.
  d.setCommon(28, 2, 1);
  EXPECT_EQ(d.common(28, 2), 1u);

  d.setCommon(24, 2, 128);
  d.setCommon(32, 8, 0x9000);
  d.setCommon(28, 2, 0);
  EXPECT_EQ(d.common(24, 2), 256u);
  EXPECT_EQ(d.common(32, 8), 0x5555'6666'3333'4440u);
  EXPECT_EQ(d.common(28, 2), 1u) << "writing 0 never disables a queue";
  EXPECT_EQ(d.common(30, 2), 0u);

  // A select past the queues reads zeros and its writes go nowhere.
  d.setCommon(22, 2, 2);
  d.setCommon(24, 2, 64);
  EXPECT_EQ(d.common(24, 2), 0u);
  EXPECT_EQ(d.common(32, 8), 0u);
  // The writes under select 2 must not have landed in the last real queue either, which the size
  // of queue 1 confirms.
  std::lock_guard guard(m.device->lock);
  EXPECT_EQ(m.window->transport().queues()[1].num, 0u);
}

// On either bus the device is handed guest memory, the transport's queues and its interrupt when
// the driver brings it up: DRIVER_OK, or the first queue it enables or notifies before that; a
// reset deactivates it, and a restored record of a running device activates a new one without the
// driver writing anything.
TEST(VirtioTransports, ActivateTheDeviceWhenTheDriverBringsItUpAndAfterARestore) {
  // The steps of the test as functions, one set per transport, so that the same sequence runs on
  // both buses. setStatus writes the device status, notify and enable name a queue, and place puts
  // an echo device behind a window.
  struct Bus {
    const char* name;
    std::function<std::shared_ptr<CarriedDevice>(GuestMemory&, std::shared_ptr<EchoDevice>)> place;
    std::function<void(CarriedDevice&, uint8_t)> setStatus;
    std::function<void(CarriedDevice&, int)> notify;
    std::function<void(CarriedDevice&, int)> enable;
    // Returns the transport's own vector by reference; the test compares the addresses of its
    // elements, which a copy would break.
    std::function<std::vector<VirtQueueState>&(CarriedDevice&)> queues;
  };
  // A cast to a reference throws when the window is of the other kind, so a mixed-up entry cannot
  // pass unnoticed.
  auto pci = [](CarriedDevice& w) -> VirtioPCIWindow& { return dynamic_cast<VirtioPCIWindow&>(w); };
  auto mmio = [](CarriedDevice& w) -> VirtioMMIOWindow& { return dynamic_cast<VirtioMMIOWindow&>(w); };
  const Bus buses[] = {
      {"pci",
       [](GuestMemory& memory, std::shared_ptr<EchoDevice> d) -> std::shared_ptr<CarriedDevice> {
         // Read before the call below moves d away. Within one call the order of the arguments is
         // not fixed, and d could already be empty.
         const VirtioPCIPlacement placement = d->placement();
         return VirtioPCIWindow::make(memory, std::move(d), {}, placement);
       },
       [pci](CarriedDevice& w, uint8_t v) { pci(w).barWrite(0, 20, 1, v); },
       [pci](CarriedDevice& w, int q) { pci(w).barWrite(0, 0x3000 + 4 * static_cast<uint64_t>(q), 2, 0); },
       [pci](CarriedDevice& w, int q) {
         // Offset 22 selects the queue and offset 28 enables it; the select has to come first.
         pci(w).barWrite(0, 22, 2, static_cast<uint64_t>(q));
         pci(w).barWrite(0, 28, 2, 1);
       },
       [pci](CarriedDevice& w) -> std::vector<VirtQueueState>& { return pci(w).transport().queues(); }},
      {"mmio",
       [](GuestMemory& memory, std::shared_ptr<EchoDevice> d) -> std::shared_ptr<CarriedDevice> {
         return VirtioMMIOWindow::make(memory, 0x0A00'0000, 3, std::move(d), {}, VirtioMMIOPlacement{});
       },
       [mmio](CarriedDevice& w, uint8_t v) { mmio(w).write(virtiommio::Status, 4, v); },
       [mmio](CarriedDevice& w, int q) { mmio(w).write(virtiommio::QueueNotify, 4, static_cast<uint64_t>(q)); },
       [mmio](CarriedDevice& w, int q) {
         mmio(w).write(virtiommio::QueueSel, 4, static_cast<uint64_t>(q));
         mmio(w).write(virtiommio::QueueReady, 4, 1);
       },
       [mmio](CarriedDevice& w) -> std::vector<VirtQueueState>& { return mmio(w).transport().queues(); }},
  };
  for (const Bus& bus : buses) {
    SCOPED_TRACE(bus.name);
    FakeGuestRAM memory(kRAM, 4096);
    auto device = EchoDevice::make(options(VirtioPCILayout::compact, false, 2));
    auto window = bus.place(memory, device);
    auto& queues = bus.queues(*window);
    ASSERT_EQ(queues.size(), 2u);

    // ACKNOWLEDGE and DRIVER alone must not activate anything, since the driver has not set up its
    // queues yet.
    bus.setStatus(*window, 1 | 2);
    EXPECT_FALSE(device->activated());
    EXPECT_EQ(device->handedMemory(), nullptr) << "nothing before the driver is up";
    EXPECT_EQ(device->handedQueue(0), nullptr);
    bus.setStatus(*window, 1 | 2 | 4);
    EXPECT_TRUE(device->activated());
    EXPECT_EQ(device->activations, 1);
    EXPECT_EQ(device->handedMemory(), &memory);
    // The same address, not an equal value: an index that the device advances must be the one the
    // transport saves and shows to the driver.
    EXPECT_EQ(device->handedQueue(1), &queues[1]) << "the transport's own queue states";
    EXPECT_NE(device->handedInterrupt(), nullptr);
    bus.notify(*window, 1);
    // The device is active already, so this notify is passed on without a second activation.
    EXPECT_EQ(device->notifications, 1);

    // Saved while the device runs; restoring this record further down is what has to activate the
    // new device.
    StateWriter running;
    window->snapshotSave(running);
    bus.setStatus(*window, 0);
    EXPECT_FALSE(device->activated());
    EXPECT_EQ(device->deactivations, 1);
    // No status has been written since the reset. Enabling a queue is enough to activate the
    // device.
    bus.enable(*window, 1);
    EXPECT_TRUE(device->activated()) << "a queue enabled before DRIVER_OK";
    EXPECT_EQ(device->activations, 2);
    bus.setStatus(*window, 0);
    bus.notify(*window, 0);
    EXPECT_TRUE(device->activated()) << "a queue notified before DRIVER_OK";
    EXPECT_EQ(device->activations, 3);
    // The notify that activates the device is also delivered to it; the first request of such a
    // driver would otherwise wait for another notify.
    EXPECT_EQ(device->notifications, 2);

    // Separate memory, so that the check below can tell the new device's RAM from that of the
    // saved one.
    FakeGuestRAM other(kRAM, 4096);
    auto fresh = EchoDevice::make(options(VirtioPCILayout::compact, false, 2));
    auto restored = bus.place(other, fresh);
    StateReader r(running.data, "ctx");
    restored->snapshotRestore(r, restored->snapshotVersion());
    EXPECT_TRUE(fresh->activated());
    // A restore uses its own path, counted apart from ordinary activations, which stay at 0 here.
    EXPECT_EQ(fresh->restoredActivations, 1);
    EXPECT_EQ(fresh->activations, 0) << "a restore leaves the device's state to its record";
    EXPECT_EQ(fresh->handedMemory(), &other);
    EXPECT_EQ(fresh->handedQueue(0), &bus.queues(*restored)[0]);

    StateWriter reset;
    bus.setStatus(*window, 0);
    window->snapshotSave(reset);
    StateReader back(reset.data, "ctx");
    // Restored over a running device: the record says reset, so the active one has to be
    // deactivated first.
    restored->snapshotRestore(back, restored->snapshotVersion());
    EXPECT_FALSE(fresh->activated()) << "a record of a reset device";
    EXPECT_EQ(fresh->deactivations, 1);
  }
}

TEST(VirtioPCITransport, ISRAndNotifyRegionsPerLayout) {
  TransportMachine m(options(VirtioPCILayout::compact, false));
  {
    std::lock_guard guard(m.device->lock);
    // Sets bit 1 of the ISR, which reads as 2, and raises INTx. Bit 0 would be a queue.
    m.window->transport().signalConfigChange();
  }
  auto isr = m.driver->region(3);
  // The ISR is the single byte at 0x1000. Reading it has a side effect, so its neighbour must not
  // trigger that too and lose the interrupt.
  EXPECT_EQ(m.firmware.barRead(m.driver->device(), isr.bar, 0x1001, 1), 0u);
  EXPECT_TRUE(m.lineHigh()) << "an offset beside the ISR clears nothing";
  EXPECT_EQ(m.driver->readISR(), 2);
  EXPECT_FALSE(m.lineHigh());

  // qemu layout: the whole 4 KiB answers as ISR; notify past the queues is dropped.
  TransportMachine q(options(VirtioPCILayout::qemu, false, 2));
  {
    std::lock_guard guard(q.device->lock);
    q.window->transport().signalQueue(0);
  }
  // 0x1FFC lies in the last bytes of the 4 KiB that begin at 0x1000; here the read does return the
  // queue bit and lower the line.
  EXPECT_EQ(q.firmware.barRead(q.driver->device(), 4, 0x1FFC, 1), 1u);
  EXPECT_FALSE(q.lineHigh());
  // Notify addresses are 0x3000 plus 4 per queue. 0x3008 names queue 2 of a device with two and is
  // dropped, while 0x3004 reaches queue 1 and accounts for the one notification.
  q.firmware.barWrite(q.driver->device(), 4, 0x3000 + 4 * 2, 2, 0);
  q.firmware.barWrite(q.driver->device(), 4, 0x3000 + 4 * 1, 2, 0);
  EXPECT_EQ(q.device->notifications, 1);
}

TEST(VirtioPCITransport, MSIXWithoutAVectorRaisesNothing) {
  for (VirtioPCILayout layout : {VirtioPCILayout::compact, VirtioPCILayout::qemu}) {
    SCOPED_TRACE(toString(layout));
    TransportMachine m(options(layout, true));
    // MSI-X is switched on but no vector is assigned to queue 0. The signal must not fall back to
    // INTx; the ISR bit in the qemu layout is its only trace.
    m.driver->pci().msixControl(m.driver->device(), true, false);
    {
      std::lock_guard guard(m.device->lock);
      m.window->transport().signalQueue(0);
      EXPECT_EQ(m.window->transport().isr(), layout == VirtioPCILayout::qemu ? 1 : 0);
    }
    EXPECT_TRUE(m.messages.empty());
    EXPECT_TRUE(m.lines.empty());
  }
}

TEST(VirtioPCITransport, StatusZeroResetsTransportAndDevice) {
  TransportMachine m(options(VirtioPCILayout::compact, true));
  VirtioPCIDriver& d = *m.driver;
  ASSERT_TRUE(d.negotiate(VirtioPCITransport::featureVersion1));
  d.setUpQueue(0, 8, 0);
  d.setCommon(16, 2, 1);
  // The last argument masks vector 0, so the signal below stays pending and the reset has
  // something to clear.
  d.pci().msixProgram(d.device(), 0, 0x0802'0040, 300, true);
  d.pci().msixControl(d.device(), true, false);
  {
    std::lock_guard guard(m.device->lock);
    m.window->transport().incrementConfigGeneration();
    m.window->transport().signalQueue(0);  // held pending: vector 0 masked
  }
  EXPECT_TRUE(d.pci().msixPending(d.device(), 0));
  // Switching MSI-X off sends the next signal over INTx. This way a pending vector, a raised line
  // and a set ISR bit all exist at once before the reset.
  d.pci().msixControl(d.device(), false, false);
  {
    std::lock_guard guard(m.device->lock);
    m.window->transport().signalQueue(0);  // INTx now
  }
  ASSERT_TRUE(m.lineHigh());

  d.reset();
  EXPECT_FALSE(m.lineHigh());
  EXPECT_EQ(m.device->resets, 1 + 1);  // negotiate() resets first
  EXPECT_FALSE(d.pci().msixPending(d.device(), 0));
  EXPECT_EQ(d.status(), 0);
  // Both vectors, for configuration changes at 16 and for the queue at 26, go back to none. The
  // drivers of the next boot must assign them anew.
  EXPECT_EQ(d.common(16, 2), 0xFFFFu);
  EXPECT_EQ(d.common(26, 2), 0xFFFFu);
  EXPECT_EQ(d.common(28, 2), 0u);
  EXPECT_EQ(d.common(21, 1), 1u) << "the configuration generation survives";
  EXPECT_EQ(d.readISR(), 0);
  // The MSI-X table itself survives.
  EXPECT_EQ(d.pci().barRead(d.device(), 1, 8, 4), 300u);
}

// A device worker raising interrupts (device lock, then the host's, then MSI-X's) while a vCPU
// toggles MSI-X through ECAM (host lock, then MSI-X's) and another resets the device through
// its BAR (device lock, then MSI-X's): a lock taken twice or out of order would hang here.
TEST(VirtioPCITransport, InterruptsResetsAndMSIXTogglesKeepTheLockOrder) {
  TransportMachine m(options(VirtioPCILayout::compact, true));
  VirtioPCIDriver& d = *m.driver;
  d.pci().msixProgram(d.device(), 0, 0x0802'0040, 300, false);
  // Assigns vector 0 to configuration changes. Until the first reset removes it, the worker's
  // signals are sent as messages.
  d.setCommon(16, 2, 0);
  // 0x11 is the MSI-X capability; its control word is 2 bytes further on.
  auto cap = d.pci().findCapability(kTransportSlot, 0x11);
  ASSERT_TRUE(cap.has_value());
  // Atomic because the callback may run on different threads.
  std::atomic<int> sent{0};
  // No recording: lines come from several threads.
  m.gic->onLevel = nullptr;
  m.gic->onMSI = [&](uint64_t, uint32_t) { ++sent; };
  m.host->add(m.window, kTransportSlot);
  d.pci().setUp(kTransportSlot);

  // Has to stay even: the last round is then odd and leaves MSI-X switched on, which the checks
  // after the join rely on.
  constexpr int kRounds = 2000;
  std::thread worker([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Taken anew in every round, so the resetting thread can get in between two signals.
      std::lock_guard guard(m.device->lock);
      m.window->transport().signalConfigChange();
    }
  });
  std::thread resetter([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Status 0 at offset 20 is the reset. The ISR read that follows is another access that
      // clears state while the worker may be setting it.
      m.window->transport().barWrite(0, 20, 1, 0);
      m.window->transport().barRead(0, 0x1000, 1);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    // 0x8000 is the MSI-X enable bit. Odd rounds switch it on, even rounds off.
    d.pci().cfgWrite(kTransportSlot, *cap + 2, i % 2 ? 0x8000 : 0x0000, 2);
  }
  worker.join();
  resetter.join();
  // Still consistent afterwards: MSI-X on (the last toggle), one signal gives one message.
  EXPECT_TRUE(m.window->transport().msix()->enabled());
  // The resets took the vector away, so it has to be assigned again before a signal can become a
  // message.
  m.window->transport().barWrite(0, 16, 2, 0);
  int before = sent.load();
  {
    std::lock_guard guard(m.device->lock);
    m.window->transport().signalConfigChange();
  }
  // Compared with the count taken just before, because how many of the 2000 signals became
  // messages depends on timing.
  EXPECT_EQ(sent.load(), before + 1);
}

TEST(VirtioPCITransport, PCIConfigurationAccessCapabilityKeepsItsWindow) {
  TransportMachine m(options(VirtioPCILayout::qemu, false));
  std::optional<int> at;
  for (auto [id, offset] : m.firmware.capabilities(kTransportSlot)) {
    // Several virtio capabilities share the vendor id 0x09. The type byte at offset 3 tells them
    // apart, and 5 is the one for access through configuration space.
    if (id == 0x09 && m.firmware.cfgRead(kTransportSlot, offset + 3, 1) == 5) at = offset;
  }
  ASSERT_TRUE(at.has_value());
  // The upper half of the first word is the capability length 0x14 (20 bytes) below the type 5.
  EXPECT_EQ(m.firmware.cfgRead(kTransportSlot, *at) >> 16, 0x0514u);
  m.firmware.cfgWrite(kTransportSlot, *at + 4, 0x1FF);
  m.firmware.cfgWrite(kTransportSlot, *at + 8, 0x20);
  m.firmware.cfgWrite(kTransportSlot, *at + 12, 4);
  m.firmware.cfgWrite(kTransportSlot, *at + 16, 0xDEAD);
  // The BAR number is one byte wide, so 0x1FF keeps just 0xFF. Offset and length are stored as
  // written.
  EXPECT_EQ(m.firmware.cfgRead(kTransportSlot, *at + 4), 0xFFu);
  EXPECT_EQ(m.firmware.cfgRead(kTransportSlot, *at + 8), 0x20u);
  EXPECT_EQ(m.firmware.cfgRead(kTransportSlot, *at + 12), 4u);
  // The data word does not keep what was written: with these settings it reads 0, not 0xDEAD.
  EXPECT_EQ(m.firmware.cfgRead(kTransportSlot, *at + 16), 0u);
}

TEST(VirtioPCITransport, TraceLinesOnlyWithATag) {
  TransportMachine m(options(VirtioPCILayout::compact, true));
  ::testing::internal::CaptureStderr();
  // Without a tag nothing may be printed. The selection of queue 1 persists and appears as qsel=1
  // in the first traced line.
  m.driver->setCommon(22, 2, 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  m.window->transport().setTraceTag(base::LogTag::traceFS);
  ::testing::internal::CaptureStderr();
  // The line shows the state before the write takes effect: v=0x3 is the new status, st=0 the old
  // one.
  m.driver->setCommon(20, 1, 3);
  m.firmware.barWrite(m.driver->device(), 0, 0x3004, 2, 1);
  {
    std::lock_guard guard(m.device->lock);
    m.window->transport().signalQueue(1);
    // Prints no line of its own; it shows up as gen=1 in the configuration line that follows.
    m.window->transport().incrementConfigGeneration();
    m.window->transport().signalConfigChange();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[trace fs] common w off=0x14 sz=1 v=0x3 qsel=1 st=0\n"
            "[trace fs] notify q=1\n"
            "[trace fs] irq q=1 msix=false vec=65535\n"
            "[trace fs] irq config msix=false vec=65535 gen=1\n");
}

TEST(VirtioPCITransport, GoneDeviceStillResets) {
  std::mutex lock;
  FakeGuestRAM memory(kRAM, 4096);
  auto line = machinetest::LineLog::make();
  // Made without a device behind it. The lock and the memory come from the test and are declared
  // earlier, so they outlive the transport.
  VirtioPCITransport transport(lock, memory, options(VirtioPCILayout::compact, false), {line->line(), {}});
  bool level = true;
  line->onLevel = [&](bool l) { level = l; };
  {
    std::lock_guard guard(lock);
    // Leaves the line raised and an ISR bit set, which the reset further down has to clear without
    // a device to help.
    transport.signalQueue(0);
  }
  transport.barWrite(0, 22, 2, 0);
  // Without a device there are no queues, so the size has nowhere to go and reads back as 0.
  transport.barWrite(0, 24, 2, 64);
  EXPECT_EQ(transport.barRead(0, 24, 2), 0u);
  EXPECT_EQ(transport.barRead(0, 0x2000, 4), 0u);
  // A notify with nobody to receive it has to be dropped quietly.
  transport.barWrite(0, 0x3000, 2, 0);
  transport.barWrite(0, 20, 1, 0);
  // The status write above still lowers the line; a guest would otherwise be left with an
  // interrupt that no device can take back.
  EXPECT_FALSE(level);
  EXPECT_EQ(transport.barRead(0, 0x1000, 1), 0u);
}

TEST(VirtioPCITransport, RestoreRefusesOtherQueueCounts) {
  FakeGuestRAM memory(kRAM, 4096);
  // The source of the record: two queues, hence two queue vectors, to be offered to targets that
  // do not match.
  auto two = EchoDevice::onPCI(memory, options(VirtioPCILayout::compact, true, 2));
  StateWriter w;
  two->transport().snapshotSave(w);
  struct Case {
    int queues;
    // False picks a transport without a device. Its options still ask for two queues, so the
    // vector count matches, but the queue count is 0 and the second check is the one that refuses.
    bool deviceAlive;
    std::string text;
  };
  const Case cases[] = {
      {3, true, "virtio kuyruk vektörleri: kayıtta 2, şimdi 3"},
      {2, false, "virtio kuyruk sayısı: kayıtta 2, şimdi 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto other = EchoDevice::onPCI(memory, options(VirtioPCILayout::compact, true, c.queues));
    std::mutex lock;
    VirtioPCITransport orphan(lock, memory, options(VirtioPCILayout::compact, true, c.queues));
    VirtioPCITransport& target = c.deviceAlive ? other->transport() : orphan;
    StateReader r(w.data, "ctx");
    try {
      target.snapshotRestore(r);
      // Reached only when the restore does not throw; without it an accepted record would let the
      // test pass.
      ADD_FAILURE() << "accepted";
    } catch (const SuspendError& e) {
      EXPECT_EQ(e, SuspendError::mismatch(c.text));
    }
  }
}

}  // namespace
}  // namespace davoz
