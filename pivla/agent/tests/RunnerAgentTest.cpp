// The runner itself in "uefi" mode, headless, with the fake agent in the guest: the boot thread
// starts the agent bridge on the machine's agent port, which greets the agent and hears it, and
// the control pipe reaches the agent through it (exec with its result file, launch).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/ScratchDir.h"
#include "pivla/agent/tests/AgentGuest.h"
#include "vmm/testsupport/ThreadSanitizer.h"

namespace pivla {
namespace {

using namespace std::chrono_literals;

void writeLine(const std::string& fifo, const std::string& line) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0) << fifo;
  const std::string text = line + "\n";
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

std::string waitForFile(const std::string& path, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(path);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    }
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

TEST(RunnerAgentTest, UEFIRunStartsTheBridgeWhichMeetsTheGuestsAgent) {
  if (KELTO_THREAD_SANITIZER)
    GTEST_SKIP() << "under ThreadSanitizer the emulated Linux guest dies inside the sanitizer's runtime at the "
                    "console callback";
  base::testing::ScratchDir dir("runner-agent");
  const std::string work = dir.path();
  testing::makeAgentGuestDisk(work);
  if (HasFatalFailure()) return;
  linuxguest::Runner r(PIVLA_EXE, {"uefi", testing::kUEFICode, work + "/vars.fd"},
                       {"HV_NET=none", "HV_VARS=" + work + "/vars.fd", "HV_DISK=" + work + "/disk.img", "HV_MEM=1024",
                        "HV_CONTROL=" + work + "/control"});
  const size_t hello = r.waitFor("[ajan] konuk ajanı hazır (protokol 5)", 480s);
  ASSERT_NE(hello, std::string::npos) << r.log();
  EXPECT_NE(r.waitFor("[ajan] konuk: kelto-guest ip=10.0.2.15 os=Linux test", 60s), std::string::npos) << r.log();
  EXPECT_NE(r.waitFor("[ajan] monitörler: 1 etkin (fake), masaüstü 0,0 1024x768", 60s), std::string::npos) << r.log();
  EXPECT_NE(r.log().find("[ajan] port açıldı"), std::string::npos);
  const size_t ready = r.waitFor(linuxguest::kReady, 60s);
  ASSERT_NE(ready, std::string::npos) << r.log();
  // The agent heard the runner: its greeting and pushes are in the agent's log.
  r.type("cat /tmp/agent-received.log; echo bitti-$((6*7))");
  const size_t done = r.waitFor("bitti-42", 60s, ready);
  ASSERT_NE(done, std::string::npos) << r.log().substr(ready);
  const std::string received = r.log().substr(ready, done - ready);
  EXPECT_NE(received.find(R"({"agent":"pivla","type":"hello","version":5})"), std::string::npos) << received;
  EXPECT_NE(received.find(R"("type":"time-sync")"), std::string::npos) << received;
  EXPECT_EQ(received.find(R"("type":"clipboard")"), std::string::npos) << "headless: no Mac clipboard\n" << received;

  // The control pipe's exec goes through the bridge to the agent, and the answer lands beside
  // the request.
  {
    std::ofstream request(work + "/job.req.json");
    request << R"j({"type":"exec","id":9,"command":"echo pipe-$((40+2))","shell":"sh"})j";
  }
  writeLine(work + "/control", "exec " + work + "/job.req.json");
  const std::string result = waitForFile(work + "/job.result.json", 120s);
  EXPECT_NE(result.find(R"("stdout":"pipe-42\n")"), std::string::npos) << result << r.log().substr(done);
  EXPECT_NE(result.find(R"("exitCode":0)"), std::string::npos) << result;
  writeLine(work + "/control", "launch C:\\notlar.txt");
  EXPECT_NE(r.waitFor("[control] launch C:\\notlar.txt gönderildi=true", 60s, done), std::string::npos)
      << r.log().substr(done);

  r.type("poweroff -f");
  EXPECT_EQ(r.waitExit(60s), 0) << r.log().substr(done);
}

}  // namespace
}  // namespace pivla
