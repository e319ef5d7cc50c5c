// The opener against the real runner: "pivla" boots the Linux test guest in an off-screen window
// with a shared folder and the fake guest agent, and publishes its record; a program in the
// shared folder opened through the application registry goes from the opener's request file to
// the runner's run host, which hands it to the agent, and the agent runs it in the guest (it is a
// shell script there) and reports its start and end. A program outside every shared folder is
// refused by the runner and never reaches the guest.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/ScratchDir.h"
#include "pivla/agent/tests/AgentGuest.h"
#include "pivla/tests/LinuxGuest.h"
#include "platform/proc/Process.h"
#include "platform/workspace/Workspace.h"
#include "vmm/integration/ExeRunRequest.h"
#include "vmm/integration/ExeVMRecord.h"
#include "helpers/opener/tests/ReadFile.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using keltoopener::testfiles::slurp;

int runOpener(const std::vector<std::string>& args) {
  proc::Spec spec;
  spec.executable = KELTO_EXE;
  spec.arguments = args;
  return proc::runAndWait(spec).termination.code();
}

TEST(OpenerGuestTest, AProgramOpenedThroughTheRegistryRunsInTheGuestOfTheRunningRunner) {
  base::testing::ScratchDir dir("opener-guest");
  const std::string work = dir.path();
  const std::string requests = work + "/exe-run";
  const std::string share = work + "/ortak";
  fs::create_directories(work + "/home");
  fs::create_directories(share);
  for (auto& [k, v] : std::map<std::string, std::string>{{"HOME", work + "/home"},
                                                         {"HV_EXE_REQUEST_DIR", requests},
                                                         {"KELTO_APP_REGISTRY_DIR", work + "/registry"},
                                                         {"XDG_CONFIG_HOME", work + "/config"},
                                                         {"QT_QPA_PLATFORM", "offscreen"}})
    ::setenv(k.c_str(), v.c_str(), 1);
  // No session bus: nothing here starts the control-center application.
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("KELTO_EXE_NATIVE");

  // The shared folders are the guest's drive Z:, mounted where the agent looks for it.
  pivla::testing::AgentInit init;
  init.moduleSets = {"fs"};
  init.beforeAgent = "mkdir -p /win/z && mount -t virtiofs Mac /win/z\n";
  init.agentArgs = "--user-session";
  pivla::testing::makeAgentGuestDisk(work, init, "128M");
  if (HasFatalFailure()) return;

  linuxguest::Runner r(PIVLA_EXE, {"uefi", pivla::testing::kUEFICode, work + "/vars.fd"},
                       {"HV_NET=none", "HV_VARS=" + work + "/vars.fd", "HV_DISK=" + work + "/disk.img", "HV_MEM=1024",
                        "HV_WINDOW=1", "HV_NAME=Oyun", "HV_EXE_HANDLER=0",
                        R"(HV_SHARES=[{"name":"ortak","path":")" + share + R"(","readOnly":false}])"});
  const size_t hello = r.waitFor("[ajan] konuk ajanı hazır", 600s);
  ASSERT_NE(hello, std::string::npos) << r.log();
  ASSERT_NE(r.waitFor(linuxguest::kReady, 120s), std::string::npos) << r.log();
  // The runner published itself for the opener.
  const std::string record = requests + "/" + davoz::ExeVMRecord::fileName("Oyun");
  ASSERT_TRUE(fs::exists(record)) << r.log();

  ASSERT_EQ(runOpener({"--install-handler", work + "/Applications"}), 0);
  ASSERT_EQ(runOpener({"--set-default"}), 0);
  auto ws = workspace::Workspace::shared();

  // Outside the shares: the runner takes the request and refuses it.
  const std::string outside = work + "/Dışarıda.exe";
  std::ofstream(outside) << "touch /tmp/outside-ran\n";
  ASSERT_TRUE(ws->openURL(outside));
  EXPECT_NE(r.waitFor("[exe] paylaşılan klasör dışında: " + outside, 120s, hello), std::string::npos)
      << r.log().substr(hello);

  // Inside: the guest runs it. The program writes beside itself, so the host sees its effect.
  const std::string program = share + "/Oyun Kurulum.exe";
  std::ofstream(program) << "echo \"açıldı $#\" > \"$(dirname \"$0\")/yanıt.txt\"\nexit 4\n";
  const size_t before = r.log().size();
  ASSERT_TRUE(ws->openURL(program));
  const size_t sent = r.waitFor("[exe] run-exe #", 120s, before);
  ASSERT_NE(sent, std::string::npos) << r.log().substr(before);
  const std::string sentLine = r.log().substr(sent, r.log().find('\n', sent) - sent);
  EXPECT_NE(sentLine.find("Z:\\ortak\\Oyun Kurulum.exe"), std::string::npos) << sentLine;
  EXPECT_NE(sentLine.find("gönderildi=true"), std::string::npos) << sentLine;
  const size_t exited = r.waitFor(" exited pid=", 120s, sent);
  ASSERT_NE(exited, std::string::npos) << r.log().substr(before);
  const std::string exitLine = r.log().substr(exited, r.log().find('\n', exited) - exited);
  EXPECT_NE(exitLine.find("kod=4"), std::string::npos) << exitLine;
  EXPECT_NE(r.log().find(" started pid=", sent), std::string::npos) << r.log().substr(before);
  EXPECT_EQ(slurp(share + "/yanıt.txt"), "açıldı 0\n");
  // Both requests were taken from the folder.
  EXPECT_TRUE(davoz::ExeRunRequest::pendingFiles(requests).empty());

  // The refused program never ran in the guest.
  r.type("ls /tmp/outside-ran; echo bitti-$((6*7))");
  const size_t done = r.waitFor("bitti-42", 60s, exited);
  ASSERT_NE(done, std::string::npos) << r.log().substr(exited);
  EXPECT_NE(r.log().substr(exited, done - exited).find("No such file"), std::string::npos)
      << r.log().substr(exited, done - exited);
  r.type("poweroff -f");
  EXPECT_EQ(r.waitExit(120s), 0) << r.log().substr(done);
}

}  // namespace
