#pragma once
// An engine of the user-mode NAT in this process, driven through its frame socket as the
// virtio-net device would drive it.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "networking/UserNAT.h"

namespace vmnetd::test {

using UserNet::Bytes;
using UserNet::MAC;

inline const MAC kGuestMAC = {0x52, 0x54, 0x00, 0xaa, 0xbb, 0xcc};
inline const MAC kEngineMAC = {0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};
inline const uint32_t kGuest = UserNet::ip(10, 0, 2, 15), kGateway = UserNet::ip(10, 0, 2, 2);

// Talks to an engine in this process through its frame socket, as the virtio-net device would.
struct Engine {
  std::shared_ptr<UserNAT> nat;
  std::mutex mutex;
  std::vector<std::string> log;

  explicit Engine(UserNAT::Config config = {}, std::string resolvConf = "/etc/resolv.conf",
                  base::Clock& clock = base::HostClock::shared(),
                  UserNATRelaySockets& relaySockets = UserNATRelaySockets::host()) {
    nat = std::make_shared<UserNAT>(
        config,
        [this](const std::string& l) {
          std::lock_guard g(mutex);
          log.push_back(l);
        },
        std::move(resolvConf), clock, relaySockets);
    nat->start();
  }
  ~Engine() {
    shutdown(nat->frameFD(), SHUT_RDWR);
    for (int i = 0; i < 300 && !nat->finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(nat->finished());
  }
  void send(const Bytes& frame) { ASSERT_EQ(::send(nat->frameFD(), frame.data(), frame.size(), 0), ssize_t(frame.size())); }
  void sendIPv4(uint32_t src, uint32_t dst, uint8_t proto, const Bytes& payload) {
    send(UserNet::ethernet(kEngineMAC, kGuestMAC, UserNet::EtherType::ipv4, UserNet::ipv4Packets(src, dst, proto, payload, 1500)[0]));
  }
  void sendTCP(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags) {
    sendIPv4(src, dst, 6, UserNet::tcpSegment(src, dst, sport, dport, seq, ack, UserNet::TCPFlags{flags}, 65535, std::nullopt, {}));
  }
  std::optional<Bytes> receive(int ms = 300) {
    pollfd p{nat->frameFD(), POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return std::nullopt;
    Bytes buf(65536);
    ssize_t n = recv(nat->frameFD(), buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    buf.resize(size_t(n));
    return buf;
  }
  int linesStartingWith(const std::string& prefix) {
    std::lock_guard g(mutex);
    return int(std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
};

inline Bytes arpRequest(uint32_t target) {
  auto put = [](Bytes& b, uint32_t a) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(a >> (24 - 8 * i)));
  };
  Bytes body = {0, 1, 8, 0, 6, 4, 0, 1};
  body.insert(body.end(), kGuestMAC.begin(), kGuestMAC.end());
  put(body, kGuest);
  body.insert(body.end(), 6, 0);  // target hardware address, unknown
  put(body, target);
  return UserNet::ethernet({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kGuestMAC, UserNet::EtherType::arp, body);
}

}  // namespace vmnetd::test
