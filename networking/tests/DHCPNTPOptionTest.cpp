/*
 * Checks DHCPNTPOption on frames built byte by byte in memory, then on live traffic between
 * dnsmasq and udhcpc in network namespaces. DHCPFrame describes one server reply and build()
 * serialises it, so a test turns a knob and gets a frame whose length fields still follow from its
 * contents. In the live fixture a relay thread passes frames between two links, offers the
 * server's to inject() and stores each input beside its output under a mutex. The test body starts
 * the server, runs the client to its end, copies those pairs and has a Python script decode them.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "TestSupport.h"
#include "networking/DHCPNTPOption.h"

using namespace vmnetd;

namespace {

// build() derives the length byte from value, so value may hold at most 255 bytes. Code 0 is the
// pad option and is written without length or value.
struct Option {
  uint8_t code;
  std::vector<uint8_t> value;
};

// A server-to-client DHCP message in an Ethernet frame, with knobs for what the rewriter checks.
struct DHCPFrame {
  uint8_t op = 2;
  // Message type 5 (ACK), server identifier and subnet mask. The message type has to stay first,
  // because tests reach it as options[0] to change it and as begin() to erase it. These options
  // take 15 bytes, so the default frame is 14 + 20 + 8 + 240 + 15 + 1 = 298 bytes.
  std::vector<Option> options = {{53, {5}}, {54, {10, 0, 0, 1}}, {1, {255, 255, 255, 0}}};
  bool endOption = true;
  size_t zerosAfterEnd = 0;
  std::vector<uint8_t> afterZeros;  // non-zero bytes following the padding, inside the datagram
  // The size must be a multiple of 4, since the header length field counts 32-bit words: 4 bytes
  // here give H = 24 and a first header byte of 0x46.
  std::vector<uint8_t> ipOptions;
  uint16_t fragment = 0x4000;  // don't fragment
  uint16_t srcPort = 67, dstPort = 68;
  // Bytes after the datagram, which neither the IP nor the UDP length counts.
  size_t ethernetPadding = 0;

  // Assembles the DHCP message first because both the IP and the UDP header carry its length. The
  // two checksum fields stay 0, so correct checksums in an output can only come from inject().
  std::vector<uint8_t> build() const {
    std::vector<uint8_t> f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 1, 0x08, 0x00};
    size_t H = 20 + ipOptions.size();
    std::vector<uint8_t> dhcp(236, 0);
    dhcp[0] = op;
    dhcp[1] = 1;
    dhcp[2] = 6;
    dhcp[4] = 0x12;
    dhcp[16] = 10, dhcp[19] = 50;  // yiaddr 10.0.0.50
    // The magic cookie closes the fixed part, which puts the first option at byte 240 of the DHCP
    // message.
    dhcp.insert(dhcp.end(), {99, 130, 83, 99});
    for (const auto& o : options) {
      dhcp.push_back(o.code);
      if (o.code == 0) continue;
      dhcp.push_back(static_cast<uint8_t>(o.value.size()));
      dhcp.insert(dhcp.end(), o.value.begin(), o.value.end());
    }
    if (endOption) dhcp.push_back(255);
    dhcp.insert(dhcp.end(), zerosAfterEnd, 0);
    dhcp.insert(dhcp.end(), afterZeros.begin(), afterZeros.end());
    size_t total = H + 8 + dhcp.size();
    f.push_back(static_cast<uint8_t>(0x40 | (H / 4)));
    f.push_back(0);
    f.push_back(static_cast<uint8_t>(total >> 8));
    f.push_back(static_cast<uint8_t>(total));
    // Identification 1, flags with fragment offset, TTL 64, protocol 17 (UDP) and an empty
    // checksum.
    f.insert(f.end(), {0, 1, static_cast<uint8_t>(fragment >> 8), static_cast<uint8_t>(fragment), 64, 17, 0, 0});
    f.insert(f.end(), {10, 0, 0, 1, 255, 255, 255, 255});
    f.insert(f.end(), ipOptions.begin(), ipOptions.end());
    size_t udpLen = 8 + dhcp.size();
    f.insert(f.end(), {static_cast<uint8_t>(srcPort >> 8), static_cast<uint8_t>(srcPort), static_cast<uint8_t>(dstPort >> 8),
                       static_cast<uint8_t>(dstPort), static_cast<uint8_t>(udpLen >> 8), static_cast<uint8_t>(udpLen), 0, 0});
    f.insert(f.end(), dhcp.begin(), dhcp.end());
    // Filled with a non-zero value so that it can't be mistaken for the zero padding inside the
    // datagram.
    f.insert(f.end(), ethernetPadding, 0xEE);
    return f;
  }
};

const std::vector<uint8_t> kNTP = {10, 0, 0, 1};

uint16_t be16(const std::vector<uint8_t>& f, size_t at) { return static_cast<uint16_t>(f[at] << 8 | f[at + 1]); }

// Both checksums verify when summing over the covered bytes (checksum field included) gives 0.
void expectValidChecksums(const std::vector<uint8_t>& f) {
  // The low nibble counts 32-bit words, so the UDP header is found behind IP options as well.
  size_t H = (f[14] & 0xF) * 4;
  EXPECT_EQ(DHCPNTPOption::checksum(std::span(f).subspan(14, H)), 0);
  uint16_t udpLen = be16(f, 14 + H + 4);
  // The UDP checksum also covers a pseudo header: source and destination address (bytes 26 to 33,
  // ahead of any IP options), a zero, the protocol and the UDP length. The frame must really hold
  // udpLen bytes after its IP header, because the copy below does no bounds check.
  std::vector<uint8_t> pseudo(f.begin() + 26, f.begin() + 34);
  pseudo.insert(pseudo.end(), {0, 17, static_cast<uint8_t>(udpLen >> 8), static_cast<uint8_t>(udpLen)});
  pseudo.insert(pseudo.end(), f.begin() + 14 + H, f.begin() + 14 + H + udpLen);
  EXPECT_EQ(DHCPNTPOption::checksum(pseudo), 0);
}

}  // namespace

TEST(DHCPNTPOption, InsertsBeforeTheEndOptionUsingPadding) {
  struct Case {
    std::string name;
    DHCPFrame frame;
    // The new option takes 6 bytes (code, length, four address bytes) and uses up zero bytes
    // behind the end option first. With 4 zeros the frame grows by 2, with 8 or 20 it doesn't
    // grow.
    size_t growth;
  };
  DHCPFrame ackPadded;
  ackPadded.zerosAfterEnd = 20;
  DHCPFrame offerTight;
  offerTight.options[0].value = {2};
  DHCPFrame shortPadding;
  shortPadding.zerosAfterEnd = 4;
  shortPadding.afterZeros = {7, 7};
  DHCPFrame withIPOptions;
  withIPOptions.ipOptions = {1, 1, 1, 0};  // NOP NOP NOP EOL
  withIPOptions.zerosAfterEnd = 8;
  withIPOptions.options.insert(withIPOptions.options.begin(), Option{0, {}});  // a pad option on the way
  DHCPFrame ethernetPadded;
  ethernetPadded.ethernetPadding = 30;
  const std::vector<Case> cases = {
      {"ACK with 20 zero bytes after the end", ackPadded, 0},
      {"OFFER ending at its last byte", offerTight, 6},
      {"too little padding", shortPadding, 2},
      {"IP header with options", withIPOptions, 0},
      {"Ethernet padding is not carried over", ethernetPadded, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = c.frame.build();
    auto out = DHCPNTPOption::inject(in, kNTP);
    ASSERT_TRUE(out.has_value());
    // Ethernet padding is left out here because the output is expected to stop where the datagram
    // stops.
    size_t datagramEnd = in.size() - c.frame.ethernetPadding;
    ASSERT_EQ(out->size(), datagramEnd + c.growth);
    size_t H = 20 + c.frame.ipOptions.size();
    EXPECT_EQ(be16(*out, 16), out->size() - 14);
    EXPECT_EQ(be16(*out, 14 + H + 4), out->size() - 14 - H);
    expectValidChecksums(*out);
    // Everything up to the old end option is unchanged apart from lengths and checksums.
    size_t endAt = in.size() - c.frame.ethernetPadding - c.frame.zerosAfterEnd - c.frame.afterZeros.size() - 1;
    // Guards the arithmetic above: if endAt missed the end option, the comparisons below would
    // look at the wrong bytes.
    ASSERT_EQ(in[endAt], 255);
    for (size_t i = 0; i < endAt; ++i) {
      // Bytes 16 and 17 are the IP total length, 24 and 25 the IP checksum. The four bytes from 14
      // + H + 4 are the UDP length and checksum.
      if (i == 16 || i == 17 || i == 24 || i == 25 || i == 14 + H + 4 || i == 14 + H + 5 || i == 14 + H + 6 || i == 14 + H + 7)
        continue;
      ASSERT_EQ((*out)[i], in[i]) << "byte " << i;
    }
    EXPECT_EQ(std::vector<uint8_t>(out->begin() + endAt, out->begin() + endAt + 7),
              (std::vector<uint8_t>{42, 4, 10, 0, 0, 1, 255}));
    // 20 zeros leave 14 behind the moved end option. With 4 zeros none are left, and the bytes 7,
    // 7 must still follow directly: only zeros may be overwritten.
    size_t zeros = c.frame.zerosAfterEnd > 6 ? c.frame.zerosAfterEnd - 6 : 0;
    EXPECT_EQ(std::vector<uint8_t>(out->begin() + endAt + 7, out->end()),
              [&] {
                std::vector<uint8_t> v(zeros, 0);
                v.insert(v.end(), c.frame.afterZeros.begin(), c.frame.afterZeros.end());
                return v;
              }());
  }
}

// Each case differs from an acceptable frame or address in a way that must make inject() return
// nothing, which is the signal to forward the frame as it came.
TEST(DHCPNTPOption, LeavesOtherFramesAlone) {
  struct Case {
    std::string name;
    std::vector<uint8_t> frame;
    std::vector<uint8_t> ntp = kNTP;
  };
  // Builds the default frame with one change applied, so a refusal can be put down to that change.
  auto with = [](auto change) {
    DHCPFrame f;
    change(f);
    return f.build();
  };
  DHCPFrame big;
  // Each of these four options takes 257 bytes and the last one 184, so the frame has 298 + 4 *
  // 257 + 184 = 1510 bytes. Six more would make 1516.
  big.options.push_back(Option{43, std::vector<uint8_t>(255, 1)});
  big.options.push_back(Option{43, std::vector<uint8_t>(255, 1)});
  big.options.push_back(Option{43, std::vector<uint8_t>(255, 1)});
  big.options.push_back(Option{43, std::vector<uint8_t>(255, 1)});
  big.options.push_back(Option{43, std::vector<uint8_t>(182, 1)});  // the frame ends at 1510 bytes
  auto overrun = DHCPFrame{}.build();
  // The message type option starts at byte 282 and its length byte is 283. A value of 200 bytes
  // from 284 would end at 484, in a frame of 298 bytes.
  overrun[14 + 20 + 8 + 240 + 1] = 200;  // first option's length runs past the datagram
  const std::vector<Case> cases = {
      {"already names NTP servers", with([](DHCPFrame& f) { f.options.push_back({42, {1, 2, 3, 4}}); })},
      {"NAK", with([](DHCPFrame& f) { f.options[0].value = {6}; })},
      {"REQUEST", with([](DHCPFrame& f) { f.op = 1; f.options[0].value = {3}; })},
      {"option overload", with([](DHCPFrame& f) { f.options.push_back({52, {3}}); })},
      {"fragment", with([](DHCPFrame& f) { f.fragment = 0x2000; })},
      {"fragment offset", with([](DHCPFrame& f) { f.fragment = 0x0001; })},
      {"no end option", with([](DHCPFrame& f) { f.endOption = false; })},
      {"client to server ports", with([](DHCPFrame& f) { std::swap(f.srcPort, f.dstPort); })},
      {"no message type", with([](DHCPFrame& f) { f.options.erase(f.options.begin()); })},
      {"would exceed 1514 bytes", big.build()},
      {"option length past the datagram", overrun},
      {"non-IP frame", std::vector<uint8_t>(64, 0)},
      {"three-byte NTP address", DHCPFrame{}.build(), {10, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DHCPNTPOption::inject(c.frame, c.ntp).has_value());
  }
  // Confirms that the refusal above came from the size limit: the frame itself fits, and only its
  // growth by 6 doesn't.
  ASSERT_EQ(big.build().size(), 1510u);
  // Two bytes less and the grown frame is exactly 1514 bytes: still allowed.
  big.options.back().value.resize(180);
  auto grown = DHCPNTPOption::inject(big.build(), kNTP);
  ASSERT_TRUE(grown.has_value());
  EXPECT_EQ(grown->size(), 1514u);
}

TEST(DHCPNTPOption, ChecksumAndAddressParsing) {
  // The sum over nothing is 0 and its complement 0xFFFF.
  EXPECT_EQ(DHCPNTPOption::checksum({}), 0xFFFF);
  // RFC 1071's example: words 0001 f203 f4f5 f6f7 sum to ddf2, complemented 220d.
  const std::vector<uint8_t> words = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(DHCPNTPOption::checksum(words), 0x220d);
  const std::vector<uint8_t> odd = {0x01};  // padded with a zero low byte: 0x0100
  EXPECT_EQ(DHCPNTPOption::checksum(odd), 0xFEFF);

  using A = std::array<uint8_t, 4>;
  const std::vector<std::pair<std::string, std::optional<A>>> cases = {
      {"10.0.0.1", A{10, 0, 0, 1}}, {"192.168.64.1", A{192, 168, 64, 1}}, {"1.2.3", std::nullopt},
      {"1.2.3.4.", std::nullopt},   {"1..2.3", std::nullopt},             {"1.2.3.256", std::nullopt},
      {"1.2.3.-4", std::nullopt},   {"a.b.c.d", std::nullopt},            {"", std::nullopt},
  };
  // Exactly four decimal parts from 0 to 255 are accepted; a missing or empty part, a trailing
  // dot, a sign or a letter gives nullopt.
  for (const auto& [text, bytes] : cases) EXPECT_EQ(DHCPNTPOption::ipv4Bytes(text), bytes) << text;
}

namespace {

// dnsmasq in one namespace, udhcpc in another, and this test in a third between them, moving
// frames between the two veth links with packet sockets and rewriting the server's replies.
class DHCPThroughRewriter : public ::testing::Test {
 protected:
  // Only a refusal of the first namespace skips the test; once that one exists, a later failure is
  // a real one. Names enter made_ right after each creation, so TearDown deletes exactly what was
  // made, even if this method stops halfway.
  void SetUp() override {
    // The process id keeps test processes running at the same time from colliding on namespace
    // names.
    base_ = "vmnetd-dhcp-" + std::to_string(getpid());
    if (test::run("ip netns add " + ns("m") + " 2>&1").status != 0) GTEST_SKIP() << "network namespaces refused here";
    made_.push_back(ns("m"));
    for (const char* n : {"s", "c"}) {
      ASSERT_EQ(test::run("ip netns add " + ns(n)).status, 0);
      made_.push_back(ns(n));
    }
    // The links come first because the later commands name their ends. Each veth pair has one end
    // in the middle namespace and the other in the server's or the client's, so the two sides
    // share no link and can reach each other only through relay().
    for (const std::string& cmd : {
             "ip -n " + ns("m") + " link add s1 type veth peer name s0 netns " + ns("s"),
             "ip -n " + ns("m") + " link add c1 type veth peer name c0 netns " + ns("c"),
             "ip -n " + ns("s") + " addr add 10.77.0.1/24 dev s0",
             "ip -n " + ns("s") + " link set s0 up",
             "ip -n " + ns("s") + " link set lo up",
             "ip -n " + ns("c") + " link set c0 up",
             "ip -n " + ns("m") + " link set s1 up",
             "ip -n " + ns("m") + " link set c1 up",
         })
      ASSERT_EQ(test::run(cmd + " 2>&1").status, 0) << cmd;
    relay_ = std::thread([this] { relay(); });
    ASSERT_TRUE(waitReady());
  }

  // GoogleTest also calls this after a skipped or failed SetUp, hence the checks for a server that
  // never started and a thread that was never created.
  void TearDown() override {
    if (dnsmasq_ > 0) {
      kill(dnsmasq_, SIGTERM);
      waitpid(dnsmasq_, nullptr, 0);
    }
    stop_ = true;
    if (relay_.joinable()) relay_.join();
    for (const auto& n : made_) test::run("ip netns del " + n);
  }

  std::string ns(const std::string& suffix) const { return base_ + suffix; }

  // Waits up to 500 * 10 ms = 5 s, and gives up early when relay() sets stop_ because it couldn't
  // enter its namespace.
  bool waitReady() {
    for (int i = 0; i < 500 && !ready_ && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ready_;
  }

  // Runs on its own thread because setns() moves only the calling thread: the test's main thread
  // stays in its own namespace. The packet sockets belong to the namespace they are created in, so
  // they must be opened after the switch.
  void relay() {
    int nsfd = open(("/run/netns/" + ns("m")).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) {
      stop_ = true;
      return;
    }
    close(nsfd);
    auto packetSocket = [](const char* ifname) {
      int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
      sockaddr_ll sll{};
      sll.sll_family = AF_PACKET;
      sll.sll_protocol = htons(ETH_P_ALL);
      sll.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
      bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof(sll));
      return fd;
    };
    int server = packetSocket("s1"), client = packetSocket("c1");
    // Raised after both sockets are open, so SetUp doesn't return while the relay is still setting
    // up.
    ready_ = true;
    std::vector<uint8_t> buf(2048);
    while (!stop_) {
      pollfd p[2] = {{server, POLLIN, 0}, {client, POLLIN, 0}};
      // The 50 ms limit lets the loop notice stop_ even when no traffic arrives; without it
      // TearDown could wait in join() forever.
      if (poll(p, 2, 50) <= 0) continue;
      for (int k = 0; k < 2; ++k) {
        if (!(p[k].revents & POLLIN)) continue;
        sockaddr_ll from{};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(p[k].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // A packet socket for all protocols also sees frames leaving its interface. Only arriving
        // ones belong on the other link.
        if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
        std::span<const uint8_t> frame(buf.data(), size_t(n));
        int to = k == 0 ? client : server;
        // Only frames from the server's side are offered to inject(). Whatever it declines, ARP
        // for example, falls through to the plain send below.
        if (k == 0) {
          if (auto rewritten = DHCPNTPOption::inject(frame, std::vector<uint8_t>{10, 77, 0, 1})) {
            {
              // Both vectors grow under one lock, so equal indexes always name the same frame.
              // Recording before the send means the pair is stored by the time the client can act
              // on the reply.
              std::lock_guard g(mutex_);
              originals_.emplace_back(frame.begin(), frame.end());
              rewritten_.push_back(*rewritten);
            }
            send(to, rewritten->data(), rewritten->size(), 0);
            continue;
          }
        }
        send(to, frame.data(), frame.size(), 0);
      }
    }
    close(server);
    close(client);
  }

  // The argv pointers refer to the strings in args, which outlive the call. Returns -1 on failure,
  // the value dnsmasq_ has when no server runs.
  pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
  }

  std::string base_;
  std::vector<std::string> made_;
  std::thread relay_;
  std::atomic<bool> stop_{false}, ready_{false};
  pid_t dnsmasq_ = -1;
  std::mutex mutex_;
  // originals_[i] is the server's frame and rewritten_[i] what inject() made of it. Frames
  // forwarded unchanged aren't recorded.
  std::vector<std::vector<uint8_t>> originals_, rewritten_;
};

TEST_F(DHCPThroughRewriter, RealClientLearnsTheNTPServer) {
  test::TempDir dir;
  // No NTP server is configured here, so the one the client reports must come from the rewriter.
  // The process stays in the foreground, which keeps the spawned pid valid for the SIGTERM in
  // TearDown.
  dnsmasq_ = spawn({"ip", "netns", "exec", ns("s"), "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                    "--port=0", "--interface=s0", "--bind-interfaces", "--user=root", "--no-resolv", "--no-hosts", "--no-ping",
                    "--dhcp-range=10.77.0.50,10.77.0.60,255.255.255.0,1h", "--dhcp-leasefile=" + dir / "leases",
                    "--pid-file=" + dir / "pid", "--log-facility=" + dir / "dnsmasq.log"});
  ASSERT_GT(dnsmasq_, 0);
  // dnsmasq writes its pid file once it serves; starting the client earlier costs it retries.
  for (int i = 0; i < 500 && access((dir / "pid").c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string script = dir / "udhcpc.sh";
  {
    // The stream closes at the end of this block, which flushes the script; Linux also refuses to
    // execute a file that is still open for writing.
    std::ofstream s(script);
    s << "#!/bin/sh\n[ \"$1\" = bound ] && echo \"ntpsrv=$ntpsrv ip=$ip\" >> " << dir / "bound" << "\nexit 0\n";
  }
  chmod(script.c_str(), 0755);
  // udhcpc stays in the foreground, quits once it has a lease (-q) and exits if it gets none (-n),
  // so this call doesn't leave a client behind.
  auto r = test::run("ip netns exec " + ns("c") + " busybox udhcpc -f -q -n -i c0 -t 8 -T 1 -s " + script + " 2>&1", 30);
  std::ifstream boundFile(dir / "bound");
  std::string bound((std::istreambuf_iterator<char>(boundFile)), std::istreambuf_iterator<char>());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(bound.starts_with("ntpsrv=10.77.0.1 ip=10.77.0.")) << bound << r.out;

  std::vector<std::vector<uint8_t>> originals, rewritten;
  {
    // The relay thread is still running and may add frames, so the test works on copies.
    std::lock_guard g(mutex_);
    originals = originals_;
    rewritten = rewritten_;
  }
  ASSERT_GE(rewritten.size(), 2u) << "an offer and an acknowledgment";
  std::string cmd = std::string(test::python()) + " " + KELTO_TEST_DIR + "/dhcp_frame.py";
  for (size_t i = 0; i < rewritten.size(); ++i) {
    // The order matters: the script gets orig0, new0, orig1, new1, and the loop below reads its
    // output as entries 2 * i and 2 * i + 1.
    for (auto [name, bytes] : {std::pair{"orig", &originals[i]}, std::pair{"new", &rewritten[i]}}) {
      std::string path = dir / (std::string(name) + std::to_string(i));
      // The temporary stream is destroyed at the end of the statement, so the file is complete
      // before the script opens it.
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
      cmd += " " + path;
    }
  }
  auto parsed = test::jsonLines(test::run(cmd + " 2>&1").out);
  ASSERT_EQ(parsed.size(), 2 * rewritten.size());
  std::set<int> typesSeen;
  for (size_t i = 0; i < rewritten.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& before = parsed[2 * i];
    const auto& after = parsed[2 * i + 1];
    EXPECT_EQ(after["ip_checksum_ok"], true);
    EXPECT_EQ(after["udp_checksum_ok"], true);
    EXPECT_EQ(after["ip_len"].get<int>(), after["length"].get<int>() - 14);
    // 34 is the 14-byte Ethernet header plus an IP header of 20 bytes, one without options.
    EXPECT_EQ(after["udp_len"].get<int>(), after["length"].get<int>() - 34);
    EXPECT_EQ(after["yiaddr"], before["yiaddr"]);
    // The same options in the same order, with the time server added before the end.
    auto expected = before["options"];
    auto endAt = std::find(expected.begin(), expected.end(), nlohmann::json::array({"end"}));
    ASSERT_NE(endAt, expected.end());
    expected.insert(endAt, nlohmann::json::array({"NTP_server", "10.77.0.1"}));
    auto got = after["options"];
    // scapy lists the padding after the end option; compare up to and including the end.
    auto gotEnd = std::find(got.begin(), got.end(), nlohmann::json::array({"end"}));
    ASSERT_NE(gotEnd, got.end());
    // The insertion may have moved the array's storage, so the end option is searched again
    // instead of reusing endAt.
    EXPECT_EQ(nlohmann::json(std::vector<nlohmann::json>(got.begin(), gotEnd + 1)),
              nlohmann::json(std::vector<nlohmann::json>(expected.begin(), std::find(expected.begin(), expected.end(),
                                                                                      nlohmann::json::array({"end"})) + 1)));
    ASSERT_EQ(got[0][0], "message-type");
    typesSeen.insert(got[0][1].get<int>());
  }
  // A set, because retries may repeat a type; both steps of the exchange must appear and no other
  // message type.
  EXPECT_EQ(typesSeen, (std::set<int>{2, 5})) << "offers and acknowledgments were rewritten";
}

}  // namespace
