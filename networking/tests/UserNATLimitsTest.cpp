// The NAT's timed state on a clock the test moves: UDP relay idle expiry, the relay limit, relay
// reuse, the resolver cache, the pending echoes, and the echo destinations that get no answer.
// Each case runs in a network namespace of its own, where loopback ports and ping sockets are
// the test's alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "TestSupport.h"
#include "networking/tests/UserNATEngine.h"

using namespace vmnetd;
using namespace vmnetd::UserNet;
using namespace vmnetd::test;

namespace {

constexpr uint64_t kSecond = 1'000'000'000;
const uint32_t kDNS = ip(10, 0, 2, 3);
const uint32_t kLocalAnswerer = ip(192, 0, 2, 9);  // an address of this namespace's loopback
const uint32_t kSilent = ip(198, 51, 100, 1);      // unroutable here: never answers

// Runs body on a thread of its own in a fresh network namespace with loopback up, ping sockets
// allowed and kLocalAnswerer on loopback. False when the machine refuses the namespace.
bool inFreshNetwork(const std::function<void()>& body) {
  bool made = false;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    made = true;
    std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647\n";
    ASSERT_EQ(test::run("ip link set lo up").status, 0);
    ASSERT_EQ(test::run("ip addr add 192.0.2.9/32 dev lo").status, 0);
    body();
  }).join();
  return made;
}

// UDP sockets of this process connected to addr:port: the engine's relays to it.
int relaysTo(uint32_t addr, uint16_t port) {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename());
    int type = 0;
    socklen_t tl = sizeof(type);
    sockaddr_in peer{};
    socklen_t pl = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_DGRAM) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || peer.sin_family != AF_INET) continue;
    if (ntohl(peer.sin_addr.s_addr) == addr && ntohs(peer.sin_port) == port) ++n;
  }
  return n;
}

// A UDP socket on 127.0.0.1 with a port the kernel chose.
struct UDPServer {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  UDPServer() {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(at);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len), 0);
    port = ntohs(at.sin_port);
  }
  ~UDPServer() { close(fd); }
};

struct Rig {
  base::TestClock clock;
  std::string resolvConf;
  Engine engine;
  explicit Rig(const std::string& conf, UserNAT::Config config = {})
      : resolvConf(conf), engine(config, conf, clock) {
    settle();  // the engine learns the guest's hardware address from its ARP requests
  }

  void udp(uint32_t dst, uint16_t guestPort, uint16_t port) {
    const Bytes payload = {'q'};
    engine.sendIPv4(kGuest, dst, 17, udpSegment(kGuest, dst, guestPort, port, payload));
  }
  void ping(uint32_t dst, uint16_t seq) {
    const Bytes rest = {0x12, 0x34, uint8_t(seq >> 8), uint8_t(seq), 'p', 'i', 'n', 'g'};
    engine.sendIPv4(kGuest, dst, 1, icmpEcho(8, rest));
  }
  // Returns once the engine has handled every frame sent so far and ticked after the clock's
  // last move: each ARP request is answered in a loop turn of its own, and a turn ticks after
  // its frames. Echo replies met on the way are kept.
  void settle() {
    for (int round = 0; round < 2; ++round) {
      engine.send(arpRequest(kGateway));
      while (auto frame = engine.receive(2000)) {
        if (parseARP(*frame)) break;
        keepEcho(*frame);
      }
    }
  }
  // Pings and tells whether the guest got the echo reply. The host's answer comes on its own
  // time, so a missing one is waited for a little.
  bool answered(uint32_t dst, uint16_t seq) {
    ping(dst, seq);
    settle();
    for (int i = 0; i < 5 && !echoes.count(seq); ++i) {
      if (auto frame = engine.receive(100)) keepEcho(*frame);
    }
    return echoes.count(seq) > 0;
  }
  void keepEcho(const Bytes& frame) {
    auto p = parseIPv4(frame);
    if (p && p->proto == 1 && p->payload.size() >= 8 && p->payload[0] == 0) {
      echoes.insert(static_cast<uint16_t>(p->payload[6] << 8 | p->payload[7]));
    }
  }
  std::set<uint16_t> echoes;
  void advance(double seconds) { clock.advance(static_cast<uint64_t>(seconds * kSecond)); }
};

std::string resolverFile(const test::TempDir& dir, const std::string& nameserver) {
  std::string path = dir.path() + "/resolv.conf";
  std::ofstream(path) << "nameserver " << nameserver << "\n";
  return path;
}

UserNAT::Config loopbackAllowed() {
  UserNAT::Config config;
  config.hostLoopback = UserNATLoopback::all();
  return config;
}

}  // namespace

TEST(UserNATLimits, RelaysExpireAfterTheirIdleTime) {
  test::TempDir dir;
  struct Case {
    std::string name;
    uint32_t dst;
    bool dns;
    double idle;
  };
  const Case cases[] = {{"DNS", kDNS, true, 15}, {"other UDP", kGateway, false, 90}};
  bool ran = inFreshNetwork([&] {
    UDPServer server;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Rig rig(resolverFile(dir, "127.0.0.1"), loopbackAllowed());
      const uint16_t port = c.dns ? 53 : server.port;
      rig.udp(c.dst, 40000, port);
      rig.settle();
      ASSERT_EQ(relaysTo(ip(127, 0, 0, 1), port), 1);
      rig.advance(c.idle);
      rig.settle();
      EXPECT_EQ(relaysTo(ip(127, 0, 0, 1), port), 1) << "idle exactly the limit";
      rig.advance(0.1);
      rig.settle();
      EXPECT_EQ(relaysTo(ip(127, 0, 0, 1), port), 0) << "idle past the limit";
    }
  });
  if (!ran) GTEST_SKIP() << "network namespaces refused here";
}

TEST(UserNATLimits, OneRelayPerFlowAndAtMost1024) {
  bool ran = inFreshNetwork([] {
    UDPServer server;
    Rig rig("/nonexistent", loopbackAllowed());
    const uint32_t loopback = ip(127, 0, 0, 1);
    for (int i = 0; i < 3; ++i) rig.udp(kGateway, 40000, server.port);
    rig.settle();
    EXPECT_EQ(relaysTo(loopback, server.port), 1) << "the same flow reuses its relay";
    rig.advance(89);
    rig.udp(kGateway, 40000, server.port);  // traffic keeps it alive
    rig.settle();
    rig.advance(89);
    rig.settle();
    EXPECT_EQ(relaysTo(loopback, server.port), 1);

    for (uint16_t g = 1; g <= 1024; ++g) rig.udp(kGateway, static_cast<uint16_t>(50000 + g), server.port);
    rig.settle();
    EXPECT_EQ(relaysTo(loopback, server.port), 1024) << "1 + 1023 new flows, the 1024th new one dropped";
    rig.udp(kGateway, 40000, server.port);
    rig.settle();
    EXPECT_EQ(relaysTo(loopback, server.port), 1024);

    // Once they go idle the room is back.
    rig.advance(90.1);
    rig.settle();
    EXPECT_EQ(relaysTo(loopback, server.port), 0);
    rig.udp(kGateway, 40001, server.port);
    rig.settle();
    EXPECT_EQ(relaysTo(loopback, server.port), 1);
  });
  if (!ran) GTEST_SKIP() << "network namespaces refused here";
}

TEST(UserNATLimits, ResolverAddressIsReadAgainAfterTenSeconds) {
  test::TempDir dir;
  bool ran = inFreshNetwork([&] {
    Rig rig(resolverFile(dir, "127.0.0.1"));
    rig.udp(kDNS, 40000, 53);
    rig.settle();
    resolverFile(dir, "127.0.0.2");
    rig.advance(9.9);
    rig.udp(kDNS, 40001, 53);
    rig.settle();
    EXPECT_EQ(relaysTo(ip(127, 0, 0, 1), 53), 2) << "within 10 s the cached address is used";
    EXPECT_EQ(relaysTo(ip(127, 0, 0, 2), 53), 0);
    rig.advance(0.1);
    rig.udp(kDNS, 40002, 53);
    rig.settle();
    EXPECT_EQ(relaysTo(ip(127, 0, 0, 2), 53), 1) << "after 10 s the file is read again";
  });
  if (!ran) GTEST_SKIP() << "network namespaces refused here";
}

TEST(UserNATLimits, PendingEchoesAreCappedAndExpire) {
  bool ran = inFreshNetwork([] {
    Rig rig("/nonexistent");
    ASSERT_TRUE(rig.answered(kLocalAnswerer, 1)) << "the relay works";

    for (uint16_t seq = 100; seq < 100 + 4096; ++seq) rig.ping(kSilent, seq);
    rig.settle();
    EXPECT_FALSE(rig.answered(kLocalAnswerer, 2)) << "a 4097th pending echo is not sent";
    rig.advance(14.9);
    rig.settle();
    EXPECT_FALSE(rig.answered(kLocalAnswerer, 3)) << "still pending after 14.9 s";
    rig.advance(0.1);
    rig.settle();
    EXPECT_TRUE(rig.answered(kLocalAnswerer, 4)) << "pending echoes expire after 15 s";
  });
  if (!ran) GTEST_SKIP() << "network namespaces refused here";
}

TEST(UserNATLimits, PingsToLoopbackTheGuestSubnetAndMulticastGetNoAnswer) {
  bool ran = inFreshNetwork([] {
    Rig rig("/nonexistent", loopbackAllowed());
    uint16_t seq = 10;
    for (uint32_t dst : {ip(127, 0, 0, 1), ip(10, 0, 2, 7), ip(10, 0, 2, 255), ip(224, 0, 0, 1), ip(239, 1, 2, 3)}) {
      EXPECT_FALSE(rig.answered(dst, seq++)) << ipString(dst);
    }
    EXPECT_TRUE(rig.answered(kLocalAnswerer, seq)) << "while a routable address is answered";
  });
  if (!ran) GTEST_SKIP() << "network namespaces refused here";
}
