#include "pivla/agent/UpdateGuard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/runner-control/GuestIPC.h"
#include "core/runner-control/tests/LiveRunner.h"
#include "pivla/agent/tests/FakeAgentPort.h"
#include "platform/notify/InProcessBackend.h"
#include "platform/runloop/TestLoop.h"

namespace pivla {
namespace {

using davoz::AgentMessage;
using davoz::UpdatePhase;
using testing::FakeAgentPort;

// Keeps the toasts the guard shows, as the run's guest integration would show them.
class RecordedToasts final : public GuestToastPoster {
 public:
  explicit RecordedToasts(std::vector<davoz::GuestToast>& shown) : shown_(shown) {}
  void postToast(const davoz::GuestToast& toast) override { shown_.push_back(toast); }

 private:
  std::vector<davoz::GuestToast>& shown_;
};

class UpdateGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port->hello();
    app.addObserver(UpdateGuard::pendingName, std::nullopt, nullptr,
                    [this](const notify::DistributedNotification& n) { asked.push_back(n); });
  }

  // The application's answer, posted by `from` for `forPid`.
  void answer(notify::DistributedNotificationCenter& from, pid_t forPid, const notify::UserInfo& info) {
    from.post(UpdateGuard::resultName, std::to_string(forPid), info);
    loop.runUntilIdle();
  }
  std::vector<davoz::UpdateGuardMessage::Ack> acks() {
    std::vector<davoz::UpdateGuardMessage::Ack> out;
    for (auto& m : port->sentOf<AgentMessage::UpdateGuard>())
      if (auto* a = std::get_if<davoz::UpdateGuardMessage::Ack>(&m.message.value)) out.push_back(*a);
    return out;
  }
  std::string captured(const std::function<void()>& work) {
    ::testing::internal::CaptureStderr();
    work();
    return ::testing::internal::GetCapturedStderr();
  }

  static constexpr pid_t kRunner = 4242;
  runloop::TestLoop loop;
  std::shared_ptr<FakeAgentPort> port = std::make_shared<FakeAgentPort>();
  std::shared_ptr<davoz::AgentHostSession> session = davoz::AgentHostSession::create(port, "pivla");
  std::shared_ptr<notify::InProcessBus> bus = notify::InProcessBus::make();
  notify::DistributedNotificationCenter runnerCenter{bus->connect(kRunner, ::geteuid())};
  notify::DistributedNotificationCenter app{bus->connect(kRunner + 1, ::geteuid())};
  std::vector<davoz::GuestToast> toasts;
  std::shared_ptr<UpdateGuard> guard = UpdateGuard::create(runnerCenter, [this] { return session; }, kRunner,
                                                           ::geteuid(), std::make_shared<RecordedToasts>(toasts));
  std::vector<notify::DistributedNotification> asked;
};

TEST_F(UpdateGuardTest, AgentReportAsksTheApplicationAndItsAnswerReachesTheAgent) {
  const std::string log = captured([&] {
    guard->postGuestUpdatePending(UpdatePhase::rebootPending, "KB5031", 31, 31);
    loop.runUntilIdle();
  });
  EXPECT_NE(log.find("[güncelleme] yedek isteniyor: güncelleme yeniden başlatma bekliyor seq=31"), std::string::npos) << log;
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].object, std::to_string(kRunner));
  EXPECT_EQ(asked[0].userInfo, (notify::UserInfo{{"phase", std::string("reboot-pending")},
                                                 {"title", std::string("güncelleme yeniden başlatma bekliyor")},
                                                 {"detail", std::string("KB5031")},
                                                 {"seq", std::string("31")}}));
  const std::string result = captured([&] {
    answer(app, kRunner, {{"seq", std::string("31")}, {"ok", std::string("1")}, {"name", std::string("guncelleme-3")},
                          {"message", std::string("alındı")}});
  });
  EXPECT_NE(result.find("[güncelleme] sonuç: alındı guncelleme-3 — alındı"), std::string::npos) << result;
  ASSERT_EQ(acks().size(), 1u);
  EXPECT_EQ(acks()[0], (davoz::UpdateGuardMessage::Ack{31, true, "guncelleme-3", "alındı"}));
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0], (davoz::GuestToast{7696484, "Tavrin", std::nullopt, "Güncelleme öncesi yedek alındı",
                                          "guncelleme-3", std::nullopt}));
  EXPECT_EQ(guard->pendingCount(), 0u);
}

TEST_F(UpdateGuardTest, OnlyExactlyOneMeansTaken) {
  guard->postGuestUpdatePending(UpdatePhase::install, "", 5, 5);
  guard->requestManual();
  loop.runUntilIdle();
  for (const char* seq : {"5", "1000001"})
    answer(app, kRunner, {{"seq", std::string(seq)}, {"ok", std::string("true")}, {"name", std::string("")},
                          {"message", std::string("atlandı: kapalı")}});
  ASSERT_EQ(acks().size(), 1u) << "only the agent's request is acknowledged";
  EXPECT_FALSE(acks()[0].ok);
  // The agent's request shows nothing; the manual one says it was not taken.
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].title, "Yedek alınmadı");
  EXPECT_EQ(toasts[0].body, "atlandı: kapalı");
}

TEST_F(UpdateGuardTest, ManualRequestsCountFromTheirOwnBaseAndAreAnsweredApart) {
  guard->requestManual();
  guard->requestManual();
  loop.runUntilIdle();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(*notify::textValue(asked[0].userInfo, "seq"), "1000001");
  EXPECT_EQ(*notify::textValue(asked[1].userInfo, "seq"), "1000002");
  EXPECT_EQ(*notify::textValue(asked[0].userInfo, "phase"), "manual");
  answer(app, kRunner, {{"seq", std::string("1000002")}, {"ok", std::string("1")}, {"name", std::string("b")}});
  EXPECT_EQ(guard->pendingCount(), 1u);
  EXPECT_TRUE(acks().empty());
}

TEST_F(UpdateGuardTest, SilenceEndsTheRequestAfterTwentySecondsAndALateAnswerIsIgnored) {
  guard->postGuestUpdatePending(UpdatePhase::download, "", 8, 8);
  guard->requestManual();
  loop.runUntilIdle();
  loop.advance(19.9);
  EXPECT_TRUE(acks().empty());
  const std::string log = captured([&] { loop.advance(0.2); });
  EXPECT_NE(log.find("[güncelleme] Kontrol Merkezi yanıt vermedi (seq=8)"), std::string::npos) << log;
  ASSERT_EQ(acks().size(), 1u);
  EXPECT_EQ(acks()[0], (davoz::UpdateGuardMessage::Ack{8, false, "", "Kontrol Merkezi yanıt vermedi"}));
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].title, "Yedek alınamadı");
  EXPECT_EQ(toasts[0].body, "Kontrol Merkezi çalışmıyor; anlık görüntüyü oradan alın.");
  loop.advance(1);
  answer(app, kRunner, {{"seq", std::string("8")}, {"ok", std::string("1")}, {"name", std::string("late")}});
  EXPECT_EQ(acks().size(), 1u);
  EXPECT_EQ(toasts.size(), 1u);
}

TEST_F(UpdateGuardTest, ARepeatedReportReplacesThePendingEntry) {
  guard->postGuestUpdatePending(UpdatePhase::download, "", 3, 3);
  loop.advance(10);
  guard->postGuestUpdatePending(UpdatePhase::install, "", 3, 3);
  loop.runUntilIdle();
  EXPECT_EQ(guard->pendingCount(), 1u);
  // The first request's time-out ends the replacing entry; the second finds nothing.
  loop.advance(10.1);
  ASSERT_EQ(acks().size(), 1u);
  loop.advance(10);
  EXPECT_EQ(acks().size(), 1u);
}

TEST_F(UpdateGuardTest, AnswersFromAnotherUserForAnotherRunnerOrMalformedAreDropped) {
  guard->postGuestUpdatePending(UpdatePhase::install, "", 11, 11);
  loop.runUntilIdle();
  notify::DistributedNotificationCenter stranger(bus->connect(999, ::geteuid() + 1));
  const notify::UserInfo good{{"seq", std::string("11")}, {"ok", std::string("1")}, {"name", std::string("x")}};
  answer(stranger, kRunner, good);                         // another uid: a forgery
  answer(app, kRunner + 7, good);                          // meant for another runner
  answer(app, kRunner, {{"seq", std::string("11")}, {"ok", int64_t{1}}});  // a value that is no text
  answer(app, kRunner, {{"ok", std::string("1")}});        // no seq
  answer(app, kRunner, {{"seq", std::string("12")}, {"ok", std::string("1")}});  // unknown seq
  EXPECT_TRUE(acks().empty());
  EXPECT_TRUE(toasts.empty());
  EXPECT_EQ(guard->pendingCount(), 1u);
  answer(app, kRunner, good);
  EXPECT_EQ(acks().size(), 1u);
}

TEST_F(UpdateGuardTest, NoAcknowledgementWhenTheAgentIsNotReady) {
  guard->postGuestUpdatePending(UpdatePhase::install, "", 4, 4);
  loop.runUntilIdle();
  port->setOpen(false);
  answer(app, kRunner, {{"seq", std::string("4")}, {"ok", std::string("1")}, {"name", std::string("n")}});
  EXPECT_TRUE(acks().empty());
  EXPECT_EQ(toasts.size(), 1u);
}

// The control centre's own bridge answers the runner's request: its keys, its object and the
// sequence number are the ones the runner waits for, down to the agent's acknowledgement.
TEST_F(UpdateGuardTest, TheControlCentresAnswerReachesTheAgent) {
  kelto::rctest::LiveRunner live(loop);
  auto config = live.runner()->bundle().config;
  config.updateGuard = false;
  live.runner()->update(kelto::VMBundle(live.bundlePath(), config));
  live.start();
  ASSERT_GT(live.pid(), 0);
  notify::DistributedNotificationCenter liveRunnerCenter{bus->connect(live.pid(), ::geteuid())};
  notify::DistributedNotificationCenter controlCentre{bus->connect(::getpid(), ::geteuid())};
  std::vector<kelto::UpdateGuardResponder::Outcome> outcomes;
  kelto::RunnerNotificationBridge::Hooks hooks;
  hooks.runners = [&] { return std::vector<std::shared_ptr<kelto::VMRunner>>{live.runner()}; };
  hooks.onUpdateGuard = [&](const kelto::VMBundle&, const kelto::UpdateGuardResponder::Outcome& o) {
    outcomes.push_back(o);
  };
  kelto::RunnerNotificationBridge bridge(controlCentre, hooks);
  auto liveGuard = UpdateGuard::create(liveRunnerCenter, [this] { return session; }, live.pid(), ::geteuid(),
                                       std::make_shared<RecordedToasts>(toasts));

  captured([&] {
    liveGuard->postGuestUpdatePending(UpdatePhase::rebootPending, "KB5031", 44, 44);
    loop.runUntilIdle();
  });
  ASSERT_EQ(outcomes.size(), 1u) << "the control centre did not take the runner's request";
  EXPECT_FALSE(outcomes[0].ok);
  EXPECT_EQ(liveGuard->pendingCount(), 0u) << "the runner did not take the control centre's answer";
  ASSERT_EQ(acks().size(), 1u);
  EXPECT_EQ(acks()[0], (davoz::UpdateGuardMessage::Ack{44, false, "", outcomes[0].message}));
  EXPECT_FALSE(outcomes[0].message.empty());

  // A manual request: the control centre's reason reaches the user as the runner's toast.
  captured([&] {
    liveGuard->requestManual();
    loop.runUntilIdle();
  });
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(liveGuard->pendingCount(), 0u);
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].body, outcomes[1].message);
}

}  // namespace
}  // namespace pivla
