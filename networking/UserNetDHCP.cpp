#include "networking/UserNetDHCP.h"

#include <algorithm>

namespace vmnetd::UserNetDHCP {

namespace {

uint32_t rd32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void option(std::vector<uint8_t>& b, uint8_t code, const std::vector<uint32_t>& values) {
  b.push_back(code);
  b.push_back(static_cast<uint8_t>(values.size() * 4));
  for (uint32_t v : values)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
}

constexpr uint8_t kCookie[4] = {99, 130, 83, 99};

}  // namespace

std::optional<MessageType> messageType(uint8_t raw) {
  if (raw < 1 || raw > 8) return std::nullopt;
  return static_cast<MessageType>(raw);
}

std::optional<Request> parse(std::span<const uint8_t> m) {
  if (m.size() < 241 || m[0] != 1 || m[1] != 1 || m[2] != 6) return std::nullopt;
  for (int i = 0; i < 4; ++i)
    if (m[236 + i] != kCookie[i]) return std::nullopt;
  Request r;
  std::optional<MessageType> type;
  size_t i = 240;
  while (i < m.size()) {
    uint8_t kind = m[i];
    if (kind == 0) {
      ++i;
      continue;
    }
    if (kind == 255 || i + 1 >= m.size()) break;
    size_t len = m[i + 1];
    if (i + 2 + len > m.size()) break;
    if (kind == 53 && len == 1) type = messageType(m[i + 2]);
    else if (kind == 50 && len == 4) r.requestedIP = rd32(m, i + 2);
    else if (kind == 54 && len == 4) r.serverID = rd32(m, i + 2);
    i += 2 + len;
  }
  if (!type) return std::nullopt;
  r.type = *type;
  r.xid = rd32(m, 4);
  r.flags = static_cast<uint16_t>(m[10] << 8 | m[11]);
  r.ciaddr = rd32(m, 12);
  std::copy(m.begin() + 28, m.begin() + 34, r.chaddr.begin());
  return r;
}

std::optional<std::vector<uint8_t>> reply(const Request& req, const Config& cfg) {
  MessageType answer;
  bool inform = false;
  switch (req.type) {
    case MessageType::discover: answer = MessageType::offer; break;
    case MessageType::inform:
      answer = MessageType::ack;
      inform = true;
      break;
    case MessageType::request: {
      if (req.serverID && *req.serverID != cfg.serverIP) return std::nullopt;  // the client chose another server
      uint32_t asked = req.requestedIP ? *req.requestedIP : req.ciaddr;
      answer = (asked == 0 || asked == cfg.guestIP) ? MessageType::ack : MessageType::nak;
      break;
    }
    default: return std::nullopt;
  }
  bool nak = answer == MessageType::nak;
  std::vector<uint8_t> b(240, 0);
  b[0] = 2;
  b[1] = 1;
  b[2] = 6;
  put32(b, 4, req.xid);
  b[10] = static_cast<uint8_t>(req.flags >> 8);
  b[11] = static_cast<uint8_t>(req.flags);
  if (inform) put32(b, 12, req.ciaddr);
  if (!nak && !inform) put32(b, 16, cfg.guestIP);
  put32(b, 20, cfg.serverIP);
  std::copy(req.chaddr.begin(), req.chaddr.end(), b.begin() + 28);
  std::copy(std::begin(kCookie), std::end(kCookie), b.begin() + 236);

  b.insert(b.end(), {53, 1, static_cast<uint8_t>(answer)});
  option(b, 54, {cfg.serverIP});
  if (!nak && !inform) {
    option(b, 51, {cfg.leaseSeconds});
    option(b, 58, {cfg.leaseSeconds / 2});
    option(b, 59, {cfg.leaseSeconds / 8 * 7});
  }
  if (!nak) {
    option(b, 1, {cfg.mask});
    option(b, 3, {cfg.router});
    // At most 63 addresses fit one option's length byte.
    if (!cfg.dns.empty()) option(b, 6, std::vector<uint32_t>(cfg.dns.begin(), cfg.dns.begin() + std::min<size_t>(cfg.dns.size(), 63)));
  }
  b.push_back(255);
  if (b.size() < 300) b.resize(300, 0);
  return b;
}

}  // namespace vmnetd::UserNetDHCP
