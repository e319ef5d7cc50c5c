/*
 * Drives UserTCPConn through guest segments, host socket events and explicit clock values, then
 * checks the segments it emits and the calls it makes on its socket. FakeSocket plays the host
 * side from scripted results, and Harness joins it to a connection whose emit callback appends to
 * a shared vector. Tests that start from Harness::established get a finished handshake and an
 * empty vector, so their counts cover only their own steps. Times are seconds passed in by the
 * test, so timer behaviour is checked without waiting. The last test uses PosixTCPSocket with real
 * loopback sockets instead.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>

#include "networking/UserTCPConn.h"

using namespace vmnetd;
using UserNet::Bytes;
using UserNet::TCPFlags;
using Conn = UserTCPConn;
using State = UserTCPConn::State;

namespace {

// Plain bytes, so that flags can be joined with | before seg() or a test wraps them in TCPFlags.
constexpr uint8_t SYN = TCPFlags::syn, ACK = TCPFlags::ack, FIN = TCPFlags::fin, RST = TCPFlags::rst, PSH = TCPFlags::psh;

// A host socket whose behaviour each test scripts.
class FakeSocket : public UserTCPSocket {
 public:
  // A set writeResult overrides everything and records no bytes. Otherwise the call takes the
  // smallest of the offered size, the per-call limit and the remaining budget: 250000 bytes
  // offered against a budget of 100000 takes 100000 and leaves 0, so the next call returns 0.
  int64_t write(std::span<const uint8_t> b) override {
    ++writeCalls;
    if (writeResult) return *writeResult;
    size_t n = std::min({b.size(), writeLimit, writeBudget});
    writeBudget -= n;
    written.insert(written.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(n));
    return static_cast<int64_t>(n);
  }
  // An empty queue means "would block", not end of stream; a test must queue eof() itself.
  UserTCPRead read(size_t max) override {
    if (reads.empty()) return UserTCPRead::wouldBlock();
    UserTCPRead r = reads.front();
    // A chunk larger than max is split: the first max bytes are returned and the rest stays at the
    // front, so a test can queue more than the connection can read at once.
    if (r.kind == UserTCPRead::Kind::data && r.bytes.size() > max) {
      UserTCPRead part = UserTCPRead::data(Bytes(r.bytes.begin(), r.bytes.begin() + static_cast<ptrdiff_t>(max)));
      reads.front().bytes.erase(reads.front().bytes.begin(), reads.front().bytes.begin() + static_cast<ptrdiff_t>(max));
      return part;
    }
    reads.pop_front();
    return r;
  }
  // The three endings are only counted, so tests can tell a half-close, a normal close and an
  // abort apart, and notice a repeated one.
  void shutdownWrite() override { ++shutdowns; }
  void close() override { ++closes; }
  void abort() override { ++aborts; }

  // While set, it is the result of each write: 0 for a Mac that takes nothing, -1 for a failure.
  // Resetting it brings the limits below back into force.
  std::optional<int64_t> writeResult;
  size_t writeLimit = SIZE_MAX;
  size_t writeBudget = SIZE_MAX;  // bytes the Mac takes in all before it stops reading
  Bytes written;
  std::deque<UserTCPRead> reads;
  int shutdowns = 0, closes = 0, aborts = 0;
  // Counts refused and failed writes too, since it is raised before the result is chosen.
  int writeCalls = 0;
};

// Builds a segment as the guest would send it. The ports are fixed because each test has a single
// connection; mss is given only where a SYN carries the option.
UserNet::TCP seg(uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window = 65535, Bytes payload = {},
                 std::optional<uint16_t> mss = std::nullopt) {
  UserNet::TCP t;
  t.srcPort = 40000;
  t.dstPort = 80;
  t.seq = seq;
  t.ack = ack;
  t.flags = TCPFlags{flags};
  t.window = window;
  t.mss = mss;
  t.payload = std::move(payload);
  return t;
}

// kISN lies 256 below the 32-bit wrap, so kISN + 256 is 0 and kISN + 1461 is 1205. Expected values
// are written as sums from kISN and wrap in the same way as uint32_t arithmetic.
constexpr uint32_t kGuestISN = 1000, kISN = 0xFFFFFF00;  // ours wraps during the tests

struct Harness {
  // Shared with the connection, so a test can change the script and read the counters after the
  // connection is built.
  std::shared_ptr<FakeSocket> sock = std::make_shared<FakeSocket>();
  // Shared with the emit callback, so that a moved harness keeps receiving.
  std::shared_ptr<std::vector<Conn::Segment>> sent = std::make_shared<std::vector<Conn::Segment>>();
  // Null until a test builds it, because passive and active connections use different
  // constructors.
  std::unique_ptr<Conn> conn;
  std::vector<Conn::Segment>& out() { return *sent; }

  Conn::Emit emit() {
    // Captures the shared vector rather than this. Cases assign a returned Harness over another
    // one, and a captured this would then point at the wrong object.
    return [sent = sent](const Conn::Segment& s) { sent->push_back(s); };
  }
  // A passive connection taken to established.
  static Harness established(uint16_t guestWindow = 65535) {
    Harness h;
    // The guest's SYN uses up one sequence number, and so does our SYN-ACK, which is why the
    // closing ACK below carries kGuestISN + 1 and kISN + 1. The window given here also sets how
    // much a test may have in flight: 2000 bounds it, 0 closes it.
    h.conn = std::make_unique<Conn>(h.sock, seg(kGuestISN, 0, SYN, guestWindow, {}, 1460), kISN, 0.0, h.emit());
    h.conn->connectFinished(true, 0.0);
    h.conn->guestSegment(seg(kGuestISN + 1, kISN + 1, ACK, guestWindow), 0.0);
    // Drops the SYN-ACK, so that tests count from zero.
    h.out().clear();
    return h;
  }
  // Needs at least one emitted segment; back() on an empty vector is undefined.
  Conn::Segment last() const { return sent->back(); }
};

}  // namespace

TEST(UserTCPConn, PassiveHandshake) {
  // The guest's MSS is fixed by its SYN: a missing option gives 536, 20 is raised to 64, 9000 is
  // cut to 1460, and 1200 is kept.
  for (auto [mss, expected] : std::vector<std::pair<std::optional<uint16_t>, uint16_t>>{{std::nullopt, 536}, {20, 64}, {9000, 1460}, {1200, 1200}}) {
    Harness h;
    h.conn = std::make_unique<Conn>(h.sock, seg(kGuestISN, 0, SYN, 64240, {}, mss), kISN, 0.0, h.emit());
    EXPECT_EQ(h.conn->mss(), expected);
  }
  Harness h;
  h.conn = std::make_unique<Conn>(h.sock, seg(kGuestISN, 0, SYN, 64240), kISN, 0.0, h.emit());
  EXPECT_EQ(h.conn->state(), State::connecting);
  // A pending connect asks for writability, the event that reports its completion on a real
  // socket; the loopback test polls POLLOUT for the same reason.
  EXPECT_TRUE(h.conn->wantsWrite());
  h.conn->guestSegment(seg(kGuestISN, 0, SYN), 0.1);
  EXPECT_TRUE(h.out().empty()) << "nothing is sent before the host connect completes";
  h.conn->connectFinished(true, 0.2);
  ASSERT_EQ(h.out().size(), 1u);
  // The acknowledgment is kGuestISN + 1 because the SYN counts as one. Our own MSS option of 1460
  // is sent even though this SYN carried none.
  EXPECT_EQ(h.last(), (Conn::Segment{kISN, kGuestISN + 1, TCPFlags{SYN | ACK}, 65535, 1460, {}}));
  h.conn->guestSegment(seg(kGuestISN, 0, SYN), 0.3);
  ASSERT_EQ(h.out().size(), 2u) << "a retransmitted SYN gets the SYN-ACK again";
  EXPECT_EQ(h.last().flags, TCPFlags{SYN | ACK});
  // Only kISN + 1 covers our SYN-ACK; kISN + 2 acknowledges a number not yet sent.
  h.conn->guestSegment(seg(kGuestISN + 1, kISN + 2, ACK), 0.4);
  EXPECT_EQ(h.conn->state(), State::synReceived) << "a wrong acknowledgment is ignored";
  h.conn->guestSegment(seg(kGuestISN + 1, kISN + 1, ACK), 0.5);
  EXPECT_EQ(h.conn->state(), State::established);
  // Still two segments: neither the wrong acknowledgment nor the right one is answered.
  EXPECT_EQ(h.out().size(), 2u);
  EXPECT_FALSE(h.conn->wantsWrite());
  EXPECT_TRUE(h.conn->wantsRead());
}

TEST(UserTCPConn, ActiveHandshakeAndResets) {
  Harness h;
  // Without a guest SYN the constructor opens the connection itself and emits the SYN at once,
  // with acknowledgment 0 since nothing has been received.
  h.conn = std::make_unique<Conn>(h.sock, kISN, 0.0, h.emit());
  ASSERT_EQ(h.out().size(), 1u);
  EXPECT_EQ(h.last(), (Conn::Segment{kISN, 0, TCPFlags{SYN}, 65535, 1460, {}}));
  h.conn->guestSegment(seg(5000, kISN + 1, ACK), 0.1);
  EXPECT_EQ(h.conn->state(), State::synSent) << "SYN and ACK are both needed";
  // The guest's sequence starts at 5000, so its SYN moves rcvNxt to 5001, and the offered MSS of
  // 9000 is cut to 1460 as in the passive case.
  h.conn->guestSegment(seg(5000, kISN + 1, SYN | ACK, 30000, {}, 9000), 0.1);
  EXPECT_EQ(h.conn->state(), State::established);
  EXPECT_EQ(h.conn->mss(), 1460);
  EXPECT_EQ(h.conn->rcvNxt(), 5001u);
  EXPECT_EQ(h.last(), (Conn::Segment{kISN + 1, 5001, TCPFlags{ACK}, 65535, std::nullopt, {}}));

  // make brings a connection to the wanted state and act ends it. The counts tell which ending the
  // host socket must get.
  struct Case {
    std::string name;
    std::function<void(Harness&)> make;
    std::function<void(Harness&)> act;
    std::optional<Conn::Segment> sent;  // the segment the reset case emits
    int closes, aborts;
  };
  // A connection reset before its SYN-ACK has sent nothing, so its RST carries sequence 0; an
  // established one uses kISN + 1. Both acknowledge what the guest has sent so far.
  const std::vector<Case> cases = {
      {"guest RST while the SYN is out aborts the Mac socket",
       [](Harness& x) { x.conn = std::make_unique<Conn>(x.sock, kISN, 0.0, x.emit()); },
       [](Harness& x) { x.conn->guestSegment(seg(0, 0, RST), 0.1); }, std::nullopt, 0, 1},
      {"guest RST when established closes normally", [](Harness& x) { x = Harness::established(); },
       [](Harness& x) { x.conn->guestSegment(seg(kGuestISN + 1, kISN + 1, RST | ACK), 0.1); }, std::nullopt, 1, 0},
      {"failed connect", [](Harness& x) { x.conn = std::make_unique<Conn>(x.sock, seg(kGuestISN, 0, SYN), kISN, 0.0, x.emit()); },
       [](Harness& x) { x.conn->connectFinished(false, 0.1); }, Conn::Segment{0, kGuestISN + 1, TCPFlags{RST | ACK}, 0, {}, {}}, 1, 0},
      {"reset while connecting", [](Harness& x) { x.conn = std::make_unique<Conn>(x.sock, seg(kGuestISN, 0, SYN), kISN, 0.0, x.emit()); },
       [](Harness& x) { x.conn->reset(); }, Conn::Segment{0, kGuestISN + 1, TCPFlags{RST | ACK}, 0, {}, {}}, 1, 0},
      {"host write failure", [](Harness& x) { x = Harness::established(); },
       [](Harness& x) {
         x.sock->writeResult = -1;
         // The 10 bytes are counted as received before the write fails, so the reset acknowledges
         // kGuestISN + 1 + 10.
         x.conn->guestSegment(seg(kGuestISN + 1, kISN + 1, ACK | PSH, 65535, Bytes(10, 'a')), 0.1);
       },
       Conn::Segment{kISN + 1, kGuestISN + 11, TCPFlags{RST | ACK}, 0, {}, {}}, 1, 0},
      {"host read error", [](Harness& x) { x = Harness::established(); },
       [](Harness& x) {
         x.sock->reads.push_back(UserTCPRead::failure(104));
         x.conn->hostReadable(0.1);
       },
       Conn::Segment{kISN + 1, kGuestISN + 1, TCPFlags{RST | ACK}, 0, {}, {}}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness x;
    c.make(x);
    // Cleared after make, which may emit a SYN or replace the whole harness, so that only what act
    // emits is compared.
    x.out().clear();
    c.act(x);
    EXPECT_TRUE(x.conn->isClosed());
    EXPECT_EQ(x.sock->closes, c.closes);
    EXPECT_EQ(x.sock->aborts, c.aborts);
    if (c.sent) {
      ASSERT_EQ(x.out().size(), 1u);
      EXPECT_EQ(x.last(), *c.sent);
    } else {
      // A guest RST must get no answer, in either state.
      EXPECT_TRUE(x.out().empty());
    }
    x.conn->reset();
    EXPECT_EQ(x.sock->closes, c.closes) << "closing twice does nothing";
  }
}

TEST(UserTCPConn, ReceiveWindowAndGuestData) {
  Harness h = Harness::established();
  h.sock->writeResult = 0;  // the Mac is not reading
  uint32_t seq = kGuestISN + 1;
  // Sends n bytes at the current seq; the caller then moves seq on from rcvNxt, which also shows
  // how much was taken.
  auto sendData = [&](size_t n, uint8_t flags = ACK | PSH) {
    h.conn->guestSegment(seg(seq, kISN + 1, flags, 65535, Bytes(n, 'g')), 1.0);
  };
  // The receive buffer holds 262144 bytes, so 196609 leave exactly 65535 free, the largest value
  // the window field can carry. The next byte is the first to lower it, to 65534.
  sendData(196609);
  seq = h.conn->rcvNxt();
  EXPECT_EQ(h.last().window, 65535);
  sendData(1);
  seq = h.conn->rcvNxt();
  EXPECT_EQ(h.last().window, 65534);
  EXPECT_TRUE(h.conn->wantsWrite());
  // A FIN whose data does not fit is not taken; the fitting part of the data is.
  sendData(70000, ACK | FIN);
  // Of the 70000 bytes only the 65534 that fit are taken and 4466 are dropped. Taking the FIN as
  // well would end the stream before bytes the guest still has to resend.
  EXPECT_EQ(h.conn->rcvNxt(), kGuestISN + 1 + 262144);
  EXPECT_FALSE(h.conn->guestFin());
  EXPECT_EQ(h.last().window, 0);
  EXPECT_EQ(h.last().ack, kGuestISN + 1 + 262144);

  // The Mac reads again: everything is flushed and the reopened window is announced.
  h.sock->writeResult.reset();
  size_t before = h.out().size();
  h.conn->hostWritable(2.0);
  EXPECT_EQ(h.sock->written.size(), 262144u);
  // One segment announces the reopened window; without it the guest would go on seeing the window
  // of 0. All 262144 bytes are free again, but the field stops at 65535.
  ASSERT_EQ(h.out().size(), before + 1);
  EXPECT_EQ(h.last().window, 65535);
  EXPECT_FALSE(h.conn->wantsWrite());
}

TEST(UserTCPConn, HeldHostWritesKeepTheGuestsView) {
  // Each case sends the same guest segments once with writes held and once without: the guest
  // must see exactly the same segments, and the host the same bytes in the end.
  struct Case {
    std::string name;
    std::vector<std::pair<size_t, uint8_t>> segments;  // payload size, flags
    int heldWriteCalls;                                // host writes while held, before release
    bool blockedHost;                                  // the Mac reads nothing until the release
  };
  // In the last case 196609 bytes leave the window at 65535, so they stay held. The 1 and then the
  // 5 bytes would each lower it, so each forces a write attempt: 2 calls.
  const std::vector<Case> cases = {
      {"a run of data is written once, at the release", {{1460, ACK | PSH}, {1460, ACK | PSH}, {1000, ACK | PSH}}, 0, false},
      {"a FIN flushes at once", {{1460, ACK | PSH}, {10, ACK | PSH | FIN}}, 1, false},
      {"data that would shrink the window flushes at once", {{196609, ACK | PSH}, {1, ACK | PSH}, {5, ACK | PSH}}, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Index 0 is the run without holding, index 1 the held run.
    std::vector<Conn::Segment> seen[2];
    Bytes written[2];
    for (int held = 0; held < 2; ++held) {
      Harness h = Harness::established();
      if (c.blockedHost) h.sock->writeResult = 0;
      uint32_t seq = kGuestISN + 1;
      // Each segment gets its own letter, so lost or swapped data shows in the written bytes.
      uint8_t fill = 'a';
      for (auto [size, flags] : c.segments) {
        if (held) h.conn->holdHostWrites();
        h.conn->guestSegment(seg(seq, kISN + 1, flags, 65535, Bytes(size, fill++)), 1.0);
        seq += uint32_t(size);
      }
      if (held) {
        EXPECT_EQ(h.sock->writeCalls, c.heldWriteCalls);
        // Bytes are still queued if no write was tried or if the host refused them; after the FIN
        // case's flush nothing is left.
        EXPECT_EQ(h.conn->wantsWrite(), c.heldWriteCalls == 0 || c.blockedHost);
        h.sock->writeResult.reset();
        int before = h.sock->writeCalls;
        h.conn->releaseHostWrites(1.1);
        // Zero writes are allowed because the FIN case has already flushed.
        EXPECT_LE(h.sock->writeCalls - before, 1) << "the held bytes go out in one write";
      } else {
        h.sock->writeResult.reset();
        // Needed for the blocked host, whose bytes are still queued in this run; in the other
        // cases they were written on arrival.
        h.conn->hostWritable(1.1);
      }
      EXPECT_FALSE(h.conn->wantsWrite());
      seen[held] = h.out();
      written[held] = h.sock->written;
    }
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(written[1], written[0]);
  }

  // A host that fails at the release resets the guest's connection.
  Harness h = Harness::established();
  // Holding delays the write, so the host's failure shows only at the release. The 100 bytes are
  // acknowledged by then, hence kGuestISN + 101 in the reset.
  h.conn->holdHostWrites();
  h.conn->guestSegment(seg(kGuestISN + 1, kISN + 1, ACK | PSH, 65535, Bytes(100, 'x')), 1.0);
  h.sock->writeResult = -1;
  h.conn->releaseHostWrites(1.1);
  EXPECT_TRUE(h.conn->isClosed());
  EXPECT_EQ(h.last(), (Conn::Segment{kISN + 1, kGuestISN + 101, TCPFlags{RST | ACK}, 0, {}, {}}));
  EXPECT_EQ(h.sock->closes, 1);
}

TEST(UserTCPConn, PartialHostWritesKeepTheStreamWhole) {
  // The Mac takes the guest's data in uneven pieces, so that the written prefix of the queue is
  // cut off at different points; the byte stream must come out unchanged.
  Bytes data(250000);
  // i * 31 alone repeats every 256 bytes; i / 1000 shifts the pattern every 1000, so a cut
  // misplaced by a multiple of 256 is noticed too.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 + i / 1000);
  // Each row adds up to less than 250000 (120000, 170001 and 196611), so bytes remain queued after
  // every step.
  for (const std::vector<size_t>& budgets : {std::vector<size_t>{100000, 20000}, {70000, 100000, 1}, {65537, 65537, 65537}}) {
    Harness h = Harness::established();
    // With no budget the whole segment is queued first, so each later write starts from a known
    // point.
    h.sock->writeBudget = 0;
    h.conn->guestSegment(seg(kGuestISN + 1, kISN + 1, ACK | PSH, 65535, data), 1.0);
    for (size_t budget : budgets) {
      h.sock->writeBudget = budget;
      h.conn->hostWritable(1.1);
      EXPECT_TRUE(h.conn->wantsWrite());
    }
    h.sock->writeBudget = SIZE_MAX;
    h.conn->hostWritable(1.2);
    EXPECT_FALSE(h.conn->wantsWrite());
    EXPECT_TRUE(h.sock->written == data);
  }
}

TEST(UserTCPConn, GapsOverlapsAndFIN) {
  Harness h = Harness::established();
  uint32_t next = kGuestISN + 1;
  // Starts one byte past what is expected, so it is dropped and the acknowledgment repeats next.
  h.conn->guestSegment(seg(next + 1, kISN + 1, ACK | PSH, 65535, Bytes{'x'}), 1.0);
  EXPECT_TRUE(h.sock->written.empty()) << "no out-of-order queue";
  EXPECT_EQ(h.last().ack, next);
  h.conn->guestSegment(seg(next, kISN + 1, ACK | PSH, 65535, Bytes{'a', 'b', 'c'}), 1.0);
  // Overlaps by two bytes: b and c are skipped, d and e are new. Five bytes and the FIN make
  // rcvNxt next + 6.
  h.conn->guestSegment(seg(next + 1, kISN + 1, ACK | PSH | FIN, 65535, Bytes{'b', 'c', 'd', 'e'}), 1.0);
  EXPECT_EQ(h.sock->written, (Bytes{'a', 'b', 'c', 'd', 'e'}));
  EXPECT_TRUE(h.conn->guestFin());
  EXPECT_EQ(h.conn->rcvNxt(), next + 6);
  EXPECT_EQ(h.sock->shutdowns, 1) << "the FIN becomes a half-close once the data is written";
  EXPECT_FALSE(h.conn->isClosed());

  // Host EOF with 10 bytes unacknowledged: data, then FIN right after it.
  h.sock->reads = {UserTCPRead::data(Bytes(10, 'h')), UserTCPRead::eof()};
  h.out().clear();
  // One call reads both the data and the end of stream. The 10 bytes fill kISN + 1 to kISN + 10,
  // so the FIN takes kISN + 11 and is acknowledged by kISN + 12.
  h.conn->hostReadable(2.0);
  ASSERT_EQ(h.out().size(), 2u);
  EXPECT_EQ(h.out()[0].flags, TCPFlags{PSH | ACK});
  EXPECT_EQ(h.out()[0].payload.size(), 10u);
  EXPECT_EQ(h.out()[1], (Conn::Segment{kISN + 11, next + 6, TCPFlags{FIN | ACK}, 65535, {}, {}}));
  EXPECT_FALSE(h.conn->wantsRead());
  h.conn->guestSegment(seg(next + 6, kISN + 11, ACK), 2.1);
  EXPECT_FALSE(h.conn->isClosed()) << "our FIN is not acknowledged yet";
  h.conn->guestSegment(seg(next + 6, kISN + 12, ACK), 2.2);
  // The guest's FIN came earlier, so the acknowledgment of ours ends both directions and the
  // socket is closed.
  EXPECT_TRUE(h.conn->isClosed());
  EXPECT_EQ(h.sock->closes, 1);
}

TEST(UserTCPConn, SendingToTheGuest) {
  Harness h = Harness::established(2000);
  h.sock->reads = {UserTCPRead::data(Bytes(3000, 'm'))};
  h.conn->hostReadable(1.0);
  // One full segment of 1460 and one of 540 fill the 2000 bytes; the other 1000 wait in the send
  // buffer.
  ASSERT_EQ(h.out().size(), 2u) << "the guest's window of 2000 bytes limits what is in flight";
  EXPECT_EQ(h.out()[0].payload.size(), 1460u);
  EXPECT_EQ(h.out()[0].seq, kISN + 1);
  EXPECT_EQ(h.out()[1].payload.size(), 540u);
  EXPECT_EQ(h.out()[1].seq, kISN + 1461);

  // An acknowledgment beyond anything sent is not progress.
  h.conn->guestSegment(seg(kGuestISN + 1, kISN + 5000, ACK, 2000), 1.1);
  EXPECT_EQ(h.conn->sndUna(), kISN + 1);

  // Duplicates: only the third rewinds and resends from sndUna.
  h.out().clear();
  for (int i = 1; i <= 4; ++i) {
    h.conn->guestSegment(seg(kGuestISN + 1, kISN + 1, ACK, 2000), 1.2);
    // The third duplicate resends both segments, 1460 and 540 bytes. The fourth adds nothing, so
    // the count stays at 2.
    EXPECT_EQ(h.out().size(), i >= 3 ? 2u : 0u) << "duplicate " << i;
  }
  EXPECT_EQ(h.out()[0].seq, kISN + 1);
  EXPECT_EQ(h.out()[0].payload.size(), 1460u);

  // A duplicate with another window, or with data, does not count.
  Harness w = Harness::established(2000);
  w.sock->reads = {UserTCPRead::data(Bytes(3000, 'm'))};
  w.conn->hostReadable(1.0);
  w.out().clear();
  w.conn->guestSegment(seg(kGuestISN + 1, kISN + 1, ACK, 2000), 1.2);
  w.conn->guestSegment(seg(kGuestISN + 1, kISN + 1, ACK, 2001), 1.2);
  w.conn->guestSegment(seg(kGuestISN + 1, kISN + 1, ACK, 2001), 1.2);
  // The window growing from 2000 to 2001 may let one new byte out, so one-byte payloads are
  // accepted; a resend would carry 1460.
  EXPECT_TRUE(std::all_of(w.out().begin(), w.out().end(), [](const auto& s) { return s.payload.size() <= 1; }))
      << "no retransmission yet: the window changed in between";

  // Acknowledging everything lets the rest go out.
  h.out().clear();
  // kISN + 2001 covers all 2000 bytes in flight, which makes room for the 1000 left over from the
  // read.
  h.conn->guestSegment(seg(kGuestISN + 1, kISN + 2001, ACK, 2000), 1.3);
  ASSERT_EQ(h.out().size(), 1u);
  EXPECT_EQ(h.out()[0].seq, kISN + 2001);
  EXPECT_EQ(h.out()[0].payload.size(), 1000u);
}

TEST(UserTCPConn, ReadingResumesOnlyWithRoomForAWholeRead) {
  Harness h = Harness::established();
  // The 100 extra bytes do not fit and stay in the fake socket.
  h.sock->reads = {UserTCPRead::data(Bytes(Conn::sendCapacity + 100, 'm'))};
  h.conn->hostReadable(1.0);
  EXPECT_FALSE(h.conn->wantsRead()) << "the buffer is full";
  EXPECT_FALSE(h.conn->wantsReadResumed());
  uint32_t acked = kISN + 1;
  struct Step {
    uint32_t ack;  // bytes newly acknowledged
    bool wantsRead, resumed;
  };
  // The free space grows to 1, then 65535, then 65536 bytes. Any room is enough for wantsRead, but
  // wantsReadResumed waits for 65536, which avoids waking up for tiny reads.
  const std::vector<Step> steps = {{1, true, false}, {65534, true, false}, {1, true, true}};
  for (const auto& step : steps) {
    acked += step.ack;
    h.conn->guestSegment(seg(kGuestISN + 1, acked, ACK), 1.1);
    SCOPED_TRACE(acked - (kISN + 1));
    EXPECT_EQ(h.conn->wantsRead(), step.wantsRead);
    EXPECT_EQ(h.conn->wantsReadResumed(), step.resumed);
  }
  // Put in front of the 100 bytes left over, so the next read sees the end of the stream first.
  h.sock->reads.push_front(UserTCPRead::eof());
  h.conn->hostReadable(1.2);
  EXPECT_FALSE(h.conn->wantsReadResumed()) << "nothing more to read after the end of the stream";
}

TEST(UserTCPConn, RetransmissionTimeoutsBackOffAndGiveUp) {
  Harness h = Harness::established();
  h.sock->reads = {UserTCPRead::data(Bytes(100, 'm'))};
  h.conn->hostReadable(0.0);
  ASSERT_EQ(h.out().size(), 1u);
  h.out().clear();
  std::vector<double> resent;
  // Ticks every 1/128 s: every expiry time below is a whole number of ticks, exactly.
  double t = 0;
  for (int i = 0; i < 40 * 128 && !h.conn->isClosed(); ++i) {
    t = i / 128.0;
    size_t before = h.out().size();
    h.conn->tick(t);
    // The final reset is also a new segment but not a resend, so it is left out.
    if (h.out().size() > before && !h.last().flags.has(RST)) resent.push_back(t);
  }
  // The wait doubles from 0.25 s to 4 s and then stays there: 0.25 + 0.5 = 0.75, then + 1 = 1.75,
  // up to 27.75. The eleventh expiry, 4 s later at 31.75, resets instead of resending.
  const std::vector<double> expected = {0.25, 0.75, 1.75, 3.75, 7.75, 11.75, 15.75, 19.75, 23.75, 27.75};
  ASSERT_EQ(resent.size(), expected.size());
  EXPECT_EQ(resent, expected);
  EXPECT_TRUE(h.conn->isClosed());
  EXPECT_EQ(t, 31.75);
  EXPECT_EQ(h.last().flags, TCPFlags{RST | ACK});

  // The handshakes give up after the seventh timeout, about 15.75 s after the first SYN(-ACK).
  for (bool active : {false, true}) {
    SCOPED_TRACE(active ? "SYN" : "SYN-ACK");
    Harness x;
    if (active) {
      x.conn = std::make_unique<Conn>(x.sock, kISN, 0.0, x.emit());
    } else {
      x.conn = std::make_unique<Conn>(x.sock, seg(kGuestISN, 0, SYN), kISN, 0.0, x.emit());
      // The SYN-ACK goes out only now, so this call sets the start of its timeouts.
      x.conn->connectFinished(true, 0.0);
    }
    double s = 0;
    for (int i = 0; i < 20 * 128 && !x.conn->isClosed(); ++i) x.conn->tick(s = i / 128.0);
    EXPECT_EQ(s, 15.75);
    EXPECT_EQ(x.out().size(), 8u) << "the first, six repeats and the reset";
    if (active) {
      // No segment has come from the guest, so this reset has no ACK flag and acknowledgment 0.
      // The active side aborts its socket, whereas the passive side closes it.
      EXPECT_EQ(x.last(), (Conn::Segment{kISN + 1, 0, TCPFlags{RST}, 0, {}, {}}));
      EXPECT_EQ(x.sock->aborts, 1);
    } else {
      EXPECT_EQ(x.last().flags, TCPFlags{RST | ACK});
      EXPECT_EQ(x.sock->closes, 1);
    }
  }
}

TEST(UserTCPConn, WindowProbeAtMostOncePerSecond) {
  Harness h = Harness::established(0);
  h.sock->reads = {UserTCPRead::data(Bytes(50, 'm'))};
  h.conn->hostReadable(0.0);
  EXPECT_TRUE(h.out().empty()) << "a closed window sends nothing";
  // Ticks eight times a second from 0 to 3 s, 25 in all, yet only three probes may go out.
  for (int i = 0; i <= 24; ++i) h.conn->tick(i * 0.125);
  ASSERT_EQ(h.out().size(), 3u);
  // The probe carries no data and uses kISN, one below the first unacknowledged number. A TCP peer
  // answers such an old number with an acknowledgment that shows its current window.
  for (const auto& s : h.out()) EXPECT_EQ(s, (Conn::Segment{kISN, kGuestISN + 1, TCPFlags{ACK}, 65535, {}, {}}));
}

TEST(UserTCPConn, PosixSocketAgainstALoopbackPeer) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the system picks a free one, which getsockname then reads back.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
  socklen_t len = sizeof(sin);
  getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len);
  uint16_t port = ntohs(sin.sin_port);

  // Nobody listens yet: the connect fails asynchronously with ECONNREFUSED.
  auto refused = PosixTCPSocket::connectTo(0x7F000001, port);
  ASSERT_TRUE(refused);
  // POLLOUT reports the end of a connect whether it worked or not; connectError() tells which.
  pollfd p{refused->fd(), POLLOUT, 0};
  poll(&p, 1, 2000);
  EXPECT_EQ(refused->connectError(), ECONNREFUSED);

  listen(listener, 4);
  // Address and port are passed in host byte order, hence the ntohs above.
  auto s = PosixTCPSocket::connectTo(0x7F000001, port);
  ASSERT_TRUE(s);
  p = {s->fd(), POLLOUT, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  EXPECT_EQ(s->connectError(), 0);
  int peer = accept(listener, nullptr, nullptr);
  EXPECT_EQ(s->read(100), UserTCPRead::wouldBlock());
  const Bytes hello = {'h', 'i'};
  EXPECT_EQ(s->write(hello), 2);
  char buf[16];
  EXPECT_EQ(recv(peer, buf, sizeof(buf), 0), 2);
  ::send(peer, "back", 4, 0);
  // Waits for the peer's bytes to arrive; reading sooner could give wouldBlock.
  p = {s->fd(), POLLIN, 0};
  poll(&p, 1, 2000);
  EXPECT_EQ(s->read(100), UserTCPRead::data(Bytes{'b', 'a', 'c', 'k'}));
  s->shutdownWrite();
  EXPECT_EQ(recv(peer, buf, sizeof(buf), 0), 0) << "half-close reaches the peer";
  // s has shut down only its sending side, so it can still read and now sees the peer's end of
  // stream.
  shutdown(peer, SHUT_WR);
  poll(&p, 1, 2000);
  EXPECT_EQ(s->read(100), UserTCPRead::eof());
  s->close();
  // After close() the object must report errors itself: -1 from write and EBADF from read.
  EXPECT_EQ(s->write(hello), -1);
  EXPECT_EQ(s->read(10), UserTCPRead::failure(EBADF));
  close(peer);

  auto aborted = PosixTCPSocket::connectTo(0x7F000001, port);
  ASSERT_TRUE(aborted);
  // accept blocks until the loopback handshake is done, so no poll is needed before the abort.
  int peer2 = accept(listener, nullptr, nullptr);
  aborted->abort();
  // An orderly close would make recv return 0, as in the half-close above; an abort must show up
  // as an error.
  EXPECT_EQ(recv(peer2, buf, sizeof(buf), 0), -1);
  EXPECT_EQ(errno, ECONNRESET) << "abort resets the connection";
  close(peer2);
  close(listener);
}
