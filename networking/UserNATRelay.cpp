// The connectionless side of the user-mode NAT: DHCP, UDP and DNS relays, ICMP echo.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "networking/SocketAddress.h"
#include "networking/UserNAT.h"
#include "networking/UserNATDNS.h"
#include "networking/UserNetDHCP.h"

namespace vmnetd {

namespace {

constexpr size_t kMaxUDP = 1024;
constexpr size_t kMaxICMPPending = 4096;
const uint32_t kFallbackDNS = UserNet::ip(1, 1, 1, 1);

const char* typeName(UserNetDHCP::MessageType t) {
  switch (t) {
    case UserNetDHCP::MessageType::discover: return "discover";
    case UserNetDHCP::MessageType::offer: return "offer";
    case UserNetDHCP::MessageType::request: return "request";
    case UserNetDHCP::MessageType::decline: return "decline";
    case UserNetDHCP::MessageType::ack: return "ack";
    case UserNetDHCP::MessageType::nak: return "nak";
    case UserNetDHCP::MessageType::release: return "release";
    case UserNetDHCP::MessageType::inform: return "inform";
  }
  return "?";
}

// A full socket buffer or a short memory: the datagram is lost as on a busy link, and the guest's
// own retry or time-out covers it. Any other error says the destination cannot be reached now.
bool transientSendError(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == ENOMEM || error == EINTR;
}

}  // namespace

std::optional<uint32_t> UserNATResolver::firstIPv4Nameserver(const std::string& original) {
  // The line breaks beyond ASCII (NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR) end a line as well.
  std::string text;
  text.reserve(original.size());
  for (size_t i = 0; i < original.size(); ++i) {
    if (original.compare(i, 2, "\xC2\x85") == 0) {
      text.push_back('\n');
      i += 1;
    } else if (original.compare(i, 3, "\xE2\x80\xA8") == 0 || original.compare(i, 3, "\xE2\x80\xA9") == 0) {
      text.push_back('\n');
      i += 2;
    } else {
      text.push_back(original[i]);
    }
  }
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\n\r\v\f", start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::vector<std::string> words;
    std::string word;
    for (char c : line + " ") {
      if (c == ' ' || c == '\t') {
        if (!word.empty()) words.push_back(word);
        word.clear();
      } else {
        word.push_back(c);
      }
    }
    if (words.size() >= 2 && words[0] == "nameserver")
      if (auto ip = UserNet::parseIP(words[1])) return ip;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

uint32_t UserNAT::resolverAddress(double now) {
  if (now - resolver_.second < 10 && resolver_.first != 0) return resolver_.first;
  uint32_t address = kFallbackDNS;
  std::ifstream in(resolvConfPath_);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    address = UserNATResolver::firstIPv4Nameserver(ss.str()).value_or(kFallbackDNS);
  }
  resolver_ = {address, now};
  return address;
}

void UserNAT::handleUDP(const UserNet::IPv4& ip, const UserNet::UDP& udp, const UserNet::Bytes&, double now) {
  if (udp.dstPort == 67) {
    auto request = UserNetDHCP::parse(udp.payload);
    if (!request) return;
    UserNetDHCP::Config dhcp{config_.gateway, config_.guest, config_.mask, config_.gateway, {config_.dns}, 86400};
    auto reply = UserNetDHCP::reply(*request, dhcp);
    if (!reply) return;
    if (++stats_.dhcp <= 4)
      log_(std::string("usernat: DHCP ") + typeName(request->type) + " → " + UserNet::ipString(config_.guest));
    uint32_t broadcast = UserNet::ip(255, 255, 255, 255);
    // Addressed by the request's hardware address: the guest's MAC may not be known yet.
    sendToGuest(config_.gateway, broadcast, 17, UserNet::udpSegment(config_.gateway, broadcast, 67, 68, *reply), request->chaddr);
    return;
  }
  if (ip.src != config_.guest) return;
  UDPKey key{udp.srcPort, ip.dst, udp.dstPort};
  if (auto fwd = udpFwd_.find(key); fwd != udpFwd_.end()) {
    auto& session = *fwd->second;
    session.last = now;
    sockaddr_in to = inetAddress(session.peer.ip, session.peer.port);
    (void)sendto(session.listener->fd, udp.payload.data(), udp.payload.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                 sizeof(to));
    return;
  }
  auto target = relayTarget(ip.dst, udp.dstPort, now);
  if (!target) {
    if (ip.dst == config_.gateway) {
      logBlocked("udp", udp.dstPort);
      sendToGuest(config_.gateway, config_.guest, 1, icmpUnreachable(ip, 3));
    }
    return;
  }
  auto it = udp_.find(key);
  std::shared_ptr<UDPEntry> entry;
  if (it != udp_.end()) {
    entry = it->second;
  } else {
    if (udp_.size() >= kMaxUDP) return;
    int fd = relaySockets_.connectUDP(*target, udp.dstPort);
    if (fd < 0) {
      answerUnrelayable(ip, udp, *target, -fd);
      return;
    }
    entry = std::make_shared<UDPEntry>();
    entry->key = key;
    entry->fd = fd;
    entry->last = now;
    entry->target = *target;
    entry->token = addHandler({HandlerKind::udp, {}, entry, {}});
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = entry->token;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    udp_[key] = entry;
    ++stats_.udp;
  }
  entry->last = now;
  // Enough of a DNS query for its question, and of any datagram for an ICMP quote.
  const size_t kept = std::min<size_t>(udp.payload.size(), 512);
  entry->lastUDP = {udp.srcPort, udp.dstPort, UserNet::Bytes(udp.payload.begin(), udp.payload.begin() + ptrdiff_t(kept))};
  entry->lastIP = {ip.src, ip.dst, ip.proto, ip.ttl,
                   UserNet::Bytes(ip.payload.begin(), ip.payload.begin() + ptrdiff_t(std::min<size_t>(ip.payload.size(), 8 + kept)))};
  if (int sent = relaySockets_.send(entry->fd, udp.payload); sent < 0 && !transientSendError(-sent))
    answerUnrelayable(ip, udp, *target, -sent);
}

// A datagram that cannot be relayed is answered at once, as a resolver or a router would: a
// dropped query would leave the guest waiting out its resolver's time-out on every lookup.
void UserNAT::answerUnrelayable(const UserNet::IPv4& ip, const UserNet::UDP& udp, uint32_t target, int error) {
  const bool dns = ip.dst == config_.dns && udp.dstPort == 53;
  if (relayErrorsLogged_.insert(error).second) {
    log_("usernat: UDP aktarılamadı (" + UserNet::ipString(target) + ":" + std::to_string(udp.dstPort) + "): " +
         std::strerror(error) + "; konuğa hemen " + (dns ? "DNS SERVFAIL" : "ICMP ulaşılamaz") +
         " yanıtı veriliyor (bu hata bir kez yazılır)");
  }
  if (dns) {
    // What is no query gets no answer, as from a name server.
    if (auto reply = UserNATDNS::failure(udp.payload))
      sendToGuest(config_.dns, config_.guest, 17, UserNet::udpSegment(config_.dns, config_.guest, 53, udp.srcPort, *reply));
    return;
  }
  // Code 0 network, 1 host, 3 port unreachable; 13 administratively prohibited for a refusal by policy.
  uint8_t code = 1;
  if (error == ENETUNREACH || error == ENETDOWN) code = 0;
  else if (error == ECONNREFUSED) code = 3;
  else if (error == EACCES || error == EPERM) code = 13;
  sendToGuest(config_.gateway, config_.guest, 1, icmpUnreachable(ip, code));
}

void UserNAT::udpReadable(const std::shared_ptr<UDPEntry>& entry, double now) {
  auto& buf = rxBuffer_;
  while (true) {
    ssize_t n = recv(entry->fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      // The host refused what was sent (no name server listening, no route further on).
      if (!entry->lastIP.payload.empty()) answerUnrelayable(entry->lastIP, entry->lastUDP, entry->target, errno);
      break;
    }
    if (n < 1) break;
    entry->last = now;
    auto seg = UserNet::udpSegment(entry->key.dst, config_.guest, entry->key.dport, entry->key.gport,
                                   std::span<const uint8_t>(buf.data(), size_t(n)));
    sendToGuest(entry->key.dst, config_.guest, 17, seg);
  }
}

void UserNAT::handleICMP(const UserNet::IPv4& ip, double now) {
  const auto& p = ip.payload;
  if (p.size() < 8 || p[0] != 8 || ip.src != config_.guest) return;
  std::span<const uint8_t> rest(p.data() + 4, p.size() - 4);
  if (ip.dst == config_.gateway || ip.dst == config_.dns) {
    sendToGuest(ip.dst, ip.src, 1, UserNet::icmpEcho(0, rest));
    return;
  }
  if (icmpFD_ < 0) return;
  auto target = relayTarget(ip.dst, 0, now);
  if (!target) return;
  uint16_t id = static_cast<uint16_t>(p[4] << 8 | p[5]);
  uint16_t seq = static_cast<uint16_t>(p[6] << 8 | p[7]);
  std::string key = std::to_string(*target) + "/" + std::to_string(seq);
  if (!icmpPending_.count(key) && icmpPending_.size() >= kMaxICMPPending) return;
  icmpPending_[key] = {id, now};
  auto msg = UserNet::icmpEcho(8, rest);
  sockaddr_in to = inetAddress(*target, 0);
  (void)sendto(icmpFD_, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  ++stats_.icmp;
}

void UserNAT::readICMPReplies() {
  auto& buf = rxBuffer_;
  while (true) {
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(icmpFD_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 1) break;
    std::span<const uint8_t> m(buf.data(), size_t(n));
    if (m.size() >= 20 && (m[0] >> 4) == 4) {
      size_t h = size_t(m[0] & 0x0F) * 4;
      if (h < 20 || h > m.size()) continue;
      m = m.subspan(h);
    }
    if (m.size() < 8 || m[0] != 0) continue;
    uint32_t sender = ntohl(from.sin_addr.s_addr);
    std::string key = std::to_string(sender) + "/" + std::to_string(m[6] << 8 | m[7]);
    auto it = icmpPending_.find(key);
    if (it == icmpPending_.end()) continue;
    uint16_t guestID = it->second.first;
    icmpPending_.erase(it);
    UserNet::Bytes rest(m.begin() + 4, m.end());
    rest[0] = static_cast<uint8_t>(guestID >> 8);
    rest[1] = static_cast<uint8_t>(guestID);
    sendToGuest(sender, config_.guest, 1, UserNet::icmpEcho(0, rest));
  }
}

UserNet::Bytes UserNAT::icmpUnreachable(const UserNet::IPv4& ip, uint8_t code) {
  UserNet::Bytes m = {3, code, 0, 0, 0, 0, 0, 0};
  // The datagram's length is its UDP header's: the payload kept for a later refusal is cut short.
  const auto& udp = ip.payload;
  size_t length = udp.size() >= 8 ? size_t(udp[4] << 8 | udp[5]) : udp.size();
  size_t total = std::min<size_t>(20 + length, 65535);
  UserNet::Bytes h = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 0, 0, 0, ip.ttl, ip.proto, 0, 0};
  for (uint32_t a : {ip.src, ip.dst})
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(a >> (24 - 8 * i)));
  uint16_t hs = UserNet::checksum(h, 0);
  h[10] = static_cast<uint8_t>(hs >> 8);
  h[11] = static_cast<uint8_t>(hs);
  m.insert(m.end(), h.begin(), h.end());
  m.insert(m.end(), ip.payload.begin(), ip.payload.begin() + static_cast<ptrdiff_t>(std::min<size_t>(8, ip.payload.size())));
  uint16_t cs = UserNet::checksum(m, 0);
  m[2] = static_cast<uint8_t>(cs >> 8);
  m[3] = static_cast<uint8_t>(cs);
  return m;
}

void UserNAT::expireRelays(double now) {
  auto snapshot = udp_;
  for (auto& [key, entry] : snapshot) {
    double idle = now - entry->last;
    if (idle > (key.dport == 53 ? 15 : 90)) {
      ::close(entry->fd);
      handlers_.erase(entry->token);
      udp_.erase(key);
    }
  }
  std::erase_if(icmpPending_, [&](const auto& kv) { return now - kv.second.second >= 15; });
  for (auto it = udpFwd_.begin(); it != udpFwd_.end();) {
    if (now - it->second->last > 90) {
      udpFwdByPeer_.erase(it->second->peer);
      it = udpFwd_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace vmnetd
