// The session back ends over the in-process vmnet network, whose start answer the test sets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "helpers/netd/NetdBackends.h"
#include "helpers/netd/NetdDaemon.h"
#include "platform/vmnet/VmnetTestControl.h"

using namespace keltonetd;

namespace {

// The MTU is fixed at 0, the case in which the reply is expected to carry 1500 instead.
vmnet_dictionary parameters(const std::string& start, const std::string& mask, const std::string& mac) {
  vmnet_dictionary p;
  p.setString(vmnet_start_address_key, start);
  p.setString(vmnet_subnet_mask_key, mask);
  p.setUInt64(vmnet_mtu_key, 0);
  p.setString(vmnet_mac_address_key, mac);
  return p;
}

// Puts an in-process vmnet network in place for each test, and an SNTP service whose log lines and
// server constructions are recorded. Back ends are made through makeBackendFactory, as in the
// daemon, so the choice of mode and the translation of errors are tested along with the replies.
class NetdBackends : public ::testing::Test {
 protected:
  void SetUp() override {
    // A loopback gateway lets a real SNTP server bind without any interface being set up.
    network->setAnswer({true, VMNET_SUCCESS, parameters("127.0.0.1", "255.0.0.0", "02:11:22:33:44:55")});
    vmnettest::install(network);
    // Servers on the gateway address at a port the system chooses, counted as they are made.
    sntp = std::make_shared<vmnetd::SNTPService>(
        [this](const std::string& line) {
          std::lock_guard guard(lock);
          lines.push_back(line);
        },
        [this](const std::string& gateway, const std::string& mask) {
          // Counts servers built, not references taken: a second session on the same gateway must
          // leave it unchanged.
          ++made;
          auto limiter = std::make_shared<vmnetd::SNTPRateLimiter>(16, 2, 256, 128, 1024);
          return std::make_shared<vmnetd::SNTPServer>(gateway, 0, gateway, mask, limiter, nullptr);
        });
  }
  void TearDown() override {
    // Closes the guest descriptor of each back end that was made; a factory call that threw added
    // none to the list.
    for (auto& b : started) ::close(b->guestFD());
    vmnettest::uninstall();
  }
  std::shared_ptr<vmnetd::NetdBackend> make(bool withSNTP, vmnetd::NetdMode mode = vmnetd::NetdMode::shared) {
    // This MAC differs from the one the network answers with, so a reply that echoed the request
    // would fail the comparison.
    vmnetd::NetdRequest request(mode, "52:54:00:00:00:01");
    auto b = makeBackendFactory(withSNTP, sntp)(request);
    started.push_back(b);
    return b;
  }
  int count(const std::string& prefix) {
    std::lock_guard guard(lock);
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    return int(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }

  std::shared_ptr<vmnettest::InProcessNetwork> network = std::make_shared<vmnettest::InProcessNetwork>();
  std::shared_ptr<vmnetd::SNTPService> sntp;
  std::vector<std::shared_ptr<vmnetd::NetdBackend>> started;
  std::mutex lock;
  std::vector<std::string> lines;
  int made = 0;
};

}  // namespace

TEST_F(NetdBackends, HostRequestGetsAHostInterfaceAndItsOwnMAC) {
  auto b = make(false, vmnetd::NetdMode::host);
  EXPECT_EQ(network->lastDescription()->uint64(vmnet_operation_mode_key), VMNET_HOST_MODE);
  vmnetd::NetdReply want;
  want.ok = true;
  want.mode = vmnetd::NetdMode::host;
  want.start = "127.0.0.1";
  want.subnet = "255.0.0.0";
  want.mtu = 1500;  // the interface reported none
  want.mac = "02:11:22:33:44:55";
  EXPECT_EQ(b->reply(), want);
  EXPECT_EQ(made, 0) << "no SNTP server without the setting";
  b->stop();
  EXPECT_EQ(network->stops(), 1);
}

TEST_F(NetdBackends, EmptyMACIsLeftOutOfTheReply) {
  // Has to come before make(), because the factory starts the interface with whatever answer is
  // set by then.
  network->setAnswer({true, VMNET_SUCCESS, parameters("127.0.0.1", "255.0.0.0", "")});
  auto b = make(false);
  EXPECT_EQ(network->lastDescription()->uint64(vmnet_operation_mode_key), VMNET_SHARED_MODE);
  EXPECT_FALSE(b->reply().mac);
  EXPECT_EQ(b->reply().mode, vmnetd::NetdMode::shared);
  b->stop();
}

TEST_F(NetdBackends, RefusedInterfaceIsTheFactorysFailure) {
  // The failed start leaves VmnetBackend::create as an HVError, which the factory turns into the
  // NetdError caught below.
  network->setAnswer({true, VMNET_FAILURE, std::nullopt});
  try {
    make(true);
    FAIL() << "the factory returned a back end";
  } catch (const vmnetd::NetdError& e) {
    EXPECT_EQ(e.description(), "vmnet başlatılamadı (kod 1001). root (sudo) veya com.apple.vm.networking gerekir.");
  }
}

TEST_F(NetdBackends, SessionsOnOneGatewayShareOneSNTPServerReleasedOnce) {
  auto first = make(true);
  auto second = make(true);
  EXPECT_EQ(first->reply().ntp, "127.0.0.1");
  EXPECT_EQ(second->reply().ntp, "127.0.0.1");
  EXPECT_EQ(first->reply().mac, "02:11:22:33:44:55");
  // The second session's acquire reused the first one's server: two references, one construction.
  EXPECT_EQ(made, 1);
  EXPECT_EQ(count("sntp: 127.0.0.1:"), 1);

  // Stopping one session twice drops only its own reference: the server stays for the other.
  first->stop();
  first->stop();
  EXPECT_EQ(sntp->activeGateways(), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(count("sntp: 127.0.0.1 kapatıldı"), 0);
  // This drops the last reference, so the server closes and logs it.
  second->stop();
  EXPECT_TRUE(sntp->activeGateways().empty());
  EXPECT_EQ(count("sntp: 127.0.0.1 kapatıldı"), 1);
  // stop() was called three times and passes each call to its interface, yet the repeat on the
  // first session does not count as another stop.
  EXPECT_EQ(network->stops(), 2);
}

TEST_F(NetdBackends, NoGatewayAddressMeansNoTimeServer) {
  // The TAP stand-in reports no addresses: the session goes on without SNTP.
  network->setAnswer({true, VMNET_SUCCESS, parameters("", "", "02:11:22:33:44:55")});
  auto b = make(true);
  EXPECT_FALSE(b->reply().ntp);
  EXPECT_EQ(made, 0);
  // With no address acquired, stop() ends the interface and releases nothing.
  b->stop();
  EXPECT_TRUE(sntp->activeGateways().empty());
}
