#include "networking/UserNet.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <charconv>

namespace vmnetd::UserNet {

namespace {

// The IPv4 identification counter. Every network's NAT thread and any other caller of the
// packet builders share it, so it is taken atomically.
std::atomic<uint16_t> gNextID{1};

uint16_t rd16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t rd32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}
void set16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

uint64_t sumWords(std::span<const uint8_t> bytes, uint64_t sum) {
  // Eight bytes per step in host order: the one's-complement sum does not depend on the byte
  // order of its words except for a swap of the folded result.
  const uint8_t* p = bytes.data();
  size_t n = bytes.size(), i = 0;
  uint64_t wide = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    wide += (w & 0xFFFFFFFF) + (w >> 32);
  }
  while (wide > 0xFFFF) wide = (wide >> 16) + (wide & 0xFFFF);
  if constexpr (std::endian::native == std::endian::little) wide = (wide & 0xFF) << 8 | wide >> 8;
  sum += wide;
  for (; i + 1 < n; i += 2) sum += uint64_t(p[i]) << 8 | p[i + 1];
  if (i < n) sum += uint64_t(p[i]) << 8;
  return sum;
}

uint16_t finish(uint64_t sum) {
  while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
  return static_cast<uint16_t>(~sum);
}

uint64_t pseudoSum(uint32_t src, uint32_t dst, size_t length, uint8_t proto) {
  return uint64_t(src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + length + proto;
}

}  // namespace

std::optional<EtherType> etherType(uint16_t raw) {
  switch (raw) {
    case 0x0800: return EtherType::ipv4;
    case 0x0806: return EtherType::arp;
    case 0x86DD: return EtherType::ipv6;
    default: return std::nullopt;
  }
}

uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d; }

std::string ipString(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) + "." +
         std::to_string(a & 0xFF);
}

std::optional<uint32_t> parseIP(std::string_view text) {
  uint32_t out = 0;
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (parts == 4 || part.empty()) return std::nullopt;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || p != part.data() + part.size() || v > 255) return std::nullopt;
    out = out << 8 | v;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 4) return std::nullopt;
  return out;
}

std::optional<ARP> parseARP(std::span<const uint8_t> f) {
  if (f.size() < 42 || rd16(f, 12) != 0x0806 || rd16(f, 14) != 1 || rd16(f, 16) != 0x0800 || f[18] != 6 || f[19] != 4)
    return std::nullopt;
  ARP a;
  a.op = rd16(f, 20);
  std::copy(f.begin() + 22, f.begin() + 28, a.senderMAC.begin());
  a.senderIP = rd32(f, 28);
  a.targetIP = rd32(f, 38);
  return a;
}

Bytes arpReply(const ARP& req, const MAC& myMAC) {
  Bytes body;
  body.reserve(28);
  put16(body, 1);
  put16(body, 0x0800);
  body.push_back(6);
  body.push_back(4);
  put16(body, 2);
  body.insert(body.end(), myMAC.begin(), myMAC.end());
  put32(body, req.targetIP);
  body.insert(body.end(), req.senderMAC.begin(), req.senderMAC.end());
  put32(body, req.senderIP);
  return ethernet(req.senderMAC, myMAC, EtherType::arp, body);
}

std::optional<IPv4> parseIPv4(std::span<const uint8_t> f) {
  if (f.size() < 34 || rd16(f, 12) != 0x0800) return std::nullopt;
  if ((f[14] >> 4) != 4 || (f[14] & 0x0F) < 5) return std::nullopt;
  size_t headerLen = size_t(f[14] & 0x0F) * 4;
  size_t total = rd16(f, 16);
  if (total < headerLen || f.size() < 14 + total) return std::nullopt;
  IPv4 p;
  p.src = rd32(f, 26);
  p.dst = rd32(f, 30);
  p.ttl = f[22];
  p.proto = f[23];
  p.payload.assign(f.begin() + static_cast<ptrdiff_t>(14 + headerLen), f.begin() + static_cast<ptrdiff_t>(14 + total));
  p.fragment = (f[20] & 0x3F) != 0 || f[21] != 0;
  return p;
}

std::optional<UDP> parseUDP(std::span<const uint8_t> b) {
  if (b.size() < 8) return std::nullopt;
  size_t len = rd16(b, 4);
  if (len < 8 || len > b.size()) return std::nullopt;
  UDP u;
  u.srcPort = rd16(b, 0);
  u.dstPort = rd16(b, 2);
  u.payload.assign(b.begin() + 8, b.begin() + static_cast<ptrdiff_t>(len));
  return u;
}

std::optional<TCP> parseTCP(std::span<const uint8_t> b) {
  if (b.size() < 20 || b[12] < 0x50) return std::nullopt;
  size_t headerLen = size_t(b[12] >> 4) * 4;
  if (headerLen > b.size()) return std::nullopt;
  TCP t;
  t.srcPort = rd16(b, 0);
  t.dstPort = rd16(b, 2);
  t.seq = rd32(b, 4);
  t.ack = rd32(b, 8);
  t.flags.rawValue = b[13] & 0x3F;
  t.window = rd16(b, 14);
  t.payload.assign(b.begin() + static_cast<ptrdiff_t>(headerLen), b.end());
  // A malformed option list only ends the walk; it never rejects the segment.
  size_t i = 20;
  while (i < headerLen) {
    uint8_t kind = b[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= headerLen) break;
    size_t len = b[i + 1];
    if (len < 2 || i + len > headerLen) break;
    if (kind == 2 && len == 4) t.mss = rd16(b, i + 2);
    i += len;
  }
  return t;
}

Bytes ethernet(const MAC& dst, const MAC& src, EtherType type, std::span<const uint8_t> payload) {
  Bytes f;
  f.reserve(14 + payload.size());
  f.insert(f.end(), dst.begin(), dst.end());
  f.insert(f.end(), src.begin(), src.end());
  put16(f, static_cast<uint16_t>(type));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

namespace {

// The packets of ipv4Packets, each placed after `prefix` (nothing, or an Ethernet header).
std::vector<Bytes> buildIPv4(std::span<const uint8_t> prefix, uint32_t src, uint32_t dst, uint8_t proto,
                             std::span<const uint8_t> payload, int mtu, std::optional<uint16_t> id) {
  uint16_t ident = id ? *id : static_cast<uint16_t>(gNextID.fetch_add(1, std::memory_order_relaxed) + 1);
  size_t chunk = size_t((std::max(mtu, 68) - 20) / 8 * 8);
  std::vector<Bytes> packets;
  packets.reserve(payload.size() / chunk + 1);
  size_t off = 0;
  const size_t at = prefix.size();
  do {
    size_t len = std::min(chunk, payload.size() - off);
    bool more = off + len < payload.size();
    uint16_t flagsOffset = static_cast<uint16_t>(off / 8);
    if (more) flagsOffset |= 0x2000;
    else if (off == 0) flagsOffset |= 0x4000;
    Bytes p;
    p.reserve(at + 20 + len);
    p.insert(p.end(), prefix.begin(), prefix.end());
    p.push_back(0x45);
    p.push_back(0);
    put16(p, static_cast<uint16_t>(20 + len));
    put16(p, ident);
    put16(p, flagsOffset);
    p.push_back(64);
    p.push_back(proto);
    put16(p, 0);
    put32(p, src);
    put32(p, dst);
    set16(p, at + 10, checksum(p, at, 20));
    p.insert(p.end(), payload.begin() + static_cast<ptrdiff_t>(off), payload.begin() + static_cast<ptrdiff_t>(off + len));
    packets.push_back(std::move(p));
    off += len;
  } while (off < payload.size());
  return packets;
}

}  // namespace

std::vector<Bytes> ipv4Packets(uint32_t src, uint32_t dst, uint8_t proto, std::span<const uint8_t> payload, int mtu,
                               std::optional<uint16_t> id) {
  return buildIPv4({}, src, dst, proto, payload, mtu, id);
}

std::vector<Bytes> ipv4Frames(const MAC& dstMAC, const MAC& srcMAC, uint32_t src, uint32_t dst, uint8_t proto,
                              std::span<const uint8_t> payload, int mtu, std::optional<uint16_t> id) {
  uint8_t header[14];
  std::copy(dstMAC.begin(), dstMAC.end(), header);
  std::copy(srcMAC.begin(), srcMAC.end(), header + 6);
  header[12] = 0x08;
  header[13] = 0x00;
  return buildIPv4(header, src, dst, proto, payload, mtu, id);
}

Bytes udpSegment(uint32_t src, uint32_t dst, uint16_t srcPort, uint16_t dstPort, std::span<const uint8_t> payload) {
  Bytes s;
  s.reserve(8 + payload.size());
  put16(s, srcPort);
  put16(s, dstPort);
  put16(s, static_cast<uint16_t>(8 + payload.size()));
  put16(s, 0);
  s.insert(s.end(), payload.begin(), payload.end());
  uint16_t sum = finish(sumWords(s, pseudoSum(src, dst, s.size(), 17)));
  set16(s, 6, sum == 0 ? 0xFFFF : sum);
  return s;
}

Bytes tcpSegment(uint32_t src, uint32_t dst, uint16_t srcPort, uint16_t dstPort, uint32_t seq, uint32_t ack,
                 TCPFlags flags, uint16_t window, std::optional<uint16_t> mss, std::span<const uint8_t> payload) {
  Bytes s;
  s.reserve(24 + payload.size());
  put16(s, srcPort);
  put16(s, dstPort);
  put32(s, seq);
  put32(s, ack);
  s.push_back(mss ? 0x60 : 0x50);
  s.push_back(flags.rawValue);
  put16(s, window);
  put16(s, 0);
  put16(s, 0);
  if (mss) {
    s.push_back(2);
    s.push_back(4);
    put16(s, *mss);
  }
  s.insert(s.end(), payload.begin(), payload.end());
  set16(s, 16, finish(sumWords(s, pseudoSum(src, dst, s.size(), 6))));
  return s;
}

Bytes icmpEcho(uint8_t type, std::span<const uint8_t> rest) {
  Bytes m;
  m.reserve(4 + rest.size());
  m.push_back(type);
  m.push_back(0);
  put16(m, 0);
  m.insert(m.end(), rest.begin(), rest.end());
  set16(m, 2, checksum(m, 0));
  return m;
}

uint16_t checksum(std::span<const uint8_t> bytes, size_t start, std::optional<size_t> length) {
  if (start > bytes.size()) return finish(0);
  size_t len = length ? std::min(*length, bytes.size() - start) : bytes.size() - start;
  return finish(sumWords(bytes.subspan(start, len), 0));
}

}  // namespace vmnetd::UserNet
