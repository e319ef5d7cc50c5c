/*
 * Tests the SNTP code from pure functions up to real clients: timestamp conversion, request
 * parsing and reply building, the token-bucket rate limiter, the UDP server, and the service that
 * shares servers between holders. Limiter tests pass the time in as a number, so they need no
 * sleeping. Server tests send datagrams over loopback and wait on the answered and dropped
 * counters before asserting. The last fixture puts a server on port 123 in its own network
 * namespace, where ntpdig and ntplib query it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "TestSupport.h"
#include "base/Clock.h"
#include "networking/SNTP.h"

using namespace vmnetd;

namespace {

// The first byte packs leap (2 bits), version (3) and mode (3): 0x23 is version 4, mode 3
// (client). The transmit time goes big-endian into bytes 40 to 47, and the size check in the loop
// lets a 47-byte packet be built without writing past its end.
std::vector<uint8_t> request(uint8_t b0, int8_t poll = 6, uint64_t transmit = 0x0123456789ABCDEFULL, size_t size = 48) {
  std::vector<uint8_t> p(size, 0);
  p[0] = b0;
  p[2] = static_cast<uint8_t>(poll);
  for (size_t i = 0; i < 8 && 40 + i < size; ++i) p[40 + i] = static_cast<uint8_t>(transmit >> (56 - 8 * i));
  return p;
}

uint64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

// Per source a burst of 16 and 2 tokens a second, over all sources a burst of 256 and 128 a
// second, with at most 1024 sources tracked. Each call makes a fresh limiter, so servers in
// different tests do not use up each other's tokens.
std::shared_ptr<SNTPRateLimiter> defaultLimiter() { return std::make_shared<SNTPRateLimiter>(16, 2, 256, 128, 1024); }

struct Log {
  std::mutex mutex;
  std::vector<std::string> lines;
  // The returned function keeps a pointer to this Log, so the Log must outlive whatever holds the
  // sink; the tests declare it before the service.
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& l) {
      std::lock_guard g(mutex);
      lines.push_back(l);
    };
  }
  bool has(const std::string& l) {
    std::lock_guard g(mutex);
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  }
};

bool waitUntil(const std::function<bool()>& cond, double seconds = 60) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The condition is tested before the deadline, so it runs at least once even with a zero
  // timeout.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

int udpClient() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
  return fd;
}

void sendTo(int fd, uint16_t port, const std::vector<uint8_t>& p) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

}  // namespace

TEST(SNTP, Timestamp) {
  // The upper 32 bits are seconds since 1900, 2208988800 of them at the Unix epoch; the lower 32
  // are a binary fraction, so half a second is 2^31.
  EXPECT_EQ(SNTP::timestamp(0, 500000000), (2208988800ULL << 32) + (1ULL << 31));
  EXPECT_EQ(SNTP::timestamp(0, -5), 2208988800ULL << 32);
  // Clamping keeps excess nanoseconds from carrying into the seconds. 999999999 * 2^32 / 10^9 is
  // about 4294967291.7, cut down to 0xFFFFFFFB.
  EXPECT_EQ(SNTP::timestamp(1, 2000000000), ((2208988801ULL) << 32) + 0xFFFFFFFBULL);  // clamped to 999999999 ns
  // Seconds wrap modulo 2^32 (era 1 starts in 2036).
  EXPECT_EQ(SNTP::timestamp(2085978496, 0), 0u);
  uint64_t now = SNTP::now();
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The second may tick over between the two clock reads, hence the tolerance of 1.
  EXPECT_NEAR(double(now >> 32), double((uint64_t(ts.tv_sec) + 2208988800ULL) & 0xFFFFFFFF), 1.0);
}

TEST(SNTP, RequestRules) {
  using R = SNTP::Reject;
  // The number beside each kind is the offending value: the length here, the version or the mode
  // below. 0x2B is version 5 in client mode, 0x24 is version 4 in mode 4.
  EXPECT_EQ(std::get<R>(SNTP::parseRequest(request(0x23, 6, 0, 47))), (R{R::Kind::shortPacket, 47}));
  EXPECT_EQ(std::get<R>(SNTP::parseRequest(request(0x2B))), (R{R::Kind::badVersion, 5}));
  EXPECT_EQ(std::get<R>(SNTP::parseRequest(request(0x03))), (R{R::Kind::badVersion, 0}));
  EXPECT_EQ(std::get<R>(SNTP::parseRequest(request(0x24))), (R{R::Kind::notClient, 4}));
  EXPECT_EQ(std::get<SNTP::Request>(SNTP::parseRequest(request(0xE3, -3, 42))), (SNTP::Request{4, -3, 42}));

  struct Case {
    uint8_t b0;
    int8_t poll;
    std::optional<uint8_t> replyB0;
    uint8_t replyPoll;
  };
  // The reply keeps the client's version and sets mode 4, so 0x1B (version 3, mode 3) becomes
  // 0x1C. Poll is held within 4 to 17: 20 becomes 17, and both 0 and -3 become 4.
  const std::vector<Case> cases = {
      {0x23, 6, 0x24, 6}, {0x1B, 6, 0x1C, 6},   {0xE3, 0, 0x24, 4},      // leap bits ignored
      {0x23, 20, 0x24, 17}, {0x23, -3, 0x24, 4}, {0x0B, 6, 0x0C, 6},  // version 1
      {0x2B, 6, std::nullopt, 0}, {0x03, 6, std::nullopt, 0}, {0x24, 6, std::nullopt, 0},
  };
  const uint64_t receive = 0xE0000001'80000000ULL, transmit = 0xE0000002'00000001ULL;
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.b0));
    auto req = request(c.b0, c.poll, 0x1122334455667788ULL, 60);  // bytes past 48 are ignored
    auto r = SNTP::reply(req, receive, transmit);
    ASSERT_EQ(r.has_value(), c.replyB0.has_value());
    if (!r) continue;
    const uint8_t* p = r->data();
    EXPECT_EQ(p[0], *c.replyB0);
    EXPECT_EQ(p[1], 3);
    EXPECT_EQ(p[2], c.replyPoll);
    // As a signed byte this is -20, a precision of 2^-20 seconds, about a microsecond.
    EXPECT_EQ(p[3], 236);
    EXPECT_EQ(be32(p + 4), 0u);
    // Root dispersion is 16.16 fixed point: 655 / 65536 is about 0.01 s.
    EXPECT_EQ(be32(p + 8), 655u);
    EXPECT_EQ(std::string(p + 12, p + 16), "LOCL");
    // The reference time is the receive time with its fraction cleared.
    EXPECT_EQ(be64(p + 16), 0xE0000001'00000000ULL);
    EXPECT_EQ(be64(p + 24), 0x1122334455667788ULL);
    EXPECT_EQ(be64(p + 32), receive);
    EXPECT_EQ(be64(p + 40), transmit);
  }
  EXPECT_FALSE(SNTP::reply(request(0x23, 6, 0, 47), receive, transmit).has_value());
}

TEST(SNTPRateLimiter, BurstThenRate) {
  SNTPRateLimiter l(16, 2, 256, 128, 1024);
  const uint32_t a = 0x0A000002;
  int answered = 0;
  // All 17 calls fall within 0.8 ms, too short to refill a token at 2 a second, so the last one is
  // refused.
  for (int i = 0; i < 17; ++i) answered += l.allow(a, 100.0 + i * 0.00005);
  EXPECT_EQ(answered, 16);
  // By now only about 0.8 of a token has come back, and a request costs a whole one.
  EXPECT_FALSE(l.allow(a, 100.4));
  EXPECT_TRUE(l.allow(a, 100.9));  // half a second since the last refusal brings one token
  EXPECT_TRUE(l.allow(0x0A000003, 100.9)) << "another source has its own bucket";
}

TEST(SNTPRateLimiter, GlobalBucketLimitsAllSources) {
  SNTPRateLimiter l(16, 2, 4, 1, 1024);
  int answered = 0;
  // Each source asks once and has 16 tokens of its own, so only the shared bucket of 4 can refuse.
  for (uint32_t s = 1; s <= 6; ++s) answered += l.allow(s, 10.0);
  EXPECT_EQ(answered, 4);
  // One second at 1 token a second refills the shared bucket by one; source 7 takes it and leaves
  // none for 8.
  EXPECT_TRUE(l.allow(7, 11.0));
  EXPECT_FALSE(l.allow(8, 11.0));
}

TEST(SNTPRateLimiter, SourceTableIsBounded) {
  SNTPRateLimiter l(16, 2, 1000, 1000, 3);
  for (uint32_t s = 1; s <= 3; ++s) EXPECT_TRUE(l.allow(s, 0.0));
  // An empty bucket needs 16 / 2 = 8 s to fill. Dropping an entry sooner would hand its source a
  // new full burst, so a newcomer is refused while the table is full.
  EXPECT_FALSE(l.allow(4, 7.9)) << "no bucket idle for 8 s yet";
  EXPECT_EQ(l.trackedSources(), 3u);
  // Using source 1 here matters for the last count: at 8.0 it has been idle for only 0.1 s and
  // stays, next to the new source 4.
  EXPECT_TRUE(l.allow(1, 7.9));
  EXPECT_TRUE(l.allow(4, 8.0)) << "buckets 2 and 3 are full again and forgotten";
  EXPECT_EQ(l.trackedSources(), 2u);
}

TEST(SNTPServer, RejectsBadAddressesAndReportsBindFailures) {
  for (auto [addr, net, mask] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"1.2.3", "1.2.3.0", "255.0.0.0"}, {"127.0.0.1", "x", "255.0.0.0"}, {"127.0.0.1", "127.0.0.0", "255.0.0"}}) {
    try {
      SNTPServer s(addr, 0, net, mask, defaultLimiter(), [](const std::string&) {});
      ADD_FAILURE() << "created";
    } catch (const SNTPError& e) {
      EXPECT_EQ(e.domain(), "SNTP");
      EXPECT_EQ(e.code(), 22);
      EXPECT_EQ(e.description(), "geçersiz adres");
    }
  }
  try {
    SNTPServer s("192.0.2.1", 0, "192.0.2.0", "255.255.255.0", defaultLimiter(), [](const std::string&) {});
    ADD_FAILURE() << "bound to an address this host does not have";
  } catch (const SNTPError& e) {
    EXPECT_EQ(e.code(), EADDRNOTAVAIL);
    EXPECT_EQ(e.description(), std::string("bind 192.0.2.1:0: ") + strerror(EADDRNOTAVAIL));
  }
}

TEST(SNTPServer, AnswersSixteenOfABurstOfSeventeen) {
  SNTPServer server("127.0.0.1", 0, "127.0.0.0", "255.0.0.0", defaultLimiter(), [](const std::string&) {});
  ASSERT_NE(server.port(), 0);
  int fd = udpClient();
  // Transmit times count up from 1000, so each reply can be matched to its request. The server has
  // to work through the burst within about half a second, or a refilled token would answer the
  // 17th too.
  for (int i = 0; i < 17; ++i) sendTo(fd, server.port(), request(0x23, 6, 1000 + i));
  ASSERT_TRUE(waitUntil([&] { return server.answered() + server.dropped() == 17; }));
  EXPECT_EQ(server.answered(), 16);
  EXPECT_EQ(server.dropped(), 1);
  uint8_t buf[100];
  int replies = 0;
  uint64_t before = SNTP::now();
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // The number of replies is not assumed: 100 ms of silence ends the loop, and the total is
    // checked afterwards.
    if (poll(&p, 1, 100) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    ASSERT_EQ(n, 48);
    EXPECT_EQ(be64(buf + 24), 1000u + replies) << "origin echoes the request's transmit time";
    EXPECT_NEAR(double(be64(buf + 40) >> 32), double(before >> 32), 2.0);
    ++replies;
  }
  EXPECT_EQ(replies, 16);
  close(fd);
  // Stopping twice must be harmless.
  server.stop();
  server.stop();
}

TEST(SNTPServer, DropsWhatItMustNotAnswer) {
  struct Case {
    std::string name, allowNet;
    std::vector<uint8_t> packet;
  };
  const std::vector<Case> cases = {
      {"source outside the allowed network", "10.0.0.0", request(0x23)},
      {"47-byte request", "127.0.0.0", request(0x23, 6, 0, 47)},
      {"server-mode packet", "127.0.0.0", request(0x24)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SNTPServer server("127.0.0.1", 0, c.allowNet, "255.0.0.0", defaultLimiter(), [](const std::string&) {});
    int fd = udpClient();
    sendTo(fd, server.port(), c.packet);
    // Waiting for the drop first gives the zero below its meaning; checked right after sending, it
    // would hold before the packet was even read.
    ASSERT_TRUE(waitUntil([&] { return server.dropped() == 1; }));
    EXPECT_EQ(server.answered(), 0);
    close(fd);
  }
}

TEST(SNTPService, SharesOneServerPerGatewayAndCountsHolders) {
  Log log;
  int made = 0;
  // Port 0 in place of 123 lets this run without privileges, and the counter shows how often a
  // server is really built.
  SNTPService service(log.sink(), [&](const std::string& gw, const std::string& mask) {
    ++made;
    return std::make_shared<SNTPServer>(gw, 0, gw, mask, defaultLimiter(), [](const std::string&) {});
  });
  EXPECT_EQ(service.acquire("127.0.0.1", "255.0.0.0", 1), "127.0.0.1");
  EXPECT_EQ(service.acquire("127.0.0.1", "255.0.0.0", 1), "127.0.0.1");
  EXPECT_EQ(made, 1);
  // The refused mask takes no hold and logs nothing: the log still has one line, and two releases
  // are enough to close the server.
  EXPECT_EQ(service.acquire("127.0.0.1", "255.0", 1), std::nullopt);
  EXPECT_EQ(service.activeGateways(), std::vector<std::string>{"127.0.0.1"});
  {
    // The sink locks this same mutex, so the block must end before release() writes its closing
    // line, or the test would deadlock.
    std::lock_guard g(log.mutex);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_TRUE(log.lines[0].starts_with("sntp: 127.0.0.1:")) << log.lines[0];
    EXPECT_TRUE(log.lines[0].ends_with(" dinleniyor (alt ağ maskesi 255.0.0.0)")) << log.lines[0];
  }
  service.release("127.0.0.1");
  EXPECT_EQ(service.activeGateways().size(), 1u);
  service.release("127.0.0.1");
  EXPECT_TRUE(service.activeGateways().empty());
  EXPECT_TRUE(log.has("sntp: 127.0.0.1 kapatıldı (yanıt 0, düşen 0)"));
  service.release("127.0.0.1");  // unknown: nothing happens
}

TEST(SNTPService, GivesUpOnAnUnbindableGatewayAfterRetrying) {
  Log log;
  SNTPService service(log.sink());  // the daemon's own factory: port 123 on the gateway
  auto start = std::chrono::steady_clock::now();
  // The last argument is how many seconds to keep retrying, which the elapsed time confirms from
  // both sides.
  EXPECT_EQ(service.acquire("192.0.2.1", "255.255.255.0", 0.35), std::nullopt);
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(elapsed, 0.35);
  EXPECT_LT(elapsed, 1.5);
  EXPECT_TRUE(log.has(std::string("sntp: 192.0.2.1 için başlatılamadı: bind 192.0.2.1:123: ") + strerror(EADDRNOTAVAIL)));
}

// Real SNTP clients speak to port 123 only; the server runs inside a network namespace made
// for this test.
class SNTPRealClients : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs going on at the same time from colliding on the name.
    name_ = "vmnetd-sntp-" + std::to_string(getpid());
    if (test::run("ip netns add " + name_ + " 2>&1").status != 0) GTEST_SKIP() << "network namespaces refused here";
    // Set only once the namespace exists, because TearDown runs after a skip as well and must not
    // delete what was never made.
    created_ = true;
    ASSERT_EQ(test::run("ip netns exec " + name_ + " ip link set lo up").status, 0);
    std::string error;
    // setns moves only the calling thread, so a short-lived one enters the namespace and the
    // test's own thread stays outside. A socket belongs to the namespace it was created in, so the
    // server goes on listening there after this thread ends.
    std::thread inNamespace([&] {
      int ns = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
        error = "setns failed";
        if (ns >= 0) close(ns);
        return;
      }
      close(ns);
      try {
        server_ = std::make_shared<SNTPServer>("127.0.0.1", 123, "127.0.0.0", "255.0.0.0", defaultLimiter(),
                                               [](const std::string&) {});
      } catch (const SNTPError& e) {
        error = e.description();
      }
    });
    // Joining first makes server_ and error safe to read here, where a failure can be asserted on
    // the test's own thread.
    inNamespace.join();
    ASSERT_TRUE(server_) << error;
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (created_) test::run("ip netns del " + name_);
  }
  std::string exec(const std::string& cmd) { return test::run("ip netns exec " + name_ + " " + cmd).out; }

  std::string name_;
  bool created_ = false;
  std::shared_ptr<SNTPServer> server_;
};

TEST_F(SNTPRealClients, NtpdigAndNtplibGetStratumThreeFromLOCL) {
  auto dig = test::jsonLines(exec("ntpdig -j -t 3 127.0.0.1"));
  ASSERT_EQ(dig.size(), 1u);
  EXPECT_EQ(dig[0]["stratum"], 3);
  // Client and server read the same system clock, so the offset should be close to zero.
  EXPECT_LT(std::abs(dig[0]["offset"].get<double>()), 0.5);

  auto lib = test::jsonLines(exec(std::string(test::python()) +
                                  " -c \"import json, ntplib; r = ntplib.NTPClient().request('127.0.0.1', version=4, "
                                  "timeout=3); print(json.dumps({'stratum': r.stratum, 'ref_id': r.ref_id, 'offset': "
                                  "r.offset, 'version': r.version, 'mode': r.mode}))\""));
  ASSERT_EQ(lib.size(), 1u);
  EXPECT_EQ(lib[0]["stratum"], 3);
  // The four ASCII bytes "LOCL" read as one big-endian number.
  EXPECT_EQ(lib[0]["ref_id"], 0x4C4F434C);
  EXPECT_EQ(lib[0]["version"], 4);
  EXPECT_EQ(lib[0]["mode"], 4);
  EXPECT_LT(std::abs(lib[0]["offset"].get<double>()), 0.5);
  // One request from each client; a retry by either would raise the count.
  EXPECT_EQ(server_->answered(), 2);
}
