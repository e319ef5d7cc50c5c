// Real guests that once crashed the runner, driven through their drivers in tools/: Debian 12's
// arm64 installer to its mirror screen, and a guest loading and unloading every module of
// Debian's kernel package. Each driver fails on the runner's own error lines (an undecodable
// access among them), a guest kernel oops or panic, the runner ending early, or a step that does
// not come; its last line says which, and its log keeps the whole console.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

struct Outcome {
  int status = -1;
  std::string output;
};

Outcome runTool(const std::string& command) {
  Outcome out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.output.append(buf, n);
  const int st = ::pclose(p);
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string tail(const std::string& path, size_t bytes) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

class RealGuestSoakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kelto-soak-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    work_ = dir;
  }
  void TearDown() override {
    // A failed run keeps its console log for a look afterwards.
    if (!HasFailure()) std::filesystem::remove_all(work_);
  }
  // Runs a driver from tools/ and checks its verdict: exit status 0 and the passing line.
  void expectPasses(const std::string& tool, const std::string& arguments, const std::string& passed) {
    const std::string log = work_ + "/console.log";
    const Outcome out = runTool("python3 " + std::string(KELTO_SOURCE_DIR) + "/tools/" + tool + " " +
                                PIVLA_EXE + " --log " + log + " " + arguments);
    EXPECT_EQ(out.status, 0) << out.output << "\nthe console's end:\n" << tail(log, 6000);
    EXPECT_NE(out.output.find(passed), std::string::npos) << out.output;
  }
  std::string work_;
};

// Language, location and keymap answered with Enter, then the host and domain names once the
// network is up; the mirror screen follows. Hardware detection loads module after module.
TEST_F(RealGuestSoakTest, TheInstallerReachesItsMirrorScreenOnOneVCPU) {
  expectPasses("installer-run.py", "--cpus 1", "installer: passed, vCPUs 1");
}

// Every module inserted and removed again, round after round, on two vCPUs: module code is
// written where other code ran before, and run by either vCPU. KELTO_MODULE_LOOP_ROUNDS sets
// the rounds (one by default). A round takes several minutes, more under the sanitizers, so
// .ci/run leaves this test out.
TEST_F(RealGuestSoakTest, EveryKernelModuleLoadsAndUnloadsOnTwoVCPUs) {
  const char* setting = std::getenv("KELTO_MODULE_LOOP_ROUNDS");
  const int rounds = setting ? std::max(1, std::atoi(setting)) : 1;
  expectPasses("module-loop.py", "--cpus 2 --rounds " + std::to_string(rounds),
               "module loop: passed, vCPUs 2, " + std::to_string(rounds) + " rounds");
}

// The installer driver's verdicts, against a stand-in for the runner that shows the screens and
// then ends one way or another: only the mirror screen passes, and a failure names its cause.
struct VerdictCase {
  const char* end;       // FAKE_END for the stand-in
  int status;            // the driver's exit status
  const char* verdict;   // in the driver's result line
};

class InstallerDriverVerdictTest : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(InstallerDriverVerdictTest, SaysWhatEndedTheRun) {
  const VerdictCase& c = GetParam();
  char dir[] = "/tmp/kelto-soak-verdict-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/console.log";
  const Outcome out = runTool(std::string("FAKE_END=") + c.end + " python3 " + KELTO_SOURCE_DIR +
                              "/tools/installer-run.py " + KELTO_SOURCE_DIR +
                              "/pivla/soak/tests/fixtures/fake-runner.sh --limit 1 --log " + log);
  EXPECT_EQ(out.status, c.status) << out.output;
  EXPECT_NE(out.output.find(c.verdict), std::string::npos) << out.output;
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, InstallerDriverVerdictTest,
    ::testing::Values(
        VerdictCase{"mirror", 0, "installer: passed, vCPUs 1, mirror screen after"},
        VerdictCase{"lockup", 0, "the guest reported 1 lockup or stall warning(s), the first: BUG: soft lockup"},
        VerdictCase{"hata", 1, "HATA: ISV=0: erişim ayrıştırılamadı (IPA 0xb000018)"},
        VerdictCase{"segv", 1, "the runner ended (killed by SIGSEGV)"},
        VerdictCase{"oops", 1, "Internal error: Oops: 0000000096000046"},
        VerdictCase{"exit", 1, "the runner ended (exit status 0)"},
        VerdictCase{"hang", 1, "none of"}),
    [](const ::testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.end); });

}  // namespace
