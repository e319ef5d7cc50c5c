// The tools updater against a scripted guest: each command it runs waits for the test's answer,
// which arrives the way the exec host delivers it (off the main queue, then moved there). The VM
// bundle is a temporary folder; banners are recorded as the window's strip would receive them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/tools/tests/FakeAgentReadiness.h"
#include "pivla/tools/tests/FakeBannerStrip.h"
#include "pivla/tools/tests/FakeGuestCommands.h"
#include "pivla/tools/tests/FakeToastPoster.h"
#include "pivla/tools/ToolsHooks.h"
#include "pivla/tools/ToolsUpdater.h"
#include "core/runner-control/GuestIPC.h"
#include "core/runner-control/tests/LiveRunner.h"
#include "platform/notify/InProcessBackend.h"
#include "platform/runloop/TestLoop.h"

namespace pivla {
namespace {

namespace fs = std::filesystem;
using davoz::GuestExecResult;

using GuestRun = FakeGuestCommands::Run;

GuestExecResult output(const std::string& text) {
  GuestExecResult r;
  r.exitCode = 0;
  r.stdoutText = text;
  return r;
}
GuestExecResult failure(const std::string& error) {
  GuestExecResult r;
  r.error = error;
  return r;
}

const std::string kMissing = "@ver\n@state\n@vd\n@cd\nD:\n1.3.0\n";
const std::string kCurrent = "@ver\n1.3.0\n@state\ndone\n@vd\n@cd\nD:\n1.3.0\n";

class ToolsUpdaterTest : public ::testing::Test {
 protected:
  ToolsUpdaterTest() {
    char tmpl[] = "/tmp/tools-updater-XXXXXX";
    bundle = mkdtemp(tmpl);
  }
  ~ToolsUpdaterTest() override {
    updater.reset();
    loop.runUntilIdle();
    fs::remove_all(bundle);
  }

  void make(base::Environment env = {}) {
    env.emplace("HV_BUNDLE", bundle);
    testing::internal::CaptureStderr();
    updater = ToolsUpdater::make(WindowSettings::fromEnvironment(env, "/home/u"), strip, agentLink, guest, toastPoster,
                                 &center);
    log += testing::internal::GetCapturedStderr();
  }
  // Answers the oldest command still waiting, from another thread as the exec host does.
  GuestRun answer(const GuestExecResult& result) {
    EXPECT_FALSE(runs.empty());
    if (runs.empty()) return {};
    GuestRun run = std::move(runs.front());
    runs.pop_front();
    std::thread([&] { run.completion(result); }).join();
    testing::internal::CaptureStderr();
    loop.runUntilIdle();
    log += testing::internal::GetCapturedStderr();
    return run;
  }
  void advance(double seconds) {
    testing::internal::CaptureStderr();
    loop.advance(seconds);
    log += testing::internal::GetCapturedStderr();
  }
  std::optional<nlohmann::json> stateFile() const {
    std::ifstream in(bundle + "/tools-auto.json");
    if (!in) return std::nullopt;
    return nlohmann::json::parse(in);
  }
  std::string bannerText() const { return updater->bannerText().value_or(""); }

  runloop::TestLoop loop;
  std::shared_ptr<notify::InProcessBus> bus = notify::InProcessBus::make();
  notify::DistributedNotificationCenter center{bus->connect(getpid(), getuid())};
  std::string bundle;
  std::shared_ptr<FakeBannerStrip> strip = std::make_shared<FakeBannerStrip>();
  FakeAgentReadiness agentLink;
  std::shared_ptr<FakeGuestCommands> guest = std::make_shared<FakeGuestCommands>();
  FakeToastPoster toastPoster;
  bool& agent = agentLink.isReady;
  std::shared_ptr<ToolsUpdater> updater;
  std::deque<GuestRun>& runs = guest->runs;
  std::vector<ToolsBanner>& shown = strip->shown;
  std::vector<size_t>& removed = strip->removed;
  std::vector<davoz::GuestToast>& toasts = toastPoster.toasts;
  int& cdOffers = strip->cdOffers;
  std::string log;
};

TEST_F(ToolsUpdaterTest, NoUpdaterWhereNoAgentIsExpected) {
  for (const auto& env : std::vector<base::Environment>{
           {{"HV_GUEST_OS", "linux"}}, {{"HV_AGENT", "0"}}, {{"HV_UI_DEMO", ""}}}) {
    make(env);
    EXPECT_FALSE(updater) << env.begin()->first;
  }
  make();
  ASSERT_TRUE(updater);
  EXPECT_NE(log.find("[araçlar] otomatik=true vdisplay=false gpu=false gpuEksik=false\n"), std::string::npos) << log;
}

TEST_F(ToolsUpdaterTest, CurrentToolsNeedNothing) {
  make();
  EXPECT_TRUE(runs.empty()) << "the first check waits a second";
  advance(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].command, davoz::ToolsProbe::command());
  EXPECT_EQ(runs[0].shell, "cmd");
  EXPECT_EQ(runs[0].timeoutMs, 30000);
  answer(output(kCurrent));
  EXPECT_TRUE(runs.empty());
  EXPECT_TRUE(shown.empty());
  EXPECT_FALSE(stateFile());
  EXPECT_NE(log.find("[araçlar] kurulu=1.3.0 cd=D: 1.3.0 durum=done vdisplay=false istek=false → none \n"),
            std::string::npos)
      << log;
}

TEST_F(ToolsUpdaterTest, MissingToolsInstallFollowTheRestartAndEndWithTheToast) {
  make();
  advance(1);
  answer(output(kMissing));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].command, "D:\\kelto-setup.cmd auto");
  EXPECT_EQ(runs[0].timeoutMs, 120000);
  EXPECT_NE(log.find("[araçlar] kurulum başlatılıyor (araçlar kurulu değil ya da eski): D:\\kelto-setup.cmd auto\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(stateFile(), nlohmann::json({{"cdVersion", "1.3.0"}, {"attempts", 1}, {"pending", true}}));
  EXPECT_EQ(bannerText(), "Tavrin Araçları kuruluyor…");
  EXPECT_EQ(shown.back().symbol, "arrow.down.circle.fill");
  EXPECT_EQ(shown.back().toolTip, "Ayrıntılar Windows'ta: C:\\Windows\\Temp\\kelto-setup.log");

  // The installer restarts the agent: the connection it ran on breaks, and the state poll starts.
  answer(failure("agent-disconnected"));
  EXPECT_TRUE(updater->polling());
  advance(5);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].command, davoz::ToolsProbe::stateCommand());
  EXPECT_EQ(runs[0].timeoutMs, 15000);
  answer(output("installing\r\n"));
  EXPECT_TRUE(updater->polling());
  advance(5);
  answer(output("reboot\r\n"));
  EXPECT_FALSE(updater->polling());
  EXPECT_EQ(bannerText(), "Tavrin Araçları: kurulumu bitirmek için Windows yeniden başlatılıyor…");

  // Windows restarts; the next connection probes and finds the tools done.
  agent = false;
  notify::NotificationCenter::defaultCenter().post(GuestAgentBridge::agentDisconnected);
  agent = true;
  notify::NotificationCenter::defaultCenter().post(GuestAgentBridge::agentConnected);
  advance(5.9);
  EXPECT_TRUE(runs.empty()) << "six seconds after the connection";
  advance(0.1);
  answer(output(kCurrent));
  EXPECT_EQ(bannerText(), "Tavrin Araçları kuruldu (sürüm 1.3.0)");
  EXPECT_EQ(shown.back().symbol, "checkmark.circle.fill");
  EXPECT_FALSE(shown.back().warning);
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0], (davoz::GuestToast{7630703, "Tavrin", std::nullopt, "Tavrin Araçları güncellendi",
                                          "Tavrin Araçları kuruldu (sürüm 1.3.0)", std::nullopt}));
  EXPECT_EQ(stateFile(), nlohmann::json({{"cdVersion", "1.3.0"}, {"attempts", 1}, {"pending", false}}));
  advance(12);
  EXPECT_FALSE(updater->bannerShown()) << "the success banner goes after 12 s";
}

TEST_F(ToolsUpdaterTest, TwoAutomaticAttemptsPerCDVersionAndUserRequestsAreNotCounted) {
  make();
  struct Step {
    std::string probe;
    bool requested;
    bool installs;
    int64_t attempts;  // in the state file afterwards
  };
  const std::string newer = "@ver\n@state\n@vd\n@cd\nD:\n1.4.0\n";
  const std::vector<Step> steps{{kMissing, false, true, 1}, {kMissing, false, true, 2}, {kMissing, false, false, 2},
                                {kMissing, true, true, 2},  {newer, false, true, 1}};
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(&s - steps.data()));
    if (s.requested) {
      updater->install();
    } else {
      notify::NotificationCenter::defaultCenter().post(GuestAgentBridge::agentConnected);
      advance(6);
    }
    answer(output(s.probe));
    EXPECT_EQ(runs.size(), s.installs ? 1u : 0u);
    if (s.installs) answer(failure("agent-timeout"));
    EXPECT_EQ(stateFile().value_or(nlohmann::json())["attempts"], s.attempts);
  }
  EXPECT_EQ(bannerText(), "Tavrin Araçları kurulamadı: başlatılamadı (agent-timeout)");
  EXPECT_TRUE(shown.back().warning);
  ASSERT_EQ(updater->bannerButtons().size(), 2u);
  EXPECT_EQ(updater->bannerButtons()[0].title, "Yeniden Dene");
  EXPECT_EQ(updater->bannerButtons()[1].title, "Kapat");
}

// A hand-edited state file: counts out of range neither wrap round to a small count nor overflow,
// and a file whose fields are not of their kind counts as absent (the next install is attempt 1).
TEST_F(ToolsUpdaterTest, StoredAttemptCountsAreTakenOnlyWhenTheyAreWholeNumbersInRange) {
  struct Case {
    std::string file;
    bool installs;
    int64_t attempts;  // in the state file afterwards
  };
  const std::vector<Case> cases{
      {R"({"cdVersion":"1.3.0","attempts":1,"pending":false})", true, 2},
      {R"({"cdVersion":"1.3.0","attempts":4294967297,"pending":false})", false, 4294967297},
      {R"({"cdVersion":"1.3.0","attempts":9223372036854775807,"pending":false})", false, INT64_MAX},
      {R"({"cdVersion":"1.3.0","attempts":18446744073709551615,"pending":false})", true, 1},
      {R"({"cdVersion":"1.3.0","attempts":1e300,"pending":false})", true, 1},
      {R"({"cdVersion":"1.3.0","attempts":1.5,"pending":false})", true, 1},
      {R"({"cdVersion":"1.3.0","attempts":"9","pending":false})", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    updater.reset();
    runs.clear();
    {
      std::ofstream out(bundle + "/tools-auto.json", std::ios::trunc);
      out << c.file;
    }
    make();
    advance(1);
    answer(output(kMissing));
    EXPECT_EQ(runs.size(), c.installs ? 1u : 0u);
    if (c.installs) answer(failure("agent-timeout"));
    auto state = stateFile();
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["attempts"], c.attempts);
  }
}

TEST_F(ToolsUpdaterTest, InstallerExitCodesAndTheSameBannerTextTwice) {
  make();
  advance(1);
  answer(output(kMissing));
  GuestExecResult bad = output(std::string(500, 'x') + "SON");
  bad.exitCode = 3;
  answer(bad);
  EXPECT_EQ(bannerText(), "Tavrin Araçları kurulamadı: çıkış kodu 3");
  const std::string tail = std::string(397, 'x') + "SON";
  EXPECT_NE(log.find("[araçlar] kelto-setup.cmd çıkış kodu 3: " + tail + "\n"), std::string::npos) << log;
  const size_t banners = shown.size();

  // Retry: the request is counted as the user's and shows the same error once more.
  updater->bannerButtons()[0].action();
  answer(output(kMissing));
  GuestExecResult noCode;
  answer(noCode);
  EXPECT_EQ(bannerText(), "Tavrin Araçları kurulamadı: çıkış kodu ?");
  EXPECT_EQ(shown.size(), banners + 2) << "installing, then the new error";
  EXPECT_EQ(removed.size(), shown.size() - 1) << "one banner at a time";

  // The installer's output is the guest's text: its line breaks never start a log line.
  updater->bannerButtons()[0].action();
  answer(output(kMissing));
  GuestExecResult lines = output("adım 1\r\n[araçlar] bant: Tavrin Araçları kuruldu\n");
  lines.exitCode = 5;
  answer(lines);
  EXPECT_NE(log.find("[araçlar] kelto-setup.cmd çıkış kodu 5: adım 1\\x0D\\x0A[araçlar] bant: Tavrin Araçları kuruldu\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("\n[araçlar] bant: Tavrin Araçları kuruldu"), std::string::npos) << log;
}

TEST_F(ToolsUpdaterTest, RequestsWithoutAnAgentWaitInTheMarkerFile) {
  agent = false;
  make();
  std::vector<ToolsStatusReport> reports;
  updater->install([&](const ToolsStatusReport& r) { reports.push_back(r); });
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], (ToolsStatusReport{false, std::nullopt, "waitAgent",
                                           "konuk ajanı bağlı değil; bağlanınca kurulacak (ajan hiç yoksa CD'deki "
                                           "install.cmd)"}));
  EXPECT_TRUE(fs::exists(bundle + "/tools-install-request"));
  updater->install();
  EXPECT_EQ(shown.size(), 1u) << "the same text again keeps the banner";
  EXPECT_EQ(bannerText(), "Tavrin Araçları ajanı çalışmıyor: Windows'ta araç CD'sindeki install.cmd'yi çift tıklayın");
  ASSERT_EQ(updater->bannerButtons().size(), 2u);
  updater->bannerButtons()[0].action();
  EXPECT_EQ(cdOffers, 1);

  // The agent connects; the check takes the marker and probes as requested, so current tools on
  // the CD are installed again even without reasons.
  agent = true;
  notify::NotificationCenter::defaultCenter().post(GuestAgentBridge::agentConnected);
  advance(6);
  EXPECT_FALSE(fs::exists(bundle + "/tools-install-request"));
  answer(output(kCurrent));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].command, "D:\\kelto-setup.cmd auto");
  EXPECT_NE(log.find("istek=true → install D:\\kelto-setup.cmd auto (kullanıcı isteği)"), std::string::npos) << log;
}

TEST_F(ToolsUpdaterTest, ARequestDuringAProbeIsBusyAndMakesThatProbeARequestedOne) {
  make();
  advance(1);
  ASSERT_EQ(runs.size(), 1u);
  std::vector<ToolsStatusReport> reports;
  updater->install([&](const ToolsStatusReport& r) { reports.push_back(r); });
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].action, "busy");
  EXPECT_EQ(reports[0].message, "denetim sürüyor");
  EXPECT_EQ(runs.size(), 1u) << "one probe at a time";
  answer(output(kCurrent));
  EXPECT_NE(log.find("istek=true → install"), std::string::npos) << log;
}

TEST_F(ToolsUpdaterTest, FailedProbesAreSilentUnlessRequested) {
  make();
  advance(1);
  answer(failure("agent-timeout"));
  EXPECT_FALSE(updater->bannerShown());
  EXPECT_NE(log.find("[araçlar] yoklama başarısız: agent-timeout\n"), std::string::npos);
  std::vector<ToolsStatusReport> reports;
  updater->install([&](const ToolsStatusReport& r) { reports.push_back(r); });
  answer(failure("agent-disconnected"));
  EXPECT_EQ(bannerText(), "Tavrin Araçları denetlenemedi: agent-disconnected");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], (ToolsStatusReport{true, std::nullopt, "none", "agent-disconnected"}));

  // The error text comes from the guest's answer: one log line, whatever it holds.
  updater->bannerButtons()[0].action();
  answer(failure("zaman\n[araçlar] bant: sahte"));
  EXPECT_NE(log.find("[araçlar] yoklama başarısız: zaman\\x0A[araçlar] bant: sahte\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("\n[araçlar] bant: sahte"), std::string::npos) << log;
}

// The probe's state and CD version are the guest's texts: the decision's message and reason carry
// them into the log escaped, so a control sequence there cannot rewrite the line on a terminal.
TEST_F(ToolsUpdaterTest, TheDecisionLogsTheGuestsTextsEscaped) {
  struct Case {
    const char* name;
    std::string probe;
    const char* escaped;
  };
  const Case cases[] = {
      {"error state", "@ver\n1.3.0\n@state\nerror kaput\x1b[2K\n@vd\n@cd\nD:\n1.3.0\n", "→ failed kaput\\x1B[2K\n"},
      {"CD version", "@ver\n1.2.0\n@state\ndone\n@vd\n@cd\nD:\n1.3.0\x1b[2K\n",
       "kurulum başlatılıyor (yeni sürüm 1.3.0\\x1B[2K): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updater.reset();
    runs.clear();
    loop.runUntilIdle();
    log.clear();
    make();
    advance(1);
    answer(output(c.probe));
    EXPECT_NE(log.find(c.escaped), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  }
}

TEST_F(ToolsUpdaterTest, TwentyFourPollsWithoutAStateProbeAfresh) {
  make();
  advance(1);
  answer(output("@ver\n@state\ninstalling\n@vd\n@cd\n"));
  EXPECT_TRUE(updater->polling()) << "wait(installing) follows the state file";
  EXPECT_EQ(stateFile().value_or(nlohmann::json())["pending"], true);
  for (int i = 0; i < 23; ++i) {
    advance(5);
    answer(output(""));
  }
  EXPECT_TRUE(updater->polling());
  advance(5);
  answer(output(""));
  EXPECT_FALSE(updater->polling());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].command, davoz::ToolsProbe::command());
}

TEST_F(ToolsUpdaterTest, DistributedRequestsFromThisUserOnly) {
  agent = false;
  make();
  notify::DistributedNotificationCenter stranger{bus->connect(4242, getuid() + 1)};
  stranger.post("com.kelto.toolsInstall", bundle);
  loop.runUntilIdle();
  EXPECT_FALSE(fs::exists(bundle + "/tools-install-request"));
  center.post("com.kelto.toolsInstall", "/another/vm");
  loop.runUntilIdle();
  EXPECT_FALSE(fs::exists(bundle + "/tools-install-request"));
  center.post("com.kelto.toolsInstall", bundle);
  loop.runUntilIdle();
  EXPECT_TRUE(fs::exists(bundle + "/tools-install-request"));
}

// The control centre's own request for a running VM: the runner takes the request file and
// starts its check at once.
TEST_F(ToolsUpdaterTest, TheControlCentresInstallRequestStartsTheInstallation) {
  kelto::rctest::LiveRunner live(loop);
  live.start();
  ASSERT_GT(live.pid(), 0);
  make({{"HV_BUNDLE", live.environment()["HV_BUNDLE"]}});
  ASSERT_TRUE(updater);
  kelto::GuestIPC::requestToolsInstall(center, *live.runner());
  loop.runUntilIdle();
  ASSERT_EQ(runs.size(), 1u) << "the runner did not take the control centre's request";
  EXPECT_EQ(runs[0].command, davoz::ToolsProbe::command());
  EXPECT_FALSE(fs::exists(live.bundlePath() + "/" + kelto::GuestIPC::toolsRequestFile)) << "the request was not consumed";
}

TEST_F(ToolsUpdaterTest, ControlPipeStatusAndInstallWriteTheStatusFile) {
  make();
  auto slot = std::make_shared<ToolsSlot>();
  slot->setUpdater(updater);
  auto tools = makeToolsControl(slot, [this] { return agent; });
  const std::string path = bundle + "/status.json";
  auto read = [&] {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  tools->status(path);
  answer(failure("agent-timeout"));
  EXPECT_EQ(read(), R"j({"action":"none","agent":true,"message":"agent-timeout"})j");
  EXPECT_FALSE(fs::exists(path + ".part"));

  tools->status(path);
  answer(output(kMissing));
  EXPECT_EQ(read(), R"j({"action":"install","agent":true,"cdDrive":"D:","cdVersion":"1.3.0","installed":null,)j"
                    R"j("message":"D:\\kelto-setup.cmd auto (araçlar kurulu değil ya da eski)","state":null,)j"
                    R"j("vdisplay":false})j");
  EXPECT_TRUE(runs.empty()) << "status acts on nothing";
  EXPECT_FALSE(stateFile());

  agent = false;
  tools->status(path);
  EXPECT_EQ(nlohmann::json::parse(read())["message"], "konuk ajanı bağlı değil");
  EXPECT_EQ(nlohmann::json::parse(read())["cdVersion"], "1.3.0") << "the last probe";
  tools->install(path);
  EXPECT_EQ(nlohmann::json::parse(read())["action"], "waitAgent");

  updater.reset();
  tools->install(path);
  EXPECT_EQ(read(), R"j({"action":"unsupported","agent":false,"message":"araç güncelleyici yok (başsız açılış ya da )j"
                    R"j(Windows dışı konuk)"})j");
}

}  // namespace
}  // namespace pivla
