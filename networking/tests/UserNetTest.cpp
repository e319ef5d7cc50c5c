/*
 * Checks the packet codec from both sides: parsers for addresses, ARP, IPv4, UDP and TCP against
 * byte tables, and the builders against scapy, which reads the frames from temporary files.
 * Building goes in layers, from a UDP, TCP or ICMP segment through ipv4Packets, which splits it to
 * the MTU, to ethernet; ipv4Frames does the last two in one call. Both take identifications from
 * one shared counter, so tests compare differences or pass a fixed number.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "TestSupport.h"
#include "networking/UserNet.h"

using namespace vmnetd;
using namespace vmnetd::UserNet;

namespace {

const MAC kNetGuestMAC = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const MAC kNetGatewayMAC = {0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};
const uint32_t kGuestIP = ip(10, 0, 2, 15), kGatewayIP = ip(10, 0, 2, 2);

// ethernet takes the destination first, then the source.
Bytes frameOf(const Bytes& packet) { return ethernet(kNetGuestMAC, kNetGatewayMAC, EtherType::ipv4, packet); }

// An IPv4 frame with a hand-set flags/offset word and total length.
Bytes rawIPv4(uint16_t flagsOffset, size_t payloadLen, size_t extra = 0, uint8_t vihl = 0x45, std::optional<uint16_t> total = {}) {
  // The IP header is written by hand to allow values the builder would not produce. It is 20 bytes
  // long whatever vihl claims, extra adds bytes beyond the total length, and total overrides that
  // length. The checksum bytes stay 0, so these tests count on parseIPv4 not checking them.
  Bytes f = ethernet(kNetGuestMAC, kNetGatewayMAC, EtherType::ipv4, {});
  Bytes h(20, 0);
  h[0] = vihl;
  uint16_t t = total ? *total : static_cast<uint16_t>(20 + payloadLen);
  h[2] = t >> 8, h[3] = t & 0xFF;
  h[6] = flagsOffset >> 8, h[7] = flagsOffset & 0xFF;
  h[8] = 33, h[9] = 17;
  h[12] = 10, h[14] = 2, h[15] = 15, h[16] = 10, h[18] = 2, h[19] = 2;
  f.insert(f.end(), h.begin(), h.end());
  for (size_t i = 0; i < payloadLen + extra; ++i) f.push_back(static_cast<uint8_t>(i));
  return f;
}

// Writes frames to files and lets scapy report on them.
std::vector<nlohmann::json> scapy(const std::vector<Bytes>& frames, bool defrag = false) {
  // The directory has to outlive the command below, which reads the files in it.
  test::TempDir dir;
  std::string cmd = std::string(test::python()) + " " + KELTO_TEST_DIR + "/packet_check.py" + (defrag ? " --defrag" : "");
  // The files go on the command line in frame order, so line i of the report describes frame i.
  for (size_t i = 0; i < frames.size(); ++i) {
    std::string path = dir / ("f" + std::to_string(i));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(frames[i].data()), std::streamsize(frames[i].size()));
    cmd += " " + path;
  }
  auto r = test::run(cmd + " 2>&1");
  auto lines = test::jsonLines(r.out);
  // Defragmenting joins all frames into one report. A mismatch is recorded but does not stop the
  // caller, which goes on to index the lines.
  EXPECT_EQ(lines.size(), defrag ? 1 : frames.size()) << r.out;
  return lines;
}

}  // namespace

TEST(UserNet, AddressTexts) {
  EXPECT_EQ(parseIP("10.0.2.2"), ip(10, 0, 2, 2));
  EXPECT_EQ(ip(10, 0, 2, 2), 0x0A000202u);
  // Exactly four parts are required, none empty, each a plain number from 0 to 255.
  for (const char* bad : {"10.0.2", "10.0.2.256", "10..2.2", ".10.0.2.2", "10.0.2.2.1", "", "a.b.c.d", "1.2.3.-4"})
    EXPECT_EQ(parseIP(bad), std::nullopt) << bad;
  EXPECT_EQ(ipString(ip(10, 0, 2, 15)), "10.0.2.15");
  EXPECT_EQ(ipString(ip(255, 0, 100, 9)), "255.0.100.9");
}

TEST(UserNet, ARPRequestAndReply) {
  // After the Ethernet header come hardware type 1, protocol 0x0800, address lengths 6 and 4 and
  // operation 1, then sender and target. The target MAC is zero because it is what the request
  // asks for.
  Bytes req = ethernet({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kNetGuestMAC, EtherType::arp,
                       Bytes{0, 1, 8, 0, 6, 4, 0, 1, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 10, 0, 2, 15, 0, 0, 0, 0, 0, 0, 10, 0, 2, 2});
  ASSERT_EQ(req.size(), 42u);
  Bytes padded = req;
  // Short frames are padded to 60 bytes on Ethernet, so bytes after the ARP message must not
  // matter.
  padded.resize(60, 0);
  auto a = parseARP(padded);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, (ARP{1, kNetGuestMAC, kGuestIP, kGatewayIP}));
  // One byte less than the 14 + 28 that an ARP frame needs.
  EXPECT_FALSE(parseARP(std::span(req).first(41)).has_value());
  Bytes wrongHW = req;
  // Byte 18 is the hardware address length, 8 here instead of 6.
  wrongHW[18] = 8;
  EXPECT_FALSE(parseARP(wrongHW).has_value());

  Bytes reply = arpReply(*a, kNetGatewayMAC);
  EXPECT_EQ(reply.size(), 42u);
  auto back = parseARP(reply);
  ASSERT_TRUE(back.has_value());
  // The reply turns the question round: the address asked for becomes the sender, now with the
  // gateway's MAC, and the asking guest becomes the target.
  EXPECT_EQ(*back, (ARP{2, kNetGatewayMAC, kGatewayIP, kGuestIP}));
  auto s = scapy({reply});
  EXPECT_EQ(s[0]["arp_op"], 2);
  EXPECT_EQ(s[0]["psrc"], "10.0.2.2");
  EXPECT_EQ(s[0]["pdst"], "10.0.2.15");
  EXPECT_EQ(s[0]["hwdst"], "52:54:00:12:34:56");
  EXPECT_EQ(s[0]["dst"], "52:54:00:12:34:56");
  EXPECT_EQ(s[0]["hwsrc"], "52:55:0a:00:02:02");
}

TEST(UserNet, ParseIPv4) {
  // Total length 40 with 60 bytes after the Ethernet header: the rest is Ethernet padding.
  auto p = parseIPv4(rawIPv4(0x4000, 20, 20));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->payload.size(), 20u);
  EXPECT_EQ(p->src, kGuestIP);
  EXPECT_EQ(p->dst, kGatewayIP);
  EXPECT_EQ(p->ttl, 33);
  EXPECT_EQ(p->proto, 17);
  EXPECT_FALSE(p->fragment);

  struct Case {
    std::string name;
    Bytes frame;
    std::optional<bool> fragment;  // absent: rejected
  };
  // 0x46 claims a 24-byte header. The total is 28, so the first four of the eight payload bytes
  // count as options and four remain.
  Bytes withOptions = rawIPv4(0, 8, 0, 0x46);
  Bytes short33 = rawIPv4(0, 8);
  // One byte short of the 14 + 20 that the two headers take.
  short33.resize(33);
  // 0x2000 is the more-fragments flag and the 13 bits below it are the offset; 0x1000 tests the
  // top offset bit, which a narrower mask would miss. With 8 payload bytes the true total is 28,
  // so 29 promises one byte too many and 19 is less than the header itself.
  const std::vector<Case> cases = {
      {"more fragments", rawIPv4(0x2000, 8), true},
      {"non-zero offset", rawIPv4(0x0001, 8), true},
      {"high offset bits", rawIPv4(0x1000, 8), true},
      {"no flags", rawIPv4(0, 8), false},
      {"header with options", withOptions, false},
      {"version 6", rawIPv4(0, 8, 0, 0x65), std::nullopt},
      {"header length 4", rawIPv4(0, 8, 0, 0x44), std::nullopt},
      {"total shorter than header", rawIPv4(0, 8, 0, 0x45, 19), std::nullopt},
      {"frame shorter than total", rawIPv4(0, 8, 0, 0x45, 29), std::nullopt},
      {"33-byte frame", short33, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseIPv4(c.frame);
    ASSERT_EQ(r.has_value(), c.fragment.has_value());
    if (r) {
      EXPECT_EQ(r->fragment, *c.fragment);
    }
  }
  EXPECT_EQ(parseIPv4(withOptions)->payload.size(), 4u) << "options are skipped";
}

TEST(UserNet, ParseUDPAndTCP) {
  // The length field says 10, 8 of header and 2 of data, so X and Y lie outside the datagram.
  Bytes udp = {0x12, 0x34, 0x00, 0x35, 0x00, 0x0A, 0, 0, 'h', 'i', 'X', 'Y'};
  auto u = parseUDP(udp);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(*u, (UDP{0x1234, 53, {'h', 'i'}}));
  // A length below the 8-byte header is refused, and so is 13 below, which exceeds the 12 bytes
  // present.
  udp[5] = 7;
  EXPECT_FALSE(parseUDP(udp).has_value());
  udp[5] = 13;
  EXPECT_FALSE(parseUDP(udp).has_value());

  // The high half of offsetByte is the header length in 4-byte words: 0x60 means 24 bytes, leaving
  // 4 for options. The closing 'd' shows that the payload starts right after the header.
  auto tcp = [](uint8_t offsetByte, Bytes options, uint8_t flags = 0xFF) {
    Bytes t = {0, 80, 0x9c, 0x40, 0, 0, 0, 1, 0, 0, 0, 2, offsetByte, flags, 0x10, 0x00, 0, 0, 0, 0};
    t.insert(t.end(), options.begin(), options.end());
    t.push_back('d');
    return t;
  };
  struct Case {
    std::string name;
    Bytes segment;
    bool parses;
    std::optional<uint16_t> mss;
  };
  // 0x05B4 is 1460 and 0x0218 is 536. An option length of 0 or 1 cannot cover its own two leading
  // bytes, and 0 would not move the walk forward, so both end it. In the second case the MSS value
  // would lie behind the header and must not be read from the payload. 0xF0 asks for 60 bytes
  // where 21 exist.
  const std::vector<Case> cases = {
      {"MSS option", tcp(0x60, {0x02, 0x04, 0x05, 0xB4}), true, 1460},
      {"MSS past the header", tcp(0x60, {0x01, 0x01, 0x02, 0x04}), true, std::nullopt},
      {"length byte 0 ends the walk", tcp(0x70, {0x03, 0x00, 0x00, 0x00, 0x02, 0x04, 0x05, 0xB4}), true, std::nullopt},
      {"length byte 1 ends the walk", tcp(0x70, {0x03, 0x01, 0x00, 0x00, 0x02, 0x04, 0x05, 0xB4}), true, std::nullopt},
      {"later MSS wins", tcp(0x70, {0x02, 0x04, 0x05, 0xB4, 0x02, 0x04, 0x02, 0x18}), true, 536},
      {"end of list", tcp(0x70, {0x00, 0x00, 0x00, 0x00, 0x02, 0x04, 0x05, 0xB4}), true, std::nullopt},
      {"data offset 4", tcp(0x40, {}), false, std::nullopt},
      {"data offset past the bytes", tcp(0xF0, {}), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = parseTCP(c.segment);
    ASSERT_EQ(t.has_value(), c.parses);
    if (!t) continue;
    EXPECT_EQ(t->mss, c.mss);
    EXPECT_EQ(t->flags.rawValue, 0x3F) << "the two high flag bits are dropped";
    EXPECT_EQ(t->payload, Bytes{'d'});
    EXPECT_EQ(t->window, 0x1000);
    EXPECT_EQ(t->seq, 1u);
    EXPECT_EQ(t->ack, 2u);
    EXPECT_EQ(t->dstPort, 40000);
  }
  // One byte short of the smallest TCP header.
  EXPECT_FALSE(parseTCP(Bytes(19, 0)).has_value());
}

TEST(UserNet, FragmentsToTheLinkMTU) {
  Bytes payload(3000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  auto packets = ipv4Packets(kGatewayIP, kGuestIP, 17, payload, 1500);
  ASSERT_EQ(packets.size(), 3u);
  // Each packet holds 1480 bytes, so 3000 splits into 1480, 1480 and 40. Offsets count in units of
  // 8, giving 0, 185 and 370, and 0x2000 marks the packets that have a successor.
  const uint16_t words[3] = {0x2000 | 0, 0x2000 | 185, 370};
  const size_t sizes[3] = {1500, 1500, 60};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(packets[i].size(), sizes[i]);
    EXPECT_EQ(packets[i][6] << 8 | packets[i][7], words[i]);
    EXPECT_EQ(packets[i][4] << 8 | packets[i][5], packets[0][4] << 8 | packets[0][5]) << "one identification";
  }
  // 1480 + 20 is exactly the MTU, the largest payload that stays whole. The last argument sets the
  // identification instead of drawing it from the counter.
  auto single = ipv4Packets(kGatewayIP, kGuestIP, 17, std::span(payload).first(1480), 1500, 7);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0][6], 0x40) << "a whole datagram carries don't-fragment";
  EXPECT_EQ(single[0][4] << 8 | single[0][5], 7);
  // No payload still gives one packet, the bare header; a TCP or UDP caller would otherwise lose
  // it.
  auto empty = ipv4Packets(kGatewayIP, kGuestIP, 6, {}, 1500);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].size(), 20u);
  EXPECT_EQ(ipv4Packets(kGatewayIP, kGuestIP, 17, std::span(payload).first(100), 60).size(), 3u) << "chunks of 48 bytes";

  // The whole datagram reassembles in scapy with a valid UDP checksum.
  Bytes udp = udpSegment(kGatewayIP, kGuestIP, 53, 40000, std::span(payload).first(2992));
  std::vector<Bytes> frames;
  for (const auto& p : ipv4Packets(kGatewayIP, kGuestIP, 17, udp, 1500)) frames.push_back(frameOf(p));
  auto each = scapy(frames);
  for (const auto& r : each) EXPECT_EQ(r["ip_ok"], true);
  EXPECT_EQ(each[1]["frag"], 185);
  auto whole = scapy(frames, true);
  EXPECT_EQ(whole[0]["l4_ok"], true);
  EXPECT_EQ(whole[0]["payload_len"], 2992);
}

TEST(UserNet, FramesMatchPacketsInTheirEthernetFrames) {
  const MAC to = {2, 0, 0, 0, 0, 1}, from = {2, 0, 0, 0, 0, 2};
  Bytes payload(4100);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13 + 5);
  // The sizes sit around the split points: 1480 fills one packet and 1481 adds a second with a
  // single byte. The fixed identification 99 makes the two results comparable byte for byte.
  for (auto [size, mtu] : std::vector<std::pair<size_t, int>>{{0, 1500}, {1, 1500}, {1480, 1500}, {1481, 1500}, {4100, 1500}, {100, 60}}) {
    SCOPED_TRACE(std::to_string(size) + " bytes, MTU " + std::to_string(mtu));
    auto span = std::span<const uint8_t>(payload).first(size);
    std::vector<Bytes> expected;
    for (const auto& p : ipv4Packets(kGatewayIP, kGuestIP, 6, span, mtu, 99)) expected.push_back(ethernet(to, from, EtherType::ipv4, p));
    EXPECT_EQ(ipv4Frames(to, from, kGatewayIP, kGuestIP, 6, span, mtu, 99), expected);
  }
  // The identification is at byte 4 of the IP header, 18 with the Ethernet header in front.
  auto idOf = [](const Bytes& f) { return uint16_t(f[18] << 8 | f[19]); };
  uint16_t first = idOf(ipv4Frames(to, from, 1, 2, 17, {}, 1500)[0]);
  (void)ipv4Packets(1, 2, 17, {}, 1500);
  // The ipv4Packets call in between used one number, hence 2. The cast keeps the comparison right
  // when the counter wraps.
  EXPECT_EQ(idOf(ipv4Frames(to, from, 1, 2, 17, {}, 1500)[0]), uint16_t(first + 2))
      << "frames and packets draw on one identification counter";
}

TEST(UserNet, IdentificationCounterIsConsecutiveAndWraps) {
  auto idOf = [](const Bytes& p) { return uint16_t(p[4] << 8 | p[5]); };
  uint16_t first = idOf(ipv4Packets(1, 2, 17, {}, 1500)[0]);
  uint16_t second = idOf(ipv4Packets(1, 2, 17, {}, 1500)[0]);
  EXPECT_EQ(second, uint16_t(first + 1));
  uint16_t last = second;
  // 65536 steps go once round the 16-bit counter, so the change from 0xFFFF to 0 occurs wherever
  // it started, and 0 is not skipped.
  for (int i = 0; i < 65536; ++i) {
    uint16_t next = idOf(ipv4Packets(1, 2, 17, {}, 1500)[0]);
    ASSERT_EQ(next, uint16_t(last + 1));
    last = next;
  }
}

TEST(UserNet, BuiltSegmentsCarryValidChecksums) {
  // A UDP payload whose checksum computes to 0 must carry 0xFFFF instead.
  std::optional<Bytes> zeroSum;
  // The two payload bytes run through every 16-bit word, so one of them brings the sum to the
  // value whose complement is 0. A sum with non-zero terms does not fold to 0, so 0xFFFF in the
  // checksum field can only be the substitute.
  for (uint32_t v = 0; v <= 0xFFFF && !zeroSum; ++v) {
    Bytes pl = {uint8_t(v >> 8), uint8_t(v)};
    Bytes s = udpSegment(kGatewayIP, kGuestIP, 53, 1000, pl);
    if (s[6] == 0xFF && s[7] == 0xFF) zeroSum = pl;
  }
  ASSERT_TRUE(zeroSum.has_value());

  Bytes data = {'p', 'i', 'n', 'g'};
  std::vector<Bytes> frames;
  // The order of these frames is relied on by the indexes into the report below.
  frames.push_back(frameOf(ipv4Packets(kGatewayIP, kGuestIP, 17, udpSegment(kGatewayIP, kGuestIP, 53, 1000, *zeroSum), 1500)[0]));
  // The odd length makes the checksum pad its last byte; 1001 + 8 gives the udp_len of 1009 below.
  frames.push_back(frameOf(ipv4Packets(kGatewayIP, kGuestIP, 17, udpSegment(kGatewayIP, kGuestIP, 53, 1000, Bytes(1001, 0xAB)), 1500)[0]));
  frames.push_back(frameOf(ipv4Packets(kGatewayIP, kGuestIP, 6,
                                       tcpSegment(kGatewayIP, kGuestIP, 80, 40000, 0x01020304, 0xA0B0C0D0,
                                                  TCPFlags{TCPFlags::syn | TCPFlags::ack}, 65535, 1460, {}),
                                       1500)[0]));
  frames.push_back(frameOf(ipv4Packets(kGatewayIP, kGuestIP, 6,
                                       tcpSegment(kGatewayIP, kGuestIP, 80, 40000, 5, 6, TCPFlags{TCPFlags::psh | TCPFlags::ack},
                                                  1024, std::nullopt, Bytes{'a', 'b', 'c'}),
                                       1500)[0]));
  // What follows the ICMP checksum: identifier 0x1234, sequence number 7, then the data.
  Bytes rest = {0x12, 0x34, 0x00, 0x07};
  rest.insert(rest.end(), data.begin(), data.end());
  frames.push_back(frameOf(ipv4Packets(kGatewayIP, kGuestIP, 1, icmpEcho(0, rest), 1500)[0]));
  auto r = scapy(frames);
  ASSERT_EQ(r.size(), frames.size());
  for (const auto& x : r) {
    EXPECT_EQ(x["ip_ok"], true) << x.dump();
    EXPECT_EQ(x["l4_ok"], true) << x.dump();
    EXPECT_EQ(x["ttl"], 64);
    EXPECT_EQ(x["src"], "10.0.2.2");
    EXPECT_EQ(x["flags"], 2) << "don't fragment";
  }
  EXPECT_EQ(r[1]["udp_len"], 1009);
  EXPECT_EQ(r[2]["options"], nlohmann::json::parse(R"([["MSS",1460]])"));
  EXPECT_EQ(r[2]["tcp_flags"], 0x12);
  EXPECT_EQ(r[2]["seq"], 0x01020304);
  EXPECT_EQ(r[2]["ack"], 0xA0B0C0D0u);
  EXPECT_EQ(r[2]["window"], 65535);
  EXPECT_EQ(r[3]["options"], nlohmann::json::array());
  // Payloads are reported in hex: this is "abc", and 70696e67 further down is "ping".
  EXPECT_EQ(r[3]["payload"], "616263");
  EXPECT_EQ(r[4]["type"], 0);
  EXPECT_EQ(r[4]["icmp_id"], 0x1234);
  EXPECT_EQ(r[4]["icmp_seq"], 7);
  EXPECT_EQ(r[4]["payload"], "70696e67");

  // What the codec builds, it parses back.
  auto parsed = parseIPv4(frames[2]);
  ASSERT_TRUE(parsed.has_value());
  auto t = parseTCP(parsed->payload);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->mss, 1460);
  EXPECT_EQ(t->flags, (TCPFlags{TCPFlags::syn | TCPFlags::ack}));
}

TEST(UserNet, ChecksumOfAnyLengthAndAlignment) {
  // The plain sum of big-endian words, as the standard defines it.
  auto reference = [](std::span<const uint8_t> b) {
    uint32_t sum = 0;
    // A lone last byte counts as the high half of a word whose low half is zero.
    for (size_t i = 0; i < b.size(); i += 2) sum += uint32_t(b[i]) << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
    while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
    return uint16_t(~sum);
  };
  Bytes random(9000);
  uint32_t x = 12345;
  // A generator with a fixed seed, so a failure repeats with the same bytes.
  for (auto& b : random) b = uint8_t((x = x * 1103515245 + 12345) >> 16);
  // All 0xFF produces the most carries, and all zero checks that an empty sum gives 0xFFFF.
  for (const Bytes& data : {random, Bytes(9000, 0xFF), Bytes(9000, 0)}) {
    // Odd starts make the data unaligned in memory, and the lengths lie around 8 and 16, where an
    // implementation working in larger words changes over to its remainder. The furthest range
    // ends at 8 + 8191 = 8199, inside the 9000 bytes.
    for (size_t start : {0, 1, 3, 8}) {
      for (size_t len : {0, 1, 2, 7, 8, 9, 15, 16, 17, 20, 1460, 1481, 8191}) {
        SCOPED_TRACE("start " + std::to_string(start) + ", length " + std::to_string(len));
        ASSERT_EQ(checksum(data, start, len), reference(std::span<const uint8_t>(data).subspan(start, len)));
      }
    }
  }
}

TEST(UserNet, ChecksumRanges) {
  const Bytes words = {0xAA, 0xAA, 0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // From byte 2 the words add up to 0x2DDF0; folding the carry gives 0xDDF2, whose complement is
  // 0x220D. The two 0xAA bytes in front must stay out of it.
  EXPECT_EQ(checksum(words, 2), 0x220d);
  EXPECT_EQ(checksum(words, 2, 8), 0x220d);
  EXPECT_EQ(checksum(words, 2, 1), 0xFFFF);  // a single zero byte
  // A start at the end is an empty range: the sum is 0 and its complement 0xFFFF.
  EXPECT_EQ(checksum(words, 10), 0xFFFF);
  EXPECT_EQ(etherType(0x86DD), EtherType::ipv6);
  // A type the codec has no name for gives no value rather than a raw number.
  EXPECT_EQ(etherType(0x8100), std::nullopt);
}
