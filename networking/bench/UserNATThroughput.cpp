// Throughput of the user-mode NAT with iperf3 in both directions, next to slirp4netns (the
// peer user-mode stack on Linux) and a plain veth pair (the ceiling), all in network
// namespaces this program creates and removes. The peer is slirp4netns with --mtu=1500 (our
// frames are 1500 bytes too) reading the guest namespace's TAP device itself, at nice -5 like
// the NAT thread; ours is served by a two-thread pump standing in for the virtio-net device.
// Ours and the peer run interleaved, several rounds (fresh namespaces each time); prints the
// median rates and the median ratio with its range per direction, then the veth ceiling.
// Run as root: usernat_throughput [seconds per run (default 5)] [rounds (default 3)].
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/PeerRounds.h"
#include "networking/UserNAT.h"

using namespace vmnetd;

namespace {

std::string prefix = "vmnetd-bench-" + std::to_string(getpid()) + "-";
std::vector<std::string> namespaces;
std::vector<pid_t> children;

int sh(const std::string& cmd) { return WEXITSTATUS(system(cmd.c_str())); }

std::string capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  return out;
}

int nsCount = 0;

std::string makeNS(const std::string& name) {
  std::string full = prefix + name + "-" + std::to_string(++nsCount);
  if (sh("ip netns add " + full) != 0) {
    fprintf(stderr, "cannot create network namespaces here\n");
    exit(2);
  }
  namespaces.push_back(full);
  sh("ip -n " + full + " link set lo up");
  return full;
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  children.push_back(pid);
  return pid;
}

void cleanup() {
  for (pid_t pid : children) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  for (const auto& n : namespaces) sh("ip netns del " + n);
}

bool enter(const std::string& ns) {
  int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// Gigabits per second received, guest to host ("upload") or host to guest (reverse).
double iperf(const std::string& guestNS, const std::string& server, int seconds, bool reverse) {
  std::string out = capture("ip netns exec " + guestNS + " iperf3 -J -c " + server + " -t " + std::to_string(seconds) +
                            (reverse ? " -R" : "") + " 2>/dev/null");
  try {
    return nlohmann::json::parse(out)["end"]["sum_received"]["bits_per_second"].get<double>() / 1e9;
  } catch (...) {
    return 0;
  }
}

void waitForServer(const std::string& ns, const std::string& addr) {
  for (int i = 0; i < 100; ++i) {
    if (sh("ip netns exec " + ns + " socat -T1 /dev/null TCP:" + addr + ":5201 2>/dev/null") == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

struct Result {
  double up, down;
};

Result measureUserNAT(int seconds) {
  std::string g = makeNS("g1"), h = makeNS("h1");
  spawn({"ip", "netns", "exec", h, "iperf3", "-s", "-B", "127.0.0.1"});
  waitForServer(h, "127.0.0.1");
  std::shared_ptr<UserNAT> nat;
  std::thread([&] {
    enter(h);
    UserNAT::Config config;
    config.hostLoopback = UserNATLoopback::only({5201});
    nat = std::make_shared<UserNAT>(config, [](const std::string&) {});
    nat->start();
  }).join();
  std::atomic<bool> stop{false};
  // The pump plays the virtio-net device: one thread per direction, as a device serves its
  // transmit and receive queues, moving TAP frames of the guest namespace to the frame socket
  // and back. Each moves whole batches per call where the calls allow it, so that the stand-in's
  // own cost stays small next to slirp4netns, which reads the TAP device itself.
  int tap = -1;
  std::thread([&] {
    enter(g);
    tap = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    strncpy(ifr.ifr_name, "tap0", IFNAMSIZ - 1);
    if (tap >= 0 && ioctl(tap, TUNSETIFF, &ifr) != 0) {
      close(tap);
      tap = -1;
    }
  }).join();
  if (tap < 0) {
    fprintf(stderr, "cannot open a TAP device here\n");
    cleanup();
    exit(2);
  }
  constexpr int kBatch = 64;
  constexpr size_t kFrame = 65536;
  struct Batch {
    std::vector<uint8_t> buf = std::vector<uint8_t>(kBatch * kFrame);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    void slot(int i, size_t len) {
      iov[i] = {buf.data() + size_t(i) * kFrame, len};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
  };
  int fd = nat->frameFD();
  std::thread transmit([&] {
    Batch b;
    while (!stop) {
      pollfd p{tap, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int n = 0;
      for (; n < kBatch; ++n) {
        ssize_t r = read(tap, b.buf.data() + size_t(n) * kFrame, kFrame);
        if (r <= 0) break;
        b.slot(n, size_t(r));
      }
      for (int sent = 0; sent < n;) {
        int k = sendmmsg(fd, b.msgs + sent, unsigned(n - sent), MSG_NOSIGNAL);
        sent += k > 0 ? k : 1;  // a frame the socket refuses is dropped, as a full link would
      }
    }
  });
  std::thread receive([&] {
    Batch b;
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      for (int i = 0; i < kBatch; ++i) b.slot(i, kFrame);
      int n = recvmmsg(fd, b.msgs, kBatch, MSG_DONTWAIT, nullptr);
      for (int i = 0; i < n; ++i) (void)!write(tap, b.iov[i].iov_base, b.msgs[i].msg_len);
    }
  });
  sh("ip -n " + g + " link set tap0 up && ip -n " + g + " addr add 10.0.2.15/24 dev tap0 && ip -n " + g +
     " route add default via 10.0.2.2");
  Result r{iperf(g, "10.0.2.2", seconds, false), iperf(g, "10.0.2.2", seconds, true)};
  stop = true;
  transmit.join();
  receive.join();
  close(tap);
  shutdown(nat->frameFD(), SHUT_RDWR);
  return r;
}

Result measureSlirp(int seconds) {
  std::string g = makeNS("g2"), h = makeNS("h2");
  spawn({"ip", "netns", "exec", h, "iperf3", "-s", "-B", "127.0.0.1"});
  waitForServer(h, "127.0.0.1");
  // The engine's thread runs at nice -5 (user-initiated); the peer gets the same.
  spawn({"ip", "netns", "exec", h, "nice", "-n", "-5", "slirp4netns", "--configure", "--mtu=1500", "--netns-type=path", "/run/netns/" + g, "tap0"});
  for (int i = 0; i < 100 && sh("ip -n " + g + " addr show tap0 2>/dev/null | grep -q 10.0.2.100") != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return {iperf(g, "10.0.2.2", seconds, false), iperf(g, "10.0.2.2", seconds, true)};
}

Result measureVeth(int seconds) {
  std::string g = makeNS("g3"), h = makeNS("h3");
  sh("ip -n " + h + " link add v0 type veth peer name v1 netns " + g);
  sh("ip -n " + h + " addr add 10.99.0.1/24 dev v0 && ip -n " + h + " link set v0 up");
  sh("ip -n " + g + " addr add 10.99.0.2/24 dev v1 && ip -n " + g + " link set v1 up");
  spawn({"ip", "netns", "exec", h, "iperf3", "-s", "-B", "10.99.0.1"});
  waitForServer(g, "10.99.0.1");
  return {iperf(g, "10.99.0.1", seconds, false), iperf(g, "10.99.0.1", seconds, true)};
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
  // Each side's run measures both directions; the rounds alternate which side goes first.
  std::vector<Result> ours, slirp;
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      ours.push_back(measureUserNAT(seconds));
      slirp.push_back(measureSlirp(seconds));
    } else {
      slirp.push_back(measureSlirp(seconds));
      ours.push_back(measureUserNAT(seconds));
    }
  }
  Result veth = measureVeth(seconds);
  cleanup();
  for (bool down : {false, true}) {
    base::testing::RoundsResult r;
    for (int i = 0; i < rounds; ++i) {
      r.ours.push_back(down ? ours[size_t(i)].down : ours[size_t(i)].up);
      r.peer.push_back(down ? slirp[size_t(i)].down : slirp[size_t(i)].up);
      r.ratios.push_back(r.peer.back() > 0 ? r.ours.back() / r.peer.back() : 0);
    }
    base::testing::printRounds(down ? "host -> guest vs slirp4netns" : "guest -> host vs slirp4netns", r, "Gb/s");
  }
  printf("veth ceiling: %.2f Gb/s guest -> host, %.2f Gb/s host -> guest\n", veth.up, veth.down);
  return 0;
}
