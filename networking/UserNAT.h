#pragma once
// The user-mode NAT: gives one VM a private IPv4 network (10.0.2.0/24 by default) without any
// privilege. Guest Ethernet frames arrive on one end of a local record socket pair; the engine
// answers ARP and DHCP itself, terminates TCP, relays UDP, DNS and ping through ordinary host
// sockets, and serves port forwards from the Mac into the guest. All state belongs to the
// "usernat" thread and its epoll loop; nothing here takes a lock. The engine owns that thread:
// stop() wakes it through a pipe in its poll set and joins it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/Clock.h"
#include "networking/UserNATForward.h"
#include "networking/UserNATRelaySockets.h"
#include "networking/UserNet.h"
#include "networking/UserNetReassembler.h"
#include "networking/UserTCPConn.h"

namespace vmnetd {

namespace UserNATResolver {
std::optional<uint32_t> firstIPv4Nameserver(const std::string& resolvConf);
}

class UserNAT : public std::enable_shared_from_this<UserNAT> {
 public:
  struct Config {
    uint32_t gateway = UserNet::ip(10, 0, 2, 2);
    uint32_t dns = UserNet::ip(10, 0, 2, 3);
    uint32_t guest = UserNet::ip(10, 0, 2, 15);
    uint32_t mask = UserNet::ip(255, 255, 255, 0);
    UserNet::MAC mac = {0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};
    int mtu = 1500;
    std::vector<UserNATForward> forwards;
    UserNATLoopback hostLoopback;
  };
  using Log = std::function<void(const std::string&)>;

  struct FlowKey {
    uint16_t gport = 0;
    uint32_t dst = 0;
    uint16_t dport = 0;
    auto operator<=>(const FlowKey&) const = default;
  };
  using TCPKey = FlowKey;
  using UDPKey = FlowKey;
  struct PeerKey {
    int listenerFD = -1;
    uint32_t ip = 0;
    uint16_t port = 0;
    auto operator<=>(const PeerKey&) const = default;
  };
  struct Listener {
    UserNATForward rule;
    int fd = -1;
    uint16_t port = 0;
  };

  // Throws NetdError when the frame socket pair cannot be made. The resolver file is where the
  // DNS relay looks for the Mac's name server. Every expiry and cache age is measured on `clock`,
  // which must outlive the engine's thread, as must `relaySockets`, which opens the host socket
  // of each UDP relay.
  UserNAT(Config config, Log log, std::string resolvConfPath = "/etc/resolv.conf",
          base::Clock& clock = base::HostClock::shared(),
          UserNATRelaySockets& relaySockets = UserNATRelaySockets::host());
  ~UserNAT();
  UserNAT(const UserNAT&) = delete;
  UserNAT& operator=(const UserNAT&) = delete;

  // Starts the "usernat" thread (once); the engine then runs until the frame socket's other end
  // closes or stop() is called. The thread holds the engine while it runs.
  void start();
  // Ends the loop, tears every connection and relay down and waits for the thread. Called on
  // the engine's own thread (from the log callback) it only asks the loop to end.
  void stop();
  std::string summary() const;
  const std::vector<std::string>& forwardErrors() const { return forwardErrors_; }
  std::vector<std::pair<UserNATForward, uint16_t>> forwardBindings() const;
  int frameFD() const { return frameFD_; }
  const Config& config() const { return config_; }
  // True once the loop has ended and everything is torn down.
  bool finished() const { return finished_.load(); }

 private:
  struct TCPEntry {
    TCPKey key;
    std::unique_ptr<UserTCPConn> conn;
    std::shared_ptr<PosixTCPSocket> sock;
    uint64_t token = 0;
    bool readOn = false, writeOn = false;
    bool registered = false;
    bool held = false;  // host writes held until the current run of guest frames ends
  };
  struct UDPEntry {
    UDPKey key;
    int fd = -1;
    uint64_t token = 0;
    double last = 0;
    uint32_t target = 0;  // the host address the socket is connected to
    // The guest's last datagram of the flow, its payload cut to what an answer quotes: a host
    // error (an ICMP refusal) is reported on the socket after the send.
    UserNet::IPv4 lastIP;
    UserNet::UDP lastUDP;
  };
  struct UDPFwdSession {
    UDPKey key;
    PeerKey peer;
    std::shared_ptr<Listener> listener;
    double last = 0;
  };
  enum class HandlerKind { tcp, udp, listenTCP, listenUDP, frames, icmp, stop };
  struct Handler {
    HandlerKind kind;
    std::shared_ptr<TCPEntry> tcp;
    std::shared_ptr<UDPEntry> udp;
    std::shared_ptr<Listener> listener;
  };
  struct Stats {
    int tcp = 0, udp = 0, icmp = 0, dhcp = 0, fwd = 0, ipv6 = 0;
  };

  void runLoop();
  uint64_t addHandler(Handler h);
  bool readFrames(double now);
  void handleFrame(std::span<const uint8_t> frame, double now);
  void sendFrame(std::span<const uint8_t> frame);
  void sendFrame(UserNet::Bytes&& frame);
  void flushFrames();
  void releaseHeldWrites(double now);
  void sendToGuest(uint32_t src, uint32_t dst, uint8_t proto, std::span<const uint8_t> payload,
                   std::optional<UserNet::MAC> dstMAC = std::nullopt);
  std::optional<uint32_t> relayTarget(uint32_t dst, uint16_t port, double now);
  void handleTCP(const UserNet::IPv4& ip, const UserNet::TCP& seg, double now);
  void sendTCPReset(const UserNet::IPv4& ip, const UserNet::TCP& seg, uint32_t seq, uint32_t ack);
  UserTCPConn::Emit emitter(uint32_t remote, uint16_t remotePort, uint16_t guestPort);
  void addTCP(const TCPKey& key, std::unique_ptr<UserTCPConn> conn, std::shared_ptr<PosixTCPSocket> sock);
  void updateInterest(const std::shared_ptr<TCPEntry>& entry);
  void tcpEvent(const std::shared_ptr<TCPEntry>& entry, uint32_t events, double now);
  void tick(double now);
  void teardown();
  void logBlocked(const std::string& proto, uint16_t port);

  // UDP, DNS, DHCP and ICMP.
  void handleUDP(const UserNet::IPv4& ip, const UserNet::UDP& udp, const UserNet::Bytes& frame, double now);
  void udpReadable(const std::shared_ptr<UDPEntry>& entry, double now);
  void answerUnrelayable(const UserNet::IPv4& ip, const UserNet::UDP& udp, uint32_t target, int error);
  uint32_t resolverAddress(double now);
  void handleICMP(const UserNet::IPv4& ip, double now);
  void readICMPReplies();
  UserNet::Bytes icmpUnreachable(const UserNet::IPv4& ip, uint8_t code);
  void expireRelays(double now);

  // Forwards.
  std::variant<std::shared_ptr<Listener>, std::string> makeListener(const UserNATForward& rule);
  std::optional<uint16_t> nextForwardPort(const std::function<bool(const FlowKey&)>& taken, uint16_t guestPort);
  void acceptForwarded(const std::shared_ptr<Listener>& l, double now);
  void receiveForwardedUDP(const std::shared_ptr<Listener>& l, double now);

  Config config_;
  int frameFD_ = -1;
  int natFD_ = -1;
  Log log_;
  std::string resolvConfPath_;
  base::Clock& clock_;
  UserNATRelaySockets& relaySockets_;
  std::set<int> relayErrorsLogged_;  // errno values of relay sockets that failed, logged once each
  int ep_ = -1;
  std::optional<UserNet::MAC> guestMAC_;
  std::map<TCPKey, std::shared_ptr<TCPEntry>> tcp_;
  std::map<UDPKey, std::shared_ptr<UDPEntry>> udp_;
  std::map<uint64_t, Handler> handlers_;
  uint64_t nextToken_ = 1;
  int icmpFD_ = -1;
  std::map<std::string, std::pair<uint16_t, double>> icmpPending_;
  std::pair<uint32_t, double> resolver_{0, -100};
  double lastTick_ = 0;
  Stats stats_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::map<UDPKey, std::shared_ptr<UDPFwdSession>> udpFwd_;
  std::map<PeerKey, std::shared_ptr<UDPFwdSession>> udpFwdByPeer_;
  uint16_t nextFwdPort_ = 49152;
  UserNetReassembler reassembly_;
  int loopbackBlocked_ = 0;
  std::vector<std::string> forwardErrors_;
  std::mt19937 random_{std::random_device{}()};
  std::atomic<bool> finished_{false};
  int wake_[2] = {-1, -1};  // stop() writes to [1]; the loop watches [0]
  std::mutex threadLock_;   // guards thread_
  std::thread thread_;
  static constexpr size_t kFrameBatch = 32;  // frames moved per system call on the frame socket
  std::vector<uint8_t> rxBuffer_ = std::vector<uint8_t>(kFrameBatch * 65536);  // reused by every receive of the loop
  std::vector<UserNet::Bytes> outFrames_;  // frames for the guest not yet handed to the socket
  std::vector<std::shared_ptr<TCPEntry>> held_;
};

}  // namespace vmnetd
