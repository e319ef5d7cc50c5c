// A request to run a Windows program that `dravo run` leaves for the runner: the folder both
// sides choose, and the request as the runner's run host lists and reads it.
#include <gtest/gtest.h>

#include <chrono>

#include "base/testing/ScratchDir.h"
#include "core/cli/CLIGuiRun.h"
#include "pivla/settings/IntegrationSettings.h"
#include "vmm/integration/ExeRunRequest.h"

namespace pivla {
namespace {

TEST(DravoRunRequest, BothSidesChooseTheSameFolder) {
  const std::string home = "/home/kullanıcı";
  const std::map<std::string, std::string> cases[] = {{}, {{"HV_EXE_REQUEST_DIR", ""}},
                                                      {{"HV_EXE_REQUEST_DIR", "/tmp/istekler"}}};
  for (const auto& env : cases)
    EXPECT_EQ(kelto::CLIGuiRun::directory(env, home), IntegrationSettings::fromEnvironment(env, home).exeRequestDir)
        << (env.empty() ? "(none)" : env.begin()->second);
}

TEST(DravoRunRequest, TheRunnerReadsWhatDravoSubmits) {
  base::testing::ScratchDir dir{"dravo-run-request"};
  const std::string folder = dir.path() + "/exe-run";
  const auto now = std::chrono::system_clock::now();
  for (bool elevate : {false, true}) {
    kelto::CLIGuiRun::Request request("Çalışma VM", "/Users/u/İndirilenler/kur.exe", "/quiet \"C:\\Program Files\"",
                                      elevate, now);
    const std::string path = kelto::CLIGuiRun::submit(request, folder);

    auto pending = davoz::ExeRunRequest::pendingFiles(folder);
    ASSERT_EQ(pending, std::vector<std::string>{path});
    auto read = davoz::ExeRunRequest::readFile(path);
    ASSERT_TRUE(read) << "the runner could not read dravo's request";
    EXPECT_EQ(read->vm, "Çalışma VM");
    EXPECT_FALSE(read->bundlePath);
    EXPECT_EQ(read->macPath, "/Users/u/İndirilenler/kur.exe");
    EXPECT_EQ(read->cmdline, "/quiet \"C:\\Program Files\"");
    EXPECT_EQ(read->elevation, elevate ? davoz::ExeElevation::always : davoz::ExeElevation::automatic);
    EXPECT_FALSE(read->game);
    // Seconds since 1970 on both sides: fresh now, stale once past the runner's limit.
    const double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    EXPECT_FALSE(read->isExpired(seconds + 1));
    EXPECT_TRUE(read->isExpired(seconds + davoz::ExeRunRequest::maxAge + 1));
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace pivla
