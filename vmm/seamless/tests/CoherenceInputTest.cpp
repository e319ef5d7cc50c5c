// Press hold, foreground acknowledgement and paced replay: the held-input path of seamless mode.
#include <gtest/gtest.h>

#include "vmm/seamless/CoherenceDownHold.h"
#include "vmm/seamless/CoherenceFgAck.h"
#include "vmm/seamless/CoherencePacedReplay.h"

namespace davoz {
namespace {

using Hold = CoherenceDownHold<int>;

// Holding makes sense only while the clicked window, 5 here, is not yet ready for input: another
// window or none is in front, or it is in front but hidden. A cap of 0 disables holding just as
// the switch does.
TEST(CoherenceDownHold, ShouldHoldTable) {
  struct Row {
    bool enabled;
    double cap;
    std::optional<int64_t> foreground;
    bool hidden;
    bool expected;
  };
  const Row rows[] = {
      {false, 250, std::nullopt, true, false}, {true, 0, std::nullopt, true, false},
      {true, 250, std::nullopt, false, true},  {true, 250, 9, false, true},
      {true, 250, 5, false, false},            {true, 250, 5, true, true},
  };
  for (const auto& r : rows) EXPECT_EQ(Hold::shouldHold(r.enabled, r.cap, 5, r.foreground, r.hidden), r.expected);
}

TEST(CoherenceDownHold, HoldAndReleases) {
  Hold h;
  // Without a running hold the event is refused and not queued, so the caller has to deliver it
  // itself.
  EXPECT_FALSE(h.offer(1));
  EXPECT_EQ(h.queued(), 0u);
  EXPECT_TRUE(h.begin(5, 10.0, 250).empty());
  // The cap is in milliseconds while times are in seconds: 10.0 + 250 ms = 10.25.
  EXPECT_DOUBLE_EQ(h.deadline(), 10.25);
  EXPECT_TRUE(h.offer(1));
  EXPECT_TRUE(h.offer(2));
  // News about another window, or about no window, must not release the hold for window 5.
  EXPECT_FALSE(h.foreground(6, 10.05));
  EXPECT_FALSE(h.foreground(std::nullopt, 10.05));
  EXPECT_FALSE(h.ack(6, 10.05));
  // Release hands back the queued events in the order they were offered and ends the hold.
  auto r = h.foreground(5, 10.1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->events, (std::vector<int>{1, 2}));
  EXPECT_NEAR(r->waitMs, 100, 1e-9);
  EXPECT_EQ(r->reason, Hold::Release::foreground);
  EXPECT_FALSE(h.holding());

  h.begin(5, 10.0, 250);
  // The deadline itself already counts as expired.
  EXPECT_FALSE(h.expire(10.249));
  EXPECT_EQ(h.expire(10.25)->reason, Hold::Release::cap);
  h.begin(5, 10.0, 250);
  h.offer(3);
  EXPECT_EQ(h.begin(6, 11.0, 250), std::vector<int>{3});  // a new hold hands back the old queue
  EXPECT_EQ(h.ack(6, 11.1)->reason, Hold::Release::ack);
  // The ack has just ended the hold, so there is nothing to cancel and no release is returned.
  EXPECT_FALSE(h.cancel(12));
  h.begin(6, 12, 100);
  EXPECT_EQ(h.cancel(12)->reason, Hold::Release::cancel);
}

TEST(CoherenceFgAck, ParseTable) {
  struct Row {
    const char* detail;
    std::optional<CoherenceFgAck> ack;
  };
  using R = CoherenceFgAck::Result;
  // Both id and r are required, in either order, and the last of a repeated key wins. A missing or
  // unreadable ms becomes 0 instead of failing the parse. Values split at the first equals sign
  // only, so via=a=b keeps "a=b", and an empty via is distinct from an absent one.
  const Row rows[] = {
      {"id=7 r=ok ms=3.26 try=1", CoherenceFgAck{7, R::ok, 3.26, 1, std::nullopt}},
      {"r=gone id=9", CoherenceFgAck{9, R::gone, 0, 0, std::nullopt}},
      {"id=9", std::nullopt},
      {"id= r=ok", std::nullopt},
      {"id=x r=ok", std::nullopt},
      {"id=9 r=OK", std::nullopt},
      {"id=1 r=ok id=2", CoherenceFgAck{2, R::ok, 0, 0, std::nullopt}},
      {"id=1 r=timeout try=3 via=", CoherenceFgAck{1, R::timeout, 0, 3, std::string()}},
      {"id=1   r=ok    via=a=b", CoherenceFgAck{1, R::ok, 0, 0, std::string("a=b")}},
      {"id=+4 r=ok ms=x try=-2", CoherenceFgAck{4, R::ok, 0, -2, std::nullopt}},
      {"id=1\tr=ok", std::nullopt},  // a tab does not split
  };
  for (const auto& row : rows) EXPECT_EQ(CoherenceFgAck::parse(row.detail), row.ack) << row.detail;
  // ms is written with one decimal, so 3.26 turns into 3.3. An empty via is left out, which means
  // parse() followed by detail() does not always give back the same text.
  EXPECT_EQ(CoherenceFgAck::parse("id=7 r=ok ms=3.26 try=1")->detail(), "id=7 r=ok ms=3.3 try=1");
  EXPECT_EQ(CoherenceFgAck::parse("id=1 r=ok try=2 via=")->detail(), "id=1 r=ok ms=0.0 try=2");
  EXPECT_EQ(CoherenceFgAck::parse("id=7 r=ok ms=3.26 try=1")->traceText(), "fgack id=7 r=ok guest=3.3ms try=1");
  EXPECT_EQ(CoherenceFgAck::parse("id=8 r=gone via=")->traceText(), "fgack id=8 r=gone guest=0.0ms try=0");
  EXPECT_EQ(CoherenceFgAck::parse("id=9 r=timeout ms=12 try=3 via=point")->traceText(),
            "fgack id=9 r=timeout guest=12.0ms try=3 via=point");
  EXPECT_EQ((CoherenceFgAck{132456, R::ok, 12.5, 2, "click"}).detail(),
            "id=132456 r=ok ms=12.5 try=2 via=click");
}

TEST(CoherenceFgAck, CapabilitiesAndDecisions) {
  // Entries are separated by commas, trimmed and compared whole, so "fg" does not match "fgack".
  EXPECT_TRUE(CoherenceFgAck::capable("screens, fgack ,fgpt", "fgack"));
  EXPECT_FALSE(CoherenceFgAck::capable("screens, fgack ,fgpt", "fg"));
  EXPECT_FALSE(CoherenceFgAck::capable("", "fgack"));
  for (auto v : {std::optional<std::string>(), std::optional<std::string>("0"),
                 std::optional<std::string>("true"), std::optional<std::string>(" 1")})
    EXPECT_FALSE(CoherenceFgAck::pointEnabled(v));
  EXPECT_TRUE(CoherenceFgAck::pointEnabled("1"));
  // Focus is needed when the foreground window is unknown or a different one. The last argument
  // demands it even when the right window is already in front.
  EXPECT_TRUE(CoherenceFgAck::needsFocus(1, std::nullopt, false, false));
  EXPECT_FALSE(CoherenceFgAck::needsFocus(1, 1, true, false));
  EXPECT_TRUE(CoherenceFgAck::needsFocus(1, 1, true, true));
  EXPECT_TRUE(CoherenceFgAck::needsFocus(1, 2, false, false));
}

using Replay = CoherencePacedReplay<char>;

TEST(CoherencePacedReplay, KeepsSpacing) {
  // The predicate marks the terminal event, here 'u'. Once it has been replayed and the queue is
  // empty, the replay ends.
  Replay r(2.0, [](char c) { return c == 'u'; });
  EXPECT_FALSE(r.offer('x', 1));
  auto out = r.start({{'a', 10.00}, {'b', 10.05}, {'c', 10.20}}, 10.50);
  EXPECT_EQ(out, std::vector<char>{'a'});
  // The first event goes out at once and sets the delay for the rest: 10.50 - 10.00 = 0.5. So b is
  // due at 10.55, c at 10.70, and u, offered at 10.60, at 11.10.
  EXPECT_NEAR(*r.lag(), 0.5, 1e-12);
  EXPECT_NEAR(*r.nextDue(), 10.55, 1e-12);
  EXPECT_EQ(r.due(10.55), std::vector<char>{'b'});
  // A live event joins the queue during the replay; delivered directly it would overtake 'c'.
  EXPECT_TRUE(r.offer('u', 10.60));
  EXPECT_EQ(r.due(10.70), std::vector<char>{'c'});
  EXPECT_TRUE(r.active());
  EXPECT_EQ(r.due(11.10), std::vector<char>{'u'});
  EXPECT_FALSE(r.active());  // terminal replayed, queue empty
  EXPECT_FALSE(r.offer('x', 11.2));
}

TEST(CoherencePacedReplay, DrainLimitFlushAndNewerThanNow) {
  // No event is terminal here, so only the 2 second limit can end the replay. It is still active
  // at 11.9 and stops at 12.0.
  Replay r(2.0, [](char) { return false; });
  EXPECT_EQ(r.start({{'a', 10.0}}, 10.0), std::vector<char>{'a'});
  EXPECT_EQ(*r.lag(), 0);
  EXPECT_TRUE(r.active());
  EXPECT_TRUE(r.due(11.9).empty());
  EXPECT_TRUE(r.active());
  r.due(12.0);
  EXPECT_FALSE(r.active());
  r.start({{'a', 20.0}, {'b', 21.0}}, 19.0);  // first event newer than now
  // The lag is not allowed to go negative when the first event lies in the future.
  EXPECT_EQ(*r.lag(), 0);
  // Starting again hands back what the earlier replay still held, so no event is lost. With no new
  // events the replay is then inactive.
  EXPECT_EQ(r.start({}, 19.5), (std::vector<char>{'a', 'b'}));
  EXPECT_FALSE(r.active());
  // Within a nanosecond is due.
  r.start({{'a', 0.0}, {'b', 0.1}}, 0.0);
  EXPECT_EQ(r.due(0.1 - 5e-10), std::vector<char>{'b'});
  // offer() does not apply the 2 second limit: the event at 5 is still queued, and flush() returns
  // it without waiting for its due time.
  r.offer('c', 5);
  EXPECT_EQ(r.flush(), std::vector<char>{'c'});
  EXPECT_FALSE(r.active());
}

}  // namespace
}  // namespace davoz
