// A guest's DHCP exchange through the whole path: the PCI network card's transmit queue, the
// vmnet back end, a TAP device in a private network namespace and dnsmasq serving it, and the
// offer back into the card's receive buffers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "vmm/machine/tests/LineLog.h"
#include "base/Semaphore.h"
#include "base/testing/ScratchDir.h"
#include "platform/vmnet/tests/TestNamespace.h"
#include "vmm/machine/HVError.h"
#include "vmm/pci/PCIHost.h"
#include "vmm/testsupport/GuestRAM.h"
#include "vmm/testsupport/MMIOBus.h"
#include "vmm/testsupport/PCIDriver.h"
#include "vmm/testsupport/VirtioDriver.h"
#include "vmm/virtio/VirtioNet.h"
#include "vmm/virtio/VirtioNetPlacement.h"
#include "vmm/virtio/VmnetBackend.h"
#include "vmm/virtio/tests/GuestLayout.h"

namespace davoz {
namespace {

using Frame = std::vector<uint8_t>;
using testsupport::VirtQueueDriver;

using virtiotest::kRAM;
constexpr uint64_t kDHCPRAMSize = 1 << 20;
constexpr int kDHCPSlot = 7;
constexpr uint64_t kMSIAddress = 0x0802'0040;
// Room for one full frame: 12 bytes of virtio header + 14 of Ethernet header + 1500 of payload.
constexpr uint32_t kRxBuffer = 1526;

// Stores in network byte order, so 0x0800 becomes 08 00. The caller must have sized the frame to
// at least at + 2 bytes.
void put16(Frame& f, size_t at, uint16_t v) {
  f[at] = static_cast<uint8_t>(v >> 8);
  f[at + 1] = static_cast<uint8_t>(v);
}

uint16_t get16(const Frame& f, size_t at) { return static_cast<uint16_t>(f[at] << 8 | f[at + 1]); }
uint32_t get32(const Frame& f, size_t at) { return uint32_t(get16(f, at)) << 16 | get16(f, at + 2); }

// A broadcast DHCPDISCOVER from `mac` (RFC 2131), asking for a broadcast answer because the
// client has no address yet.
Frame dhcpDiscover(const std::vector<uint8_t>& mac, uint32_t xid) {
  // The fixed BOOTP part fills 236 bytes and the options the next 13; the rest stays zero, which
  // reads as padding.
  Frame bootp(300, 0);
  bootp[0] = 1;  // BOOTREQUEST
  bootp[1] = 1;  // Ethernet
  bootp[2] = 6;
  // The transaction id is written as two halves: 0x4B454C54 puts 4B45 at offset 4 and 4C54 at
  // offset 6.
  put16(bootp, 4, static_cast<uint16_t>(xid >> 16));
  put16(bootp, 6, static_cast<uint16_t>(xid));
  put16(bootp, 10, 0x8000);
  std::copy(mac.begin(), mac.end(), bootp.begin() + 28);
  // The four-byte DHCP cookie comes first, then option 53 with value 1 (discover), option 55
  // listing three wanted parameters, and the end mark 255.
  const uint8_t options[] = {0x63, 0x82, 0x53, 0x63, 53, 1, 1, 55, 3, 1, 3, 6, 255};
  std::copy(std::begin(options), std::end(options), bootp.begin() + 236);

  Frame f(14 + 20 + 8);
  std::fill(f.begin(), f.begin() + 6, 0xFF);
  std::copy(mac.begin(), mac.end(), f.begin() + 6);
  put16(f, 12, 0x0800);
  const size_t ip = 14;
  f[ip] = 0x45;
  // The IP length leaves out the Ethernet header: 20 + 8 + 300 = 328.
  put16(f, ip + 2, static_cast<uint16_t>(20 + 8 + bootp.size()));
  f[ip + 8] = 64;
  f[ip + 9] = 17;
  std::fill(f.begin() + ip + 16, f.begin() + ip + 20, 0xFF);  // to 255.255.255.255 from 0.0.0.0
  // Must run after the other IP header fields are set and while the checksum field is still zero.
  // Here the ten words add up to 0x28657, folding gives 0x8657 + 2 = 0x8659, and the complement
  // 0x79A6 is stored.
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += get16(f, ip + i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  put16(f, ip + 10, static_cast<uint16_t>(~sum));
  put16(f, ip + 20, 68);
  put16(f, ip + 22, 67);
  put16(f, ip + 24, static_cast<uint16_t>(8 + bootp.size()));  // no UDP checksum
  f.insert(f.end(), bootp.begin(), bootp.end());
  return f;
}

struct Offer {
  uint32_t yiaddr = 0;
  uint32_t server = 0;
  std::vector<uint8_t> chaddr;
};

// A DHCPOFFER for `xid`, or nothing for any other frame.
std::optional<Offer> parseOffer(const Frame& f, uint32_t xid) {
  // The size test stands first, so the header reads after it stay inside the frame.
  if (f.size() < 14 + 20 || get16(f, 12) != 0x0800 || (f[14] >> 4) != 4 || f[14 + 9] != 17) return std::nullopt;
  // The header length comes from the packet, as IP options may lengthen it: 0x45 gives 5 * 4 = 20,
  // so UDP starts at 34 and BOOTP at 42.
  size_t udp = 14 + size_t(f[14] & 0x0F) * 4;
  size_t bootp = udp + 8;
  // 240 is the 236-byte fixed part plus the cookie, so the fixed-offset reads below need no
  // further check.
  if (f.size() < bootp + 240 || get16(f, udp + 2) != 68) return std::nullopt;
  if (f[bootp] != 2 || get32(f, bootp + 4) != xid || get32(f, bootp + 236) != 0x63825363) return std::nullopt;
  Offer offer;
  offer.yiaddr = get32(f, bootp + 16);
  offer.chaddr.assign(f.begin() + long(bootp + 28), f.begin() + long(bootp + 34));
  bool isOffer = false;
  // Walks code, length, value triples up to the end mark or the end of the frame. A zero is a
  // single padding byte without a length.
  for (size_t at = bootp + 240; at < f.size() && f[at] != 255;) {
    if (f[at] == 0) {
      ++at;
      continue;
    }
    // The first half protects the read of the length byte in the second. An option running past
    // the frame rejects the whole frame.
    if (at + 2 > f.size() || at + 2 + f[at + 1] > f.size()) return std::nullopt;
    uint8_t code = f[at], length = f[at + 1];
    if (code == 53 && length == 1) isOffer = f[at + 2] == 2;
    if (code == 54 && length == 4) offer.server = get32(f, at + 2);
    at += 2 + length;
  }
  // Other server replies, such as an acknowledgement, carry the same id but a different message
  // type.
  if (!isOffer) return std::nullopt;
  return offer;
}

constexpr uint32_t ip(int a, int b, int c, int d) { return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d); }

TEST(VmnetDHCP, GuestGetsAnOfferThroughTheTapDevice) {
  vmnettest::TestNamespace ns("vmnet-dhcp");
  if (!ns.ok()) GTEST_SKIP() << "network namespaces refused here";
  std::shared_ptr<VmnetBackend> backend;
  std::string refused;
  // The interface has to be created inside the namespace, where the later commands look for
  // vmnet0. A refusal is kept as text so that the test can skip with the reason.
  ASSERT_TRUE(ns.inside([&] {
    try {
      backend = VmnetBackend::create(VmnetMode::shared);
    } catch (const HVError& e) {
      refused = e.description();
    }
  }));
  if (!backend) GTEST_SKIP() << "TAP devices refused here: " << refused;
  base::Semaphore peerClosed;
  backend->setOnPeerClosed([&] { peerClosed.signal(); });
  std::optional<std::vector<uint8_t>> mac = VirtioNet::parseMAC(backend->macAddress());
  ASSERT_TRUE(mac) << backend->macAddress();

  base::testing::ScratchDir dir("vmnet-dhcp");
  // The address comes before dnsmasq, which binds to this interface and needs an address in the
  // subnet of its DHCP range.
  ASSERT_EQ(ns.exec("ip addr add 10.77.0.1/24 dev vmnet0").status, 0);
  ASSERT_GT(ns.spawn({"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--port=0", "--interface=vmnet0",
                      "--bind-interfaces", "--user=root", "--no-resolv", "--no-hosts", "--no-ping",
                      "--dhcp-range=10.77.0.50,10.77.0.60,255.255.255.0,1h",
                      "--dhcp-leasefile=" + (dir / "leases"), "--pid-file=" + (dir / "pid"),
                      "--log-facility=" + (dir / "dnsmasq.log")}),
            0);
  // dnsmasq writes its pid file once it serves.
  for (int i = 0; i < 500 && access((dir / "pid").c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // The UEFI machine's card at its slot, with MSI-X, over the back end's descriptor.
  testsupport::FakeGuestRAM memory{kRAM, kDHCPRAMSize};
  testsupport::GuestRAM ram{memory, kRAM, kRAM + kDHCPRAMSize, 7};
  auto gic = machinetest::LineLog::make();  // the host's SPIs, the MSIs
  auto host = std::make_shared<PCIHost>(PCIHost::Options{.intx = gic->fourLines(PCIHost::firstSPI)});
  testsupport::MMIOBus bus;
  bus.attach(host);
  bus.attach(std::make_shared<PCIMemoryWindow>(*host, PCIHost::mmioBase, PCIHost::mmioSize));
  testsupport::PCIDriver firmware{bus};
  auto card = VirtioNet::create(*mac, backend->guestFD());
  // Guards messages, which the MSI callback fills and the final checks read, possibly on different
  // threads.
  std::mutex messagesLock;
  std::vector<uint32_t> messages;
  gic->onMSI = [&](uint64_t address, uint32_t data) {
    std::lock_guard g(messagesLock);
    if (address == kMSIAddress) messages.push_back(data);
  };
  auto function = VirtioPCIWindow::make(memory, card, {host->intxLine(kDHCPSlot), gic->msi()}, virtioNetOnPCI(true));
  host->add(function, kDHCPSlot);
  auto info = firmware.setUp(kDHCPSlot);
  testsupport::VirtioPCIDriver driver(firmware, info, ram);
  ASSERT_TRUE(driver.negotiate(VirtioNet::deviceFeatures));
  VirtQueueDriver& rx = driver.setUpQueue(0, 16, 0);
  VirtQueueDriver& tx = driver.setUpQueue(1, 16, 1);
  // Each vector gets its own data value, so the messages show which queue raised them: 0x30 for
  // receive, 0x31 for transmit.
  firmware.msixProgram(info, 0, kMSIAddress, 0x30, false);
  firmware.msixProgram(info, 1, kMSIAddress, 0x31, false);
  firmware.msixControl(info, true, false);
  driver.driverOK();
  card->start();

  // Keyed by the chain's head index, because that is the id a used entry returns.
  std::map<uint16_t, VirtQueueDriver::Chain> posted;
  auto post = [&] {
    auto chain = rx.chain().writable(kRxBuffer).build();
    posted[chain.head] = chain;
  };
  for (int i = 0; i < 8; ++i) post();
  driver.kick(0);

  const uint32_t xid = 0x4B454C54;
  const Frame header(12, 0);
  std::optional<Offer> offer;
  Frame offerHeader;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  auto nextSend = std::chrono::steady_clock::now();
  // Discovers go out at 0, 2, up to 14 seconds, at most eight before the deadline. They fit the
  // 16-entry transmit queue without collecting used chains.
  while (!offer && std::chrono::steady_clock::now() < deadline) {
    if (std::chrono::steady_clock::now() >= nextSend) {
      Frame discover = dhcpDiscover(*mac, xid);
      Frame packet = header;
      packet.insert(packet.end(), discover.begin(), discover.end());
      tx.chain().readable(packet).build();
      driver.kick(1);
      nextSend += std::chrono::seconds(2);
    }
    // Everything the network sends (the kernel's own IPv6 chatter too) lands in the buffers;
    // each used one is looked at and replaced.
    while (auto used = rx.takeUsed()) {
      auto chain = posted.at(static_cast<uint16_t>(used->id));
      posted.erase(static_cast<uint16_t>(used->id));
      Frame bytes = rx.read(chain.buffers[0]);
      // Keeps only what the device says it wrote; the min stops a larger length from growing the
      // data past the buffer.
      bytes.resize(std::min<size_t>(used->length, bytes.size()));
      if (bytes.size() > 12) {
        if (auto o = parseOffer(Frame(bytes.begin() + 12, bytes.end()), xid)) {
          offer = o;
          offerHeader.assign(bytes.begin(), bytes.begin() + 12);
        }
      }
      post();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(offer) << "no offer; dnsmasq: " << ns.exec("cat " + (dir / "dnsmasq.log")).out;
  // The last two bytes are the little-endian buffer count, 1; the zeros before it mean no offload
  // was applied.
  EXPECT_EQ(offerHeader, (Frame{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(offer->chaddr, *mac);
  EXPECT_GE(offer->yiaddr, ip(10, 77, 0, 50));
  EXPECT_LE(offer->yiaddr, ip(10, 77, 0, 60));
  EXPECT_EQ(offer->server, ip(10, 77, 0, 1));
  {
    std::lock_guard g(messagesLock);
    EXPECT_NE(std::find(messages.begin(), messages.end(), 0x30u), messages.end()) << "receive interrupt";
    EXPECT_NE(std::find(messages.begin(), messages.end(), 0x31u), messages.end()) << "transmit interrupt";
  }

  // Stopping the back end ends the card's receive thread (end of file) and the outbound pump.
  std::weak_ptr<VirtioNetCore> core = card->core();
  backend->stop();
  EXPECT_TRUE(peerClosed.waitFor(5));
  // The bus holds the host and a window built on a reference to it, so it is emptied before host
  // is let go. The core can expire only after these owners and the receive thread have dropped it.
  bus = testsupport::MMIOBus();
  host.reset();
  function.reset();
  card.reset();
  for (int i = 0; i < 1000 && !core.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(core.expired());
  // Closed last, once the core is gone, so that the descriptor number cannot be reused while the
  // card still reads from it.
  close(backend->guestFD());
}

}  // namespace
}  // namespace davoz
