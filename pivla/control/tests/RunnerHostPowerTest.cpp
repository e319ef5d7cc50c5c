// A running runner ("uefi" mode over a few instructions of code flash) and the host: sleep and
// wake from a fake login manager on a private system bus pause and resume the guest, and the
// battery saver reads a fixture power-supply tree.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/ScratchDir.h"
#include "pivla/control/tests/PowerSupplyFiles.h"
#include "pivla/tests/RunnerConsole.h"
#include "platform/notify/tests/PrivateBus.h"

namespace pivla {
namespace {

using pivla::testing::RunnerConsole;
using testsupport::writeSupply;

// The login manager as the runner needs it: owns its name, answers GetSessionByPID and sends
// PrepareForSleep when told, from a thread of its own.
class FakeLogin {
 public:
  explicit FakeLogin(const std::string& address) {
    if (sd_bus_new(&bus_) < 0) return;
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) return;
    sd_bus_add_object(bus_, nullptr, "/org/freedesktop/login1", &FakeLogin::onCall, nullptr);
    owned_ = sd_bus_request_name(bus_, "org.freedesktop.login1", 0) >= 0;
    thread_ = std::thread([this] {
      while (!stop_) {
        if (int s = sleep_.exchange(-1); s >= 0) {
          sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                             "b", s);
        }
        sd_bus_flush(bus_);
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        sd_bus_wait(bus_, 5000);
      }
    });
  }
  ~FakeLogin() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (bus_) sd_bus_flush_close_unref(bus_);
  }
  bool owned() const { return owned_; }
  void prepareForSleep(bool sleeping) { sleep_ = sleeping ? 1 : 0; }

 private:
  static int onCall(sd_bus_message* m, void*, sd_bus_error*) {
    if (sd_bus_message_is_method_call(m, "org.freedesktop.login1.Manager", "GetSessionByPID"))
      return sd_bus_reply_method_return(m, "o", "/org/freedesktop/login1/session/_31");
    return 0;
  }
  sd_bus* bus_ = nullptr;
  bool owned_ = false;
  std::atomic<int> sleep_{-1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string armedGuest(const std::string& dir) {
  const uint32_t words[] = {0xD2A16002, 0x52800823, 0x39000043,  // 'A' to the PL011
                            0xD503207F, 0x17FFFFFF};            // wfi; b .-4
  const std::string path = dir + "/code.bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(words), sizeof words);
  return path;
}

TEST(RunnerHostPowerTest, HostSleepPausesTheGuestWakeResumesItAndTheBatterySaverFollowsTheBattery) {
  base::testing::ScratchDir dir("runner-power");
  notify::testing::PrivateBus system;
  ASSERT_FALSE(system.address().empty());
  FakeLogin login(system.address());
  ASSERT_TRUE(login.owned());
  const std::string sys = dir / "sys";
  writeSupply(sys, "AC", {{"type", "Mains"}, {"online", "0"}});
  writeSupply(sys, "BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "35"}});

  RunnerConsole runner({PIVLA_EXE, "uefi", armedGuest(dir.path()), dir / "none.fd"},
                       {{"HV_NET", "none"}, {"HV_CPUS", "1"}, {"HV_MEM", "256"}, {"HV_WINDOW", std::nullopt},
                        {"HV_DISK", std::nullopt}, {"HV_ISO", std::nullopt}, {"HV_VARS", std::nullopt},
                        {"HV_CONTROL", std::nullopt}, {"DBUS_SYSTEM_BUS_ADDRESS", system.address()},
                        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"KELTO_SYSFS_ROOT", sys},
                        {"HV_BATTERY_SAVER", "auto"}, {"HV_BATTERY_THRESHOLD", "20"}},
                       dir / "stderr.log");
  ASSERT_TRUE(runner.waitFor("A", 60));
  auto log = [&] { return pivla::testing::readText(dir / "stderr.log"); };
  auto waitLog = [&](const std::string& text) {
    for (int i = 0; i < 600 && log().find(text) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return log().find(text) != std::string::npos;
  };
  ASSERT_TRUE(waitLog("[pil] tasarruf kapalı (auto, pil %35, eşik %20)")) << log();

  login.prepareForSleep(true);
  ASSERT_TRUE(waitLog("[duraklat] Mac uykuya geçiyor: VM duraklatıldı")) << log();
  login.prepareForSleep(false);
  ASSERT_TRUE(waitLog("[duraklat] Mac uyandı: VM sürdürüldü")) << log();

  // The battery runs down: seen at the next poll of the power sources.
  writeSupply(sys, "BAT0", {{"capacity", "18"}});
  EXPECT_TRUE(waitLog("[pil] tasarruf etkin (pil %18 ≤ %20): vCPU ≤%60, ekran ≤30 kare/sn")) << log();
  runner.signal(SIGKILL);
  runner.exitStatus(10);
}

}  // namespace
}  // namespace pivla
