// A UDP relay whose host socket cannot be connected: the guest hears at once, as from a real
// resolver or router, instead of waiting out its own time-out.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "networking/SocketAddress.h"
#include "networking/UserNATDNS.h"
#include "networking/tests/UserNATEngine.h"

using namespace vmnetd;
using namespace vmnetd::UserNet;
using namespace vmnetd::test;

namespace {

const uint32_t kDNSAddress = ip(10, 0, 2, 3);
const uint32_t kOutside = ip(198, 51, 100, 7);
const uint32_t kNameServer = ip(192, 0, 2, 53);

// Refuses every relay with one errno and notes what it was asked for; with no errno to refuse
// with, it opens a real socket to `loopbackPort` on this machine instead, whose sends fail with
// `sendError` when that is set.
struct FailingSockets : UserNATRelaySockets {
  explicit FailingSockets(int error) : error(error) {}
  int connectUDP(uint32_t addr, uint16_t port) override {
    std::lock_guard g(mutex);
    asked.emplace_back(addr, port);
    if (error) return -error;
    return UserNATRelaySockets::connectUDP(ip(127, 0, 0, 1), loopbackPort);
  }
  int send(int fd, std::span<const uint8_t> datagram) override {
    {
      std::lock_guard g(mutex);
      if (sendError) return -sendError;
    }
    return UserNATRelaySockets::send(fd, datagram);
  }
  int error;
  int sendError = 0;
  uint16_t loopbackPort = 0;
  std::mutex mutex;
  std::vector<std::pair<uint32_t, uint16_t>> asked;
};

// A query for "example.com" A, with recursion desired and an EDNS record after the question.
Bytes dnsQuery(uint16_t id) {
  Bytes q = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x20, 0, 1, 0, 0, 0, 0, 0, 1};
  for (const char* label : {"example", "com"}) {
    q.push_back(uint8_t(std::string(label).size()));
    q.insert(q.end(), label, label + std::string(label).size());
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  q.insert(q.end(), {0, 0, 41, 4, 208, 0, 0, 0, 0, 0, 0});  // OPT
  return q;
}

// The question of dnsQuery: the bytes from the header's end up to and including its class.
Bytes questionOf(const Bytes& query) { return Bytes(query.begin() + 12, query.begin() + 12 + 13 + 4); }

struct RefusingRig {
  explicit RefusingRig(int error) : sockets(error), engine({}, resolvConf(), base::HostClock::shared(), sockets) {}
  std::string resolvConf() {
    std::string path = dir.path() + "/resolv.conf";
    std::ofstream(path) << "nameserver " << ipString(kNameServer) << "\n";
    return path;
  }
  void udp(uint32_t dst, uint16_t guestPort, uint16_t port, const Bytes& payload) {
    engine.sendIPv4(kGuest, dst, 17, udpSegment(kGuest, dst, guestPort, port, payload));
  }
  std::optional<IPv4> reply() {
    auto frame = engine.receive(5000);
    if (!frame) return std::nullopt;
    return parseIPv4(*frame);
  }
  TempDir dir;
  FailingSockets sockets;
  Engine engine;
};

// The next frame is the NAT's DNS address answering `query`, sent from guestPort, with SERVFAIL.
void expectServerFailure(RefusingRig& rig, const Bytes& query, uint16_t guestPort) {
  auto p = rig.reply();
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->proto, 17);
  EXPECT_EQ(p->src, kDNSAddress);
  EXPECT_EQ(p->dst, kGuest);
  auto u = parseUDP(p->payload);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->srcPort, 53);
  EXPECT_EQ(u->dstPort, guestPort);
  const Bytes& r = u->payload;
  ASSERT_EQ(r.size(), 12u + 17);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 2), Bytes(query.begin(), query.begin() + 2)) << "the query's id";
  EXPECT_EQ(r[2], 0x81) << "a response to a standard query, recursion desired as asked";
  EXPECT_EQ(r[3], 0x82) << "recursion available, SERVFAIL";
  EXPECT_EQ(Bytes(r.begin() + 4, r.begin() + 12), (Bytes{0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(r.begin() + 12, r.end()), questionOf(query));
}

TEST(UserNATRelayFailure, DNSQueryGetsServerFailureAtOnce) {
  RefusingRig rig(ENETUNREACH);
  const Bytes query = dnsQuery(0xBEEF);
  rig.udp(kDNSAddress, 41000, 53, query);
  expectServerFailure(rig, query, 41000);
  std::lock_guard g(rig.sockets.mutex);
  EXPECT_EQ(rig.sockets.asked, (std::vector<std::pair<uint32_t, uint16_t>>{{kNameServer, 53}}));
}

// A relay that was opened while the name server could be reached, and whose sends fail later
// (the Mac lost its network): each query is answered as one whose relay never opened.
TEST(UserNATRelayFailure, AFailingSendOnAnOpenRelayIsAnsweredToo) {
  int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in any = inetAddress(ip(127, 0, 0, 1), 0);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
  socklen_t len = sizeof(any);
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&any), &len), 0);
  timeval wait{5, 0};
  setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));

  RefusingRig rig(0);
  rig.sockets.loopbackPort = ntohs(any.sin_port);
  const Bytes first = dnsQuery(1);
  rig.udp(kDNSAddress, 41100, 53, first);
  Bytes got(512);
  ssize_t n = recv(server, got.data(), got.size(), 0);
  ::close(server);
  ASSERT_EQ(n, ssize_t(first.size())) << "the first query reaches the name server";

  {
    std::lock_guard g(rig.sockets.mutex);
    rig.sockets.sendError = ENETUNREACH;
  }
  const Bytes second = dnsQuery(2);
  rig.udp(kDNSAddress, 41100, 53, second);
  expectServerFailure(rig, second, 41100);
  rig.udp(kOutside, 41101, 9999, Bytes{'x'});
  auto p = rig.reply();
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->proto, 1);
  EXPECT_EQ(p->payload[0], 3);
  EXPECT_EQ(p->payload[1], 0);
  std::lock_guard g(rig.sockets.mutex);
  EXPECT_EQ(rig.sockets.asked.size(), 2u) << "the DNS relay stays open; only the new flow asks for a socket";
}

// The socket opens and sends, and the host's refusal comes back afterwards (nothing listens at the
// name server's port): the guest hears of it as if the send had failed.
TEST(UserNATRelayFailure, ARefusalAfterTheSendIsAnsweredToo) {
  int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in any = inetAddress(ip(127, 0, 0, 1), 0);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
  socklen_t len = sizeof(any);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&any), &len), 0);
  ::close(probe);  // a loopback port nothing listens on

  RefusingRig rig(0);
  rig.sockets.loopbackPort = ntohs(any.sin_port);
  const Bytes query = dnsQuery(0x5150);
  rig.udp(kDNSAddress, 41200, 53, query);
  expectServerFailure(rig, query, 41200);

  rig.udp(kOutside, 41201, 9999, Bytes{'x', 'y'});
  auto p = rig.reply();
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->proto, 1);
  ASSERT_EQ(p->payload.size(), 8u + 20 + 8);
  EXPECT_EQ(p->payload[0], 3);
  EXPECT_EQ(p->payload[1], 3) << "port unreachable";
  EXPECT_EQ(checksum(p->payload, 0), 0);
  EXPECT_EQ(Bytes(p->payload.begin() + 28, p->payload.begin() + 32), (Bytes{0xA0, 0xF1, 0x27, 0x0F}));
  EXPECT_EQ(rig.engine.linesStartingWith("usernat: UDP aktarılamadı"), 1) << "one reason, one line";

  // A long datagram is quoted with its own total length, though only its start is kept.
  rig.udp(kOutside, 41202, 9998, Bytes(1000, 'z'));
  p = rig.reply();
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->proto, 1);
  ASSERT_EQ(p->payload.size(), 8u + 20 + 8);
  EXPECT_EQ(p->payload[1], 3);
  EXPECT_EQ(size_t(p->payload[8 + 2] << 8 | p->payload[8 + 3]), 20u + 8 + 1000);
  EXPECT_EQ(checksum(p->payload, 8, 20), 0) << "the quoted header's checksum covers the length";
}

TEST(UserNATRelayFailure, OtherUDPGetsICMPUnreachableByErrno) {
  struct Case {
    int error;
    uint8_t code;
  };
  for (const Case& c : {Case{ENETUNREACH, 0}, Case{EHOSTUNREACH, 1}, Case{ECONNREFUSED, 3}, Case{EACCES, 13}}) {
    SCOPED_TRACE(c.error);
    RefusingRig rig(c.error);
    const Bytes payload = {'n', 't', 'p', '?', 1, 2, 3, 4, 5};
    rig.udp(kOutside, 41001, 123, payload);
    auto p = rig.reply();
    ASSERT_TRUE(p.has_value());
    ASSERT_EQ(p->proto, 1);
    EXPECT_EQ(p->src, kGateway);
    ASSERT_EQ(p->payload.size(), 8u + 20 + 8);
    EXPECT_EQ(p->payload[0], 3);
    EXPECT_EQ(p->payload[1], c.code);
    EXPECT_EQ(checksum(p->payload, 0), 0);
    // The quoted header names the packet's own destination; the quoted UDP header its ports.
    EXPECT_EQ(Bytes(p->payload.begin() + 8 + 16, p->payload.begin() + 8 + 20), (Bytes{198, 51, 100, 7}));
    EXPECT_EQ(Bytes(p->payload.begin() + 28, p->payload.begin() + 32), (Bytes{0xA0, 0x29, 0, 123}));
  }
}

// What is no query gets no answer at all; the query after it is the next thing answered.
TEST(UserNATRelayFailure, NoQueryToTheDNSAddressGetsNoAnswer) {
  RefusingRig rig(ENETUNREACH);
  Bytes response = dnsQuery(7);
  response[2] |= 0x80;
  for (const Bytes& payload : {Bytes{1, 2, 3}, Bytes{}, response}) rig.udp(kDNSAddress, 41002, 53, payload);
  const Bytes query = dnsQuery(8);
  rig.udp(kDNSAddress, 41003, 53, query);
  expectServerFailure(rig, query, 41003);
}

TEST(UserNATRelayFailure, EachFailureKindIsLoggedOnce) {
  RefusingRig rig(ENETUNREACH);
  for (uint16_t i = 0; i < 5; ++i) {
    rig.udp(kDNSAddress, uint16_t(42000 + i), 53, dnsQuery(i));
    ASSERT_TRUE(rig.reply().has_value());
    rig.udp(kOutside, uint16_t(43000 + i), 9999, Bytes{'x'});
    ASSERT_TRUE(rig.reply().has_value());
  }
  EXPECT_EQ(rig.engine.linesStartingWith("usernat: UDP aktarılamadı"), 1);
  // Another reason is news: it gets its own line.
  {
    std::lock_guard g(rig.sockets.mutex);
    rig.sockets.error = EHOSTUNREACH;
  }
  rig.udp(kOutside, 44000, 9999, Bytes{'x'});
  ASSERT_TRUE(rig.reply().has_value());
  rig.udp(kOutside, 44001, 9999, Bytes{'x'});
  ASSERT_TRUE(rig.reply().has_value());
  EXPECT_EQ(rig.engine.linesStartingWith("usernat: UDP aktarılamadı"), 2);
}

TEST(UserNATDNS, FailureCopiesTheQuestionItCanRead) {
  const Bytes query = dnsQuery(0x1234);
  Bytes pointer = query;
  pointer[12] = 0xC0;  // a compression pointer where the first name begins
  Bytes loop = query;
  loop[12] = 0xC0, loop[13] = 12;  // one that points at itself
  Bytes longLabel = query;
  longLabel[12] = 64;
  Bytes unended = query;
  unended.resize(12 + 8);  // "example" and no more
  Bytes truncated(query.begin(), query.begin() + 12 + 13 + 2);  // the class cut off
  Bytes noQuestion = query;
  noQuestion[5] = 0;
  Bytes opcode = query;
  opcode[2] = 0x10;  // status request, recursion not desired
  Bytes longName = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 5; ++i) {
    longName.push_back(63);
    longName.insert(longName.end(), 63, 'a');
  }
  longName.insert(longName.end(), {0, 0, 1, 0, 1});
  struct Case {
    const char* name;
    Bytes query;
    std::optional<Bytes> question;  // none: no reply at all; empty: FORMERR
    uint8_t flags = 0x81;
  };
  const Case cases[] = {
      {"plain query", query, questionOf(query)},
      {"another opcode", opcode, questionOf(query), 0x90},
      {"name that points elsewhere", pointer, Bytes{}},
      {"name that points at itself", loop, Bytes{}},
      {"label longer than 63", longLabel, Bytes{}},
      {"name longer than 255", longName, Bytes{}},
      {"name without its end", unended, Bytes{}},
      {"question cut short", truncated, Bytes{}},
      {"no question", noQuestion, Bytes{}},
      {"header only", Bytes(query.begin(), query.begin() + 12), Bytes{}},
      {"shorter than a header", Bytes(query.begin(), query.begin() + 11), std::nullopt},
      {"nothing", Bytes{}, std::nullopt},
      {"a response", [&] { Bytes b = query; b[2] |= 0x80; return b; }(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = UserNATDNS::failure(c.query);
    ASSERT_EQ(r.has_value(), c.question.has_value());
    if (!r) continue;
    ASSERT_GE(r->size(), 12u);
    EXPECT_EQ((*r)[0], 0x12);
    EXPECT_EQ((*r)[1], 0x34);
    EXPECT_EQ((*r)[2], c.flags);
    EXPECT_EQ((*r)[3], c.question->empty() ? 0x81 : 0x82) << "FORMERR for what cannot be read, else SERVFAIL";
    EXPECT_EQ((*r)[4], 0);
    EXPECT_EQ((*r)[5], c.question->empty() ? 0 : 1);
    EXPECT_EQ(Bytes(r->begin() + 6, r->begin() + 12), Bytes(6, 0)) << "no answers, authorities or additions";
    EXPECT_EQ(Bytes(r->begin() + 12, r->end()), *c.question);
  }
}

}  // namespace
