// The PCI transport that carries a virtio device: the identity it takes from the device, the
// same device answering alike on PCI and on virtio-mmio, and what the device changes before it
// is on the bus.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/SerialQueue.h"
#include "base/testing/ScratchDir.h"
#include "vmm/machine/ExitStats.h"
#include "vmm/pci/PCIFunction.h"
#include "vmm/sharedfs/ShareFS.h"
#include "vmm/testsupport/GuestRAM.h"
#include "vmm/virtio/VirtioFSPCI.h"
#include "vmm/virtio/VirtioNet.h"
#include "vmm/virtio/VirtioNetPlacement.h"
#include "vmm/virtio/VirtioSerialPCI.h"
#include "vmm/virtio/core/VirtioMMIO.h"
#include "vmm/virtio/core/VirtioMMIOWindow.h"
#include "vmm/virtio/core/VirtioPCIWindow.h"
#include "vmm/virtio/tests/EchoDevice.h"
#include "vmm/virtio/tests/GuestLayout.h"
#include "vmm/virtio/tests/VirtioSerialRig.h"

namespace davoz {
namespace {

using virtiotest::kRAM;

// The static is built on the first call and handed out on every later one, so the devices that
// take it share one queue and a single sync covers the callbacks of them all.
std::shared_ptr<base::SerialQueue> windowTestQueue() {
  static auto queue = std::make_shared<base::SerialQueue>("test.virtio-window");
  return queue;
}

// The header dwords the guest reads, as the host bridge emulates them around the window.
struct Header {
  uint32_t ids, classRevision, subsystem, pin;
};

Header headerOf(const std::shared_ptr<VirtioPCIWindow>& window) {
  PCIConfig config(window);
  // The shift binds before the mask: the dword at 0x3C is moved down one byte and cut to 8 bits,
  // which leaves byte 0x3D, the interrupt pin.
  return {config.read(0x00), config.read(0x08), config.read(0x2C), config.read(0x3C) >> 8 & 0xFF};
}

TEST(VirtioPCIWindow, TakesTheIdentityOfTheDeviceItCarries) {
  testsupport::FakeGuestRAM memory(kRAM, 1 << 20);
  base::testing::ScratchDir dir;
  std::filesystem::create_directories(dir / "share");
  auto fs = std::make_shared<ShareFS>(std::vector<ShareSpec>{{"docs", dir / "share", false}}, 1 << 20,
                                      [](const std::string&) {});
  struct Case {
    const char* name;
    std::function<std::shared_ptr<VirtioPCIWindow>()> make;
    uint16_t deviceID;
    uint32_t classCode;
    uint32_t subsystem;
    std::string typeName;
  };
  // Device IDs are 0x1040 plus the virtio device type: 1 for network gives 0x1041, 3 for console
  // 0x1043, 26 for file system 0x105A. The makers capture by reference, so they have to run while
  // memory and fs are in scope.
  const Case cases[] = {
      {"console",
       [&] {
         auto serial = VirtioSerialPCI::create({{1, VirtioSerialPCI::agentPortName, false}}, windowTestQueue());
         // The placement is worked out in its own statement because the next one moves serial
         // away. Within a single call the order of arguments is unspecified, and *serial could be
         // read after the move.
         const VirtioPCIPlacement placement = serialtest::serialOnPCI(*serial, true);
         return VirtioPCIWindow::make(memory, std::move(serial), {}, placement);
       },
       0x1043, 0x078000, 0x1100'1AF4, "VirtioSerialPCI"},
      {"network card",
       [&] { return VirtioPCIWindow::make(memory, VirtioNet::create({2, 0, 0, 0, 0, 1}, -1), {}, virtioNetOnPCI(false)); },
       0x1041, 0x020000, 0x1100'1AF4, "VirtioNetPCI"},
      {"file system",
       [&] {
         return VirtioPCIWindow::make(memory, VirtioFSPCI::create("Mac", fs, windowTestQueue()), {},
                                      {.classCode = 0x018000});
       },
       0x105A, 0x018000, 0x1100'1AF4, "VirtioFSPCI"},
      {"a device of its own subsystem",
       [&] {
         VirtioPCITransport::Options o;
         // The options leave the class and subsystem alone, so the values expected below are those
         // onPCI supplies. The subsystem ID of 0x0040 sets this case apart from the 0x1100 of the
         // other three.
         o.msixVectors = 2;
         return pcitest::EchoDevice::onPCI(memory, o);
       },
       0x107F, 0xFF0000, 0x0040'1AF4, "EchoDevice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto window = c.make();
    const Header h = headerOf(window);
    // The device ID is the upper half of the dword and the vendor the lower, so the console reads
    // 0x10431AF4. The class code likewise sits above the revision byte: 0x078000 becomes
    // 0x07800001.
    EXPECT_EQ(h.ids, uint32_t{c.deviceID} << 16 | 0x1AF4);
    EXPECT_EQ(h.classRevision, c.classCode << 8 | 1) << "revision 1: a modern-only function";
    EXPECT_EQ(h.subsystem, c.subsystem);
    EXPECT_EQ(h.pin, 1u) << "INTA";
    EXPECT_EQ(ExitStats::pciLabel(*window), "pci:" + c.typeName);
  }
  // An empty block on the serial queue returns after the work queued ahead of it, so no callback
  // is still waiting there when the locals of this test go away.
  windowTestQueue()->sync([] {});
}

// Feature words and configuration bytes as a driver reads them through each transport.
struct Answers {
  std::vector<uint32_t> features;
  std::vector<uint8_t> config;
  // Vectors compare by length as well as content, so a transport that gave fewer words or bytes
  // would not match.
  bool operator==(const Answers&) const = default;
};

Answers onPCI(VirtioPCIWindow& w, int configBytes) {
  Answers a;
  // Selects 0 and 1 cover the 64 feature bits; select 2 asks past them and is expected to read 0.
  // The select has to be written before each read, since offset 4 shows the word chosen at offset
  // 0.
  for (uint32_t select = 0; select < 3; ++select) {
    w.barWrite(w.transport().regsBAR(), 0, 4, select);
    a.features.push_back(static_cast<uint32_t>(w.barRead(w.transport().regsBAR(), 4, 4)));
  }
  // Device configuration starts at 0x2000 in this BAR. Single-byte reads let a mismatch show at
  // its exact offset.
  for (int i = 0; i < configBytes; ++i) {
    a.config.push_back(static_cast<uint8_t>(w.barRead(w.transport().regsBAR(), 0x2000 + static_cast<uint64_t>(i), 1)));
  }
  return a;
}

Answers onMMIO(VirtioMMIOWindow& w, int configBytes) {
  Answers a;
  // Same order of selects and reads as in onPCI, so the two results can be compared element by
  // element.
  for (uint32_t select = 0; select < 3; ++select) {
    w.write(virtiommio::DeviceFeaturesSel, 4, select);
    a.features.push_back(static_cast<uint32_t>(w.read(virtiommio::DeviceFeatures, 4)));
  }
  for (int i = 0; i < configBytes; ++i) {
    a.config.push_back(static_cast<uint8_t>(w.read(virtiommio::Config + static_cast<uint64_t>(i), 1)));
  }
  return a;
}

TEST(VirtioPCIWindow, TheSameDeviceAnswersFeaturesAndConfigurationAlikeOnEitherTransport) {
  testsupport::FakeGuestRAM memory(kRAM, 1 << 20);
  // The second set leaves a gap between the ids, which tells the highest id apart from the number
  // of ports: ids 1 and 7 must give 8, not 3.
  const std::vector<std::vector<VirtioSerialPCI::PortConfig>> portSets = {
      {{1, VirtioSerialPCI::agentPortName, false}},
      {{1, VirtioSerialPCI::agentPortName, false}, {7, "org.kelto.other.0", true}},
  };
  for (const auto& ports : portSets) {
    SCOPED_TRACE(ports.size());
    // Each transport gets a device of its own built from the same ports, because a device that
    // already has a transport cannot be put into a second window.
    auto pci = VirtioPCIWindow::make(memory, VirtioSerialPCI::create(ports, windowTestQueue()), {},
                                     {.classCode = 0x078000});
    auto mmio = VirtioMMIOWindow::make(memory, 0x0A00'0000, 3, VirtioSerialPCI::create(ports, windowTestQueue()), {},
                                       serialtest::serialOnMMIO);
    const Answers a = onPCI(*pci, 12);
    EXPECT_EQ(a, onMMIO(*mmio, 12));
    // MULTIPORT is bit 1, so word 0 is 0x2; VERSION_1 is bit 32, which is bit 0 of word 1.
    EXPECT_EQ(a.features, (std::vector<uint32_t>{0x2, 0x1, 0})) << "MULTIPORT, VERSION_1";
    EXPECT_EQ(a.config[4], ports.back().id + 1) << "max_nr_ports";
  }
  windowTestQueue()->sync([] {});
}

// A link change before the card is on the bus still moves the configuration generation the
// driver first reads, as one made afterwards does.
TEST(VirtioPCIWindow, AConfigurationChangeBeforeTheBusCountsOnceTheCardIsOnIt) {
  testsupport::FakeGuestRAM memory(kRAM, 1 << 20);
  // Offset 21 of the common configuration is the one-byte config_generation, right after the
  // device status at 20.
  auto generation = [](VirtioPCIWindow& w) { return w.barRead(0, 21, 1); };
  auto before = VirtioNet::create({2, 0, 0, 0, 0, 1}, -1);
  // The link has to change before make, while the device has no transport yet to count the change.
  before->setLinkUp(false);
  auto early = VirtioPCIWindow::make(memory, before, {}, virtioNetOnPCI(false));
  auto late = VirtioPCIWindow::make(memory, VirtioNet::create({2, 0, 0, 0, 0, 2}, -1), {}, virtioNetOnPCI(false));
  // The untouched card starts at 0, so the 1 read from the early card comes from its link change
  // and not from being placed in a window.
  EXPECT_EQ(generation(*late), 0u);
  static_cast<VirtioNet&>(*late->device()).setLinkUp(false);
  EXPECT_EQ(generation(*late), 1u);
  EXPECT_EQ(generation(*early), 1u);
  // The status field follows the six bytes of the MAC address, and its bit 0 is link up.
  EXPECT_EQ(early->barRead(0, 0x2000 + 6, 2), 0u) << "the link reads down";
}

TEST(VirtioPCIWindowDeathTest, ADeviceGoesIntoOneWindowOnly) {
  testsupport::FakeGuestRAM memory(kRAM, 1 << 20);
  auto serial = VirtioSerialPCI::create({}, windowTestQueue());
  auto first = VirtioPCIWindow::make(memory, serial, {}, {.classCode = 0x078000});
  // The statement of a death test runs in a child process, so the abort leaves serial and first as
  // they were here and the next check can use the same device.
  EXPECT_DEATH(VirtioPCIWindow::make(memory, serial, {}, {.classCode = 0x078000}), "already has a transport");
  EXPECT_DEATH(VirtioMMIOWindow::make(memory, 0x0A00'0000, 3, serial, {}, serialtest::serialOnMMIO), "already has a transport");
  // The other direction: a device placed on virtio-mmio first is refused by the PCI window too.
  auto mmio = VirtioNet::create({2, 0, 0, 0, 0, 3}, -1);
  auto onMMIO = VirtioMMIOWindow::make(memory, 0x0A00'0200, 4, mmio, {}, virtioNetOnMMIO());
  EXPECT_DEATH(VirtioPCIWindow::make(memory, mmio, {}, virtioNetOnPCI(false)), "already has a transport");
}

}  // namespace
}  // namespace davoz
