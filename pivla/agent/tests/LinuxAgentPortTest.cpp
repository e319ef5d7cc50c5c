// The agent port of the directly booted Linux machine, through the runner itself: `pivla linux`
// boots Debian's arm64 kernel with the fake guest agent in its initramfs; the device tree
// describes the virtio-mmio console, the guest's virtio_console driver binds it and names the
// agent's port, the agent greets the runner's bridge, and an exec request given on the control
// pipe comes back from the guest as a result file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "pivla/agent/tests/AgentGuest.h"
#include "pivla/tests/LinuxGuest.h"
#include "pivla/agent/tests/ReadFile.h"

namespace {

using namespace std::chrono_literals;
using linuxguest::Runner;

using pivla::agenttest::slurp;

// Writes one line into the runner's control pipe (which the runner holds open for reading).
bool command(const std::string& fifo, const std::string& line) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string text = line + "\n";
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

TEST(LinuxAgentPort, PivlaLinuxRunsAnExecRequestThroughTheAgentOnTheVirtioMMIOConsole) {
  char dir[] = "/tmp/kelto-linux-agent-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::string work = dir;
  const std::string guest = linuxguest::guestFolder();
  pivla::testing::makeAgentInitramfs(guest, work);
  if (HasFatalFailure()) return;

  const std::string fifo = work + "/control";
  Runner r({guest + "/Image", work + "/initrd", "console=ttyAMA0 panic=-1 quiet"},
           {"HV_MEM=256", "HV_CONTROL=" + fifo});
  size_t at = r.waitFor(linuxguest::kReady, 240s);
  ASSERT_NE(at, std::string::npos) << r.log();
  at = r.waitFor("[ajan] konuk ajanı hazır (protokol 5)", 120s);
  ASSERT_NE(at, std::string::npos) << "the agent never said hello\n" << r.log();

  // The node the guest found and the port the console driver named.
  r.type("cat /sys/firmware/devicetree/base/virtio_mmio@b010a00/compatible; echo; "
         "cat /sys/class/virtio-ports/*/name; echo seen-$((40+2))");
  const size_t seen = r.waitFor("seen-42", 60s, at);
  ASSERT_NE(seen, std::string::npos) << r.log().substr(at);
  const std::string answer = r.log().substr(at, seen - at);
  EXPECT_NE(answer.find("virtio,mmio"), std::string::npos) << answer;
  EXPECT_NE(answer.find("org.kelto.agent.0"), std::string::npos) << answer;

  const std::string request = work + "/first.req.json";
  std::ofstream(request) << R"({"type":"exec","id":7,"command":"echo merhaba-$((6*7)); uname -m; exit 3"})";
  ASSERT_TRUE(command(fifo, "exec " + request)) << r.log();
  // The result file is whole once it parses.
  const std::string resultPath = work + "/first.result.json";
  nlohmann::json result;
  for (int i = 0; i < 600; ++i) {
    result = nlohmann::json::parse(slurp(resultPath), nullptr, false);
    if (result.is_object()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(result.is_object()) << r.log().substr(at);
  EXPECT_EQ(result["id"], 7);
  EXPECT_EQ(result["exitCode"], 3);
  EXPECT_EQ(result["stdout"], "merhaba-42\naarch64\n");

  r.type("poweroff -f");
  EXPECT_EQ(r.waitExit(60s), 0) << r.log().substr(at);
  std::filesystem::remove_all(work);
}

}  // namespace
