#pragma once
// Byte-level encodings of the user-mode NAT: parsers that turn a guest frame or an IPv4
// payload into a small record, and builders of Ethernet frames, IPv4 packets (fragmented to the
// link MTU), UDP datagrams, TCP segments and ICMP echo messages with their checksums. Parsers
// never verify checksums (frames come from the local virtio-net device); builders always fill
// them in. Nothing here throws: unusable input gives nothing.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vmnetd {

namespace UserNet {

using Bytes = std::vector<uint8_t>;
using MAC = std::array<uint8_t, 6>;

enum class EtherType : uint16_t { ipv4 = 0x0800, arp = 0x0806, ipv6 = 0x86DD };
std::optional<EtherType> etherType(uint16_t raw);

struct IPv4 {
  uint32_t src = 0;
  uint32_t dst = 0;
  uint8_t proto = 0;
  uint8_t ttl = 0;
  Bytes payload;
  bool fragment = false;
  bool operator==(const IPv4&) const = default;
};

struct ARP {
  uint16_t op = 0;
  MAC senderMAC{};
  uint32_t senderIP = 0;
  uint32_t targetIP = 0;
  bool operator==(const ARP&) const = default;
};

struct UDP {
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  Bytes payload;
  bool operator==(const UDP&) const = default;
};

struct TCPFlags {
  uint8_t rawValue = 0;
  static constexpr uint8_t fin = 0x01, syn = 0x02, rst = 0x04, psh = 0x08, ack = 0x10;
  bool has(uint8_t f) const { return (rawValue & f) == f; }
  bool operator==(const TCPFlags&) const = default;
};

struct TCP {
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  TCPFlags flags;
  uint16_t window = 0;
  std::optional<uint16_t> mss;
  Bytes payload;
  bool operator==(const TCP&) const = default;
};

uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
std::string ipString(uint32_t address);
std::optional<uint32_t> parseIP(std::string_view text);

std::optional<ARP> parseARP(std::span<const uint8_t> frame);
Bytes arpReply(const ARP& request, const MAC& myMAC);
std::optional<IPv4> parseIPv4(std::span<const uint8_t> frame);
std::optional<UDP> parseUDP(std::span<const uint8_t> payload);
std::optional<TCP> parseTCP(std::span<const uint8_t> payload);

Bytes ethernet(const MAC& dst, const MAC& src, EtherType type, std::span<const uint8_t> payload);
// One or more packets (header and chunk, no Ethernet header), in offset order. The payload
// must be shorter than 2^19 bytes.
std::vector<Bytes> ipv4Packets(uint32_t src, uint32_t dst, uint8_t proto, std::span<const uint8_t> payload, int mtu,
                               std::optional<uint16_t> id = std::nullopt);
// The same packets, each already in its Ethernet frame (type IPv4): what ethernet(...) around
// each of ipv4Packets(...) gives, built without the intermediate copies.
std::vector<Bytes> ipv4Frames(const MAC& dstMAC, const MAC& srcMAC, uint32_t src, uint32_t dst, uint8_t proto,
                              std::span<const uint8_t> payload, int mtu, std::optional<uint16_t> id = std::nullopt);
Bytes udpSegment(uint32_t src, uint32_t dst, uint16_t srcPort, uint16_t dstPort, std::span<const uint8_t> payload);
Bytes tcpSegment(uint32_t src, uint32_t dst, uint16_t srcPort, uint16_t dstPort, uint32_t seq, uint32_t ack,
                 TCPFlags flags, uint16_t window, std::optional<uint16_t> mss, std::span<const uint8_t> payload);
Bytes icmpEcho(uint8_t type, std::span<const uint8_t> rest);
uint16_t checksum(std::span<const uint8_t> bytes, size_t start, std::optional<size_t> length = std::nullopt);

}  // namespace UserNet

}  // namespace vmnetd
