// A running runner (the "uefi" mode over a few instructions of code flash, so it starts at once)
// and other processes on a private session bus: pause requests sent with dbus-send are obeyed,
// the same requests from another user (setpriv) or for another runner are ignored, and a suspend
// request is taken only for the VM bundle's own folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/testing/ScratchDir.h"
#include "pivla/tests/LinuxGuest.h"
#include "pivla/tests/RunnerConsole.h"
#include "platform/notify/SessionBusBackend.h"
#include "vmm/snapshot/SuspendError.h"

namespace pivla {
namespace {

using pivla::testing::RunnerConsole;

std::string armedNotifyGuest(const std::string& dir) {
  const uint32_t words[] = {
      0xD2A10000,  // movz x0, #0x0800, lsl #16     GICD
      0x52800201,  // movz w1, #0x10
      0xB9010801,  // str w1, [x0, #0x108]          arms the power button's interrupt
      0xD2A16002,  // movz x2, #0x0B00, lsl #16     PL011
      0x52800823,  // movz w3, #'A'
      0x39000043,  // strb w3, [x2]                 tells the test the guest runs
      0xD503207F,  // wfi
      0x17FFFFFF,  // b .-4
  };
  const std::string path = dir + "/code.bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(words), sizeof words);
  return path;
}

// A session bus of its own that processes of every user may use.
class PrivateBus {
 public:
  PrivateBus() {
    ::chmod(dir_.path().c_str(), 0755);
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir=" + dir_.path() +
               "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
               "<allow send_destination=\"*\"/><allow own=\"*\"/><allow receive_sender=\"*\"/></policy>"
               "</busconfig>\n";
    const std::string command = "dbus-daemon --config-file='" + (dir_ / "bus.conf") +
                                "' --fork --print-address=1 --print-pid=1";
    std::istringstream out(linuxguest::shell(command, nullptr, false));
    std::getline(out, address_);
    out >> pid_;
  }
  ~PrivateBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  const std::string& address() const { return address_; }

 private:
  base::testing::ScratchDir dir_{"kelto-private-bus"};
  std::string address_;
  pid_t pid_ = -1;
};

class RunnerNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus.address().empty());
    std::filesystem::create_directories(bundle);
    runner = std::make_unique<RunnerConsole>(
        std::vector<std::string>{PIVLA_EXE, "uefi", armedNotifyGuest(dir.path()), dir / "none.fd"},
        std::map<std::string, std::optional<std::string>>{
            {"HV_NET", "none"}, {"HV_CPUS", "1"}, {"HV_MEM", "256"}, {"HV_WINDOW", std::nullopt},
            {"HV_DISK", std::nullopt}, {"HV_ISO", std::nullopt}, {"HV_VARS", std::nullopt},
            {"HV_CONTROL", std::nullopt}, {"HV_BUNDLE", bundle}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
        dir / "stderr.log");
    ASSERT_TRUE(runner->waitFor("A", 60)) << log();
    pid = std::to_string(runnerPid());
    center = std::make_unique<notify::DistributedNotificationCenter>(notify::SessionBusBackend::connect(bus.address()));
    // What other users posted, so a forgery is known to have been on the bus.
    for (const char* name : {"com.kelto.guestPauseRequest", "com.kelto.suspendRequest"}) {
      center->addObserver(name, std::nullopt, nullptr, [this](const notify::DistributedNotification& n) {
        std::lock_guard<std::mutex> lock(mutex);
        if (n.senderUID == 65534) ++forgeries;
      });
    }
    for (const char* name : {"com.kelto.guestPauseChanged", "com.kelto.suspendResult"}) {
      center->addObserver(name, std::nullopt, nullptr, [this](const notify::DistributedNotification& n) {
        if (std::to_string(n.senderPID) != pid || n.object != pid) return;
        std::string text = n.name.substr(n.name.rfind('.') + 1);
        for (const char* key : {"paused", "ok", "message"}) {
          if (auto v = notify::textValue(n.userInfo, key)) text += std::string(" ") + key + "=" + *v;
        }
        std::lock_guard<std::mutex> lock(mutex);
        heard.push_back(text);
      });
    }
    // The observers are installed on the runner's main queue right after the guest starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  void TearDown() override {
    if (runner) {
      runner->signal(SIGKILL);
      runner->exitStatus(10);
    }
  }
  pid_t runnerPid() {
    // The runner is the only child of this test that runs the code flash.
    const std::string out = linuxguest::trimmed(linuxguest::shell("pgrep -n -P " + std::to_string(::getpid()) + " pivla"));
    return static_cast<pid_t>(std::stol(out.empty() ? "0" : out));
  }
  std::string log() const { return pivla::testing::readText(dir / "stderr.log"); }
  bool waitLog(const std::string& text, double seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return log().find(text) != std::string::npos;
  }
  std::vector<std::string> heardNow() {
    std::lock_guard<std::mutex> lock(mutex);
    return heard;
  }
  // dbus-send from another process, as another user when `uid` is given.
  void send(const std::string& name, const std::string& object, const std::string& key, const std::string& value,
            std::optional<uid_t> uid = std::nullopt) {
    // dbus-send leaves the bus when it exits; held open a second, the receivers can still ask the
    // bus who sent the signal.
    std::string command = "sleep 1 | ";
    if (uid) command += "setpriv --reuid=" + std::to_string(*uid) + " --regid=" + std::to_string(*uid) + " --clear-groups ";
    command += std::string("env LD_PRELOAD=") + NOTIFY_HOLD_AT_EXIT + " KELTO_HOLD_FD=0 dbus-send --bus='" + bus.address() + "' --type=signal /com/kelto/Notify com.kelto.Notify.Posted string:" +
               name + " boolean:true string:" + object + " dict:string:string:" + key + "," + value;
    int status = 0;
    const std::string out = linuxguest::shell(command, &status);
    ASSERT_EQ(status, 0) << command << "\n" << out;
  }

  base::testing::ScratchDir dir{"runner-notify"};
  std::string bundle = dir / "Win.vm";
  PrivateBus bus;
  std::unique_ptr<RunnerConsole> runner;
  std::string pid;
  std::unique_ptr<notify::DistributedNotificationCenter> center;
  std::mutex mutex;
  std::vector<std::string> heard;
  int forgeries = 0;
  int forgeriesSeen() {
    std::lock_guard<std::mutex> lock(mutex);
    return forgeries;
  }
};

TEST_F(RunnerNotifyTest, PauseRequestsCountOnlyFromThisUserForThisRunner) {
  send("com.kelto.guestPauseRequest", pid, "paused", "1", 65534);
  send("com.kelto.guestPauseRequest", std::to_string(std::stol(pid) + 1), "paused", "1");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(forgeriesSeen(), 1) << "the forgery was on the bus";
  EXPECT_EQ(log().find("[duraklat]"), std::string::npos) << log();
  EXPECT_TRUE(heardNow().empty());

  send("com.kelto.guestPauseRequest", pid, "paused", "1");
  ASSERT_TRUE(waitLog("[duraklat] duraklatıldı (external)", 30)) << log();
  send("com.kelto.guestPauseRequest", pid, "paused", "0", 65534);
  send("com.kelto.guestPauseRequest", pid, "paused", "0");
  ASSERT_TRUE(waitLog("[duraklat] sürdürüldü (external)", 30)) << log();
  // The observer of the forgeries hears them on its own connection, in its own time.
  for (int i = 0; i < 600 && forgeriesSeen() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(forgeriesSeen(), 2);
  for (int i = 0; i < 100 && heardNow().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(heardNow(), (std::vector<std::string>{"guestPauseChanged paused=1", "guestPauseChanged paused=0"}));
}

TEST_F(RunnerNotifyTest, ASuspendRequestMustNameTheBundlesOwnFolder) {
  send("com.kelto.suspendRequest", pid, "path", dir / "elsewhere");
  send("com.kelto.suspendRequest", pid, "path", bundle + "/suspend.vmstate", 65534);
  ASSERT_TRUE(waitLog("[güvenlik] askıya alma isteği yok sayıldı: yol bu VM'nin değil: " + (dir / "elsewhere"), 30))
      << log();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(log().find("Kontrol Merkezi askıya alma istedi"), std::string::npos) << log();
  EXPECT_EQ(forgeriesSeen(), 1) << "the forgery was on the bus";
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));

  // Taken, and answered: a refusal (an older image in the way) by the result notification and
  // the error file beside the target, while the guest runs on.
  const std::string target = bundle + "/suspend.vmstate";
  const std::string requested = bundle + "/./suspend.vmstate";
  std::filesystem::create_directories(target);
  const std::string why = davoz::SuspendError::io("hedef zaten var: " + requested).description();
  send("com.kelto.suspendRequest", pid, "path", requested);
  ASSERT_TRUE(waitLog("[askı] Kontrol Merkezi askıya alma istedi: " + requested, 30)) << log();
  ASSERT_TRUE(waitLog("[askı] REDDEDİLDİ/BAŞARISIZ: " + why, 30)) << log();
  for (int i = 0; i < 100 && heardNow().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(heardNow(), (std::vector<std::string>{"suspendResult ok=0 message=" + why}));
  EXPECT_EQ(pivla::testing::readText(requested + ".error"), why + "\n");
  EXPECT_TRUE(std::filesystem::is_empty(target)) << "the older image is left alone";
  EXPECT_FALSE(runner->exitStatus(0.5)) << "the guest runs on";

  // With the way clear the whole board, firmware flash included, is saved and the runner ends.
  std::filesystem::remove(target);
  std::filesystem::remove(requested + ".error");
  send("com.kelto.suspendRequest", pid, "path", requested);
  ASSERT_TRUE(waitLog("[askı] kaydedildi: " + requested, 60)) << log();
  EXPECT_EQ(runner->exitStatus(60), std::optional<int>(0)) << log();
  EXPECT_TRUE(std::filesystem::exists(target + "/state.bin")) << log();
}

}  // namespace
}  // namespace pivla
