// Start, status, pause, stop and their refusals against the real runner running the published
// firmware without a window, and a screenshot of one started in an off-screen window.
#include "core/cli/CLIStateFolder.h"
#include "dravo/tests/DravoTestSupport.h"
#include "platform/proc/ProcFacts.h"

namespace dravotest {
namespace {

class DravoRunnerTest : public DravoTest {
 protected:
  // The runner's pid from "status --json", or 0.
  int32_t runnerPid(const std::string& vm) {
    Result r = dravo({"--json", "status", vm});
    std::string file = (work_ / "pid.json").string();
    std::ofstream(file) << r.out;
    Result pid = sh("jq -r '.pid // 0' '" + file + "'");
    return std::atoi(pid.out.c_str());
  }
  std::string state(const std::string& vm) {
    Result r = sh("DRAVO_ROOT='" + root_.string() + "' '" DRAVO_EXE "' --json status '" + vm + "' | jq -r .state");
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
};

TEST_F(DravoRunnerTest, StartHeadlessStatusPauseResumeAndStop) {
  fs::path bundle = makeVM("fw", {{"HV_SHUTDOWN_TIMEOUT", "0"}});
  Result start = dravo({"start", "fw", "--headless"});
  ASSERT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(start.out.rfind("fw başlatıldı (pid ", 0), 0u) << start.out;

  Result status = dravo({"--json", "status", "fw"});
  EXPECT_TRUE(jq(status.out, ".state == \"running\" and .owner == \"cli\" and .pid > 0 and .uptimeSeconds >= 0"))
      << status.out;
  const int32_t pid = runnerPid("fw");
  ASSERT_GT(pid, 0);
  // The runner is the supervisor's child, started without a window and with its channel named.
  auto record = kelto::CLISupervisorRecord::parse(readFile(root_ / ".dravo/run/fw.supervisor"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->view, "headless");
  EXPECT_EQ(proc::stat(pid)->ppid, record->pid);
  auto env = proc::environment(pid);
  ASSERT_TRUE(env);
  EXPECT_EQ((*env)["HV_WINDOW"], "0");
  EXPECT_EQ((*env)["HV_CONTROL"], (root_ / ".dravo/run/fw.fifo").string());
  EXPECT_TRUE(jq(dravo({"list", "--json"}).out, ".[0].state == \"running\" and .[0].pid == " + std::to_string(pid)));

  Result again = dravo({"start", "fw"});
  EXPECT_EQ(again.status, 4);
  EXPECT_EQ(again.err, "dravo: fw zaten çalışıyor (running, pid " + std::to_string(pid) + ")\n");
  Result refused = dravo({"delete", "fw"});
  EXPECT_EQ(refused.status, 4);
  EXPECT_EQ(refused.err, "dravo: fw çalışıyor (running); silmek için önce kapatın: dravo stop fw (ya da kapatıp silmek için: dravo delete --force fw)\n");
  EXPECT_EQ(dravo({"clone", "fw", "fw2"}).status, 4);

  // Without a window the process itself is frozen.
  Result pause = dravo({"pause", "fw"});
  ASSERT_EQ(pause.status, 0) << pause.err;
  EXPECT_TRUE(eventually([&] { return proc::stat(pid)->stopped(); }, 5));
  EXPECT_EQ(state("fw"), "paused");
  ASSERT_EQ(dravo({"resume", "fw"}).status, 0);
  EXPECT_EQ(state("fw"), "running");
  EXPECT_EQ(dravo({"resume", "fw"}).err, "dravo: fw duraklatılmış değil\n");
  // A pause made elsewhere (here straight into the runner's pipe, as the control centre does) is
  // the runner's to tell.
  std::ofstream(root_ / ".dravo/run/fw.fifo") << "pause\n";
  EXPECT_TRUE(eventually([&] { return state("fw") == "paused"; }, 30)) << state("fw");
  EXPECT_FALSE(proc::stat(pid)->stopped());
  Result resumed = dravo({"resume", "fw"});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(state("fw"), "running");

  Result stop = dravo({"stop", "fw"});
  ASSERT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "fw kapatıldı\n");
  EXPECT_EQ(state("fw"), "stopped");
  EXPECT_FALSE(fs::exists(root_ / ".dravo/run/fw.supervisor"));
  const std::string log = readFile(bundle / "pivla.log");
  EXPECT_NE(log.find("SIGTERM: kapatılıyor"), std::string::npos) << log;
  Result stopped = dravo({"stop", "fw"});
  EXPECT_EQ(stopped.status, 4);
  EXPECT_EQ(stopped.err, "dravo: fw çalışmıyor\n");
  EXPECT_EQ(dravo({"pause", "fw"}).status, 4);
}

TEST_F(DravoRunnerTest, AVariableStoreThatCannotBeSavedFailsTheStop) {
  // The variable store lies on a volume that is full by the time the runner saves it.
  const fs::path volume = work_ / "vars-volume";
  fs::create_directories(volume);
  if (sh("mount -t tmpfs -o size=72m tmpfs '" + volume.string() + "'").status != 0)
    GTEST_SKIP() << "the machine refuses to mount a tmpfs";
  mounted_ = volume;
  fs::copy_file("/usr/share/AAVMF/AAVMF_VARS.fd", volume / "vars.fd");
  std::ofstream(work_ / "disk.img").flush();
  fs::resize_file(work_ / "disk.img", 64 << 20);
  ASSERT_EQ(dravo({"import", "nv", (work_ / "disk.img").string(), (volume / "vars.fd").string(), "--memory", "512",
                   "--cpus", "1"}).status, 0);
  auto b = kelto::VMBundle::load((root_ / "nv.vm").string());
  b.config.extraEnv["HV_SHUTDOWN_TIMEOUT"] = "0";
  b.save();
  Result start = dravo({"start", "nv", "--headless"});
  ASSERT_EQ(start.status, 0) << start.err;
  sh("dd if=/dev/zero of='" + (volume / "filler").string() + "' bs=64k 2>/dev/null");
  Result stop = dravo({"stop", "nv"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.out, "");
  EXPECT_EQ(stop.err.rfind("dravo: nv kapandı, ama UEFI değişkenleri kaydedilemedi (bu açılıştaki değişiklikleri "
                           "kayboldu): ", 0), 0u) << stop.err;
  EXPECT_NE(stop.err.find("vars.fd"), std::string::npos) << stop.err;
  EXPECT_EQ(state("nv"), "stopped");
  // The old store is intact.
  EXPECT_EQ(sh("cmp -s /usr/share/AAVMF/AAVMF_VARS.fd '" + (volume / "vars.fd").string() + "'").status, 0);
}

TEST_F(DravoRunnerTest, AWindowedStartGivesAScreenshotOfItsWindow) {
  makeVM("pencere", {{"HV_SHUTDOWN_TIMEOUT", "0"}});
  const proc::Environment offscreen{{"QT_QPA_PLATFORM", "offscreen"}};
  Result start = dravo({"start", "pencere", "--window"}, offscreen);
  ASSERT_EQ(start.status, 0) << start.err;
  const int32_t pid = runnerPid("pencere");
  ASSERT_GT(pid, 0);
  EXPECT_EQ((*proc::environment(pid))["HV_WINDOW"], "1");
  // Until the firmware has drawn its first frame the runner answers that there is none yet.
  const std::string png = (work_ / "pencere.png").string();
  Result shot;
  EXPECT_TRUE(eventually([&] { return (shot = dravo({"screenshot", "pencere", png})).status == 0; }, 240))
      << shot.err;
  EXPECT_EQ(sh("pngcheck -q '" + png + "'").status, 0);
  EXPECT_EQ(dravo({"stop", "pencere"}).status, 0);
}

TEST_F(DravoRunnerTest, ARunnerThatDiesEndsTheRunAndItsRecord) {
  makeVM("olur");
  ASSERT_EQ(dravo({"start", "olur", "-H"}).status, 0);
  const int32_t pid = runnerPid("olur");
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return state("olur") == "stopped"; }, 20));
  EXPECT_TRUE(eventually([&] { return !fs::exists(root_ / ".dravo/run/olur.supervisor"); }, 10));
  EXPECT_NE(readFile(root_ / "olur.vm/pivla.log").find("VM stopped (pivla exit status -9)"),
            std::string::npos);
}

TEST_F(DravoRunnerTest, AStaleSupervisorRecordDoesNotHoldTheVM) {
  makeVM("eski");
  fs::create_directories(root_ / ".dravo/run");
  // A pid that no process has: the record of a supervisor that died without cleaning up.
  std::ofstream(root_ / ".dravo/run/eski.supervisor") << "4194303 1700000000 headless\n";
  EXPECT_EQ(state("eski"), "stopped");
  Result start = dravo({"start", "eski", "--headless"});
  ASSERT_EQ(start.status, 0) << start.err;
  auto record = kelto::CLISupervisorRecord::parse(readFile(root_ / ".dravo/run/eski.supervisor"));
  ASSERT_TRUE(record);
  EXPECT_NE(record->pid, 4194303);
  EXPECT_EQ(state("eski"), "running");
}

TEST_F(DravoRunnerTest, DeleteForceStopsFirstAndAFailedStartSaysWhy) {
  makeVM("sil");
  ASSERT_EQ(dravo({"start", "sil", "-H"}).status, 0);
  Result del = dravo({"delete", "--force", "sil"});
  ASSERT_EQ(del.status, 0) << del.err;
  EXPECT_FALSE(fs::exists(root_ / "sil.vm"));
  EXPECT_TRUE(fs::exists(work_ / "home/.local/share/Trash/files/sil.vm"));

  // A variable store that is not one: the runner refuses and the start says so.
  fs::path bad = makeVM("bozuk");
  fs::resize_file(work_ / "files-bozuk/vars.fd", 4096);
  Result start = dravo({"start", "bozuk", "-H"});
  EXPECT_EQ(start.status, 1);
  EXPECT_NE(start.err.find("dravo: bozuk başlatılamadı: "), std::string::npos) << start.err;
  EXPECT_NE(start.err.find("HV_VARS kullanılamaz"), std::string::npos) << start.err;
  EXPECT_EQ(state("bozuk"), "stopped");
}

// A runner killed from outside ended a run nobody stopped: "status" says so, with the log; a
// stop asked for leaves no such line, and a new start clears it.
TEST_F(DravoRunnerTest, AKilledRunnerIsACrashInStatusAndAStopIsNot) {
  fs::path bundle = makeVM("cokus", {{"HV_SHUTDOWN_TIMEOUT", "0"}});
  ASSERT_EQ(dravo({"start", "cokus", "-H"}).status, 0);
  const int32_t pid = runnerPid("cokus");
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !fs::exists(root_ / ".dravo/run/cokus.supervisor"); }, 20));
  Result status = dravo({"status", "cokus"});
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(status.out.find("Durum:            stopped\nSon kapanış:      beklenmedik şekilde sonlandı (kod -9). Ayrıntı: " +
                            (bundle / "pivla.log").string() + "\n"),
            std::string::npos)
      << status.out;

  ASSERT_EQ(dravo({"start", "cokus", "-H"}).status, 0);
  EXPECT_EQ(dravo({"status", "cokus"}).out.find("Son kapanış"), std::string::npos);
  Result stop = dravo({"stop", "cokus"});
  ASSERT_EQ(stop.status, 0) << stop.err;
  ASSERT_TRUE(eventually([&] { return !fs::exists(root_ / ".dravo/run/cokus.supervisor"); }, 20));
  EXPECT_EQ(dravo({"status", "cokus"}).out.find("Son kapanış"), std::string::npos);
}

// Two starts of one VM at once: one starts it, the other is told that the VM is already running
// or starting (not that another VM holds its disk).
TEST_F(DravoRunnerTest, OfTwoStartsAtOnceTheSecondIsToldTheVMIsAlreadyStarting) {
  makeVM("iki");
  Result first, second;
  std::thread a([&] { first = dravo({"start", "iki", "-H"}); });
  std::thread b([&] { second = dravo({"start", "iki", "-H"}); });
  a.join();
  b.join();
  const Result& won = first.status == 0 ? first : second;
  const Result& lost = first.status == 0 ? second : first;
  ASSERT_EQ(won.status, 0) << won.err;
  EXPECT_EQ(lost.status, 4) << lost.err;
  EXPECT_TRUE(lost.err.starts_with("dravo: iki zaten çalışıyor (")) << lost.err;
  EXPECT_EQ(lost.err.find("başka bir VM"), std::string::npos) << lost.err;
  EXPECT_EQ(state("iki"), "running");
}

}  // namespace
}  // namespace dravotest
