// The start-VM handshake on a virtual clock and an in-process notification bus.
#include "helpers/opener/StartVMHandshake.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <system_error>

#include "platform/notify/InProcessBackend.h"
#include "platform/runloop/TestLoop.h"

namespace {

using namespace keltoopener;

// Both centres sit on one in-process bus, mine as the opener and control as another process of the
// same user. The host's callbacks only record what they are asked to do, so nothing really starts
// or quits and the loop can run on past a quit.
struct HandshakeTest : ::testing::Test {
  runloop::TestLoop loop;
  std::shared_ptr<notify::InProcessBus> bus = notify::InProcessBus::make();
  notify::DistributedNotificationCenter mine{bus->connect(::getpid(), ::getuid())};
  notify::DistributedNotificationCenter control{bus->connect(4242, ::getuid())};
  std::vector<std::pair<std::string, std::string>> alerts;
  std::vector<double> quits;
  std::vector<std::vector<std::string>> started;
  std::vector<notify::DistributedNotification> questions;
  std::set<std::string> existing = {"/Apps/tavrin"};
  bool startFails = false;

  // The callbacks capture the fixture, so a handshake must not be used after it is gone.
  // startProcess throws before it records, which keeps started empty when a start fails.
  std::shared_ptr<StartVMHandshake> make() {
    HandshakeHost host;
    host.center = &mine;
    host.alert = [this](const std::string& m, const std::string& i) { alerts.emplace_back(m, i); };
    host.scheduleQuit = [this](double s) { quits.push_back(s); };
    host.startProcess = [this](const std::string& path, const std::vector<std::string>& args) {
      if (startFails) throw std::system_error(std::make_error_code(std::errc::permission_denied), path);
      std::vector<std::string> argv = {path};
      argv.insert(argv.end(), args.begin(), args.end());
      started.push_back(argv);
    };
    host.fileExists = [this](const std::string& p) { return existing.count(p) > 0; };
    return std::make_shared<StartVMHandshake>(host);
  }
  // The control-center application: records each question and, when told, answers it.
  void listen(bool answer, std::optional<std::string> answerObject = std::nullopt) {
    // Without an object filter the observer hears questions with any token. By default the answer
    // returns the question's own object; answerObject replaces it with a foreign one. The lambda
    // copies both arguments because it runs after listen has returned.
    control.addObserver("com.kelto.winapp.startVM", std::nullopt, nullptr,
                        [this, answer, answerObject](const notify::DistributedNotification& n) {
                          questions.push_back(n);
                          if (answer) control.post("com.kelto.winapp.startVM.ack", answerObject ? answerObject : n.object);
                        });
  }
};

TEST_F(HandshakeTest, AnAcknowledgementEndsIt) {
  listen(true);
  auto h = make();
  h->requestVMStart(StartVMHandshake::forShim("/vms/W.vm", "W", "/Apps/tavrin"));
  // The clock is not advanced here, so the answer and not the fallback timer must bring about the
  // quit with delay 0.
  loop.runUntilIdle();
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].object, h->token());
  EXPECT_EQ(*notify::textValue(questions[0].userInfo, "bundle"), "/vms/W.vm");
  EXPECT_EQ(*notify::textValue(questions[0].userInfo, "vm"), "W");
  EXPECT_EQ(*notify::textValue(questions[0].userInfo, "view"), "coherence");
  EXPECT_EQ(quits, std::vector<double>{0});
  EXPECT_TRUE(alerts.empty());
  // The program may live on past the answer (its quit postponed by late files): the fallback
  // never starts the application a second time.
  control.post("com.kelto.winapp.startVM.ack", h->token());
  // Three seconds reach well past the fallback's time, and the second acknowledgement just posted
  // must not add another quit either.
  loop.advance(3);
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(quits, std::vector<double>{0});
}

TEST_F(HandshakeTest, WithoutTheRightAnswerTheControlApplicationIsStarted) {
  listen(true, std::string("another-token"));
  auto h = make();
  h->requestVMStart(StartVMHandshake::forOpener("/vms/W.vm", "W", "/Apps/tavrin"));
  // The two advances bracket the fallback's timer: at 1.4 seconds nothing has happened, at 1.6 the
  // application has been started. The answer with the foreign token changed nothing.
  loop.advance(1.4);
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(quits.empty());
  loop.advance(0.2);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], (std::vector<std::string>{"/Apps/tavrin", "--start-vm", "/vms/W.vm"}));
  EXPECT_EQ(quits, std::vector<double>{0.5});
  // forShim asks for the coherence view; forOpener leaves the key out of the question and the
  // option out of the command line.
  EXPECT_FALSE(notify::textValue(questions.at(0).userInfo, "view"));
  // A late answer is not heard any more.
  control.post("com.kelto.winapp.startVM.ack", h->token());
  loop.runUntilIdle();
  EXPECT_EQ(quits.size(), 1u);
}

// A later batch's question (another VM) must not silence an earlier one still unanswered, and
// an answer to one of them stops only its own fallback.
TEST_F(HandshakeTest, EveryQuestionKeepsItsOwnFallback) {
  listen(false);
  auto h = make();
  h->requestVMStart(StartVMHandshake::forOpener("/vms/A.vm", "A", "/Apps/tavrin"));
  // token() follows the latest question, so it is read before the next request replaces it.
  const std::string first = h->token();
  loop.advance(0.5);
  h->requestVMStart(StartVMHandshake::forOpener("/vms/B.vm", "B", "/Apps/tavrin"));
  // The clock now stands at 1.6 seconds: A's fallback has fired, while B's question, asked at 0.5,
  // is only 1.1 seconds old. Another 0.5 brings B to 1.6 as well.
  loop.advance(1.1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], (std::vector<std::string>{"/Apps/tavrin", "--start-vm", "/vms/A.vm"}));
  loop.advance(0.5);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1], (std::vector<std::string>{"/Apps/tavrin", "--start-vm", "/vms/B.vm"}));
  EXPECT_EQ(quits, (std::vector<double>{0.5, 0.5}));

  started.clear();
  quits.clear();
  h->requestVMStart(StartVMHandshake::forShim("/vms/C.vm", "C", "/Apps/tavrin"));
  const std::string third = h->token();
  h->requestVMStart(StartVMHandshake::forShim("/vms/D.vm", "D", "/Apps/tavrin"));
  EXPECT_NE(third, first);
  // C is answered although D is already the newer question. C's answer gives the quit of 0 and
  // stops its fallback, while D's fallback still runs and adds the 0.5.
  control.post("com.kelto.winapp.startVM.ack", third);
  loop.advance(2);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], (std::vector<std::string>{"/Apps/tavrin", "--start-vm", "/vms/D.vm", "--view", "coherence"}));
  EXPECT_EQ(quits, (std::vector<double>{0, 0.5}));
}

TEST_F(HandshakeTest, NoBundlePathOrNoApplicationEndInAnAlert) {
  listen(false);
  auto h = make();
  // An empty path counts as no path: the alert comes without a question, and the two seconds show
  // that none follows.
  h->requestVMStart(StartVMHandshake::forOpener(std::string(""), "W", std::nullopt));
  loop.advance(2);
  EXPECT_TRUE(questions.empty());
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].first, "W çalışmıyor");
  EXPECT_EQ(alerts[0].second, "Bu VM'i Tavrin Kontrol Merkezi'nden başlatın; program Windows oturumu açılınca başlar.");

  alerts.clear();
  quits.clear();
  // This path is not in existing, so no start is attempted and the quit delay is 0, not the 0.5
  // that follows an attempted start.
  h->requestVMStart(StartVMHandshake::forShim("/vms/W.vm", "W", "/Apps/gone"));
  loop.advance(2);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0], (std::pair<std::string, std::string>{"Tavrin bulunamadı",
                                                             "W VM'ini Tavrin Kontrol Merkezi'nden başlatın."}));
  EXPECT_EQ(quits, std::vector<double>{0});
  EXPECT_TRUE(started.empty());
}

// A control application that cannot be started is named in an alert with the system's reason,
// and the program still quits half a second later.
TEST_F(HandshakeTest, AControlApplicationThatCannotStartEndsInAnAlert) {
  listen(false);
  startFails = true;
  auto h = make();
  h->requestVMStart(StartVMHandshake::forOpener("/vms/W.vm", "W", "/Apps/tavrin"));
  loop.advance(2);
  EXPECT_TRUE(started.empty());
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].first, "Tavrin açılamadı");
  // The expected text is built from the same error code and path that startProcess throws, so the
  // check does not depend on the platform's wording.
  EXPECT_EQ(alerts[0].second,
            std::system_error(std::make_error_code(std::errc::permission_denied), "/Apps/tavrin").what());
  EXPECT_EQ(quits, std::vector<double>{0.5});
}

}  // namespace
