// Suspend decisions that need a machine but no running guest: blockers, the identity text and
// the network links.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/Semaphore.h"
#include "base/SerialQueue.h"
#include "vmm/machine/MachineSuspend.h"
#include "vmm/runner/LinkPulse.h"
#include "vmm/snapshot/SuspendError.h"
#include "vmm/snapshot/tests/SuspendErrorOf.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/NetworkLinkControl.h"
#include "vmm/machine/PL011.h"
#include "vmm/pci/PCIHost.h"
#include "vmm/virtio/VirtioNet.h"
#include "vmm/virtio/core/VirtioMMIOWindow.h"
#include "vmm/virtio/VirtioNetPlacement.h"

namespace davoz {
namespace {

// Implements neither saving nor a blocking reason, so the suspend check has to report it by type
// name and address.
class PlainDevice : public MMIODevice {
 public:
  uint64_t base() const override { return 0x0C00'0000; }
  uint64_t size() const override { return 0x1000; }
  uint64_t read(uint64_t, int) override { return 0; }
  void write(uint64_t, int, uint64_t) override {}
};

// Gives its own reason, which is reported in place of the generic text. Its base is one 0x1000
// range above the parent's, so the two can be attached side by side.
class BusyDevice : public PlainDevice, public SuspendBlocking {
 public:
  uint64_t base() const override { return 0x0C00'1000; }
  std::string suspendBlockingReason() const override { return "meşgul aygıt"; }
};

// Owns both ends of a datagram pair for the network cards. The tests declare it before the
// machine, so the descriptors are closed after the machine has been released.
struct Sockets {
  int fds[2] = {-1, -1};
  Sockets() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0); }
  ~Sockets() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

TEST(MachineSuspendSetup, ADeviceThatCannotBeSavedRefusesTheSuspendBeforeAnythingStops) {
  auto m = HVMachine::create(VirtMap::ram, 16, true, 1);
  m->attach(std::make_shared<PL011>(VirtMap::uart));
  m->attach(std::make_shared<PlainDevice>());
  m->attach(std::make_shared<BusyDevice>());
  // Reasons come in attach order, and the console adds none because it can be saved.
  const std::vector<std::string> expected = {
      "aygıt askıya almayı desteklemiyor: PlainDevice @0xc000000", "meşgul aygıt"};
  EXPECT_EQ(MachineSuspend(*m).blockers(), expected);
  // The path cannot be written to, so getting exactly the refusal, with the reasons joined by ";
  // ", shows that the blockers are checked before the file matters.
  EXPECT_EQ(errorOf([&] { MachineSuspend(*m).suspend("/nonexistent/never", "x", ""); }),
            SuspendError::refused(expected[0] + "; " + expected[1]));
  EXPECT_FALSE(m->isPaused());
  // A pause left held by the refused suspend would keep the machine paused after this matched
  // pair.
  m->setPaused(true);
  m->setPaused(false);
  EXPECT_FALSE(m->isPaused()) << "no latch was left behind";
}

TEST(MachineSuspendSetup, TheIdentityNamesMemoryProcessorsDevicesAndPCIFunctions) {
  Sockets net;
  auto m = HVMachine::create(VirtMap::ram, 16, true, 2);
  m->attach(std::make_shared<PL011>(VirtMap::uart));
  auto host = std::make_shared<PCIHost>();
  host->add(VirtioPCIWindow::make(*m, VirtioNet::create({2, 0, 0, 0, 0, 1}, net.fds[0]), {}, virtioNetOnPCI(true)), 3);
  m->attach(host);
  // The identity is compared as text, so order and number format matter: RAM in decimal bytes (16
  // MiB is 16777216), addresses in hex without 0x, and the caller's own text at the end. MSI
  // support is asked of the machine, as it may vary by host.
  EXPECT_EQ(MachineSuspend(*m).topology("mode=linux;x=1"),
            "ram=16777216;base=40000000;cpus=2;gic=true;msi=" +
                std::string(m->hasMSI() ? "true" : "false") +
                ";devs=[dev:0@b000000:pl011,dev:1@3f000000:pcihost(" +
                host->snapshotTopology() + ")];mode=linux;x=1");
  EXPECT_NE(host->snapshotTopology().find("/3:virtio-net"), std::string::npos)
      << host->snapshotTopology();
}

TEST(MachineSuspendSetup, NetworkLinksOfBothKindsArePulsedInDeviceAndSlotOrder) {
  Sockets a, b, c;
  auto m = HVMachine::create(VirtMap::ram, 16, true, 1);
  // The mmio card is found behind the bus window that carries it.
  auto mmio = VirtioNet::create({2, 0, 0, 0, 0, 9}, a.fds[0]);
  m->attach(VirtioMMIOWindow::make(*m, VirtMap::virtioMMIO, VirtMap::SPI::virtioFirst, mmio, {}, virtioNetOnMMIO()));
  auto host = std::make_shared<PCIHost>();
  auto slot5 = VirtioNet::create({2, 0, 0, 0, 0, 5}, b.fds[0]);
  auto slot2 = VirtioNet::create({2, 0, 0, 0, 0, 2}, c.fds[0]);
  // Slot 5 is added before slot 2 on purpose: the links must come back in slot order, not in the
  // order of adding.
  host->add(VirtioPCIWindow::make(*m, slot5, {}, virtioNetOnPCI(true)), 5);
  host->add(VirtioPCIWindow::make(*m, slot2, {}, virtioNetOnPCI(true)), 2);
  m->attach(std::make_shared<PL011>(VirtMap::uart));
  m->attach(host);

  const auto links = NetworkLinkControl::linksAmong(m->devices());
  // Cards are found through what carries them, one behind its mmio window and two behind the PCI
  // host; the console adds nothing.
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].get(), static_cast<NetworkLinkControl*>(mmio.get()));
  EXPECT_EQ(links[1].get(), static_cast<NetworkLinkControl*>(slot2.get()));
  EXPECT_EQ(links[2].get(), static_cast<NetworkLinkControl*>(slot5.get()));

  base::SerialQueue queue("link-pulse");
  base::Semaphore done;
  // Written on the queue's thread and read here after the semaphore wait, which orders the two
  // accesses.
  bool allUpAtDone = false;
  // Returns the number of links pulsed once they are down; the queue raises them after 0.05
  // seconds and then runs the callback.
  EXPECT_EQ(LinkPulse::pulse(links, 0.05, queue,
                             [&] {
                               allUpAtDone = mmio->isLinkUp() && slot2->isLinkUp() &&
                                             slot5->isLinkUp();
                               done.signal();
                             }),
            3);
  EXPECT_FALSE(mmio->isLinkUp());
  EXPECT_FALSE(slot2->isLinkUp());
  EXPECT_FALSE(slot5->isLinkUp());
  ASSERT_TRUE(done.waitFor(5));
  // The callback must find all three links up again, so completion is not reported halfway
  // through.
  EXPECT_TRUE(allUpAtDone);
}

// An empty PCI host is attached as well, so looking inside a host with no functions must also
// yield nothing.
TEST(MachineSuspendSetup, AMachineWithoutNetworkDevicesHasNoLinks) {
  auto m = HVMachine::create(VirtMap::ram, 16, true, 1);
  m->attach(std::make_shared<PL011>(VirtMap::uart));
  m->attach(std::make_shared<PCIHost>());
  EXPECT_TRUE(NetworkLinkControl::linksAmong(m->devices()).empty());
}

}  // namespace
}  // namespace davoz
