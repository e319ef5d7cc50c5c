// The status menu of a control centre started while a VM already runs: its one question to every
// runner, over a private session bus, is answered by the real runner process, and the runner's
// battery-saver state replaces what the menu would guess from the VM's settings.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pivla/tests/RunnerConsole.h"
#include "platform/notify/SessionBusBackend.h"
#include "platform/notify/tests/PrivateBus.h"
#include "platform/ui/Menu.h"
#include "tavrin/StatusMenuController.h"
#include "tavrin/tests/TavrinTestSupport.h"
#include "vmm/runner/BatterySaver.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A few instructions of code flash: one character to the console, then wait for interrupts.
std::string batteryQueryGuest(const std::string& dir) {
  const uint32_t words[] = {0xD2A16002, 0x52800823, 0x39000043,  // 'A' to the PL011
                            0xD503207F, 0x17FFFFFF};            // wfi; b .-4
  const std::string path = dir + "/code.bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(words), sizeof words);
  return path;
}

void putSupply(const fs::path& sys, const std::string& name, const std::vector<std::pair<std::string, std::string>>& attrs) {
  const fs::path folder = sys / "class/power_supply" / name;
  fs::create_directories(folder);
  for (const auto& [key, value] : attrs) std::ofstream(folder / key) << value << "\n";
}

class StatusMenuRunnerBatteryTest : public tavtest::TavrinTest {
 protected:
  bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) { return waitInRealTime(done, limit); }
  ~StatusMenuRunnerBatteryTest() override {
    for (auto& item : ui::NSStatusBar::systemStatusBar().items()) ui::NSStatusBar::systemStatusBar().removeStatusItem(item);
  }
  // A headless runner on the private bus, reading the host's power from `sys`, with its battery
  // saver set to `saver`.
  pivla::testing::RunnerConsole startRunner(const fs::path& sys, const std::string& saver) {
    return pivla::testing::RunnerConsole(
        {PIVLA_EXE, "uefi", batteryQueryGuest(dir_.path()), dir_ / "none.fd"},
        {{"HV_NET", "none"}, {"HV_CPUS", "1"}, {"HV_MEM", "256"}, {"HV_WINDOW", std::nullopt},
         {"HV_DISK", std::nullopt}, {"HV_ISO", std::nullopt}, {"HV_VARS", std::nullopt}, {"HV_CONTROL", std::nullopt},
         {"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"DBUS_SYSTEM_BUS_ADDRESS", std::nullopt},
         {"KELTO_SYSFS_ROOT", sys.string()}, {"HV_BATTERY_SAVER", saver}},
        dir_ / "runner-stderr.log");
  }
  notify::testing::PrivateBus bus;
};

TEST_F(StatusMenuRunnerBatteryTest, AControlCentreStartedWhileAVMRunsShowsTheRunnersState) {
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon is part of the set-up";
  // On mains power: the VM's own setting ("auto") alone would show the saver as off.
  const fs::path sys = dir_ / "sys";
  putSupply(sys, "AC", {{"type", "Mains"}, {"online", "1"}});
  putSupply(sys, "BAT0", {{"type", "Battery"}, {"status", "Charging"}, {"capacity", "80"}});
  auto vm = addVM("Pil");
  auto config = vm.config;
  config.batterySaver = kelto::VMBatterySaver::autoMode;
  store().save(vm, config);

  auto backend = notify::SessionBusBackend::connect(bus.address());
  ASSERT_TRUE(backend);
  notify::DistributedNotificationCenter appCenter(backend);
  // The runner's first announcement, before any control centre listens: once it has gone out,
  // the runner's observer of the question is on the bus too.
  std::atomic<bool> announced{false};
  auto first = appCenter.addObserver(davoz::BatterySaverStatus::changedName, std::nullopt, nullptr,
                                     [&](const notify::DistributedNotification&) { announced = true; });

  // The runner was started with the saver always on (as by hand, or by another version of the app).
  pivla::testing::RunnerConsole runner = startRunner(sys, "always");
  ASSERT_TRUE(runner.waitFor("A", 60)) << tavtest::readFile(dir_ / "runner-stderr.log");
  ASSERT_TRUE(waitFor([&] { return announced.load(); }, 60s)) << tavtest::readFile(dir_ / "runner-stderr.log");
  appCenter.removeObserver(first);

  auto cc = makeControl();
  cc->demoStates[vm.url] = kelto::VMRunner::State::running(runner.pid());
  auto status = tavrin::StatusMenuController::make(cc, appCenter, sys.string());
  auto menu = status->item()->menu();
  EXPECT_TRUE(waitFor([&] { return status->liveBattery().count(runner.pid()) > 0; }, 30s))
      << "the runner did not answer the control centre's question";
  menu->update();
  EXPECT_TRUE(menu->itemWithTitle("Pil: Her zaman — tasarruf etkin (her zaman)")) << status->item()->toolTip();
  EXPECT_FALSE(menu->itemWithTitle("Pil: Otomatik — tasarruf kapalı (prizde)"));
  runner.signal(SIGKILL);
  runner.exitStatus(10);
}

// A runner started with the saver off announces nothing of its own; asked, it says off, and the
// menu drops the guess it would make from the VM's setting ("auto", on battery: saving).
TEST_F(StatusMenuRunnerBatteryTest, ARunnerWithTheSaverOffSaysSoAndTheGuessGoes) {
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon is part of the set-up";
  const fs::path sys = dir_ / "sys";
  putSupply(sys, "AC", {{"type", "Mains"}, {"online", "0"}});
  putSupply(sys, "BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "15"}});
  auto vm = addVM("Pil");
  auto config = vm.config;
  config.batterySaver = kelto::VMBatterySaver::autoMode;
  store().save(vm, config);

  auto backend = notify::SessionBusBackend::connect(bus.address());
  ASSERT_TRUE(backend);
  notify::DistributedNotificationCenter appCenter(backend);
  pivla::testing::RunnerConsole runner = startRunner(sys, "off");
  ASSERT_TRUE(runner.waitFor("A", 60)) << tavtest::readFile(dir_ / "runner-stderr.log");
  // No announcement tells when the runner listens: the question, in the control centre's own
  // form (no object), is asked until the runner's answer comes.
  std::atomic<bool> answered{false};
  auto first = appCenter.addObserver(davoz::BatterySaverStatus::changedName, std::nullopt, nullptr,
                                     [&](const notify::DistributedNotification& n) {
                                       if (n.object == std::to_string(runner.pid())) answered = true;
                                     });
  ASSERT_TRUE(waitFor([&] {
    appCenter.post(davoz::BatterySaverStatus::queryName, std::nullopt, {}, true);
    std::this_thread::sleep_for(100ms);
    return answered.load();
  }, 60s)) << tavtest::readFile(dir_ / "runner-stderr.log");
  appCenter.removeObserver(first);

  auto cc = makeControl();
  cc->demoStates[vm.url] = kelto::VMRunner::State::running(runner.pid());
  auto status = tavrin::StatusMenuController::make(cc, appCenter, sys.string());
  EXPECT_TRUE(waitFor([&] { return status->liveBattery().count(runner.pid()) > 0; }, 30s))
      << "the runner did not answer the control centre's question";
  ASSERT_EQ(status->liveBattery().count(runner.pid()), 1u);
  EXPECT_EQ(status->liveBattery().at(runner.pid()).mode, davoz::BatterySaverMode::off);
  EXPECT_EQ(status->liveBattery().at(runner.pid()).reason, "kapalı");
  EXPECT_EQ(status->item()->toolTip().find("Pil:"), std::string::npos) << status->item()->toolTip();
  runner.signal(SIGKILL);
  runner.exitStatus(10);
}

}  // namespace
