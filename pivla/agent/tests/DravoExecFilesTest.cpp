// `dravo exec`'s request file as the runner's exec host takes it, and the result file the host
// writes as dravo reads it back (exit status, output, time-out, the host's own failures).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "base/FileBytes.h"
#include "base/testing/ScratchDir.h"
#include "core/cli/CLIExec.h"
#include "pivla/agent/GuestExecHost.h"
#include "pivla/agent/tests/FakeAgentPort.h"
#include "platform/runloop/TestLoop.h"

namespace pivla {
namespace {

using davoz::AgentMessage;
using davoz::GuestExecResult;

class DravoExecFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session = davoz::AgentHostSession::create(port, "pivla");
    host = GuestExecHost::create([this] { return connected ? session : nullptr; });
    session->onMessage = [this](const AgentMessage& m) {
      if (auto* e = m.get<AgentMessage::GuestExec>())
        if (auto* r = std::get_if<GuestExecResult>(&e->message.value)) host->deliverResult(*r);
    };
  }
  void settle() {
    host->drain();
    loop.runUntilIdle();
    host->drain();
  }
  std::vector<davoz::GuestExecRequest> sent() {
    std::vector<davoz::GuestExecRequest> out;
    for (auto& m : port->sentOf<AgentMessage::GuestExec>())
      if (auto* r = std::get_if<davoz::GuestExecRequest>(&m.message.value)) out.push_back(*r);
    return out;
  }
  // The result file beside the request, as dravo reads it.
  kelto::CLIExecResult dravoReads(const std::string& requestPath) {
    auto bytes = base::readFileBytes(kelto::CLIExecRequest::resultPath(requestPath));
    if (!bytes) throw std::runtime_error("no result file");
    return kelto::CLIExecResult::parse(std::string(bytes->begin(), bytes->end()));
  }

  runloop::TestLoop loop;
  base::testing::ScratchDir dir{"dravo-exec-files"};
  std::shared_ptr<pivla::testing::FakeAgentPort> port = std::make_shared<pivla::testing::FakeAgentPort>();
  std::shared_ptr<davoz::AgentHostSession> session;
  std::atomic<bool> connected{true};
  std::shared_ptr<GuestExecHost> host;
};

TEST_F(DravoExecFilesTest, TheRunnerRunsWhatDravoAsksAndDravoReadsTheAnswer) {
  port->hello();
  struct Case {
    std::optional<kelto::CLIExecRequest::Shell> shell;
    std::optional<std::string> shellWord;
    GuestExecResult answer;
    int32_t status;
  };
  GuestExecResult exited;
  exited.exitCode = 3;
  exited.stdoutText = "çıktı\n";
  exited.stderrText = "uyarı";
  exited.truncated = true;
  GuestExecResult timedOut;
  timedOut.timedOut = true;
  GuestExecResult failed;
  failed.error = "komut bulunamadı";
  const Case cases[] = {{kelto::CLIExecRequest::Shell::cmd, "cmd", exited, 3},
                        {kelto::CLIExecRequest::Shell::powershell, "powershell", timedOut, 124},
                        {std::nullopt, std::nullopt, failed, 255}};
  int64_t id = 900;
  for (const auto& c : cases) {
    kelto::CLIExecRequest request;
    request.id = ++id;
    request.command = "dir";
    request.args = {"/b", "C:\\Program Files"};
    request.shell = c.shell;
    request.cwd = "C:\\Kullanıcılar";
    request.timeoutMs = kelto::CLIExecRequest::timeoutMsFromSeconds(12.5);
    const std::string path = request.write(dir.path() + "/exec");
    host->handle(path);
    settle();

    auto all = sent();
    ASSERT_FALSE(all.empty());
    const auto& asked = all.back();
    EXPECT_EQ(asked.id, request.id);
    EXPECT_EQ(asked.command, "dir");
    EXPECT_EQ(asked.args, request.args);
    EXPECT_EQ(asked.shell, c.shellWord);
    EXPECT_EQ(asked.cwd, "C:\\Kullanıcılar");
    EXPECT_EQ(asked.timeoutMs, 12500);

    GuestExecResult answer = c.answer;
    answer.id = request.id;
    port->guestSays(AgentMessage{AgentMessage::GuestExec{davoz::GuestExecMessage{answer}}});
    settle();
    const auto result = dravoReads(path);
    EXPECT_EQ(result.id, request.id);
    EXPECT_EQ(result.exitCode, c.answer.exitCode);
    EXPECT_EQ(result.stdoutText, c.answer.stdoutText);
    EXPECT_EQ(result.stderrText, c.answer.stderrText);
    EXPECT_EQ(result.timedOut, c.answer.timedOut);
    EXPECT_EQ(result.truncated, c.answer.truncated);
    EXPECT_EQ(result.error, c.answer.error);
    EXPECT_EQ(result.exitStatus(), c.status);
  }
}

TEST_F(DravoExecFilesTest, TheRunnersOwnFailuresReachDravoAsErrors) {
  // No agent yet: the host answers at once, without the guest.
  connected = false;
  kelto::CLIExecRequest request;
  request.id = 77;
  request.command = "ver";
  request.timeoutMs = 1000;
  const std::string path = request.write(dir.path() + "/exec");
  host->handle(path);
  settle();
  const auto result = dravoReads(path);
  EXPECT_TRUE(result.error);
  EXPECT_EQ(result.exitStatus(), 255);
}

}  // namespace
}  // namespace pivla
