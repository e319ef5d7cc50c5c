#include "pivla/agent/GuestExecHost.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/testing/ScratchDir.h"
#include "pivla/agent/tests/FakeAgentPort.h"
#include "pivla/agent/tests/FakeFrameSource.h"
#include "platform/graphics/ImageIO.h"
#include "platform/runloop/TestLoop.h"
#include "pivla/agent/tests/ReadFile.h"

namespace pivla {
namespace {

using davoz::AgentMessage;
using davoz::GuestExecResult;
using testing::FakeAgentPort;

using pivla::agenttest::slurp;

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class GuestExecHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session = davoz::AgentHostSession::create(port, "pivla");
    host = GuestExecHost::create([this] { return connected ? session : nullptr; });
  }
  // Lets the host's queue and the virtual clock settle.
  void settle() {
    host->drain();
    loop.runUntilIdle();
    host->drain();
  }
  std::string request(const std::string& name, const nlohmann::json& body) {
    const std::string path = dir / name;
    std::ofstream(path) << body.dump();
    return path;
  }
  std::vector<davoz::GuestExecRequest> sentRequests() {
    std::vector<davoz::GuestExecRequest> out;
    for (auto& m : port->sentOf<AgentMessage::GuestExec>())
      if (auto* r = std::get_if<davoz::GuestExecRequest>(&m.message.value)) out.push_back(*r);
    return out;
  }
  void guestAnswers(const GuestExecResult& result) {
    port->guestSays(AgentMessage{AgentMessage::GuestExec{davoz::GuestExecMessage{result}}});
  }

  runloop::TestLoop loop;
  base::testing::ScratchDir dir{"exec-host"};
  std::shared_ptr<FakeAgentPort> port = std::make_shared<FakeAgentPort>();
  std::shared_ptr<davoz::AgentHostSession> session;
  std::atomic<bool> connected{true};
  std::shared_ptr<GuestExecHost> host;
};

TEST_F(GuestExecHostTest, RequestFileIsSentAndTheGuestsAnswerLandsBesideIt) {
  port->hello();
  // The bridge is what hands results over; here the test plays it.
  session->onMessage = [this](const AgentMessage& m) {
    if (auto* e = m.get<AgentMessage::GuestExec>())
      if (auto* r = std::get_if<GuestExecResult>(&e->message.value)) host->deliverResult(*r);
  };
  const auto path = request("a.req.json", {{"type", "exec"}, {"id", 41}, {"command", "ver"},
                                           {"args", {"/a", 7, "b"}}, {"shell", "cmd"}, {"cwd", "C:\\"},
                                           {"timeoutMs", 5000}});
  host->handle(path);
  settle();
  const auto sent = sentRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, 41);
  EXPECT_EQ(sent[0].command, "ver");
  EXPECT_EQ(sent[0].args, (std::vector<std::string>{"/a", "b"}));
  EXPECT_EQ(sent[0].shell, "cmd");
  EXPECT_EQ(sent[0].cwd, "C:\\");
  EXPECT_EQ(sent[0].timeoutMs, 5000);
  EXPECT_FALSE(exists(path)) << "an accepted request file is removed";

  GuestExecResult answer;
  answer.id = 41;
  answer.exitCode = 3;
  answer.stdoutText = "çıktı\n";
  answer.stderrText = "hata";
  answer.truncated = true;
  guestAnswers(answer);
  settle();
  const std::string result = slurp(dir / "a.result.json");
  EXPECT_EQ(result,
            R"({"exitCode":3,"id":41,"stderr":"hata","stdout":"çıktı\n","timedOut":false,"truncated":true,"type":"exec-result"})");
  struct stat st;
  ASSERT_EQ(::stat((dir / "a.result.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(exists(dir / "a.result.json.part"));
}

TEST_F(GuestExecHostTest, UnreadableRequestsGetIdZeroAndStay) {
  port->hello();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not JSON", "{ exec"},
      {"not an object", "[1,2]"},
      {"result type", R"({"type":"exec-result","id":1,"command":"x"})"},
      {"no type", R"({"id":1,"command":"x"})"},
      {"fractional id", R"({"type":"exec","id":1.5,"command":"x"})"},
      {"no command", R"({"type":"exec","id":1})"},
  };
  for (const auto& [what, text] : cases) {
    const std::string path = dir / "bad.req.json";
    std::ofstream(path) << text;
    host->handle(path);
    settle();
    EXPECT_TRUE(exists(path)) << what;
    EXPECT_EQ(slurp(dir / "bad.result.json"),
              R"({"error":"bad-request: istek okunamadı","id":0,"stderr":"","stdout":"","timedOut":false,"truncated":false,"type":"exec-result"})")
        << what;
  }
  host->handle(dir / "missing.req.json");
  settle();
  EXPECT_NE(slurp(dir / "missing.result.json").find("bad-request"), std::string::npos);
  EXPECT_TRUE(sentRequests().empty());
}

TEST_F(GuestExecHostTest, ResultPathReplacesTheRequestEndingOrIsAppended) {
  EXPECT_EQ(GuestExecHost::resultPath("/t/x.req.json"), "/t/x.result.json");
  EXPECT_EQ(GuestExecHost::resultPath("/t/x.json"), "/t/x.json.result.json");
  EXPECT_EQ(GuestExecHost::resultPath("/t/req.json"), "/t/req.json.result.json");
  EXPECT_EQ(GuestExecHost::resultPath(".req.json"), ".result.json");
}

TEST_F(GuestExecHostTest, WatchdogFollowsTheRequestsTimeOut) {
  EXPECT_EQ(GuestExecHost::watchdogMs(std::nullopt), 75000);
  EXPECT_EQ(GuestExecHost::watchdogMs(0), 15000);
  EXPECT_EQ(GuestExecHost::watchdogMs(-5), 15000);
  EXPECT_EQ(GuestExecHost::watchdogMs(1000), 16000);
  EXPECT_EQ(GuestExecHost::watchdogMs(int64_t{900'000'000}), 604'815'000);
}

TEST_F(GuestExecHostTest, UnansweredRequestTimesOutAfterItsWatchdogAndALateAnswerIsIgnored) {
  port->hello();
  const auto path = request("slow.req.json", {{"type", "exec"}, {"id", 7}, {"command", "x"}, {"timeoutMs", 0}});
  host->handle(path);
  settle();
  loop.advance(14.9);
  settle();
  EXPECT_FALSE(exists(dir / "slow.result.json"));
  loop.advance(0.2);
  settle();
  EXPECT_NE(slurp(dir / "slow.result.json").find(R"("error":"agent-timeout","id":7)"), std::string::npos);
  GuestExecResult late;
  late.id = 7;
  late.exitCode = 0;
  host->deliverResult(late);
  settle();
  EXPECT_NE(slurp(dir / "slow.result.json").find("agent-timeout"), std::string::npos);
}

TEST_F(GuestExecHostTest, DuplicateIdIsRefusedWhileTheFirstRuns) {
  port->hello();
  host->handle(request("one.req.json", {{"type", "exec"}, {"id", 5}, {"command", "a"}}));
  host->handle(request("two.req.json", {{"type", "exec"}, {"id", 5}, {"command", "b"}}));
  settle();
  EXPECT_NE(slurp(dir / "two.result.json").find("bad-request: duplicate id"), std::string::npos);
  EXPECT_FALSE(exists(dir / "one.result.json"));
  EXPECT_EQ(sentRequests().size(), 1u);
}

TEST_F(GuestExecHostTest, NoReadyAgentOrAFailedSendAnswersAgentNotReady) {
  struct Case {
    const char* what;
    bool connected, hello, refuse;
  };
  for (const Case c : {Case{"no bridge", false, true, false}, Case{"no hello", true, false, false},
                       Case{"send fails", true, true, true}}) {
    connected = c.connected;
    port->setOpen(false);
    if (c.hello) port->hello();
    port->refuseSends = c.refuse;
    std::optional<GuestExecResult> got;
    host->runInternal("ver", "cmd", 15000, [&](const GuestExecResult& r) { got = r; });
    settle();
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->error, "agent-not-ready") << c.what;
    EXPECT_FALSE(got->exitCode) << c.what;
  }
}

TEST_F(GuestExecHostTest, InternalRequestsCountUpFromTheirOwnRangeAndAllFailOnDisconnect) {
  port->hello();
  std::vector<GuestExecResult> results;
  host->runInternal("a", "cmd", 30000, [&](const GuestExecResult& r) { results.push_back(r); });
  host->runInternal("b", "cmd", std::nullopt, [&](const GuestExecResult& r) { results.push_back(r); });
  settle();
  const auto sent = sentRequests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].id, 9'000'000'000'001);
  EXPECT_EQ(sent[1].id, 9'000'000'000'002);
  EXPECT_TRUE(sent[0].args.empty());
  EXPECT_FALSE(sent[0].cwd);
  EXPECT_EQ(sent[1].timeoutMs, std::nullopt);
  host->failAllPending("agent-disconnected");
  settle();
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) EXPECT_EQ(r.error, "agent-disconnected");
  // Nothing stays pending: the watchdogs were cancelled.
  loop.advance(100);
  settle();
  EXPECT_EQ(results.size(), 2u);
}

TEST_F(GuestExecHostTest, TheRunnersOwnCommandsGoOutAsInternalRequestsAndTheirAnswerComesBack) {
  port->hello();
  GuestCommands& commands = *host;
  std::vector<GuestExecResult> results;
  commands.runCommand("ver", "powershell", 12000, [&](const GuestExecResult& r) { results.push_back(r); });
  settle();
  const auto sent = sentRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, GuestExecHost::firstInternalID + 1);
  EXPECT_EQ(sent[0].command, "ver");
  EXPECT_EQ(sent[0].shell, "powershell");
  EXPECT_EQ(sent[0].timeoutMs, 12000);
  GuestExecResult answer;
  answer.id = sent[0].id;
  answer.exitCode = 0;
  answer.stdoutText = "Microsoft Windows";
  host->deliverResult(answer);
  settle();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].stdoutText, "Microsoft Windows");
  EXPECT_EQ(results[0].exitCode, 0);
}

TEST_F(GuestExecHostTest, ResultLandsOverALinkWithoutWritingThroughIt) {
  port->hello();
  const std::string victim = dir / "victim";
  std::ofstream(victim) << "keep";
  ASSERT_EQ(::symlink(victim.c_str(), (dir / "l.result.json").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (dir / "l.result.json.part").c_str()), 0);
  connected = false;  // answered at once with agent-not-ready
  host->handle(request("l.req.json", {{"type", "exec"}, {"id", 1}, {"command", "x"}}));
  settle();
  EXPECT_EQ(slurp(victim), "keep");
  struct stat st;
  ASSERT_EQ(::lstat((dir / "l.result.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_NE(slurp(dir / "l.result.json").find("agent-not-ready"), std::string::npos);
}

TEST_F(GuestExecHostTest, ScreenshotWritesTheLatestFrameOrSaysWhyNot) {
  const std::string target = dir / "shot.png";
  host->screenshot(target);
  settle();
  EXPECT_EQ(slurp(target + ".error"), GuestExecHost::noWindowText);
  EXPECT_FALSE(exists(target));
  // A window run's host, made with the window's frames, before its window is made.
  auto window = std::make_shared<FakeFrameSource>();
  host = GuestExecHost::create([this] { return connected ? session : nullptr; }, window);
  ::unlink((target + ".error").c_str());
  host->screenshot(target);
  settle();
  EXPECT_EQ(slurp(target + ".error"), GuestExecHost::noWindowText);

  window->made = true;
  std::shared_ptr<const graphics::CGImage>& frame = window->frame;
  host->screenshot(target);
  settle();
  EXPECT_EQ(slurp(target + ".error"), GuestExecHost::noFrameText);

  std::vector<uint8_t> pixels(64 * 32 * 4, 0);
  for (size_t i = 0; i < pixels.size(); i += 4) pixels[i + 2] = 200;  // red
  frame = graphics::CGImage::create(64, 32, 64 * 4, graphics::PixelLayout::bgrx, pixels);
  // A link at the target is replaced, not written through.
  const std::string victim = dir / "victim";
  std::ofstream(victim) << "keep";
  ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);
  host->screenshot(target);
  settle();
  EXPECT_EQ(slurp(victim), "keep");
  auto source = graphics::CGImageSource::createWithURL(target);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->type(), graphics::kUTTypePNG);
  auto image = source->createImageAtIndex(0);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 64);
  EXPECT_EQ(image->height(), 32);
  EXPECT_EQ(image->pixel(10, 10)[2], 200);
  EXPECT_FALSE(exists(target + ".part.png"));
  // An earlier failure's note stays.
  EXPECT_TRUE(exists(target + ".error"));
}

}  // namespace
}  // namespace pivla
