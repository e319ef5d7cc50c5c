// Port forwards of the user-mode NAT: one host socket per rule, opened at construction; each
// accepted connection or new UDP peer appears in the guest as coming from the gateway and a
// port from 49152 up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "networking/SocketAddress.h"
#include "networking/UserNAT.h"

namespace vmnetd {

namespace {

constexpr int kMaxCandidates = 16384;
constexpr size_t kMaxUDPFwd = 1024;

bool connectProbe(uint32_t ip, uint16_t port, int timeoutMs) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to = inetAddress(ip, port);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, timeoutMs) == 1) {
      int err = 0;
      socklen_t len = sizeof(err);
      ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

enum class PortUse { free, heldWithoutListener, taken };

PortUse portInUse(UserNATForward::Proto proto, uint32_t ip, uint16_t port) {
  if (port == 0) return PortUse::free;
  bool tcp = proto == UserNATForward::Proto::tcp;
  int fd = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return PortUse::free;
  sockaddr_in at = inetAddress(ip, port);
  int err = bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0 ? 0 : errno;
  ::close(fd);
  if (err != EADDRINUSE) return PortUse::free;
  if (!tcp) return PortUse::taken;
  return connectProbe(ip == 0 ? UserNATForward::loopback : ip, port, 300) ? PortUse::taken : PortUse::heldWithoutListener;
}

}  // namespace

std::variant<std::shared_ptr<UserNAT::Listener>, std::string> UserNAT::makeListener(const UserNATForward& rule) {
  bool tcp = rule.proto == UserNATForward::Proto::tcp;
  std::string prefix = "port yönlendirme " + rule.description() + ": ";
  if (portInUse(rule.proto, rule.hostIP, rule.hostPort) == PortUse::taken)
    return prefix + "Mac'te başka bir uygulama " + (tcp ? "bu portu dinliyor" : "bu UDP portunu kullanıyor") +
           " (kullanımda) — kural atlandı";
  int fd = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return rule.description() + ": soket açılamadı (errno " + std::to_string(errno) + ")";
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in at = inetAddress(rule.hostIP, rule.hostPort);
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) {
    int err = errno;
    ::close(fd);
    std::string reason = err == EACCES       ? "izin yok (1024 altı port?)"
                         : err == EADDRINUSE ? "Mac'te port kullanımda"
                                             : "errno " + std::to_string(err);
    return prefix + "bağlanamadı — " + reason;
  }
  if (tcp && listen(fd, 64) != 0) {
    int err = errno;
    ::close(fd);
    return prefix + "listen errno " + std::to_string(err);
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  socklen_t len = sizeof(at);
  getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  auto l = std::make_shared<Listener>();
  l->rule = rule;
  l->fd = fd;
  l->port = ntohs(at.sin_port);
  return l;
}

std::optional<uint16_t> UserNAT::nextForwardPort(const std::function<bool(const FlowKey&)>& taken, uint16_t guestPort) {
  for (int i = 0; i < kMaxCandidates; ++i) {
    uint16_t candidate = nextFwdPort_;
    nextFwdPort_ = nextFwdPort_ == 65535 ? 49152 : static_cast<uint16_t>(nextFwdPort_ + 1);
    if (!taken(FlowKey{guestPort, config_.gateway, candidate})) return candidate;
  }
  return std::nullopt;
}

void UserNAT::acceptForwarded(const std::shared_ptr<Listener>& l, double now) {
  while (true) {
    int fd = accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (tcp_.size() >= 2048) {
      ::close(fd);
      continue;
    }
    auto port = nextForwardPort([&](const FlowKey& k) { return tcp_.count(k) != 0; }, l->rule.guestPort);
    if (!port) {
      ::close(fd);
      continue;
    }
    auto sock = std::make_shared<PosixTCPSocket>(fd);
    auto conn = std::make_unique<UserTCPConn>(sock, static_cast<uint32_t>(random_()), now,
                                              emitter(config_.gateway, *port, l->rule.guestPort));
    addTCP(FlowKey{l->rule.guestPort, config_.gateway, *port}, std::move(conn), sock);
    if (stats_.fwd++ < 4)
      log_("usernat: yönlendirme " + l->rule.description() + " bağlantısı → konuk :" + std::to_string(l->rule.guestPort));
  }
}

void UserNAT::receiveForwardedUDP(const std::shared_ptr<Listener>& l, double now) {
  auto& buf = rxBuffer_;
  while (true) {
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(l->fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    PeerKey peer{l->fd, ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
    std::shared_ptr<UDPFwdSession> session;
    if (auto it = udpFwdByPeer_.find(peer); it != udpFwdByPeer_.end()) {
      session = it->second;
    } else {
      if (udpFwd_.size() >= kMaxUDPFwd) continue;
      auto port = nextForwardPort([&](const FlowKey& k) { return udpFwd_.count(k) != 0 || udp_.count(k) != 0; },
                                  l->rule.guestPort);
      if (!port) continue;
      session = std::make_shared<UDPFwdSession>();
      session->key = FlowKey{l->rule.guestPort, config_.gateway, *port};
      session->peer = peer;
      session->listener = l;
      udpFwd_[session->key] = session;
      udpFwdByPeer_[peer] = session;
      ++stats_.fwd;
    }
    session->last = now;
    auto seg = UserNet::udpSegment(config_.gateway, config_.guest, session->key.dport, l->rule.guestPort,
                                   std::span<const uint8_t>(buf.data(), size_t(n)));
    sendToGuest(config_.gateway, config_.guest, 17, seg);
  }
}

}  // namespace vmnetd
