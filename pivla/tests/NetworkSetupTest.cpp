/*
 * Tests how a run's network settings become a network for the board and a description in the
 * window's status bar. A map of HV_ variables is parsed into settings, setUpNetwork turns these
 * into a result, and applyTo writes that result into the board's spec and the window's settings.
 * The user NAT or helper session behind the network lands in the KeptNetwork passed in. The table
 * test uses a socket path with no listener, while the helper test runs a real NetdServer on a
 * scratch socket and follows its reply through a session to the status bar's text.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "base/testing/ScratchDir.h"
#include "pivla/settings/BoardSettings.h"
#include "pivla/NetworkSetup.h"
#include "pivla/UEFIWindow.h"
#include "pivla/WindowRoles.h"
#include "pivla/tests/SessionTestSupport.h"
#include "pivla/window/GuestStatusBar.h"
#include "pivla/window/GuestWindowController.h"
#include "pivla/settings/WindowSettings.h"
#include "networking/NetdServer.h"
#include "vmm/virtio/NetRxRewrite.h"

namespace pivla {
namespace {

// The NAT's frame socket, whatever number it got.
constexpr int kNATSocket = -1;

// An empty status means the run goes on, and an empty fd or vmnet means the board must end up
// without one, so nullopt is an expectation here and not a skipped check.
struct Case {
  const char* name;
  std::map<std::string, std::string> env;
  std::optional<int> status;
  std::optional<int> fd;             // the board's frame socket afterwards (kNATSocket: the NAT's)
  std::optional<std::string> vmnet;  // the board's vmnet mode afterwards
  std::vector<std::string> logs;     // lines that must appear, in order
};

TEST(NetworkSetupTest, PlansTable) {
  base::testing::ScratchDir dir("netsetup");
  const std::string noHelper = dir / "kelto-netd.sock";  // nothing listens there
  // With HV_NET=none both descriptor 7 and vmnet mode host are gone afterwards, while
  // HV_VMNET=host alone stays on the board without a descriptor. A missing helper gives status 1
  // when HV_NET=helper asks for it, but just a run without a network when nothing was asked.
  const Case cases[] = {
      {"descriptor kept", {{"HV_NET_FD", "7"}, {"HV_VMNET", "shared"}}, std::nullopt, 7, "shared", {}},
      {"vmnet left to the machine", {{"HV_VMNET", "host"}}, std::nullopt, std::nullopt, "host", {}},
      {"none drops both", {{"HV_NET", "none"}, {"HV_NET_FD", "7"}, {"HV_VMNET", "host"}},
       std::nullopt, std::nullopt, std::nullopt, {}},
      {"no helper, nothing asked: no network", {}, std::nullopt, std::nullopt, std::nullopt, {}},
      {"bad plan", {{"HV_NET", "bridge"}}, 1, std::nullopt, std::nullopt,
       {"HATA: HV_NET geçersiz: bridge (user|helper|none|auto)"}},
      {"bad descriptor", {{"HV_NET_FD", "abc"}}, 1, std::nullopt, std::nullopt, {"HATA: HV_NET_FD geçersiz: abc"}},
      {"explicit helper missing", {{"HV_NET", "helper"}}, 1, std::nullopt, std::nullopt, {"HATA: "}},
      {"forward rules outside the NAT", {{"HV_NET", "none"}, {"HV_NET_FORWARD", "tcp:8080:80"}},
       std::nullopt, std::nullopt, std::nullopt,
       {"UYARI: HV_NET_FORWARD yalnız paylaşımlı ağda (HV_NET=user) geçerli — yok sayıldı."}},
      {"blank forward rules: no warning", {{"HV_NET", "none"}, {"HV_NET_FORWARD", "  \t"}},
       std::nullopt, std::nullopt, std::nullopt, {}},
      {"user NAT",
       {{"HV_NET", "user"}, {"HV_VMNET", "shared"}, {"HV_NET_HOST_LOOPBACK", "x,y"}, {"HV_NET_MAC", "52:54:00:12:34:56"}},
       std::nullopt, kNATSocket, std::nullopt,
       {"UYARI: HV_NET_HOST_LOOPBACK: ", "[usernat: konuk 10.0.2.15/24"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto env = c.env;
    KeptNetwork kept;
    std::vector<std::string> lines;
    const auto result = setUpNetwork(vmnetd::NetworkSettings::fromEnvironment(env), noHelper, kept, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(result.exitStatus, c.status);
    auto network = pivla::settings::readBoardSpec(env).network;
    // Read before applyTo, so that the comparison below can catch a result that overwrites it.
    const auto address = network.mac;
    auto named = WindowSettings::fromEnvironment(env, "/home/u").devices.network;
    const auto mode = named.mode;
    result.applyTo(network);
    result.applyTo(named);
    if (c.fd == kNATSocket) {
      // The NAT's descriptor number is not known in advance, so a row's -1 selects a comparison
      // with the live NAT. The assertion comes first because the next line dereferences userNAT.
      ASSERT_TRUE(kept.userNAT);
      EXPECT_EQ(network.fd, kept.userNAT->frameFD());
    } else {
      EXPECT_EQ(network.fd, c.fd);
    }
    EXPECT_EQ(network.vmnet, c.vmnet);
    EXPECT_EQ(network.mac, address) << "the board's address stays";
    // The window's status bar names what the board got.
    if (!c.status) {
      EXPECT_EQ(named.descriptor, network.fd.has_value());
    }
    EXPECT_EQ(named.vmnet, network.vmnet);
    EXPECT_EQ(named.mode, mode);
    size_t at = 0;
    for (const auto& want : c.logs) {
      bool found = false;
      // A prefix match, with the position kept from one wanted line to the next. The increment
      // still runs after a match, so if the loopback warning is lines[0], the usernat line is
      // sought from lines[1]. Other lines in between are skipped, but wanted lines in the wrong
      // order fail.
      for (; at < lines.size() && !found; ++at) found = lines[at].rfind(want, 0) == 0;
      EXPECT_TRUE(found) << "missing line starting " << want;
    }
    if (c.logs.empty()) {
      // lines.front() is evaluated just when the expectation fails, and then there is at least one
      // entry.
      EXPECT_TRUE(lines.empty()) << lines.front();
    }
  }
}

TEST(NetworkSetupTest, OnlyATCPForwardToPort3389ReachesTheRemoteDesktop) {
  // The last number decides: tcp:13389:3389 counts, while tcp:3389:80 has 3389 in the middle place
  // and does not. One matching rule in a list is enough.
  const std::pair<const char*, bool> cases[] = {
      {"tcp:13389:3389", true},  {"udp:13389:3389", false}, {"tcp:3389:80", false},
      {"tcp:8080:80,tcp:13389:3389", true}, {"", false},
  };
  for (const auto& [rules, reaches] : cases) {
    auto parsed = vmnetd::UserNATForward::parse(rules);
    ASSERT_TRUE(parsed.errors.empty()) << rules;
    EXPECT_EQ(forwardsRemoteDesktop(parsed.rules), reaches) << rules;
  }
  EXPECT_FALSE(forwardsRemoteDesktop(KeptNetwork{})) << "no NAT, no forward";
}

// A helper's back end that holds a frame socket and answers with fixed addresses; the server
// puts the requested mode into the reply.
class FixedBackend final : public vmnetd::NetdBackend {
 public:
  FixedBackend() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) == 0) {
      own_ = fds[0];
      guest_ = fds[1];
    }
  }
  ~FixedBackend() override { stop(); }
  int guestFD() const override { return guest_; }
  vmnetd::NetdReply reply() const override {
    vmnetd::NetdReply r;
    r.mode = vmnetd::NetdMode::shared;
    r.start = "192.168.105.1";
    r.subnet = "255.255.255.0";
    r.mtu = 1400;
    r.mac = "aa:bb:cc:00:11:22";
    return r;
  }
  std::function<void()> onPeerClosed() const override { return {}; }
  void setOnPeerClosed(std::function<void()>) override {}
  void stop() override {
    if (own_ >= 0) ::close(own_);
    // Makes a second call harmless: the destructor calls stop() again, and by then the old number
    // could belong to another descriptor.
    own_ = -1;
  }

 private:
  int own_ = -1, guest_ = -1;
};

// A VM networked through the helper names the daemon's network in its status bar: the runner's
// own set-up against a real server on a scratch socket, then the window's hooks of that run.
TEST(NetworkSetupTest, TheHelpersReplyNamesTheNetworkInTheStatusBar) {
  base::testing::ScratchDir dir("netsetup-netd");
  const std::string socketPath = dir / "kelto-netd.sock";
  auto server = std::make_shared<vmnetd::NetdServer>(
      socketPath, 4, [](const std::string&) {},
      [](const vmnetd::NetdRequest&) { return std::make_shared<FixedBackend>(); });
  // The socket has to be bound and accepting before the loop, since setUpNetwork reaches the
  // server through this path in each round.
  server->bind(std::nullopt, 0600);
  server->startAccepting();
  struct Case {
    const char* mode;
    std::string summary;
  };
  const Case cases[] = {{"host", "Yalnız ana bilgisayar — kelto-netd"}, {"shared", "Paylaşılan ağ (NAT) — kelto-netd"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::map<std::string, std::string> env{{"HV_NET", "helper"}, {"HV_NET_MODE", c.mode}};
    RunnerConfig config;
    config.network = vmnetd::NetworkSettings::fromEnvironment(env);
    config.window = WindowSettings::fromEnvironment(env, dir.path());
    KeptNetwork kept;
    const auto result = setUpNetwork(config.network, socketPath, kept, [](const std::string&) {});
    ASSERT_EQ(result.exitStatus, std::nullopt);
    ASSERT_TRUE(kept.netdSession);
    // The session is built from config in the next statement, so the helper's result must be in
    // the window settings by then.
    result.applyTo(config.window.devices.network);
    RunnerSession& session = sessiontest::freshSession("uefi", config);
    session.keepNetwork(std::move(kept));
    const GuestWindowHooks& roles = buildWindowRoles(session, WindowRun::linuxGuest());
    // What the window's status bar is made from.
    const auto devices = GuestDevices::make(session.config().window.devices, roles.netd);
    EXPECT_TRUE(devices.hasNetwork);
    EXPECT_EQ(devices.networkSummary, c.summary);
    EXPECT_EQ(devices.networkDetails, (std::vector<std::string>{"Başlangıç adresi: 192.168.105.1",
                                                                "Alt ağ maskesi: 255.255.255.0", "MTU: 1400"}));
    // The session is held by reference and does not end with the loop body, so its network is
    // released by hand before the next round and before the server stops.
    session.keepNetwork({});
  }
  server->stopAll();
}

}  // namespace
}  // namespace pivla
