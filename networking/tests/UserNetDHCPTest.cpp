/*
 * Checks the DHCP parser and the answer builder on hand-made messages, then has scapy decode one
 * complete offer as an independent opinion. A message built byte by byte goes through parse, the
 * request it yields goes through reply with a shared configuration, and small readers pick fields
 * and option codes out of the answer. Byte positions are written out, so the tests pin the wire
 * layout rather than the code's own constants.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "TestSupport.h"
#include "networking/UserNet.h"
#include "networking/UserNetDHCP.h"

using namespace vmnetd;
using namespace vmnetd::UserNetDHCP;
using UserNet::ip;

namespace {

// The lease of 86400 seconds also fixes two derived times that the scapy test expects: renewal at
// half, 43200, and rebinding at seven eighths, 75600.
const Config kConfig{ip(10, 0, 2, 2), ip(10, 0, 2, 15), ip(255, 255, 255, 0), ip(10, 0, 2, 2), {ip(10, 0, 2, 3)}, 86400};

// message() derives the length byte from the value's size, so a wrong length is produced by giving
// a value of the wrong size.
struct Opt {
  uint8_t code;
  std::vector<uint8_t> value;
};

// Builds a client message: 236 fixed bytes, the four-byte cookie, then the options in the given
// order. With end false the closing 255 is left out.
std::vector<uint8_t> message(std::vector<Opt> options, uint32_t ciaddr = 0, bool end = true) {
  std::vector<uint8_t> m(240, 0);
  // A request (1) over Ethernet (1) with hardware addresses of 6 bytes.
  m[0] = 1, m[1] = 1, m[2] = 6;
  m[4] = 0xDE, m[5] = 0xAD, m[6] = 0xBE, m[7] = 0xEF;
  m[10] = 0x80;  // broadcast
  for (int i = 0; i < 4; ++i) m[12 + i] = static_cast<uint8_t>(ciaddr >> (24 - 8 * i));
  const uint8_t mac[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x56};
  std::copy(mac, mac + 6, m.begin() + 28);
  // The magic cookie that marks the bytes after it as DHCP options.
  m[236] = 99, m[237] = 130, m[238] = 83, m[239] = 99;
  for (const auto& o : options) {
    m.push_back(o.code);
    m.push_back(static_cast<uint8_t>(o.value.size()));
    m.insert(m.end(), o.value.begin(), o.value.end());
  }
  if (end) m.push_back(255);
  return m;
}

std::vector<uint8_t> addr(uint32_t a) { return {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)}; }

// Option codes of a reply, in order, up to the end option.
std::vector<int> codes(const std::vector<uint8_t>& r) {
  std::vector<int> out;
  // Steps over code, length and value. The stop at 255 is needed because replies are padded to 300
  // bytes; a pad option has no length byte, so the walk counts on none coming before the end.
  for (size_t i = 240; i < r.size();) {
    out.push_back(r[i]);
    if (r[i] == 255) break;
    i += 2 + r[i + 1];
  }
  return out;
}

// Reads a big-endian 32-bit value; at + 3 must lie inside the message.
uint32_t field(const std::vector<uint8_t>& r, size_t at) { return uint32_t(r[at]) << 24 | r[at + 1] << 16 | r[at + 2] << 8 | r[at + 3]; }

}  // namespace

TEST(UserNetDHCP, ParseRules) {
  auto base = message({});
  // Drops the closing 255, leaving the fixed part and the cookie.
  base.pop_back();  // 240 bytes: no options at all
  EXPECT_EQ(parse(base), std::nullopt);
  EXPECT_EQ(parse(message({})), std::nullopt) << "241 bytes, no message type";
  EXPECT_EQ(parse(message({{53, {1, 1}}})), std::nullopt) << "a type option of length 2 is skipped";
  // Type 9 is refused, while 8 (inform) is accepted in the table further down.
  EXPECT_EQ(parse(message({{53, {9}}})), std::nullopt);
  EXPECT_EQ(parse(message({{53, {1}}, {53, {9}}})), std::nullopt) << "a later bad type clears it";
  auto reply = message({{53, {1}}});
  reply[0] = 2;
  EXPECT_EQ(parse(reply), std::nullopt);
  auto badCookie = message({{53, {1}}});
  badCookie[239] = 0;
  EXPECT_EQ(parse(badCookie), std::nullopt);
  // Option 50 has three bytes instead of the four of an address, and no end option follows. The
  // type read before it survives and requestedIP stays empty.
  auto truncated = message({{53, {3}}, {50, {10, 0, 2}}}, 0, false);
  auto r = parse(truncated);
  ASSERT_TRUE(r.has_value()) << "an option running past the end stops the walk";
  EXPECT_EQ(r->requestedIP, std::nullopt);

  // message() writes option 0 with a length byte of 0, so the parser meets two pad bytes in a row.
  // Option 12 is one it has to step over.
  auto full = parse(message({{0, {}}, {53, {3}}, {50, addr(ip(10, 0, 2, 99))}, {54, addr(ip(10, 0, 2, 2))}, {12, {'h'}}}, ip(1, 2, 3, 4)));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->type, MessageType::request);
  EXPECT_EQ(full->xid, 0xDEADBEEFu);
  // Byte 10 is the high half of the flags word, so 0x80 there reads as 0x8000.
  EXPECT_EQ(full->flags, 0x8000);
  EXPECT_EQ(full->ciaddr, ip(1, 2, 3, 4));
  EXPECT_EQ(full->chaddr, (std::array<uint8_t, 6>{0x52, 0x54, 0, 0x12, 0x34, 0x56}));
  EXPECT_EQ(full->requestedIP, ip(10, 0, 2, 99));
  EXPECT_EQ(full->serverID, ip(10, 0, 2, 2));
}

TEST(UserNetDHCP, Answers) {
  struct Case {
    std::string name;
    std::vector<uint8_t> msg;
    std::optional<int> type;  // absent: no answer
    std::vector<int> options;
    uint32_t yiaddr, ciaddr;
  };
  // The order is part of the check. A refusal (type 6) carries just type and server; the answer to
  // an inform leaves out 51, 58 and 59 and has yiaddr 0, since no lease is granted.
  const std::vector<int> full = {53, 54, 51, 58, 59, 1, 3, 6, 255};
  const std::vector<Case> cases = {
      {"discover", message({{53, {1}}}), 2, full, ip(10, 0, 2, 15), 0},
      {"request without 50 and 54", message({{53, {3}}}), 5, full, ip(10, 0, 2, 15), 0},
      {"request for the guest address", message({{53, {3}}, {50, addr(ip(10, 0, 2, 15))}, {54, addr(ip(10, 0, 2, 2))}}), 5, full,
       ip(10, 0, 2, 15), 0},
      {"request for another address", message({{53, {3}}, {50, addr(ip(10, 0, 2, 99))}}), 6, {53, 54, 255}, 0, 0},
      {"renewal from another ciaddr", message({{53, {3}}}, ip(10, 0, 2, 99)), 6, {53, 54, 255}, 0, 0},
      {"request naming another server", message({{53, {3}}, {50, addr(ip(10, 0, 2, 15))}, {54, addr(ip(10, 0, 2, 9))}}),
       std::nullopt, {}, 0, 0},
      {"inform", message({{53, {8}}}, ip(10, 0, 2, 15)), 5, {53, 54, 1, 3, 6, 255}, 0, ip(10, 0, 2, 15)},
      {"decline", message({{53, {4}}}), std::nullopt, {}, 0, 0},
      {"release", message({{53, {7}}}), std::nullopt, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = parse(c.msg);
    // The unanswered cases parse too: staying silent is the decision of reply, not of parse.
    ASSERT_TRUE(req.has_value());
    auto r = reply(*req, kConfig);
    ASSERT_EQ(r.has_value(), c.type.has_value());
    if (!r) continue;
    EXPECT_EQ(r->size(), 300u);
    EXPECT_EQ((*r)[0], 2);
    EXPECT_EQ(field(*r, 4), 0xDEADBEEFu);
    EXPECT_EQ((*r)[10], 0x80) << "flags copied";
    EXPECT_EQ(field(*r, 12), c.ciaddr);
    EXPECT_EQ(field(*r, 16), c.yiaddr);
    EXPECT_EQ(field(*r, 20), ip(10, 0, 2, 2));
    EXPECT_EQ((*r)[28], 0x52);
    // The options start at 240 with code and length, so 242 is the value of the first one, which
    // must be the message type.
    EXPECT_EQ((*r)[242], *c.type);
    EXPECT_EQ(codes(*r), c.options);
  }
  // An empty server list drops option 6 altogether instead of sending it with no addresses.
  Config noDNS = kConfig;
  noDNS.dns.clear();
  EXPECT_EQ(codes(*reply(*parse(message({{53, {1}}})), noDNS)), (std::vector<int>{53, 54, 51, 58, 59, 1, 3, 255}));
}

TEST(UserNetDHCP, OfferReparsedByScapy) {
  auto offer = reply(*parse(message({{53, {1}}})), kConfig);
  ASSERT_TRUE(offer.has_value());
  uint32_t bcast = ip(255, 255, 255, 255);
  auto udp = UserNet::udpSegment(kConfig.serverIP, bcast, 67, 68, *offer);
  // The offer fits one packet, 300 + 8 + 20 = 328 bytes, so the first element is the whole of it.
  auto frame = UserNet::ethernet({0x52, 0x54, 0, 0x12, 0x34, 0x56}, {0x52, 0x55, 10, 0, 2, 2}, UserNet::EtherType::ipv4,
                                 UserNet::ipv4Packets(kConfig.serverIP, bcast, 17, udp, 1500)[0]);
  test::TempDir dir;
  std::string path = dir / "offer";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.size()));
  auto lines = test::jsonLines(test::run(std::string(test::python()) + " " + KELTO_TEST_DIR + "/dhcp_frame.py " + path + " 2>&1").out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["ip_checksum_ok"], true);
  EXPECT_EQ(lines[0]["udp_checksum_ok"], true);
  EXPECT_EQ(lines[0]["yiaddr"], "10.0.2.15");
  auto opts = lines[0]["options"];
  // Padding follows the end option, so the comparison stops there.
  auto endAt = std::find(opts.begin(), opts.end(), nlohmann::json::array({"end"}));
  ASSERT_NE(endAt, opts.end());
  EXPECT_EQ(nlohmann::json(std::vector<nlohmann::json>(opts.begin(), endAt + 1)), nlohmann::json::parse(R"([
    ["message-type", 2], ["server_id", "10.0.2.2"], ["lease_time", 86400], ["renewal_time", 43200],
    ["rebinding_time", 75600], ["subnet_mask", "255.255.255.0"], ["router", "10.0.2.2"],
    ["name_server", "10.0.2.3"], ["end"]])"));
}
