/*
 * Feeds the IPv4 reassembler with synthetic fragments and checks what it returns, keeps and
 * counts. Time is an argument in seconds, so the two-second limit is tested without waiting.
 * Fragments gather in an entry keyed by source, destination, protocol and identification until the
 * datagram is whole; a conflicting fragment turns the entry dead, and it then swallows its
 * successors until it expires.
 */
#include <gtest/gtest.h>

#include "networking/UserNetReassembler.h"

using namespace vmnetd;
using UserNet::Bytes;

namespace {

// The fill byte shows in the joined payload which fragment a byte came from. Identification,
// offset and the more-fragments flag are not set here, as accept takes them as separate arguments.
UserNet::IPv4 frag(size_t size, uint8_t fill, uint8_t ttl = 64, uint32_t src = 0x0A00020F) {
  UserNet::IPv4 p;
  p.src = src;
  p.dst = 0x08080808;
  p.proto = 17;
  p.ttl = ttl;
  p.payload.assign(size, fill);
  p.fragment = true;
  return p;
}

}  // namespace

TEST(UserNetReassembler, FragmentInfoFromTheFrame) {
  // 14 bytes of Ethernet and 20 of IPv4 header: the identification sits at 18 and the flags and
  // offset word at 20.
  Bytes f(34, 0);
  f[18] = 0x12, f[19] = 0x34;
  f[20] = 0x20 | 0x01, f[21] = 0x02;  // more fragments, offset field 0x102
  // The offset field counts units of 8 bytes, so 0x102 (258) means byte 2064.
  EXPECT_EQ(UserNetReassembler::fragmentInfo(f), (UserNetReassembler::FragmentInfo{0x1234, 0x102 * 8, true}));
  f[20] = 0x40, f[21] = 0;  // don't fragment only
  EXPECT_EQ(UserNetReassembler::fragmentInfo(f), std::nullopt);
  // The largest 13-bit offset with no flag set is still a fragment, the last one of its datagram.
  f[20] = 0x1F, f[21] = 0xFF;
  EXPECT_EQ(UserNetReassembler::fragmentInfo(f)->offset, 8191u * 8);
  EXPECT_EQ(UserNetReassembler::fragmentInfo(std::span(f).first(33)), std::nullopt);
}

TEST(UserNetReassembler, CompletesInAnyOrderWithTheFirstFragmentsTTL) {
  UserNetReassembler r;
  // The last fragment comes first and fixes the total at 1480 + 100 = 1580. Its TTL of 50 must
  // give way to the 60 of the fragment at offset 0.
  EXPECT_FALSE(r.accept(frag(100, 2, 50), 7, 1480, false, 10.0));
  auto whole = r.accept(frag(1480, 1, 60), 7, 0, true, 10.5);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->payload.size(), 1580u);
  EXPECT_EQ(whole->payload[0], 1);
  EXPECT_EQ(whole->payload[1479], 1);
  EXPECT_EQ(whole->payload[1480], 2);
  EXPECT_EQ(whole->ttl, 60);
  EXPECT_FALSE(whole->fragment);
  EXPECT_EQ(whole->proto, 17);
  EXPECT_EQ(r.completed, 1u);
  EXPECT_TRUE(r.entries().empty());
}

TEST(UserNetReassembler, RefusalsAndGivingUp) {
  struct Step {
    size_t size;
    uint8_t fill;
    size_t offset;
    bool more;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    uint64_t dropped;
    size_t entries;  // entries left (dead ones included)
    bool dead;
  };
  // The largest payload is 65535 - 20 = 65515 bytes, so 65500 + 15 fits and 65500 + 16 does not. A
  // bad fragment with no entry yet leaves none behind, whereas one that hits a live entry kills
  // it. In the ninth case the total is 24, and a piece covering 8 to 24 still claims that more
  // follows.
  const std::vector<Case> cases = {
      {"first fragment not a multiple of 8", {{1481, 1, 0, true}}, 1, 0, false},
      {"empty fragment", {{0, 1, 0, false}}, 1, 0, false},
      {"ending at 65516", {{16, 1, 65500, false}}, 1, 0, false},
      {"ending at 65515", {{15, 1, 65500, false}}, 0, 1, false},
      {"exact duplicate", {{8, 1, 0, true}, {8, 1, 0, true}}, 0, 1, false},
      {"same offset, other bytes", {{8, 1, 0, true}, {8, 2, 0, true}}, 1, 1, true},
      {"one byte of overlap", {{8, 1, 0, true}, {8, 1, 7, false}}, 1, 1, true},
      {"second last fragment with another end", {{8, 1, 16, false}, {8, 1, 24, false}}, 1, 1, true},
      {"non-last fragment beyond the total", {{8, 1, 16, false}, {16, 1, 8, true}}, 1, 1, true},
      {"last fragment before an existing piece's end", {{16, 1, 16, true}, {8, 1, 0, false}}, 1, 1, true},
      {"bad fragment of a live datagram", {{8, 1, 0, true}, {9, 1, 8, true}}, 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserNetReassembler r;
    for (const auto& s : c.steps) EXPECT_FALSE(r.accept(frag(s.size, s.fill), 1, s.offset, s.more, 1.0).has_value());
    EXPECT_EQ(r.dropped, c.dropped);
    ASSERT_EQ(r.entries().size(), c.entries);
    if (c.entries) {
      const auto& e = r.entries().begin()->second;
      EXPECT_EQ(e.dead, c.dead);
      if (c.dead) {
        // A dead entry gives up its stored bytes and remains as a marker.
        EXPECT_TRUE(e.pieces.empty());
        EXPECT_EQ(e.received, 0u);
      }
    }
  }
}

TEST(UserNetReassembler, DeadEntrySwallowsUntilItExpires) {
  UserNetReassembler r;
  r.accept(frag(8, 1), 9, 0, true, 100.0);
  r.accept(frag(8, 2), 9, 0, true, 100.1);  // kills the entry
  EXPECT_FALSE(r.accept(frag(8, 3), 9, 8, false, 101.9)) << "even the right missing piece";
  // Swallowed fragments are not counted: the one drop is the conflict at 100.1.
  EXPECT_EQ(r.dropped, 1u);
  // Two seconds after the first fragment a fresh attempt works; the dead entry's expiry counts nothing.
  EXPECT_FALSE(r.accept(frag(8, 1), 9, 0, true, 102.0));
  EXPECT_EQ(r.timedOut, 0u);
  auto whole = r.accept(frag(8, 3), 9, 8, false, 102.1);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->payload, (Bytes{1, 1, 1, 1, 1, 1, 1, 1, 3, 3, 3, 3, 3, 3, 3, 3}));
}

TEST(UserNetReassembler, LimitsAndTimeouts) {
  UserNetReassembler r;
  // Starting 1 ms apart gives the entries a clear order of age.
  for (uint16_t id = 0; id < 64; ++id) r.accept(frag(8, 1), id, 0, true, 10.0 + id * 0.001);
  EXPECT_EQ(r.entries().size(), 64u);
  r.accept(frag(8, 1), 64, 0, true, 10.5);
  EXPECT_EQ(r.entries().size(), 64u);
  EXPECT_EQ(r.evicted, 1u);
  EXPECT_EQ(r.entries().count({0x0A00020F, 0x08080808, 17, 0}), 0u) << "the oldest went";
  // The limit falls at 10.0405. Id 40 started at 10.040 and goes, id 41 at 10.041 stays; the half
  // millisecond keeps rounding out of the result.
  r.expire(12.0405);
  EXPECT_EQ(r.timedOut, 40u) << "ids 1 to 40 started at least two seconds ago";
  // Id 64 started at 10.5, so an age of exactly two seconds already expires. The 24 entries left
  // bring the count to 64.
  r.expire(12.5);
  EXPECT_TRUE(r.entries().empty());
  EXPECT_EQ(r.timedOut, 64u);

  // 128 pieces fit; the 129th distinct one kills the datagram.
  UserNetReassembler many;
  // Pieces of 8 bytes at every 16th byte leave gaps, so they neither overlap nor complete
  // anything.
  for (size_t i = 0; i < 128; ++i) EXPECT_FALSE(many.accept(frag(8, 1), 5, i * 16, true, 1.0));
  EXPECT_EQ(many.dropped, 0u);
  many.accept(frag(8, 1), 5, 128 * 16, true, 1.0);
  EXPECT_EQ(many.dropped, 1u);
  EXPECT_TRUE(many.entries().begin()->second.dead);

  // Fragments that keep coming do not extend the two seconds.
  UserNetReassembler slow;
  double t = 0;
  // The ninth piece arrives at 2.0 and finds the first entry expired. The closing piece at 2.5
  // therefore joins an entry that lacks bytes 0 to 63 and cannot complete.
  for (size_t i = 0; i < 10; ++i, t += 0.25) EXPECT_FALSE(slow.accept(frag(8, 1), 3, i * 8, true, t));
  EXPECT_FALSE(slow.accept(frag(8, 1), 3, 80, false, t));
  EXPECT_EQ(slow.completed, 0u);
  EXPECT_GE(slow.timedOut, 1u);
}
