// The control center over the real runner: a VM whose disk boots a Linux guest through the
// published firmware is started from its card, and its state follows the runner process through
// running, paused, suspended (the guest's memory saved to disk and taken up again by the next
// start), a restart, a crash and a start after it, and a stop. The runner and the application
// talk over a private session bus, as they do on a desktop. The guest prints a counter every
// second on its console, which the runner writes into the VM's log: it shows whether the guest
// really stopped, went on, or started afresh. A VM the command-line tool started shows as run by
// another process and is stopped through the tool's supervisor.
#include <sys/resource.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/PathRules.h"
#include "core/library/SuspendState.h"
#include "pivla/tests/LinuxGuest.h"
#include "platform/notify/SessionBusBackend.h"
#include "platform/notify/tests/PrivateBus.h"
#include "platform/proc/ProcFacts.h"
#include "platform/proc/Process.h"
#include "tavrin/WindowWiring.h"
#include "tavrin/snapshots/SnapshotManager.h"
#include "tavrin/tests/TavrinTestSupport.h"

namespace {

using namespace std::chrono_literals;
using kelto::RunnerProcessState;
namespace fs = std::filesystem;
using tavtest::readFile;

constexpr const char* kCode = "/usr/share/AAVMF/AAVMF_CODE.fd";
constexpr const char* kVars = "/usr/share/AAVMF/AAVMF_VARS.fd";

class RealRunnerCycleTest : public tavtest::TavrinTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon is part of the set-up";
    // The runner inherits the application's environment: both reach the same bus.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    // A crash the test causes leaves no core file behind.
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    auto backend = notify::SessionBusBackend::connect(bus_.address());
    ASSERT_TRUE(backend);
    appCenter_ = std::make_unique<notify::DistributedNotificationCenter>(backend);
  }
  void TearDown() override {
    if (control_)
      for (const auto& [url, runner] : control_->runners())
        if (auto pid = runner->state().ownPid()) ::kill(*pid, SIGKILL);
    control_.reset();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  // A VM whose disk holds the kernel and an initramfs on its EFI partition, started by the
  // firmware shell's start-up script.
  kelto::VMBundle addLinuxVM(const std::string& name) {
    kelto::VMConfig config(name, 1, 512, "disk.raw", "vars.fd", {}, kelto::VMNetworkMode::none,
                           // The guest has no power-button handler: a stop ends the runner at once.
                           {{"HV_SHUTDOWN_TIMEOUT", "0"}, {"KELTO_VM_DOCK_APP", "0"}});
    auto vm = store().create(config, 1);
    const std::string guest = linuxguest::guestFolder();
    const std::string work = dir_ / "guest";
    fs::create_directories(work);
    linuxguest::makeInitramfs(guest, work + "/initrd",
                              "(i=0; while true; do i=$((i+1)); echo \"tick-$i.\"; sleep 1; done) &\n");
    std::ofstream(work + "/startup.nsh") << "fs0:\\kernel.efi initrd=\\initrd console=ttyAMA0 panic=-1 quiet\r\n";
    const std::string disk = vm.diskURL();
    const std::string esp = "'" + disk + "'@@1M";
    int status = 0;
    const std::string made = linuxguest::shell(
        "rm -f '" + disk + "' && truncate -s 64M '" + disk + "' && sgdisk -o -n 1:2048:0 -t 1:EF00 '" + disk +
            "' && mformat -i " + esp + " -F :: && mcopy -i " + esp + " '" + guest + "/Image' ::/kernel.efi && mcopy -i " +
            esp + " '" + work + "/initrd' ::/initrd && mcopy -i " + esp + " '" + work + "/startup.nsh' ::/startup.nsh",
        &status);
    EXPECT_EQ(status, 0) << made;
    fs::copy_file(kVars, base::paths::append(vm.url, "vars.fd"), fs::copy_options::overwrite_existing);
    return vm;
  }

  std::shared_ptr<tavrin::ControlCenter> makeRealControl() {
    auto s = services();
    s.notifications = appCenter_.get();
    s.resources.environment = {{"KELTO_FIRMWARE", kCode}};
    // What the machine itself says: free space of the home volume, and the processes that hold
    // a disk open.
    s.freeSpace = kelto::VMStore::freeDiskSpace;
    s.diskUsers = kelto::VMRunner::externalUsers;
    s.probe = kelto::ExternalKeltoCore::probe;
    s.now = [] { return std::chrono::system_clock::now(); };
    control_ = tavrin::ControlCenter::make(store(), PIVLA_EXE, prefs_, false, s);
    loop_.runUntilIdle();
    control_->showWindow();
    settle();
    return control_;
  }

  bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) { return waitInRealTime(done, limit); }

  // The highest counter value the guest has printed into the log since `from`, or 0.
  long lastTick(const kelto::VMBundle& vm, size_t from = 0) {
    const std::string log = readFile(vm.logURL());
    static const std::regex tick("tick-([0-9]+)\\.");
    long last = 0;
    if (from >= log.size()) return 0;
    for (std::sregex_iterator it(log.begin() + long(from), log.end(), tick), end; it != end; ++it)
      last = std::max(last, std::stol((*it)[1]));
    return last;
  }
  size_t logSize(const kelto::VMBundle& vm) { return readFile(vm.logURL()).size(); }
  // A new run's header in the log since `from`, followed by the firmware's first line.
  bool firmwareStarted(const kelto::VMBundle& vm, size_t from) {
    const std::string log = readFile(vm.logURL());
    const size_t header = log.find("=== açılış ", from);
    return header != std::string::npos && log.find("UEFI firmware", header) != std::string::npos;
  }

  RunnerProcessState stateOf(const kelto::VMBundle& vm) { return control_->runner(vm.url)->state().kind; }
  int32_t pidOf(const kelto::VMBundle& vm) { return control_->runner(vm.url)->state().pid; }
  std::string label() { return control_->cards().front()->stateLabel()->stringValue(); }

  notify::testing::PrivateBus bus_;
  std::unique_ptr<notify::DistributedNotificationCenter> appCenter_;
};

TEST_F(RealRunnerCycleTest, TheCardFollowsTheRunnerThroughEveryState) {
  ASSERT_TRUE(fs::exists(kCode)) << "qemu-efi-aarch64 is part of the set-up";
  auto vm = addLinuxVM("Döngü");
  auto cc = makeRealControl();
  ASSERT_EQ(cc->cards().size(), 1u);
  auto card = cc->cards().front();
  // The free-space line is the home volume's, read from the system.
  ASSERT_TRUE(waitFor([&] { return cc->freeText().find("boş alan") != std::string::npos; }, 30s));
  EXPECT_EQ(label(), "Durdu");

  // Start from the card: the runner is the application's child and boots the guest.
  card->startButton()->performClick();
  settle();
  ASSERT_EQ(stateOf(vm), RunnerProcessState::running) << cc->infoText();
  const int32_t first = pidOf(vm);
  EXPECT_EQ(proc::stat(first)->ppid, ::getpid());
  EXPECT_EQ(label(), "Çalışıyor");
  EXPECT_EQ(cc->infoText(), "Döngü başlatıldı. Günlük: " + vm.logURL());
  ASSERT_TRUE(waitFor([&] { return lastTick(vm) >= 3; }, 480s)) << readFile(vm.logURL());

  // Pause: the guest's counter stands still while the card says so, and goes on after resume.
  cc->pauseVM();
  settle();
  EXPECT_EQ(stateOf(vm), RunnerProcessState::paused);
  EXPECT_EQ(label(), "Duraklatıldı");
  std::this_thread::sleep_for(2s);
  const long pausedAt = lastTick(vm);
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(lastTick(vm), pausedAt) << "the guest ran on while paused";
  cc->pauseVM();
  settle();
  // The runner's own report of the pause may still be on its way and show the card paused for a
  // moment; its report of the resume follows it.
  EXPECT_TRUE(waitFor([&] { return stateOf(vm) == RunnerProcessState::running && label() == "Çalışıyor"; }, 60s))
      << label();
  EXPECT_TRUE(waitFor([&] { return lastTick(vm) > pausedAt; }, 60s));

  // Suspend from the card: the runner saves the machine and ends; the card shows it suspended.
  card->suspendButton()->performClick();
  settle();
  EXPECT_EQ(label(), "Askıya alınıyor…");
  ASSERT_TRUE(waitFor([&] { return stateOf(vm) == RunnerProcessState::stopped; }, 300s)) << readFile(vm.logURL());
  EXPECT_EQ(cc->runner(vm.url)->lastExitStatus(), 0);
  EXPECT_TRUE(kelto::SuspendState::hasSavedState(vm.url));
  EXPECT_EQ(cc->infoText(), "Döngü askıya alındı. Başlat kaldığı yerden sürer.");
  EXPECT_EQ(label(), "Askıda");
  const long suspendedAt = lastTick(vm);
  ASSERT_GT(suspendedAt, 0);

  // Start again: the guest goes on from its saved counter instead of booting afresh.
  size_t resumedFrom = logSize(vm);
  card->startButton()->performClick();
  settle();
  ASSERT_EQ(stateOf(vm), RunnerProcessState::running) << cc->infoText();
  EXPECT_NE(pidOf(vm), first);
  ASSERT_TRUE(waitFor([&] { return lastTick(vm, resumedFrom) > suspendedAt; }, 300s))
      << readFile(vm.logURL()).substr(resumedFrom);
  EXPECT_EQ(readFile(vm.logURL()).find(linuxguest::kReady, resumedFrom), std::string::npos)
      << "the resumed guest booted again";
  EXPECT_FALSE(kelto::SuspendState::hasSavedState(vm.url));

  // Restart: the runner ends and the control center starts a new one, which boots afresh.
  const int32_t resumedPid = pidOf(vm);
  const size_t restartFrom = logSize(vm);
  cc->stopOrRestart("restart");
  ASSERT_TRUE(waitFor([&] { return stateOf(vm) == RunnerProcessState::running && pidOf(vm) != resumedPid; }, 120s))
      << readFile(vm.logURL()).substr(restartFrom);
  ASSERT_TRUE(waitFor([&] { return firmwareStarted(vm, restartFrom); }, 120s)) << readFile(vm.logURL()).substr(restartFrom);

  // A crash: the card shows the VM stopped, the information line says how it ended. (SIGABRT,
  // because a sanitizer build of the runner catches SIGSEGV and exits with a status instead.)
  const int32_t crashed = pidOf(vm);
  ASSERT_EQ(::kill(crashed, SIGABRT), 0);
  ASSERT_TRUE(waitFor([&] { return stateOf(vm) == RunnerProcessState::stopped; }, 60s));
  EXPECT_EQ(cc->infoText(), "Döngü beklenmedik şekilde sonlandı (kod -6). Ayrıntı: " + vm.logURL());
  EXPECT_EQ(label(), "Durdu");
  // No one else holds the disk: the scan of the real process table leaves it stopped.
  cc->pollRunners();
  EXPECT_FALSE(waitFor([&] { return stateOf(vm) != RunnerProcessState::stopped; }, 3s));

  // Started again from the card after the crash.
  const size_t relaunchFrom = logSize(vm);
  card->startButton()->performClick();
  settle();
  ASSERT_EQ(stateOf(vm), RunnerProcessState::running) << cc->infoText();
  EXPECT_NE(pidOf(vm), crashed);
  ASSERT_TRUE(waitFor([&] { return firmwareStarted(vm, relaunchFrom); }, 120s))
      << readFile(vm.logURL()).substr(relaunchFrom);

  // Stop from the card: the runner ends on its own, without an unexpected-end message.
  card->stopButton()->performClick();
  settle();
  ASSERT_TRUE(waitFor([&] { return stateOf(vm) == RunnerProcessState::stopped; }, 60s)) << readFile(vm.logURL());
  EXPECT_EQ(cc->runner(vm.url)->lastExitStatus(), 0);
  EXPECT_EQ(cc->infoText().find("beklenmedik"), std::string::npos) << cc->infoText();
  // The footer no longer says the VM was started: the run is over.
  EXPECT_EQ(cc->infoText(), "Döngü kapatıldı.");
  EXPECT_EQ(label(), "Durdu");
}

TEST_F(RealRunnerCycleTest, AnOpenSnapshotManagerShowsTheVMStoppedOnceTheRunnerEnds) {
  ASSERT_TRUE(fs::exists(kCode)) << "qemu-efi-aarch64 is part of the set-up";
  if (!useReflinkVolume()) GTEST_SKIP() << skipReason_;  // the manager lists a snapshot
  tavrin::wireWindowEntryPoints();
  auto vm = addLinuxVM("Yönetici");
  auto cc = makeRealControl();
  cc->windows = tavrin::windowEntryPoints();  // as the application wires them
  vm.takeSnapshot(std::chrono::system_clock::now(), "", "Temel", "");
  auto card = cc->cards().front();
  card->startButton()->performClick();
  settle();
  ASSERT_EQ(stateOf(vm), RunnerProcessState::running) << cc->infoText();

  cc->snapshots();
  settle();
  auto manager = tavrin::openSnapshotManager(vm.url);
  ASSERT_TRUE(manager);
  const std::string runningText = "VM çalışıyor — geri dönmek ve elle görüntü almak için önce kapatın.";
  EXPECT_EQ(manager->statusLabel->stringValue(), runningText);
  EXPECT_FALSE(manager->takeButton->isEnabled());
  manager->select(std::nullopt);
  auto durum = [&] {
    for (const auto& [caption, value] : manager->detailRows)
      if (caption == "Durum:") return value;
    return std::string();
  };
  // What the current-state row shows, as drawn.
  auto nowRow = [&] {
    const int row = manager->outline->selectedRow();
    auto item = manager->outline->item(row);
    return item && item->isCurrentState() ? manager->outline->rowViews.at(size_t(row)).subtitle : std::string();
  };
  EXPECT_EQ(durum(), "Çalışıyor");
  EXPECT_EQ(nowRow(), "Geçerli durum — çalışıyor");

  card->stopButton()->performClick();
  settle();
  ASSERT_TRUE(waitFor([&] { return stateOf(vm) == RunnerProcessState::stopped; }, 60s)) << readFile(vm.logURL());
  // The manager looks again on its own, without the person touching it.
  EXPECT_TRUE(waitFor([&] { return manager->statusLabel->stringValue() != runningText; }, 30s));
  EXPECT_EQ(manager->statusLabel->stringValue(), "1 anlık görüntü (0 otomatik)");
  EXPECT_TRUE(manager->takeButton->isEnabled());
  EXPECT_EQ(durum(), "Kapalı");
  EXPECT_EQ(nowRow(), "Geçerli durum");
  bool detailTakeEnabled = false;
  for (const auto& b : manager->detailButtons)
    if (b->title() == "Anlık Görüntü Al…") detailTakeEnabled = b->isEnabled();
  EXPECT_TRUE(detailTakeEnabled);
  manager->window()->close();
}

TEST_F(RealRunnerCycleTest, AVMStartedByTheCommandLineToolIsShownAndStoppedThroughIt) {
  ASSERT_TRUE(fs::exists(kCode)) << "qemu-efi-aarch64 is part of the set-up";
  kelto::VMConfig config("Terminal", 1, 512, "disk.raw", "vars.fd", {}, kelto::VMNetworkMode::none,
                         {{"HV_SHUTDOWN_TIMEOUT", "0"}, {"KELTO_VM_DOCK_APP", "0"}});
  auto vm = store().create(config, 1);
  fs::copy_file(kVars, vm.varsURL(), fs::copy_options::overwrite_existing);
  auto cc = makeRealControl();
  auto dravo = [&](std::vector<std::string> args) {
    proc::Spec spec;
    spec.executable = DRAVO_EXE;
    spec.arguments = std::move(args);
    auto env = proc::currentEnvironment();
    env["DRAVO_ROOT"] = libRoot_;
    env["KELTO_PIVLA"] = PIVLA_EXE;
    env["KELTO_FIRMWARE"] = kCode;
    spec.environment = env;
    spec.output = proc::Stream::pipe();
    spec.error = proc::Stream::pipe();
    return proc::runAndWait(spec);
  };
  auto started = dravo({"start", "Terminal", "--headless"});
  ASSERT_TRUE(started.termination.succeeded()) << started.output << started.error;

  // The periodic scan finds the disk held by a runner of the tool, whose supervisor record
  // lets the control center steer it.
  ASSERT_TRUE(waitFor(
      [&] { return stateOf(vm) == RunnerProcessState::external && cc->canPerform("stop", vm.url); },
      120s));
  EXPECT_EQ(label(), "Çalışıyor (başka süreç)");
  const auto holders = cc->runner(vm.url)->state().pids;
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(proc::executablePath(holders[0]).value_or(""), PIVLA_EXE);

  cc->select(vm.url);
  cc->stopOrRestart("stop");
  EXPECT_EQ(cc->infoText(), "Terminal kapatılıyor… (dravo ile başlatılmış VM)");
  ASSERT_TRUE(waitFor(
      [&] { return stateOf(vm) == RunnerProcessState::stopped && cc->externalPending().empty(); },
      120s))
      << readFile(vm.logURL());
  EXPECT_EQ(::kill(holders[0], 0), -1) << "the tool's runner still runs";
  EXPECT_EQ(label(), "Durdu");
  auto status = dravo({"status", "Terminal"});
  EXPECT_NE(status.output.find("stopped"), std::string::npos) << status.output << status.error;
}

}  // namespace
