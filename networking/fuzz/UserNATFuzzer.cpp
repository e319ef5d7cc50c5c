// Guest frames into a running user-mode NAT engine, which keeps its state from input to input:
// TCP connections it terminates, UDP and DNS relays, ICMP echo and DHCP. Nothing leaves the
// machine: the only host services the guest may reach are an echo server of the harness on the
// loopback (TCP and UDP, behind the gateway address), the resolver file names the loopback, and
// a raw frame whose IPv4 destination could be relayed elsewhere is dropped before the engine
// sees it. Replies are read and thrown away after every input.
//
// Input: records, a kind byte each (kind % 6):
//   0 TCP segment to the echo port (or, with kind bit 7, another gateway port): source port
//     (1, guest port 40000 + it), flags (1), sequence (4), acknowledgment (4), length (1),
//     payload;  1 UDP datagram to the echo port, or with bit 7 to the DNS address's port 53:
//     source port (1), length (1), payload;  2 ICMP echo to the gateway: length (1), bytes;
//   3 DHCP request payload: length (2), bytes;  4 ARP for an address (4);  5 raw frame:
//     length (2), bytes.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "networking/UserNAT.h"
#include "networking/UserNet.h"

using namespace vmnetd;
using UserNet::Bytes;

namespace {

const UserNet::MAC kGuestMAC = {0x52, 0x54, 0x00, 0xaa, 0xbb, 0xcc};
const UserNAT::Config kConfig;

struct World {
  int tcpListener = -1, udpEcho = -1;
  uint16_t tcpPort = 0, udpPort = 0;
  std::string resolvConf;
  std::shared_ptr<UserNAT> nat;
};

World* world = nullptr;

uint16_t boundPort(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

int loopbackSocket(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

// The echo server: every TCP connection and every datagram comes straight back.
void echo(World* w) {
  std::vector<pollfd> fds{{w->tcpListener, POLLIN, 0}, {w->udpEcho, POLLIN, 0}};
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (fds[i].fd == w->tcpListener) {
        int c = ::accept4(w->tcpListener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0) fds.push_back({c, POLLIN, 0});
      } else if (fds[i].fd == w->udpEcho) {
        sockaddr_in from{};
        socklen_t n = sizeof from;
        ssize_t got = ::recvfrom(w->udpEcho, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &n);
        if (got >= 0) ::sendto(w->udpEcho, buffer.data(), size_t(got), 0, reinterpret_cast<sockaddr*>(&from), n);
      } else {
        ssize_t got = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
        if (got > 0) {
          (void)::send(fds[i].fd, buffer.data(), size_t(got), MSG_NOSIGNAL | MSG_DONTWAIT);
        } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          ::close(fds[i].fd);
          fds.erase(fds.begin() + static_cast<ptrdiff_t>(i));
          --i;
        }
      }
    }
  }
}

// Addresses the engine never relays past the machine: its own, the guest's subnet, the loopback,
// multicast and broadcast, and the unspecified range.
bool staysHere(uint32_t dst) {
  return dst == kConfig.gateway || dst == kConfig.dns || ((dst ^ kConfig.guest) & kConfig.mask) == 0 ||
         (dst >> 24) == 127 || dst >= UserNet::ip(224, 0, 0, 0) || dst < UserNet::ip(1, 0, 0, 0);
}

void send(const Bytes& frame) { (void)::send(world->nat->frameFD(), frame.data(), frame.size(), MSG_DONTWAIT); }

void sendIPv4(uint32_t dst, uint8_t proto, const Bytes& payload) {
  for (auto& f : UserNet::ipv4Frames(kConfig.mac, kGuestMAC, kConfig.guest, dst, proto, payload, 1500)) send(f);
}

void drain() {
  std::vector<uint8_t> buffer(65536);
  pollfd p{world->nat->frameFD(), POLLIN, 0};
  while (::poll(&p, 1, 1) == 1) {
    if (::recv(p.fd, buffer.data(), buffer.size(), MSG_DONTWAIT) <= 0) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  world = new World;
  world->tcpListener = loopbackSocket(SOCK_STREAM);
  if (::listen(world->tcpListener, 64) != 0) std::abort();
  world->udpEcho = loopbackSocket(SOCK_DGRAM);
  world->tcpPort = boundPort(world->tcpListener);
  world->udpPort = boundPort(world->udpEcho);
  std::thread(echo, world).detach();
  char path[] = "/tmp/nat-resolv-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) std::abort();
  ::close(fd);
  world->resolvConf = path;
  std::ofstream(path) << "nameserver 127.0.0.1\n";
  std::atexit([] { ::unlink(world->resolvConf.c_str()); });
  UserNAT::Config config = kConfig;
  config.hostLoopback = UserNATLoopback::only({world->tcpPort, world->udpPort});
  world->nat = std::make_shared<UserNAT>(config, [](const std::string&) {}, world->resolvConf);
  world->nat->start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  auto take = [&](size_t n) -> const uint8_t* {
    if (size - at < n) return nullptr;
    const uint8_t* p = data + at;
    at += n;
    return p;
  };
  auto bytes = [&](size_t n) {
    n = std::min(n, size - at);
    const uint8_t* p = take(n);
    return Bytes(p, p + n);
  };
  auto le = [](const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
  };
  while (const uint8_t* kind = take(1)) {
    const bool other = (*kind & 0x80) != 0;
    switch (*kind % 6) {
      case 0: {
        const uint8_t* h = take(11);
        if (!h) break;
        const uint16_t sport = static_cast<uint16_t>(40000 + h[0]);
        const uint16_t dport = other ? static_cast<uint16_t>(h[1] | 0x100) : world->tcpPort;
        Bytes payload = bytes(h[10]);
        sendIPv4(kConfig.gateway, 6,
                 UserNet::tcpSegment(kConfig.guest, kConfig.gateway, sport, dport, uint32_t(le(h + 2, 4)),
                                     uint32_t(le(h + 6, 4)), UserNet::TCPFlags{h[1]}, 65535,
                                     (h[1] & 0x02) ? std::optional<uint16_t>(1460) : std::nullopt, payload));
        break;
      }
      case 1: {
        const uint8_t* h = take(2);
        if (!h) break;
        Bytes payload = bytes(h[1]);
        const uint32_t dst = other ? kConfig.dns : kConfig.gateway;
        const uint16_t dport = other ? 53 : world->udpPort;
        sendIPv4(dst, 17, UserNet::udpSegment(kConfig.guest, dst, static_cast<uint16_t>(41000 + h[0]), dport, payload));
        break;
      }
      case 2: {
        const uint8_t* h = take(1);
        if (!h) break;
        sendIPv4(kConfig.gateway, 1, UserNet::icmpEcho(8, bytes(*h)));
        break;
      }
      case 3: {
        const uint8_t* h = take(2);
        if (!h) break;
        Bytes payload = bytes(le(h, 2));
        Bytes udp = UserNet::udpSegment(0, 0xFFFFFFFF, 68, 67, payload);
        for (auto& p : UserNet::ipv4Packets(0, 0xFFFFFFFF, 17, udp, 1500))
          send(UserNet::ethernet({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kGuestMAC, UserNet::EtherType::ipv4, p));
        break;
      }
      case 4: {
        const uint8_t* h = take(4);
        if (!h) break;
        Bytes body = {0, 1, 8, 0, 6, 4, 0, 1};
        body.insert(body.end(), kGuestMAC.begin(), kGuestMAC.end());
        for (int i = 0; i < 4; ++i) body.push_back(uint8_t(kConfig.guest >> (24 - 8 * i)));
        body.insert(body.end(), 6, 0);
        body.insert(body.end(), h, h + 4);
        send(UserNet::ethernet({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kGuestMAC, UserNet::EtherType::arp, body));
        break;
      }
      case 5: {
        const uint8_t* h = take(2);
        if (!h) break;
        Bytes frame = bytes(le(h, 2));
        auto ip = UserNet::parseIPv4(frame);
        if (ip && !staysHere(ip->dst)) break;
        send(frame);
        break;
      }
    }
  }
  drain();
  return 0;
}
