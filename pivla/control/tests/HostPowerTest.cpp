// Host sleep, screen lock and the battery saver: the pause a sleep makes and the wake undoes
// (and what it leaves alone), the lock notice, and the battery saver over a fixture power-supply
// tree with its throttle, frame limit, status and log lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "base/testing/ScratchDir.h"
#include "pivla/control/tests/PowerSupplyFiles.h"
#include "pivla/control/GuestPause.h"
#include "pivla/control/HostPower.h"
#include "pivla/control/tests/StderrCapture.h"
#include "platform/notify/InProcessBackend.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/TestLoop.h"
#include "vmm/machine/HVMachine.h"

namespace pivla {
namespace {

using testsupport::StderrCapture;
using testsupport::writeSupply;
// Each test installs a HostPower on a machine, then drives it with sleep and wake notices, battery
// files or status queries, and reads the result from the machine, the pause, the log and the
// statuses an application would hear. Everything runs in one process over an in-process bus and a
// scratch folder. Posted notices take effect when the test loop is drained, so a test posts, calls
// runUntilIdle and then checks. Battery files must be written before the install or apply call
// that is to read them.
constexpr pid_t kHostPowerPid = 6161;

// Members are built in the order written and destroyed in reverse, and later ones use earlier
// ones: the centers need the bus, the pause needs the machine and runnerCenter, and power needs
// the pause and the scratch path. Keep that order. Lambdas capture this, so a fixture must stay
// where it was built.
struct HostPowerFixture {
  runloop::TestLoop loop;
  base::testing::ScratchDir sys{"host-power"};
  std::shared_ptr<notify::InProcessBus> bus = notify::InProcessBus::make();
  notify::DistributedNotificationCenter runnerCenter{bus->connect(kHostPowerPid, ::getuid())};
  // The application's side of the bus: another process id but the same user as the runner, which
  // is what lets its queries be answered.
  notify::DistributedNotificationCenter app{bus->connect(77, ::getuid())};
  std::shared_ptr<davoz::HVMachine> machine = davoz::HVMachine::create(davoz::VirtMap::ram, 16, true, 1);
  GuestPause pause{{[this] { return machine; }, &runnerCenter, kHostPowerPid, {}}};
  HostPower power{{&pause, &runnerCenter, kHostPowerPid, sys.path(), false}};
  std::vector<std::string> statuses;

  HostPowerFixture() {
    // Keeps only statuses that the runner sent about itself, and flattens each to one string for
    // comparison. An active saver with the reason "pil %20 ≤ %20" becomes "active pil %20 ≤ %20";
    // a game mode override adds " game" at the end.
    app.addObserver(davoz::BatterySaverStatus::changedName, std::nullopt, nullptr,
                    [this](const notify::DistributedNotification& n) {
                      if (n.senderPID != kHostPowerPid || n.object != std::to_string(kHostPowerPid)) return;
                      auto s = davoz::BatterySaverStatus::fromUserInfo(&n.userInfo);
                      statuses.push_back(s ? std::string(s->active ? "active " : "idle ") + s->reason +
                                                 (s->gameModeOverride ? " game" : "")
                                           : "malformed");
                    });
    // On battery at 35 %, above the threshold of 20 that the tests set, so the saver starts idle
    // unless a test writes a lower charge.
    battery("Discharging", 35);
  }
  void battery(const std::string& status, int percent, bool mains = false) {
    writeSupply(sys.path(), "AC", {{"type", "Mains"}, {"online", mains ? "1" : "0"}});
    writeSupply(sys.path(), "BAT0", {{"type", "Battery"}, {"status", status}, {"capacity", std::to_string(percent)}});
  }
  // The loop is drained after each notice, so the pause is already in place when the wake is
  // posted. With wake false the host is left asleep for the test to look at or interfere with.
  void sleepAndWake(bool wake = true) {
    notify::NotificationCenter::workspaceCenter().post(HostPower::willSleepName);
    loop.runUntilIdle();
    if (!wake) return;
    notify::NotificationCenter::workspaceCenter().post(HostPower::didWakeName);
    loop.runUntilIdle();
  }
};

TEST(HostPowerTest, SleepPausesTheGuestAndWakeResumesIt) {
  HostPowerFixture f;
  f.power.install(f.machine, HostPowerSettings{});
  // Capture begins after install, so the expected text holds only what the sleep and the wake
  // print.
  StderrCapture err;
  f.sleepAndWake(false);
  EXPECT_TRUE(f.machine->isPaused());
  EXPECT_EQ(f.pause.reason(), GuestPause::Reason::auto_);
  notify::NotificationCenter::workspaceCenter().post(HostPower::didWakeName);
  f.loop.runUntilIdle();
  EXPECT_FALSE(f.machine->isPaused());
  EXPECT_EQ(err.text(),
            "[duraklat] duraklatıldı (auto)\n[duraklat] Mac uykuya geçiyor: VM duraklatıldı\n"
            "[duraklat] sürdürüldü (auto)\n[duraklat] Mac uyandı: VM sürdürüldü\n");
}

TEST(HostPowerTest, WakeLeavesAloneWhatSomeoneElsePausedOrResumed) {
  {
    HostPowerFixture f;  // paused by the user before the sleep
    f.power.install(f.machine, HostPowerSettings{});
    // The sleep finds the guest already paused and must not take that pause over: the reason stays
    // user, and the wake has nothing of its own to undo.
    f.pause.setPaused(true, GuestPause::Reason::user);
    f.sleepAndWake();
    EXPECT_TRUE(f.pause.isPaused());
    EXPECT_EQ(f.pause.reason(), GuestPause::Reason::user);
  }
  {
    HostPowerFixture f;  // resumed by the user while the host was waking
    f.power.install(f.machine, HostPowerSettings{});
    f.sleepAndWake(false);
    // The user's resume ends the pause the sleep made. The next pause carries the same auto_
    // reason as the sleep's own, so the reason alone cannot tell the wake whose pause it is.
    f.pause.setPaused(false, GuestPause::Reason::user);
    f.pause.setPaused(true, GuestPause::Reason::auto_);  // an auto-pause of the window since
    f.loop.runUntilIdle();
    notify::NotificationCenter::workspaceCenter().post(HostPower::didWakeName);
    f.loop.runUntilIdle();
    EXPECT_TRUE(f.pause.isPaused()) << "the wake does not undo a pause it did not make";
  }
  {
    HostPowerFixture f;  // sleep pause switched off
    f.power.install(f.machine, HostPowerSettings::fromEnvironment({{"HV_PAUSE_ON_SLEEP", "0"}}));
    f.sleepAndWake(false);
    EXPECT_FALSE(f.pause.isPaused());
  }
}

TEST(HostPowerTest, ScreenLockIsNoticedOncePerChange) {
  HostPowerFixture f;
  int notices = 0;
  auto token = notify::NotificationCenter::defaultCenter().addObserver(
      HostPower::screenLockChangedName, nullptr, nullptr, [&](const notify::Notification&) { ++notices; });
  // Three calls make two changes, unlocked to locked and back; the repeated true posts nothing.
  // The loop is not run here, so the notices arrive within the calls.
  f.power.setScreenLocked(true);
  f.power.setScreenLocked(true);
  EXPECT_TRUE(f.power.screenLocked());
  f.power.setScreenLocked(false);
  EXPECT_EQ(notices, 2);
  // The default center is shared by the process and the callback refers to the local counter, so
  // it must be gone before the test returns.
  notify::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST(HostPowerTest, BatterySaverFollowsTheBatteryThresholdAndGameMode) {
  HostPowerFixture f;
  StderrCapture err;
  f.power.install(f.machine, HostPowerSettings::fromEnvironment({{"HV_BATTERY_SAVER", "auto"}, {"HV_BATTERY_THRESHOLD", "20"}}));
  f.loop.runUntilIdle();
  EXPECT_EQ(f.machine->cpuThrottle().currentFraction(), std::nullopt);
  EXPECT_EQ(f.power.frameInterval(), 0);

  // The threshold itself counts as low: 20 ≤ 20 switches the saver on, where 35 > 20 left it off.
  f.battery("Discharging", 20);
  // Reads the battery files again at once, without waiting for a poll.
  f.power.applyBatterySaver();
  EXPECT_EQ(f.machine->cpuThrottle().currentFraction(), 0.6);
  EXPECT_DOUBLE_EQ(f.power.frameInterval(), 1.0 / 30);

  // Lifts the throttle and the frame limit together while the battery still stands at 20 %, with
  // no further apply call from the test.
  f.power.setGameModeOverride(true);
  EXPECT_EQ(f.machine->cpuThrottle().currentFraction(), std::nullopt);
  EXPECT_EQ(f.power.frameInterval(), 0);
  f.loop.runUntilIdle();
  EXPECT_EQ(f.statuses, (std::vector<std::string>{"idle pil %35 > %20", "active pil %20 ≤ %20", "idle Oyun Kipi game"}));
  // The last line shows the saver off at a charge equal to the threshold. Only the status names
  // game mode as the reason; the log line does not.
  EXPECT_EQ(err.text(),
            "[pil] tasarruf kapalı (auto, pil %35, eşik %20)\n"
            "[pil] tasarruf etkin (pil %20 ≤ %20): vCPU ≤%60, ekran ≤30 kare/sn\n"
            "[pil] tasarruf kapalı (auto, pil %20, eşik %20)\n");
}

// The power-supply tree is the one the runner's settings name, over the built-in default.
TEST(HostPowerTest, TheRunnersSettingsNameThePowerSupplyTree) {
  HostPowerFixture f;
  // A second HostPower whose built-in path does not exist, so a throttle of 0.6 can only come from
  // the tree named in the settings. The fixture's own power is never installed here and cannot set
  // it.
  HostPower power{{&f.pause, &f.runnerCenter, kHostPowerPid, "/nonexistent", false}};
  f.battery("Discharging", 20);
  StderrCapture err;
  power.install(f.machine, HostPowerSettings::fromEnvironment({{"HV_BATTERY_SAVER", "auto"},
                            {"HV_BATTERY_THRESHOLD", "20"},
                            {"KELTO_SYSFS_ROOT", f.sys.path()}}));
  f.loop.runUntilIdle();
  EXPECT_EQ(f.machine->cpuThrottle().currentFraction(), 0.6);
}

// The application asks every runner at once, without an object; a query for another runner or
// from another user is not answered.
TEST(HostPowerTest, AStatusQueryToEveryRunnerOrToThisOneIsAnsweredForThisUser) {
  HostPowerFixture f;
  notify::DistributedNotificationCenter stranger{f.bus->connect(78, ::getuid() + 1)};
  // Mode always makes the saver active at 35 % too, whatever the threshold.
  f.power.install(f.machine, HostPowerSettings::fromEnvironment({{"HV_BATTERY_SAVER", "always"}, {"HV_BATTERY_DUTY", "100"}}));
  f.loop.runUntilIdle();
  EXPECT_EQ(f.machine->cpuThrottle().currentFraction(), std::nullopt) << "a duty of 100 % is no throttle";
  EXPECT_GT(f.power.frameInterval(), 0) << "the frame limit still applies";
  // Drops the status announced by install, so that what follows can only be answers to queries.
  f.statuses.clear();
  // Three queries that must stay unanswered: two from another user, with and without the right
  // object, and one from this user for runner 6162 instead of 6161.
  stranger.post(davoz::BatterySaverStatus::queryName, std::to_string(kHostPowerPid));
  stranger.post(davoz::BatterySaverStatus::queryName, std::nullopt);
  f.app.post(davoz::BatterySaverStatus::queryName, "6162");
  f.loop.runUntilIdle();
  EXPECT_TRUE(f.statuses.empty());
  f.app.post(davoz::BatterySaverStatus::queryName, std::nullopt);
  f.loop.runUntilIdle();
  EXPECT_EQ(f.statuses, (std::vector<std::string>{"active her zaman"})) << "re-posted though unchanged";
  f.app.post(davoz::BatterySaverStatus::queryName, std::to_string(kHostPowerPid));
  f.loop.runUntilIdle();
  EXPECT_EQ(f.statuses, (std::vector<std::string>{"active her zaman", "active her zaman"}));
}

// Off announces nothing of its own, but the application's question (to every runner, or to this
// one) is answered with the mode off, so that it does not keep a guess from the configuration.
TEST(HostPowerTest, BatterySaverOffNeverThrottlesAndAnswersTheQuestionWithItsMode) {
  HostPowerFixture f;
  f.battery("Discharging", 5);
  std::vector<std::string> modes;
  // The fixture's strings leave out the mode, so a second observer collects it.
  f.app.addObserver(davoz::BatterySaverStatus::changedName, std::nullopt, nullptr,
                    [&](const notify::DistributedNotification& n) {
                      if (n.senderPID != kHostPowerPid) return;
                      auto s = davoz::BatterySaverStatus::fromUserInfo(&n.userInfo);
                      modes.push_back(s ? davoz::toString(s->mode) : "malformed");
                    });
  f.power.install(f.machine, HostPowerSettings::fromEnvironment({{"HV_BATTERY_SAVER", "off"}}));
  f.loop.runUntilIdle();
  EXPECT_TRUE(f.statuses.empty()) << "nothing announced before anyone asks";
  // Both lists are cleared in each round, so either form of the question must bring exactly one
  // answer by itself.
  for (const std::optional<std::string>& object : {std::optional<std::string>{}, std::optional(std::to_string(kHostPowerPid))}) {
    SCOPED_TRACE(object.value_or("(no object)"));
    f.statuses.clear();
    modes.clear();
    f.app.post(davoz::BatterySaverStatus::queryName, object);
    f.loop.runUntilIdle();
    EXPECT_EQ(f.statuses, std::vector<std::string>{"idle kapalı"});
    EXPECT_EQ(modes, std::vector<std::string>{"off"});
  }
  EXPECT_EQ(f.machine->cpuThrottle().currentFraction(), std::nullopt);
}

}  // namespace
}  // namespace pivla
