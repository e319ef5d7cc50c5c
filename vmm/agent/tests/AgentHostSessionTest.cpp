/*
 * Drives AgentHostSession against an in-memory port, with the test playing the guest. The fixture
 * hooks the session's callbacks to append to events and logs, and TestPort collects the bytes the
 * session sends. Calls run straight through from port to session to callback, so the order of
 * events is the order in which the callbacks ran. The session must have installed its port
 * handlers when created, since guestOpens and guestSends call them without a check.
 */
#include "vmm/agent/AgentHostSession.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace davoz {
namespace {

using M = AgentMessage;

// A port double: records what the host sends and lets the test play the guest.
class TestPort : public AgentPort {
 public:
  bool open = false;
  // One flat byte stream, as a real port would carry it; hostMessages cuts it back into messages.
  std::vector<uint8_t> sent;
  std::function<void(std::span<const uint8_t>)> receive;
  std::function<void(bool)> openChange;

  // While closed it refuses and records nothing, so an empty sent proves silence only if the port
  // was open.
  bool send(std::span<const uint8_t> bytes) override {
    if (!open) return false;
    sent.insert(sent.end(), bytes.begin(), bytes.end());
    return true;
  }
  bool isOpen() const override { return open; }
  void setReceiveHandler(std::function<void(std::span<const uint8_t>)> h) override {
    receive = std::move(h);
  }
  void setOpenChangeHandler(std::function<void(bool)> h) override { openChange = std::move(h); }

  // The state changes before the handler runs, so a session that sends from inside the handler
  // finds the port open.
  void guestOpens(bool state) {
    open = state;
    openChange(state);
  }
  void guestSends(const M& m) { receive(AgentCodec::frame(m)); }
  // Drains sent: a second call returns just what was sent since. The framer is new on each call,
  // so sent must hold whole frames.
  std::vector<M> hostMessages() {
    AgentFramer f;
    std::vector<M> out;
    for (auto& p : f.push(sent)) out.push_back(AgentCodec::decodeJSON(p));
    sent.clear();
    return out;
  }
};

struct AgentHostSessionTest : ::testing::Test {
  // Declared before session, whose initialiser uses it.
  std::shared_ptr<TestPort> port = std::make_shared<TestPort>();
  std::shared_ptr<AgentHostSession> session = AgentHostSession::create(port, "pivla");
  std::vector<std::string> events;
  std::vector<std::string> logs;
  void SetUp() override {
    session->onMessage = [&](const M& m) { events.push_back("message:" + m.type()); };
    session->onHello = [&](int64_t v) {
      // Records whether anything had been sent when onHello ran. "sent=1" therefore proves that
      // the reply went out before the handler.
      events.push_back("hello:" + std::to_string(v) + " sent=" +
                       std::to_string(port->sent.size() > 0));
    };
    session->onOpenChange = [&](bool o) { events.push_back(o ? "open" : "closed"); };
    session->log = base::Logger::toLines([&](const std::string& l) { logs.push_back(l); });
  }
};

TEST_F(AgentHostSessionTest, GuestHelloIsAnsweredBeforeAnyHandlerAndMakesTheSessionReady) {
  port->guestOpens(true);
  EXPECT_FALSE(session->isReady());
  port->guestSends(M{M::Hello{4, "agent"}});
  EXPECT_EQ(events, (std::vector<std::string>{"open", "hello:4 sent=1", "message:hello"}));
  EXPECT_EQ(port->hostMessages(), (std::vector<M>{M{M::Hello{5, "pivla"}}}));
  EXPECT_EQ(session->guestVersion(), 4);
  EXPECT_EQ(session->receivedCount(), 1u);
  EXPECT_TRUE(session->isReady());
}

TEST_F(AgentHostSessionTest, PingGetsPongWithTheSameSequenceBeforeDelivery) {
  port->guestOpens(true);
  // Replaces the fixture's handler so that the check runs at the moment of delivery, when the pong
  // must already be in sent.
  session->onMessage = [&](const M& m) {
    EXPECT_EQ(port->hostMessages(), (std::vector<M>{M{M::Pong{7}}}));
    events.push_back(m.type());
  };
  port->guestSends(M{M::Ping{7}});
  EXPECT_EQ(events.back(), "ping");
  // Messages before any hello are delivered and counted, but the session is not ready.
  EXPECT_EQ(session->receivedCount(), 1u);
  EXPECT_FALSE(session->isReady());
}

TEST_F(AgentHostSessionTest, CloseDropsTheHalfFrameAndTheGuestVersion) {
  port->guestOpens(true);
  port->guestSends(M{M::Hello{5, std::nullopt}});
  auto half = AgentCodec::frame(M{M::Ping{1}});
  // Six bytes are the length field and 2 payload bytes, so the framer is left waiting in
  // mid-frame.
  port->receive(std::span(half).first(6));
  port->guestOpens(false);
  EXPECT_EQ(session->guestVersion(), std::nullopt);
  EXPECT_EQ(events.back(), "closed");
  port->guestOpens(true);
  // The rest of the old frame must not be joined to new data: it now reads as garbage length.
  auto ping = AgentCodec::frame(M{M::Ping{2}});
  port->receive(ping);
  EXPECT_EQ(events.back(), "message:ping");
  EXPECT_FALSE(session->isReady());
  // The hello and the second ping; the cut ping never counts, and closing does not reset the
  // counter.
  EXPECT_EQ(session->receivedCount(), 2u);
}

TEST_F(AgentHostSessionTest, BadPayloadBetweenGoodOnesIsLoggedWithItsSize) {
  port->guestOpens(true);
  std::vector<uint8_t> block = AgentCodec::frame(M{M::Ping{1}});
  auto bad = AgentCodec::framePayload(std::vector<uint8_t>{'[', '1', ']'});
  auto good = AgentCodec::frame(M{M::UserSession{2}});
  block.insert(block.end(), bad.begin(), bad.end());
  block.insert(block.end(), good.begin(), good.end());
  port->receive(block);
  EXPECT_EQ(events, (std::vector<std::string>{"open", "message:ping", "message:user-session"}));
  // The logged size is the payload "[1]" without its 4 length bytes. The message after it still
  // arrives, so one bad payload does not cost the rest of the block.
  EXPECT_EQ(logs, (std::vector<std::string>{"[ajan] geçersiz ileti (3 bayt)"}));
  std::vector<uint8_t> huge = {0x01, 0x00, 0x00, 0x01};
  port->receive(huge);
  EXPECT_EQ(logs.back(), "[ajan] çerçeve hatası: frameTooLarge(16777217)");
}

TEST_F(AgentHostSessionTest, ResumeAfterSuspendNeedsAnOpenPort) {
  EXPECT_FALSE(session->resumeAfterSuspend(5));
  EXPECT_EQ(session->guestVersion(), std::nullopt);
  EXPECT_FALSE(session->send(M{M::Ping{1}}));
  // Set directly, without the open-change handler, so resumeAfterSuspend has to work from the
  // port's own state.
  port->open = true;
  EXPECT_TRUE(session->resumeAfterSuspend(5));
  EXPECT_EQ(session->guestVersion(), 5);
  EXPECT_TRUE(session->isReady());
  EXPECT_EQ(port->hostMessages(), (std::vector<M>{M{M::Hello{5, "pivla"}}}));
  EXPECT_EQ(events.back(), "hello:5 sent=1");  // greeted before onHello
  // Resuming supplies the guest version without a received message, so the counter stays at 0.
  EXPECT_EQ(session->receivedCount(), 0u);
}

TEST_F(AgentHostSessionTest, HandlersDoNothingOnceTheSessionIsGone) {
  // Copied so that it can be called after the session is gone. The handler must neither keep the
  // session alive nor touch it after its release.
  auto receive = port->receive;
  session.reset();
  // With the port closed, sent would stay empty in any case and the check would prove nothing.
  port->open = true;
  receive(AgentCodec::frame(M{M::Ping{1}}));
  EXPECT_TRUE(port->sent.empty());
}

}  // namespace
}  // namespace davoz
