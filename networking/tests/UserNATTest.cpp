/*
 * Tests the user-mode NAT at three depths: the resolver-text parser, the port forwards bound at
 * construction, and a real guest network stack talking through a running engine. For the last, the
 * fixture builds three network namespaces ending in g (guest), h (host) and d (name server),
 * creates the engine on a thread that has entered h, and lets a pump thread inside g copy Ethernet
 * frames between tap0 and the engine's frame socket. The test body then runs ordinary tools in g
 * or h and checks their output and the engine's log lines. The pump must be joined before the
 * frame socket is shut down, because it uses that socket until it stops.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "TestSupport.h"
#include "networking/UserNAT.h"

using namespace vmnetd;
using UserNet::ip;

TEST(UserNATResolver, FirstIPv4Nameserver) {
  const std::vector<std::pair<std::string, std::optional<uint32_t>>> cases = {
      {"nameserver 10.88.0.1\n", ip(10, 88, 0, 1)},
      {"# comment\r\nsearch lan\r\n\r\nnameserver\t 192.168.1.1  \nnameserver 8.8.8.8", ip(192, 168, 1, 1)},
      {"nameserver fe80::1\nnameserver ::1\n", std::nullopt},
      {"#nameserver 10.0.0.1\n", std::nullopt},
      {"Nameserver 10.0.0.1\n", std::nullopt},
      {"nameserver\nnameserver bad\nnameserver 9.9.9.9", ip(9, 9, 9, 9)},
      {"", std::nullopt},
      {"# comment\u2028nameserver 10.0.0.7", ip(10, 0, 0, 7)},
      {"nameserver 10.0.0.8\u2029nameserver 8.8.8.8", ip(10, 0, 0, 8)},
      {"search lan\xC2\x85nameserver 10.0.0.9\xC2\x85", ip(10, 0, 0, 9)},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(UserNATResolver::firstIPv4Nameserver(text), expected) << text;
}

TEST(UserNAT, SummaryAndForwardFailures) {
  // A port that another program listens on is skipped with its reason.
  int busy = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one and getsockname reads it back below. A fixed number
  // could already be taken on the test machine.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
  listen(busy, 1);
  socklen_t len = sizeof(at);
  getsockname(busy, reinterpret_cast<sockaddr*>(&at), &len);
  std::string busyPort = std::to_string(ntohs(at.sin_port));

  UserNAT::Config config;
  config.forwards = UserNATForward::parse("tcp:" + busyPort + ":80").rules;
  config.forwards.push_back(UserNATForward(UserNATForward::Proto::udp, 0, 0, 53));
  // Forwards are bound during construction: errors and bindings are read below although start()
  // has not been called.
  auto nat = std::make_shared<UserNAT>(config, [](const std::string&) {});
  ASSERT_EQ(nat->forwardErrors().size(), 1u);
  EXPECT_EQ(nat->forwardErrors()[0], "port yönlendirme tcp:" + busyPort +
                                         ":80: Mac'te başka bir uygulama bu portu dinliyor (kullanımda) — kural atlandı");
  // The failed tcp rule leaves no binding behind, so index 0 is the udp rule although it was added
  // second.
  auto bindings = nat->forwardBindings();
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_NE(bindings[0].second, 0) << "port 0 reads back the port the system chose";
  EXPECT_EQ(nat->summary(), "usernat: konuk 10.0.2.15/24 ağ geçidi 10.0.2.2 DNS 10.0.2.3 (Mac'in kendi bağlantısı; VPN uyumlu); "
                            "Mac yerel servisleri: off; yönlendirme: udp 0.0.0.0:" +
                                std::to_string(bindings[0].second) + " → konuk :53");
  close(busy);

  UserNAT::Config one;
  // A rule with the loopback address prints as 127.0.0.1. Its host port is again chosen by the
  // system, so the checks below compare just the fixed parts of the summary.
  one.forwards = {UserNATForward(UserNATForward::Proto::tcp, UserNATForward::loopback, 0, 22)};
  one.mask = ip(255, 255, 0, 0);
  auto nat2 = std::make_shared<UserNAT>(one, [](const std::string&) {});
  std::string s = nat2->summary();
  EXPECT_TRUE(s.starts_with("usernat: konuk 10.0.2.15/24 ")) << s;
  EXPECT_NE(s.find("yönlendirme: tcp 127.0.0.1:"), std::string::npos) << s;
}

namespace {

// Starts a program found through PATH without waiting for it, and returns its pid or -1. The argv
// pointers borrow the strings in args, which live until posix_spawnp has returned; the null entry
// marks the end of the list.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Moves the calling thread, and no other, into a namespace made by "ip netns add". Callers
// therefore use a thread of their own, or the test thread would change networks too. The
// descriptor can be closed at once, since the thread's membership does not depend on it.
bool enterNamespace(const std::string& name) {
  int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

// The Linux network stack of a "guest" namespace plays the VM: its TAP device's frames are
// pumped to the NAT's frame socket. The NAT itself runs in a "host" namespace whose name
// server lives in a third namespace.
class UserNATGuest : public ::testing::Test {
 protected:
  // Googletest runs TearDown even when a check in here stops the set-up or skips the test, so each
  // resource is recorded as soon as it exists.
  void SetUp() override {
    // The process id keeps the namespaces of test runs going on at the same time apart.
    base_ = "vmnetd-nat-" + std::to_string(getpid());
    // The first namespace decides whether the test can run at all: a refusal skips it, while a
    // failure after this point is a real one.
    if (test::run("ip netns add " + ns("g") + " 2>&1").status != 0) GTEST_SKIP() << "network namespaces refused here";
    made_.push_back(ns("g"));
    for (const char* n : {"h", "d"}) {
      ASSERT_EQ(test::run("ip netns add " + ns(n)).status, 0);
      made_.push_back(ns(n));
    }
    for (const std::string& cmd : {
             "ip -n " + ns("h") + " link set lo up",
             "ip -n " + ns("g") + " link set lo up",
             "ip -n " + ns("d") + " link set lo up",
             "ip netns exec " + ns("h") + " sysctl -q -w net.ipv4.ping_group_range=0\\ 2147483647",
             "ip -n " + ns("h") + " link add h0 type veth peer name d0 netns " + ns("d"),
             "ip -n " + ns("h") + " addr add 10.88.0.2/24 dev h0",
             "ip -n " + ns("h") + " link set h0 up",
             "ip -n " + ns("d") + " addr add 10.88.0.1/24 dev d0",
             "ip -n " + ns("d") + " link set d0 up",
         })
      ASSERT_EQ(test::run(cmd + " 2>&1").status, 0) << cmd;

    std::filesystem::create_directories(dir_ / "www");
    std::ofstream(dir_ / "www/hello.txt") << "merhaba";
    std::ofstream(dir_ / "resolv.conf") << "# test resolver\nnameserver 10.88.0.1\n";
    // With no upstream servers and no hosts file, the answer for kelto.test comes from the
    // --address option and does not depend on the machine's own resolver.
    pids_.push_back(spawn({"ip", "netns", "exec", ns("d"), "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                           "--no-resolv", "--no-hosts", "--listen-address=10.88.0.1", "--bind-interfaces", "--user=root",
                           "--address=/kelto.test/10.1.2.3", "--pid-file=" + dir_ / "dns.pid"}));
    pids_.push_back(spawn({"ip", "netns", "exec", ns("h"), test::python(), "-m", "http.server", "8080", "--bind", "127.0.0.1",
                           "--directory", dir_ / "www"}));
    // Without fork this listener serves a single connection, which is all the test makes. The UDP
    // echo below does fork, because two peers send to it.
    pids_.push_back(spawn({"ip", "netns", "exec", ns("g"), "socat", "TCP-LISTEN:22,reuseaddr", "SYSTEM:echo guest-ssh"}));
    pids_.push_back(spawn({"ip", "netns", "exec", ns("g"), "socat", "UDP-RECVFROM:5353,fork", "SYSTEM:cat"}));

    // The engine and everything it opens live in the host namespace.
    std::string error;
    // Sockets opened on this thread, and threads started from it, belong to h, while the test
    // thread stays where it was. The join right after makes nat_ and error readable without a
    // lock.
    std::thread([&] {
      if (!enterNamespace(ns("h"))) {
        error = "setns host";
        return;
      }
      UserNAT::Config config;
      // 8080 has a server and 8090 has none, while 8081 is absent from the list. The test uses the
      // three to tell served, unserved and refused ports apart.
      config.hostLoopback = UserNATLoopback::only({8080, 8090});
      config.forwards = UserNATForward::parse("tcp:2222:22 udp:5300:5353").rules;
      // An exception leaving a thread function would terminate the process, so a NetdError is kept
      // as text for the test thread.
      try {
        nat_ = std::make_shared<UserNAT>(config, [this](const std::string& l) {
          std::lock_guard g(logMutex_);
          log_.push_back(l);
        }, dir_ / "resolv.conf");
        nat_->start();
      } catch (const NetdError& e) {
        error = e.description();
      }
    }).join();
    ASSERT_TRUE(nat_) << error;
    // The message is evaluated just when the check fails, so index 0 is not touched on an empty
    // list.
    ASSERT_TRUE(nat_->forwardErrors().empty()) << nat_->forwardErrors()[0];

    // Started after nat_ is set, because the pump asks it for the frame socket.
    pump_ = std::thread([this] { pumpFrames(); });
    // Waits up to 500 × 10 ms, five seconds, for tap0 to exist; the link cannot be brought up
    // before that.
    for (int i = 0; i < 500 && !tapReady_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(tapReady_);
    ASSERT_EQ(test::run("ip -n " + ns("g") + " link set tap0 up").status, 0);
  }

  void TearDown() override {
    if (nat_) {
      // The guest end closing is what ends the engine.
      stop_ = true;
      // The pump is not joinable when set-up stopped before starting it.
      if (pump_.joinable()) pump_.join();
      shutdown(nat_->frameFD(), SHUT_RDWR);
      for (int i = 0; i < 200 && !nat_->finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(nat_->finished());
      std::lock_guard g(logMutex_);
      EXPECT_NE(std::find(log_.begin(), log_.end(), "usernat: konuk ucu kapandı"), log_.end());
    }
    for (pid_t pid : pids_) {
      // A failed spawn is stored as -1, and kill(-1, ...) would signal every process this user may
      // signal.
      if (pid <= 0) continue;
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    for (const auto& n : made_) test::run("ip netns del " + n);
  }

  // Carries one frame per read in each direction until stop_ is set. On an early return tapReady_
  // stays false, which SetUp notices when its wait runs out.
  void pumpFrames() {
    if (!enterNamespace(ns("g"))) return;
    int tap = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    // IFF_NO_PI leaves out the four-byte packet information header, so the bytes read are the bare
    // Ethernet frame and can be passed on unchanged.
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    strncpy(ifr.ifr_name, "tap0", IFNAMSIZ - 1);
    if (tap < 0 || ioctl(tap, TUNSETIFF, &ifr) != 0) return;
    tapReady_ = true;
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      // The 50 ms limit lets the loop notice stop_ even when no frames arrive.
      pollfd p[2] = {{tap, POLLIN, 0}, {nat_->frameFD(), POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      if (p[0].revents & POLLIN) {
        ssize_t n = read(tap, buf.data(), buf.size());
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
        // test process.
        if (n > 0) send(nat_->frameFD(), buf.data(), size_t(n), MSG_NOSIGNAL);
      }
      if (p[1].revents & POLLIN) {
        ssize_t n = recv(nat_->frameFD(), buf.data(), buf.size(), 0);
        // A failed write just loses the frame, as a real link may. The odd cast silences the
        // unused-result warning.
        if (n > 0) (void)!write(tap, buf.data(), size_t(n));
      }
    }
    close(tap);
  }

  std::string ns(const std::string& s) const { return base_ + s; }
  // Error output is merged into out, so an exact comparison also fails on a tool's complaint.
  test::CommandResult inGuest(const std::string& cmd, int seconds = 20) {
    return test::run("ip netns exec " + ns("g") + " " + cmd + " 2>&1", seconds);
  }
  test::CommandResult inHost(const std::string& cmd, int seconds = 20) {
    return test::run("ip netns exec " + ns("h") + " " + cmd + " 2>&1", seconds);
  }
  bool logged(const std::string& prefix) {
    std::lock_guard g(logMutex_);
    return std::any_of(log_.begin(), log_.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }

  std::string base_;
  std::vector<std::string> made_;
  test::TempDir dir_;
  std::vector<pid_t> pids_;
  std::shared_ptr<UserNAT> nat_;
  std::thread pump_;
  // stop_ goes from the test thread to the pump, tapReady_ the other way.
  std::atomic<bool> stop_{false}, tapReady_{false};
  // Guards log_, which the engine's log callback fills while the test thread searches it.
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

// The order matters: DHCP gives the guest the address and default route that the later steps need.
TEST_F(UserNATGuest, RealGuestStackThroughTheNAT) {
  std::string script = dir_ / "udhcpc.sh";
  // udhcpc passes the event name as the first argument. Events other than "bound" do nothing;
  // "bound" sets the address and route and writes the three values compared below.
  std::ofstream(script) << "#!/bin/sh\n[ \"$1\" = bound ] || exit 0\nip addr add $ip/$mask dev $interface\n"
                           "ip route add default via $router dev $interface\necho \"$ip $router $dns\" > "
                        << dir_ / "lease" << "\n";
  chmod(script.c_str(), 0755);
  auto dhcp = inGuest("busybox udhcpc -f -q -n -i tap0 -t 5 -T 1 -s " + script);
  ASSERT_EQ(dhcp.status, 0) << dhcp.out;
  std::ifstream leaseFile(dir_ / "lease");
  std::string lease((std::istreambuf_iterator<char>(leaseFile)), std::istreambuf_iterator<char>());
  EXPECT_EQ(lease, "10.0.2.15 10.0.2.2 10.0.2.3\n");
  EXPECT_TRUE(logged("usernat: DHCP discover → 10.0.2.15"));

  auto ping = inGuest("busybox ping -c 1 -W 3 10.0.2.2");
  EXPECT_EQ(ping.status, 0) << ping.out;
  EXPECT_EQ(inGuest("busybox ping -c 1 -W 3 10.0.2.3").status, 0);
  // An outside host (the name server's namespace) through the host's ICMP datagram socket.
  auto outside = inGuest("busybox ping -c 2 -W 3 10.88.0.1");
  EXPECT_EQ(outside.status, 0) << outside.out;

  // Through the loopback policy to the host's 127.0.0.1.
  for (int i = 0; i < 50 && inHost("curl -s -o /dev/null http://127.0.0.1:8080/").status != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto curl = inGuest("curl -s -m 10 http://10.0.2.2:8080/hello.txt");
  EXPECT_EQ(curl.status, 0) << curl.out;
  EXPECT_EQ(curl.out, "merhaba");
  // A port the policy allows but nobody serves, and a port the policy refuses: both are reset
  // (curl's "couldn't connect", not a time-out).
  for (const char* port : {"8090", "8081"}) {
    auto refused = inGuest(std::string("curl -s -m 10 http://10.0.2.2:") + port + "/");
    EXPECT_EQ(refused.status, 7) << port << " " << refused.out;
  }
  EXPECT_TRUE(logged("usernat: konuk → Mac yerel servisi tcp :8081 engellendi (Mac'in yerel servislerine erişim: 8080,8090"));

  // DNS through the relay to the name server of the resolver file.
  auto dns = inGuest("busybox nslookup -type=a kelto.test 10.0.2.3");
  EXPECT_EQ(dns.status, 0) << dns.out;
  EXPECT_NE(dns.out.find("10.1.2.3"), std::string::npos) << dns.out;

  // Forwards from the host into the guest.
  auto tcpFwd = inHost("socat -T5 - TCP:127.0.0.1:2222 </dev/null");
  EXPECT_EQ(tcpFwd.out, "guest-ssh\n");
  // UDP has no end of stream, so -T3 makes socat quit after three idle seconds.
  auto udpFwd = inHost("sh -c 'echo ping-udp | socat -T3 - UDP:127.0.0.1:5300'");
  EXPECT_EQ(udpFwd.out, "ping-udp\n");
  // Another Mac peer gets a session of its own, and the guest's answer finds it.
  auto second = inHost("sh -c 'echo second-peer | socat -T3 - UDP:127.0.0.1:5300'");
  EXPECT_EQ(second.out, "second-peer\n");
  EXPECT_TRUE(logged("usernat: yönlendirme tcp:2222:22 bağlantısı → konuk :22"));
}

}  // namespace
