#include "networking/UserNAT.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/Clock.h"
#include "base/Thread.h"
#include "base/Worker.h"
#include "networking/NetdProtocol.h"

namespace vmnetd {

namespace {

constexpr size_t kMaxTCP = 2048;
constexpr int kFrameBufferBytes = 4 * 1024 * 1024;

void raiseOpenFileLimit(rlim_t wanted) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t target = std::min<rlim_t>({wanted, lim.rlim_max, 10240});
  if (lim.rlim_cur >= target) return;
  lim.rlim_cur = target;
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

UserNAT::UserNAT(Config config, Log log, std::string resolvConfPath, base::Clock& clock,
                 UserNATRelaySockets& relaySockets)
    : config_(std::move(config)),
      log_(std::move(log)),
      resolvConfPath_(std::move(resolvConfPath)),
      clock_(clock),
      relaySockets_(relaySockets) {
  raiseOpenFileLimit(4096);
  int sv[2];
  // Record sockets keep one frame per record and, unlike datagram pairs, report the peer's close.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
    throw NetdError("socketpair: errno " + std::to_string(errno));
  for (int fd : sv) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kFrameBufferBytes, sizeof(kFrameBufferBytes));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kFrameBufferBytes, sizeof(kFrameBufferBytes));
  }
  frameFD_ = sv[1];
  natFD_ = sv[0];
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    int err = errno;
    ::close(frameFD_);
    ::close(natFD_);
    throw NetdError("pipe: errno " + std::to_string(err));
  }
  fcntl(natFD_, F_SETFL, fcntl(natFD_, F_GETFL) | O_NONBLOCK);
  for (const auto& rule : config_.forwards) {
    auto made = makeListener(rule);
    if (auto* l = std::get_if<std::shared_ptr<Listener>>(&made)) listeners_.push_back(*l);
    else forwardErrors_.push_back(std::get<std::string>(made));
  }
}

UserNAT::~UserNAT() {
  stop();
  {
    // Reached on the engine's thread when its hold was the last: the loop has ended already.
    std::lock_guard guard(threadLock_);
    if (thread_.joinable()) base::joinOrReap(thread_);  // the reaper joins it once it returns
  }
  for (int fd : wake_) ::close(fd);
  // Without a thread the engine still owns what construction opened.
  if (ep_ < 0 && natFD_ >= 0) {
    for (auto& l : listeners_)
      if (l->fd >= 0) ::close(l->fd);
    ::close(natFD_);
  }
  if (frameFD_ >= 0) ::close(frameFD_);
}

void UserNAT::start() {
  std::lock_guard guard(threadLock_);
  if (thread_.joinable()) return;
  auto self = shared_from_this();
  thread_ = base::startThread("usernat", base::QoS::userInitiated, [self] { self->runLoop(); });
}

void UserNAT::stop() {
  const uint8_t byte = 1;
  (void)!::write(wake_[1], &byte, 1);  // a full pipe wakes the loop just the same
  std::thread ending;
  {
    std::lock_guard guard(threadLock_);
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
    ending = std::move(thread_);
  }
  ending.join();
}

std::vector<std::pair<UserNATForward, uint16_t>> UserNAT::forwardBindings() const {
  std::vector<std::pair<UserNATForward, uint16_t>> out;
  for (const auto& l : listeners_) out.emplace_back(l->rule, l->port);
  return out;
}

std::string UserNAT::summary() const {
  std::string s = "usernat: konuk " + UserNet::ipString(config_.guest) + "/24 ağ geçidi " + UserNet::ipString(config_.gateway) +
                  " DNS " + UserNet::ipString(config_.dns) +
                  " (Mac'in kendi bağlantısı; VPN uyumlu); Mac yerel servisleri: " + config_.hostLoopback.description();
  if (!listeners_.empty()) {
    s += "; yönlendirme: ";
    for (size_t i = 0; i < listeners_.size(); ++i) {
      const auto& l = *listeners_[i];
      if (i) s += ", ";
      s += UserNATForward::toString(l.rule.proto) + " " + UserNet::ipString(l.rule.hostIP) + ":" + std::to_string(l.port) +
           " → konuk :" + std::to_string(l.rule.guestPort);
    }
  }
  return s;
}

uint64_t UserNAT::addHandler(Handler h) {
  uint64_t token = nextToken_++;
  handlers_.emplace(token, std::move(h));
  return token;
}

void UserNAT::runLoop() {
  auto finish = [&] {
    teardown();
    finished_ = true;
  };
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) {
    log_("usernat: kqueue açılamadı");
    finish();
    return;
  }
  auto watch = [&](int fd, uint64_t token, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = token;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  };
  watch(natFD_, addHandler({HandlerKind::frames, {}, {}, {}}), EPOLLIN);
  watch(wake_[0], addHandler({HandlerKind::stop, {}, {}, {}}), EPOLLIN);
  icmpFD_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (icmpFD_ >= 0) watch(icmpFD_, addHandler({HandlerKind::icmp, {}, {}, {}}), EPOLLIN);
  for (const auto& l : listeners_) {
    auto kind = l->rule.proto == UserNATForward::Proto::tcp ? HandlerKind::listenTCP : HandlerKind::listenUDP;
    watch(l->fd, addHandler({kind, {}, {}, l}), EPOLLIN);
  }
  epoll_event events[64];
  while (true) {
    int n = epoll_wait(ep_, events, 64, 50);
    if (n < 0) {
      if (errno == EINTR) continue;
      log_("usernat: kevent errno " + std::to_string(errno));
      finish();
      return;
    }
    double now = clock_.nowSeconds();
    for (int i = 0; i < n; ++i) {
      // epoll_event is packed on x86-64: copy the token out before binding a reference to it.
      const uint64_t token = events[i].data.u64;
      auto it = handlers_.find(token);
      if (it == handlers_.end()) continue;
      Handler h = it->second;  // the step may remove the entry
      switch (h.kind) {
        case HandlerKind::frames:
          if (!readFrames(now)) {
            log_("usernat: konuk ucu kapandı");
            finish();
            return;
          }
          break;
        case HandlerKind::stop: finish(); return;
        case HandlerKind::icmp: readICMPReplies(); break;
        case HandlerKind::udp: udpReadable(h.udp, now); break;
        case HandlerKind::listenTCP: acceptForwarded(h.listener, now); break;
        case HandlerKind::listenUDP: receiveForwardedUDP(h.listener, now); break;
        case HandlerKind::tcp: tcpEvent(h.tcp, events[i].events, now); break;
      }
      flushFrames();
    }
    if (now - lastTick_ >= 0.05) {
      lastTick_ = now;
      tick(now);
      flushFrames();
    }
  }
}

bool UserNAT::readFrames(double now) {
  // Frames are taken in batches, one call each; guest TCP data within a batch reaches the host
  // socket in one write per connection when the batch ends.
  constexpr size_t kSlot = 65536;
  mmsghdr msgs[kFrameBatch];
  iovec iov[kFrameBatch];
  bool open = true;
  while (open) {
    for (size_t i = 0; i < kFrameBatch; ++i) {
      iov[i] = {rxBuffer_.data() + i * kSlot, kSlot};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = recvmmsg(natFD_, msgs, kFrameBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      open = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      break;
    }
    for (int i = 0; i < n && open; ++i) {
      if (msgs[i].msg_len == 0) {
        // An empty record is not the end: only a hang-up on the pair is.
        pollfd p{natFD_, POLLRDHUP, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP))) open = false;
        continue;
      }
      handleFrame(std::span<const uint8_t>(rxBuffer_.data() + size_t(i) * kSlot, msgs[i].msg_len), now);
    }
    releaseHeldWrites(now);
    flushFrames();
    // A short batch drained the socket; the level-triggered filter reports anything newer.
    if (size_t(n) < kFrameBatch) break;
  }
  releaseHeldWrites(now);
  return open;
}

void UserNAT::releaseHeldWrites(double now) {
  auto held = std::move(held_);
  held_.clear();
  for (auto& entry : held) {
    entry->held = false;
    entry->conn->releaseHostWrites(now);
    updateInterest(entry);
  }
}

void UserNAT::sendFrame(std::span<const uint8_t> frame) { sendFrame(UserNet::Bytes(frame.begin(), frame.end())); }

void UserNAT::sendFrame(UserNet::Bytes&& frame) {
  if (natFD_ < 0) return;
  outFrames_.push_back(std::move(frame));
  if (outFrames_.size() >= 64) flushFrames();
}

void UserNAT::flushFrames() {
  // One call hands a whole run of frames to the socket; a frame it refuses is dropped alone,
  // as a failed send of that frame would be.
  constexpr size_t kMax = 64;
  size_t next = 0;
  while (next < outFrames_.size()) {
    mmsghdr msgs[kMax];
    iovec iov[kMax];
    size_t count = std::min(kMax, outFrames_.size() - next);
    for (size_t i = 0; i < count; ++i) {
      auto& f = outFrames_[next + i];
      iov[i] = {f.data(), f.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int sent = sendmmsg(natFD_, msgs, unsigned(count), MSG_NOSIGNAL | MSG_DONTWAIT);
    next += sent > 0 ? size_t(sent) : 1;
  }
  outFrames_.clear();
}

void UserNAT::handleFrame(std::span<const uint8_t> frame, double now) {
  if (frame.size() < 14) return;
  const auto type = UserNet::etherType(static_cast<uint16_t>(frame[12] << 8 | frame[13]));
  if (!type) return;
  if (*type == UserNet::EtherType::arp) {
    auto arp = UserNet::parseARP(frame);
    if (arp && arp->op == 1 && (arp->targetIP == config_.gateway || arp->targetIP == config_.dns)) {
      guestMAC_ = arp->senderMAC;
      sendFrame(UserNet::arpReply(*arp, config_.mac));
    }
  } else if (*type == UserNet::EtherType::ipv6) {
    if (stats_.ipv6++ == 0)
      log_("usernat: konuk IPv6 gönderiyor; IPv6 desteklenmiyor, IPv6 çerçeveleri atılıyor (yalnız IPv4)");
  } else {
    auto ip = UserNet::parseIPv4(frame);
    if (!ip) return;
    if (ip->fragment) {
      auto info = UserNetReassembler::fragmentInfo(frame);
      if (!info) return;
      ip = reassembly_.accept(*ip, info->id, info->offset, info->more, now);
      if (!ip) return;
    }
    UserNet::MAC src;
    std::copy(frame.begin() + 6, frame.begin() + 12, src.begin());
    guestMAC_ = src;
    if (ip->proto == 1) {
      handleICMP(*ip, now);
    } else if (ip->proto == 6) {
      if (auto seg = UserNet::parseTCP(ip->payload)) handleTCP(*ip, *seg, now);
    } else if (ip->proto == 17) {
      if (auto udp = UserNet::parseUDP(ip->payload))
        handleUDP(*ip, *udp, UserNet::Bytes(frame.begin(), frame.end()), now);
    }
  }
}

void UserNAT::sendToGuest(uint32_t src, uint32_t dst, uint8_t proto, std::span<const uint8_t> payload,
                          std::optional<UserNet::MAC> dstMAC) {
  auto mac = dstMAC ? dstMAC : guestMAC_;
  if (!mac) return;
  for (auto& f : UserNet::ipv4Frames(*mac, config_.mac, src, dst, proto, payload, config_.mtu)) sendFrame(std::move(f));
}

std::optional<uint32_t> UserNAT::relayTarget(uint32_t dst, uint16_t port, double now) {
  if (dst == config_.gateway) {
    if (config_.hostLoopback.allows(port)) return UserNATForward::loopback;
    return std::nullopt;
  }
  if (dst == config_.dns) {
    if (port == 53) return resolverAddress(now);
    return std::nullopt;
  }
  if (dst < UserNet::ip(1, 0, 0, 0) || (dst >> 24) == 127 || dst >= UserNet::ip(224, 0, 0, 0)) return std::nullopt;
  if (((dst ^ config_.guest) & config_.mask) == 0) return std::nullopt;
  return dst;
}

void UserNAT::sendTCPReset(const UserNet::IPv4& ip, const UserNet::TCP& seg, uint32_t seq, uint32_t ack) {
  auto out = UserNet::tcpSegment(ip.dst, ip.src, seg.dstPort, seg.srcPort, seq, ack,
                                 UserNet::TCPFlags{UserNet::TCPFlags::rst | UserNet::TCPFlags::ack}, 0, std::nullopt, {});
  sendToGuest(ip.dst, ip.src, 6, out);
}

UserTCPConn::Emit UserNAT::emitter(uint32_t remote, uint16_t remotePort, uint16_t guestPort) {
  std::weak_ptr<UserNAT> weak = weak_from_this();
  return [weak, remote, remotePort, guestPort](const UserTCPConn::Segment& s) {
    auto self = weak.lock();
    if (!self) return;
    auto out = UserNet::tcpSegment(remote, self->config_.guest, remotePort, guestPort, s.seq, s.ack, s.flags, s.window, s.mss,
                                   s.payload);
    self->sendToGuest(remote, self->config_.guest, 6, out);
  };
}

void UserNAT::handleTCP(const UserNet::IPv4& ip, const UserNet::TCP& seg, double now) {
  using F = UserNet::TCPFlags;
  if (ip.src != config_.guest) return;
  TCPKey key{seg.srcPort, ip.dst, seg.dstPort};
  bool connectionRequest = seg.flags.has(F::syn) && !seg.flags.has(F::ack);
  auto it = tcp_.find(key);
  if (it != tcp_.end()) {
    auto entry = it->second;
    if (!connectionRequest || entry->conn->state() != UserTCPConn::State::established ||
        entry->conn->rcvNxt() == seg.seq + 1) {
      entry->conn->holdHostWrites();
      entry->conn->guestSegment(seg, now);
      // A held connection settles its host writes and interest once the run of frames ends.
      if (!entry->conn->isClosed()) {
        if (!entry->held) {
          entry->held = true;
          held_.push_back(entry);
        }
        return;
      }
      updateInterest(entry);
      return;
    }
    // The guest reuses the port for a new connection.
    entry->conn->reset();
    updateInterest(entry);
  } else if (!connectionRequest) {
    if (seg.flags.has(F::rst)) return;
    uint32_t ack = seg.seq + static_cast<uint32_t>(seg.payload.size()) + (seg.flags.has(F::fin) ? 1 : 0);
    sendTCPReset(ip, seg, seg.flags.has(F::ack) ? seg.ack : 0, ack);
    return;
  }
  if (ip.dst == config_.gateway && !config_.hostLoopback.allows(seg.dstPort)) {
    logBlocked("tcp", seg.dstPort);
    sendTCPReset(ip, seg, 0, seg.seq + 1);
    return;
  }
  if (tcp_.size() < kMaxTCP) {
    if (auto target = relayTarget(ip.dst, seg.dstPort, now)) {
      if (auto sock = PosixTCPSocket::connectTo(*target, seg.dstPort)) {
        auto conn = std::make_unique<UserTCPConn>(sock, seg, static_cast<uint32_t>(random_()), now,
                                                  emitter(ip.dst, seg.dstPort, seg.srcPort));
        addTCP(key, std::move(conn), sock);
        ++stats_.tcp;
        return;
      }
    }
  }
  sendTCPReset(ip, seg, 0, seg.seq + 1);
}

void UserNAT::addTCP(const TCPKey& key, std::unique_ptr<UserTCPConn> conn, std::shared_ptr<PosixTCPSocket> sock) {
  auto entry = std::make_shared<TCPEntry>();
  entry->key = key;
  entry->conn = std::move(conn);
  entry->sock = std::move(sock);
  entry->token = addHandler({HandlerKind::tcp, entry, {}, {}});
  tcp_[key] = entry;
  updateInterest(entry);
}

void UserNAT::updateInterest(const std::shared_ptr<TCPEntry>& entry) {
  if (entry->conn->isClosed()) {
    if (entry->registered) epoll_ctl(ep_, EPOLL_CTL_DEL, entry->sock->fd(), nullptr);  // fails once the socket is closed
    entry->registered = false;
    handlers_.erase(entry->token);
    auto it = tcp_.find(entry->key);
    if (it != tcp_.end() && it->second == entry) tcp_.erase(it);
    return;
  }
  bool wantRead = entry->readOn ? entry->conn->wantsRead() : entry->conn->wantsReadResumed();
  bool wantWrite = entry->conn->wantsWrite();
  if (wantRead == entry->readOn && wantWrite == entry->writeOn) return;
  entry->readOn = wantRead;
  entry->writeOn = wantWrite;
  // epoll reports errors and hang-ups even without interest, so a socket that wants nothing
  // leaves the set instead of keeping a registration with no events.
  epoll_event ev{};
  ev.events = (wantRead ? uint32_t(EPOLLIN) : 0u) | (wantWrite ? uint32_t(EPOLLOUT) : 0u);
  ev.data.u64 = entry->token;
  if (!wantRead && !wantWrite) {
    epoll_ctl(ep_, EPOLL_CTL_DEL, entry->sock->fd(), nullptr);
    entry->registered = false;
  } else {
    epoll_ctl(ep_, entry->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, entry->sock->fd(), &ev);
    entry->registered = true;
  }
}

void UserNAT::tcpEvent(const std::shared_ptr<TCPEntry>& entry, uint32_t events, double now) {
  auto& conn = *entry->conn;
  if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && entry->writeOn && !conn.isClosed()) {
    if (conn.state() == UserTCPConn::State::connecting) conn.connectFinished(entry->sock->connectError() == 0, now);
    else conn.hostWritable(now);
  }
  if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) && entry->readOn &&
      (conn.state() == UserTCPConn::State::synReceived || conn.state() == UserTCPConn::State::established))
    conn.hostReadable(now);
  updateInterest(entry);
}

void UserNAT::tick(double now) {
  // A snapshot of the entries only (not a copy of the table), as a step may remove entries.
  std::vector<std::shared_ptr<TCPEntry>> snapshot;
  snapshot.reserve(tcp_.size());
  for (const auto& [key, entry] : tcp_) snapshot.push_back(entry);
  for (auto& entry : snapshot) {
    auto& conn = *entry->conn;
    conn.tick(now);
    if (!conn.isClosed() && conn.hostEOF() && now - conn.lastActivity() > 240) conn.reset();
    if (conn.state() == UserTCPConn::State::connecting && now - conn.lastActivity() > 30) conn.reset();
    updateInterest(entry);
  }
  expireRelays(now);
  reassembly_.expire(now);
}

void UserNAT::teardown() {
  for (auto& [key, entry] : tcp_)
    if (!entry->conn->isClosed()) entry->sock->close();
  tcp_.clear();
  for (auto& [key, entry] : udp_) ::close(entry->fd);
  udp_.clear();
  udpFwd_.clear();
  udpFwdByPeer_.clear();
  handlers_.clear();
  held_.clear();
  outFrames_.clear();
  reassembly_ = UserNetReassembler();
  for (auto& l : listeners_) {
    if (l->fd >= 0) ::close(l->fd);
    l->fd = -1;
  }
  if (icmpFD_ >= 0) ::close(icmpFD_);
  icmpFD_ = -1;
  if (ep_ >= 0) ::close(ep_);
  ep_ = -1;
  if (natFD_ >= 0) ::close(natFD_);
  natFD_ = -1;
}

void UserNAT::logBlocked(const std::string& proto, uint16_t port) {
  if (++loopbackBlocked_ <= 4)
    log_("usernat: konuk → Mac yerel servisi " + proto + " :" + std::to_string(port) +
         " engellendi (Mac'in yerel servislerine erişim: " + config_.hostLoopback.description() +
         "; ayar: Yapılandırma > Ağ)");
}

}  // namespace vmnetd
