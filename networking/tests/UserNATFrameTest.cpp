#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "networking/UserNAT.h"
#include "networking/tests/UserNATEngine.h"

using namespace vmnetd;
using namespace vmnetd::UserNet;
using namespace vmnetd::test;

namespace {

int openFDs() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A listening TCP socket on 127.0.0.1 with a port the kernel chose; -1 when that fails.
int loopbackListener(int backlog, uint16_t& port) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(at);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 ||
      listen(listener, backlog) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    if (listener >= 0) close(listener);
    return -1;
  }
  port = ntohs(at.sin_port);
  return listener;
}

std::optional<TCP> tcpOf(const std::optional<Bytes>& frame) {
  if (!frame) return std::nullopt;
  auto p = parseIPv4(*frame);
  if (!p || p->proto != 6) return std::nullopt;
  return parseTCP(p->payload);
}

}  // namespace

TEST(UserNATFrames, ARPAndEmptyFrames) {
  Engine e;
  ASSERT_EQ(::send(e.nat->frameFD(), "", 0, 0), 0);  // an empty record must not stop the engine
  e.send(Bytes(13, 0));
  e.send(ethernet({}, kGuestMAC, EtherType::arp, {}));
  e.send(arpRequest(kGuest));
  e.send(arpRequest(ip(10, 0, 2, 7)));
  EXPECT_FALSE(e.receive().has_value()) << "only the gateway and DNS addresses are answered";
  for (uint32_t target : {kGateway, ip(10, 0, 2, 3)}) {
    e.send(arpRequest(target));
    auto reply = e.receive();
    ASSERT_TRUE(reply.has_value());
    auto arp = parseARP(*reply);
    ASSERT_TRUE(arp.has_value());
    EXPECT_EQ(*arp, (ARP{2, kEngineMAC, target, kGuest}));
  }
  Bytes ipv6 = ethernet(kEngineMAC, kGuestMAC, EtherType::ipv6, Bytes(40, 0));
  for (int i = 0; i < 3; ++i) e.send(ipv6);
  e.send(arpRequest(kGateway));
  ASSERT_TRUE(e.receive().has_value());
  EXPECT_EQ(e.linesStartingWith("usernat: konuk IPv6 gönderiyor"), 1);
}

TEST(UserNATFrames, TCPRefusalsAndUnreachable) {
  Engine e;  // loopback policy off
  e.sendTCP(ip(10, 0, 2, 99), ip(93, 184, 216, 34), 1000, 80, 5, 0, TCPFlags::syn);
  EXPECT_FALSE(e.receive().has_value()) << "a source other than the guest gets nothing";

  struct Case {
    std::string name;
    uint32_t dst;
    uint16_t port;
    uint8_t flags;
    uint32_t ack;
    std::optional<std::pair<uint32_t, uint32_t>> reset;  // seq, ack of the answer
  };
  const std::vector<Case> cases = {
      {"gateway port the policy refuses", kGateway, 22, TCPFlags::syn, 0, std::pair{0u, 101u}},
      {"another address of the subnet", ip(10, 0, 2, 5), 80, TCPFlags::syn, 0, std::pair{0u, 101u}},
      {"loopback", ip(127, 0, 0, 1), 80, TCPFlags::syn, 0, std::pair{0u, 101u}},
      {"multicast", ip(224, 0, 0, 1), 80, TCPFlags::syn, 0, std::pair{0u, 101u}},
      {"DNS address, not port 53", ip(10, 0, 2, 3), 80, TCPFlags::syn, 0, std::pair{0u, 101u}},
      {"segment of no connection", kGateway, 80, TCPFlags::ack, 777, std::pair{777u, 100u}},
      {"FIN of no connection", kGateway, 80, TCPFlags::fin, 0, std::pair{0u, 101u}},
      {"reset of no connection", kGateway, 80, TCPFlags::rst, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e.sendTCP(kGuest, c.dst, 40000, c.port, 100, c.ack, c.flags);
    auto t = tcpOf(e.receive());
    ASSERT_EQ(t.has_value(), c.reset.has_value());
    if (!t) continue;
    EXPECT_EQ(t->flags, (TCPFlags{TCPFlags::rst | TCPFlags::ack}));
    EXPECT_EQ(t->seq, c.reset->first);
    EXPECT_EQ(t->ack, c.reset->second);
    EXPECT_EQ(t->srcPort, c.port);
    EXPECT_EQ(t->window, 0);
  }
  for (int i = 0; i < 5; ++i) {
    e.sendTCP(kGuest, kGateway, 40001, 22, 1, 0, TCPFlags::syn);
    ASSERT_TRUE(e.receive().has_value());
  }
  EXPECT_EQ(e.linesStartingWith("usernat: konuk → Mac yerel servisi tcp :22 engellendi"), 4) << "logged four times at most";

  // UDP to a refused gateway port: ICMP port unreachable quoting the packet.
  Bytes probe = udpSegment(kGuest, kGateway, 5000, 9, Bytes{'x', 'y'});
  e.send(ethernet(kEngineMAC, kGuestMAC, EtherType::ipv4, [&] {
    auto p = ipv4Packets(kGuest, kGateway, 17, probe, 1500)[0];
    p[8] = 33;  // TTL
    p[10] = p[11] = 0;
    uint16_t sum = checksum(p, 0, 20);
    p[10] = uint8_t(sum >> 8), p[11] = uint8_t(sum);
    return p;
  }()));
  auto unreachable = e.receive();
  ASSERT_TRUE(unreachable.has_value());
  auto icmp = parseIPv4(*unreachable);
  ASSERT_TRUE(icmp.has_value());
  ASSERT_EQ(icmp->proto, 1);
  ASSERT_EQ(icmp->payload.size(), 8u + 20 + 8);
  EXPECT_EQ(icmp->payload[0], 3);
  EXPECT_EQ(icmp->payload[1], 3);
  EXPECT_EQ(checksum(icmp->payload, 0), 0);
  EXPECT_EQ(icmp->payload[8 + 8], 33) << "quoted TTL";
  EXPECT_EQ(icmp->payload[8 + 9], 17) << "quoted protocol";
  EXPECT_EQ(checksum(icmp->payload, 8, 20), 0);
  EXPECT_EQ(Bytes(icmp->payload.begin() + 28, icmp->payload.end()), Bytes(probe.begin(), probe.begin() + 8));
}

TEST(UserNATFrames, ConnectionLimitHoldsMemoryAndResets) {
  uint16_t port = 0;
  int listener = loopbackListener(4096, port);
  ASSERT_GE(listener, 0);

  int baseline = openFDs();
  {
    UserNAT::Config config;
    config.hostLoopback = UserNATLoopback::all();
    Engine e(config);
    // A guest opening connection after connection: each holds one host socket up to the limit.
    const int limit = 2048, extra = 3;
    for (int i = 0; i < limit + extra; ++i) e.sendTCP(kGuest, kGateway, uint16_t(10000 + i), port, 1, 0, TCPFlags::syn);
    int synAcks = 0, resets = 0;
    std::set<uint16_t> resetPorts;
    while (auto frame = e.receive(2000)) {
      auto t = tcpOf(frame);
      if (!t) continue;
      if (t->flags == TCPFlags{TCPFlags::syn | TCPFlags::ack}) ++synAcks;
      if (t->flags.has(TCPFlags::rst)) {
        ++resets;
        resetPorts.insert(t->dstPort);
        EXPECT_EQ(t->seq, 0u);
        EXPECT_EQ(t->ack, 2u);
      }
      if (synAcks == limit && resets == extra) break;
    }
    EXPECT_EQ(synAcks, limit);
    EXPECT_EQ(resets, extra);
    EXPECT_EQ(resetPorts, (std::set<uint16_t>{10000 + limit, 10000 + limit + 1, 10000 + limit + 2}));
    EXPECT_LE(openFDs(), baseline + limit + 16) << "one host descriptor per relay, no more";
  }
  EXPECT_LE(openFDs(), baseline + 4) << "teardown closes every relay";
  close(listener);
}

TEST(UserNATFrames, GuestDataInBulkReachesTheHostInOrder) {
  uint16_t port = 0;
  int listener = loopbackListener(4, port);
  ASSERT_GE(listener, 0);

  UserNAT::Config config;
  config.hostLoopback = UserNATLoopback::all();
  Engine e(config);
  e.sendTCP(kGuest, kGateway, 40000, port, 1, 0, TCPFlags::syn);
  auto synAck = tcpOf(e.receive(2000));
  ASSERT_TRUE(synAck.has_value());
  ASSERT_EQ(synAck->flags, (TCPFlags{TCPFlags::syn | TCPFlags::ack}));
  int host = accept(listener, nullptr, nullptr);
  ASSERT_GE(host, 0);
  uint32_t ours = synAck->seq + 1;
  e.sendTCP(kGuest, kGateway, 40000, port, 2, ours, TCPFlags::ack);

  // Many segments at once, so that the engine takes them in runs, then one beyond a gap.
  const int count = 150;
  const size_t size = 1000;
  Bytes expected;
  auto data = [&](uint32_t seq, uint8_t fill) {
    Bytes payload(size, fill);
    e.sendIPv4(kGuest, kGateway, 6,
               tcpSegment(kGuest, kGateway, 40000, port, seq, ours, TCPFlags{TCPFlags::ack | TCPFlags::psh}, 65535,
                          std::nullopt, payload));
    return payload;
  };
  for (int i = 0; i < count; ++i) {
    Bytes p = data(2 + uint32_t(i * size), uint8_t(i % 251));
    expected.insert(expected.end(), p.begin(), p.end());
  }
  data(2 + uint32_t((count + 1) * size), 0xEE);

  std::vector<uint32_t> acks;
  while (acks.size() < count + 1) {
    auto t = tcpOf(e.receive(2000));
    ASSERT_TRUE(t.has_value()) << "after " << acks.size() << " acknowledgments";
    EXPECT_EQ(t->window, 65535);
    acks.push_back(t->ack);
  }
  for (int i = 0; i < count; ++i) ASSERT_EQ(acks[size_t(i)], 2 + uint32_t((i + 1) * size)) << "acknowledgment " << i;
  EXPECT_EQ(acks.back(), 2 + uint32_t(count * size)) << "the segment beyond the gap is dropped";

  Bytes got;
  char buf[65536];
  while (got.size() < expected.size()) {
    pollfd p{host, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    ssize_t n = recv(host, buf, sizeof(buf), 0);
    ASSERT_GT(n, 0);
    got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(got, expected);
  close(host);
  close(listener);
}

TEST(UserNATFrames, HostDataInBulkReachesTheGuestInOrder) {
  uint16_t port = 0;
  int listener = loopbackListener(4, port);
  ASSERT_GE(listener, 0);

  UserNAT::Config config;
  config.hostLoopback = UserNATLoopback::all();
  Engine e(config);
  e.sendTCP(kGuest, kGateway, 40000, port, 1, 0, TCPFlags::syn);
  auto synAck = tcpOf(e.receive(2000));
  ASSERT_TRUE(synAck.has_value());
  int host = accept(listener, nullptr, nullptr);
  ASSERT_GE(host, 0);
  uint32_t next = synAck->seq + 1;
  e.sendTCP(kGuest, kGateway, 40000, port, 2, next, TCPFlags::ack);

  // Several times the engine's buffer, so that reading from the Mac stops and resumes many times.
  Bytes data(3 * UserTCPConn::sendCapacity + 12345);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 4096);
  std::thread writer([&] {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(host, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += size_t(n);
    }
    shutdown(host, SHUT_WR);
  });
  Bytes got;
  bool fin = false;
  while (!fin) {
    auto t = tcpOf(e.receive(2000));
    ASSERT_TRUE(t.has_value()) << "stalled after " << got.size() << " bytes";
    if (t->seq == next && !t->payload.empty()) {
      got.insert(got.end(), t->payload.begin(), t->payload.end());
      next += uint32_t(t->payload.size());
    }
    if (t->flags.has(TCPFlags::fin) && t->seq == next) {
      fin = true;
      ++next;
    }
    e.sendTCP(kGuest, kGateway, 40000, port, 2, next, TCPFlags::ack);
  }
  writer.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "the byte stream arrives whole and in order";
  close(host);
  close(listener);
}

TEST(UserNATFrames, StopEndsTheEngineMidConnectionAndClosesTheHostSide) {
  uint16_t port = 0;
  int listener = loopbackListener(4, port);
  ASSERT_GE(listener, 0);
  UserNAT::Config config;
  config.hostLoopback = UserNATLoopback::all();
  const int fdsBefore = openFDs();
  {
    Engine e(config);
    e.sendTCP(kGuest, kGateway, 40000, port, 1, 0, TCPFlags::syn);
    auto synAck = tcpOf(e.receive(2000));
    ASSERT_TRUE(synAck.has_value());
    int host = accept(listener, nullptr, nullptr);
    ASSERT_GE(host, 0);
    // Half a request reaches the host; the rest never comes.
    const Bytes part = {'G', 'E', 'T', ' '};
    e.sendIPv4(kGuest, kGateway, 6,
               tcpSegment(kGuest, kGateway, 40000, port, 2, synAck->seq + 1, TCPFlags{TCPFlags::ack | TCPFlags::psh},
                          65535, std::nullopt, part));
    char got[8];
    ASSERT_EQ(recv(host, got, sizeof got, 0), 4);

    e.nat->stop();
    EXPECT_TRUE(e.nat->finished()) << "stop() returned before the loop ended";
    e.nat->stop();  // again: nothing left to do
    // The engine's host socket is closed, so the host reads an end (or a reset), not silence.
    pollfd p{host, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_LE(recv(host, got, sizeof got, 0), 0);
    close(host);
  }
  close(listener);
  EXPECT_EQ(openFDs(), fdsBefore - 1) << "the engine left descriptors open";
}

TEST(UserNATFrames, EnginesStartAndStopManyTimesInOneProcess) {
  const int fdsBefore = openFDs();
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    auto nat = std::make_shared<UserNAT>(UserNAT::Config{}, [](const std::string&) {});
    std::weak_ptr<UserNAT> weak = nat;
    nat->start();
    const int frames = nat->frameFD();
    if (i % 2) {
      // Stopped while busy with the guest rather than idle in its wait.
      const Bytes request = arpRequest(kGateway);
      ASSERT_EQ(send(frames, request.data(), request.size(), 0), ssize_t(request.size()));
    }
    if (i % 3 == 2) {
      // The owner lets go without stopping: the running thread keeps the engine until the
      // guest end closes, and the engine then goes on that thread.
      nat.reset();
      EXPECT_FALSE(weak.expired());
      shutdown(frames, SHUT_RDWR);
      for (int w = 0; w < 500 && !weak.expired(); ++w) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(weak.expired());
    } else {
      nat->stop();
      EXPECT_TRUE(nat->finished());
      nat.reset();
      EXPECT_TRUE(weak.expired());
    }
  }
  // An engine that went on its own thread closes its descriptors just after it expires.
  for (int w = 0; w < 500 && openFDs() != fdsBefore; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(openFDs(), fdsBefore) << "engines left descriptors open";
}
