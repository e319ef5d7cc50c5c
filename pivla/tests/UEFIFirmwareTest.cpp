// The published arm64 UEFI firmware on our monitor, driven through the runner's console: the
// devices the assembly attached as the firmware's shell sees them, the variable store across
// runs, the network kinds, secure boot and SIGTERM.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "base/testing/ScratchDir.h"
#include "core/creation/UEFIVariableStore.h"
#include "pivla/tests/RunnerConsole.h"
#include "pivla/tests/Firmware.h"
#include "vmm/assembly/UEFIVarStore.h"
#include "base/testing/ReadFile.h"

namespace pivla {
namespace {

namespace fs = std::filesystem;
using testing::RunnerConsole;
using FirmwareEnv = std::map<std::string, std::optional<std::string>>;

using pivla::testing::kCode;
constexpr const char* kCodeSecure = "/usr/share/AAVMF/AAVMF_CODE.ms.fd";
using pivla::testing::kVars;
constexpr const char* kVarsSecure = "/usr/share/AAVMF/AAVMF_VARS.ms.fd";
constexpr double kShellBoot = 180;  // seconds to the shell, on a busy 2-core machine
constexpr const char* kHello = "merhaba kelto 0123456789";

int shell(const std::string& command) { return std::system(command.c_str()); }

using base::testing::readBytes;

// The environment every boot shares: no window, and nothing inherited that changes the board.
FirmwareEnv baseEnv(const base::testing::ScratchDir& dir) {
  return {{"HV_WINDOW", std::nullopt}, {"HV_ISO", std::nullopt}, {"HV_ISO2", std::nullopt},
          {"HV_NET_FD", std::nullopt}, {"HV_VMNET", std::nullopt}, {"HV_RESOLUTION", std::nullopt},
          {"HV_VARS", dir / "vars.fd"}, {"HV_DISK", dir / "disk.img"}, {"HV_DISK_GB", "1"},
          {"HV_MEM", "1024"}, {"HV_NET", "none"}};
}

// An ISO whose El Torito image is a FAT floppy holding HELLO.TXT: the firmware reads FAT, not
// ISO 9660.
std::string makeISO(const base::testing::ScratchDir& dir) {
  const std::string hello = dir / "hello.txt", img = dir / "root/efi.img", iso = dir / "hello.iso";
  fs::create_directories(dir / "root");
  std::ofstream(hello) << kHello;
  EXPECT_EQ(shell("mformat -i '" + img + "' -C -f 1440 :: && mcopy -i '" + img + "' '" + hello +
                  "' ::/HELLO.TXT && xorriso -as mkisofs -quiet -o '" + iso +
                  "' -e efi.img -no-emul-boot '" + (dir / "root") + "' 2>/dev/null"),
            0);
  return iso;
}

struct Boot {
  RunnerConsole console;
  std::string stderrPath;
  Boot(const std::string& code, const FirmwareEnv& env, const std::string& stderrPath)
      : console({PIVLA_EXE, "uefi", code, kVars}, env, stderrPath), stderrPath(stderrPath) {}
  std::string log() const { return testing::readText(stderrPath); }
  // Types a command and returns its output up to the next prompt.
  std::string run(const std::string& command, double seconds = 60) {
    console.type(command + "\r");
    return console.readUntil("Shell>", seconds).value_or("<no prompt>");
  }
};

TEST(UEFIFirmwareTest, ShellSeesTheDevicesReadsTheDVDAndKeepsVariablesAcrossNetworkKinds) {
  base::testing::ScratchDir dir("uefi-fw");
  const std::string iso = makeISO(dir);
  fs::copy_file(kVars, dir / "vars.fd");

  // 1. No network: disk, the ISO on NVMe and AHCI (the firmware has no AHCI driver: its shell
  // lists the controller but reads the DVD through NVMe), a variable set from the shell. The published
  // store is erased flash that the firmware formats, so no resolution can be written yet.
  {
    FirmwareEnv env = baseEnv(dir);
    env["HV_ISO"] = iso;
    env["HV_RESOLUTION"] = "1024x768";
    Boot boot(kCode, env, dir / "boot1.log");
    ASSERT_TRUE(boot.console.started());
    ASSERT_TRUE(boot.console.waitFor("Shell>", kShellBoot)) << boot.console.output() << boot.log();

    const std::string pci = boot.run("pci");
    for (const char* id : {"Vendor 1B36 Device 0008", "Vendor 1234 Device 0011", "Vendor 8086 Device 2922",
                           "Vendor 1AF4 Device 1043"}) {
      EXPECT_NE(pci.find(id), std::string::npos) << id << "\n" << pci;
    }
    EXPECT_EQ(pci.find("Vendor 1AF4 Device 1041"), std::string::npos) << "no network was asked for";

    const std::string map = boot.run("map -r");
    EXPECT_NE(map.find("Pci(0x1,0x0)/NVMe"), std::string::npos) << map;
    EXPECT_NE(map.find("Pci(0x1,0x0)/NVMe(0x1,00-00-00-00-00-00-00-00)/CDROM(0x0)"), std::string::npos) << map;
    EXPECT_NE(map.find("Pci(0x3,0x0)/NVMe"), std::string::npos) << map;
    EXPECT_NE(map.find("FS0"), std::string::npos) << map;

    const std::string typed = boot.run("type fs0:\\HELLO.TXT");
    EXPECT_NE(typed.find(kHello), std::string::npos) << typed;

    boot.run("setvar KeltoDeneme -guid 7c8a5e2b-1d2f-4a6b-9c3d-5e7f80a1b2c3 -bs -nv =4B454C544F");
    boot.console.type("reset -s\r");
    EXPECT_EQ(boot.console.exitStatus(60), 0);
    EXPECT_NE(boot.log().find("NVRAM kaydedildi: " + (dir / "vars.fd")), std::string::npos);
    EXPECT_NE(boot.log().find("[uefi] UYARI: PlatformConfig yazılamadı: notAVarStore"), std::string::npos);
  }
  {
    const auto saved = readBytes(dir / "vars.fd");
    auto store = kelto::EFIVarStore::parse(saved);
    bool found = false;
    for (const auto& v : store.live()) {
      if (v.name == "KeltoDeneme") {
        found = true;
        EXPECT_EQ(v.data, (std::vector<uint8_t>{'K', 'E', 'L', 'T', 'O'}));
      }
    }
    EXPECT_TRUE(found) << "the variable set from the shell is not in the saved store";
    EXPECT_EQ(davoz::UEFIVarStore::platformConfig(saved), std::nullopt);
  }

  // 2. The user-mode NAT: the network device, an address from the NAT's DHCP server, and the
  // resolution written into the now formatted store as the firmware's variables show it. The
  // paravirtual display rides along at slot 12.
  {
    FirmwareEnv env = baseEnv(dir);
    env["HV_NET"] = "user";
    env["HV_RESOLUTION"] = "1024x768";
    env["HV_GPU"] = "vdisplay";
    env["HV_GPU_SIZE"] = "1280x800";
    Boot boot(kCode, env, dir / "boot2.log");
    ASSERT_TRUE(boot.console.waitFor("Shell>", kShellBoot)) << boot.console.output() << boot.log();
    EXPECT_NE(boot.log().find("[uefi] çözünürlük (PlatformConfig): 1024x768"), std::string::npos);
    EXPECT_NE(boot.log().find("[vdisplay pci slot 12 1af4:10f7 1280x800"), std::string::npos) << boot.log();
    const std::string pci = boot.run("pci");
    EXPECT_NE(pci.find("Vendor 1AF4 Device 1041"), std::string::npos) << pci;
    EXPECT_TRUE(std::regex_search(pci, std::regex("00 +00 +0C +00 ==>[^\\n]*\\n *Vendor 1AF4 Device 10F7"))) << pci;
    const std::string platform = boot.run("dmpstore PlatformConfig -guid 7235c51c-0c80-4cab-87ac-3b084a6304b1");
    EXPECT_NE(platform.find("00 04 00 00 00 03 00 00"), std::string::npos) << platform;
    EXPECT_NE(boot.run("dmpstore KeltoDeneme -guid 7c8a5e2b-1d2f-4a6b-9c3d-5e7f80a1b2c3").find("4B 45 4C 54 4F"), std::string::npos);
    boot.run("ifconfig -s eth0 dhcp");
    bool leased = false;
    for (int i = 0; i < 20 && !leased; ++i) {
      leased = boot.run("ifconfig -l eth0").find("10.0.2.15") != std::string::npos;
      if (!leased) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(leased) << boot.log();
    boot.console.type("reset -s\r");
    EXPECT_EQ(boot.console.exitStatus(60), 0);
    EXPECT_NE(boot.log().find("[virtio-net pci slot 7 mac 02:48:56:"), std::string::npos) << boot.log();
    EXPECT_EQ(davoz::UEFIVarStore::platformConfig(readBytes(dir / "vars.fd")),
              (davoz::UEFIVarStore::Resolution{1024, 768}));
  }

  // 3. A descriptor handed over by the caller: the guest's DHCP request arrives on our end.
  {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    FirmwareEnv env = baseEnv(dir);
    env["HV_NET"] = std::nullopt;
    env["HV_NET_FD"] = std::to_string(pair[1]);
    env["HV_NET_MAC"] = "02:11:22:33:44:55";
    Boot boot(kCode, env, dir / "boot3.log");
    ::close(pair[1]);
    ASSERT_TRUE(boot.console.waitFor("Shell>", kShellBoot)) << boot.console.output() << boot.log();
    boot.run("ifconfig -s eth0 dhcp");
    // A DHCP discover from the guest's MAC: UDP 68 -> 67 inside an IPv4 broadcast.
    // The firmware's DHCP client starts when it gets to it: on a loaded machine that can take
    // minutes, so only the boot's own bound applies, not a per-frame one.
    bool discover = false;
    timeval tv{1, 0};
    ::setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t frame[2048];
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(kShellBoot);
    for (int frames = 0; frames < 50 && !discover && std::chrono::steady_clock::now() < giveUp;) {
      ssize_t n = ::recv(pair[0], frame, sizeof frame, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) break;
      ++frames;
      const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
      discover = n > 42 && std::equal(mac, mac + 6, frame + 6) && frame[12] == 0x08 && frame[13] == 0x00 &&
                 frame[23] == 17 && frame[36] == 0 && frame[37] == 67;
    }
    EXPECT_TRUE(discover);
    ::close(pair[0]);
    boot.console.type("reset -s\r");
    EXPECT_EQ(boot.console.exitStatus(60), 0);
  }
}

TEST(UEFIFirmwareTest, SecureBootRefusesTheShellAndSIGTERMEndsTheRun) {
  base::testing::ScratchDir dir("uefi-sb");
  fs::copy_file(kVarsSecure, dir / "vars.fd");
  FirmwareEnv env = baseEnv(dir);
  env["HV_SHUTDOWN_TIMEOUT"] = "5";
  Boot boot(kCodeSecure, env, dir / "boot.log");
  ASSERT_TRUE(boot.console.waitFor("Boot Manager Menu", kShellBoot)) << boot.console.output() << boot.log();
  EXPECT_EQ(boot.console.output().find("Shell>"), std::string::npos);
  EXPECT_NE(boot.console.output().find("\"EFI Internal Shell\" from Fv(64074AFE-340A-4BE6-94BA-91B5B4D0F71E)/FvFile(7C04A583-9E3E-4F1C-AD65-E05268D0B4D1): Security Violation"), std::string::npos)
      << boot.console.output();
  // The firmware has not armed the power button: the first SIGTERM ends the run at once.
  boot.console.signal(SIGTERM);
  EXPECT_EQ(boot.console.exitStatus(120), 0);
  const std::string log = boot.log();
  EXPECT_NE(log.find("[SIGTERM: misafir güç düğmesini dinlemiyor (işletim sistemi açık değil)]"), std::string::npos) << log;
  EXPECT_NE(log.find("[SIGTERM: kapatılıyor]"), std::string::npos);
  EXPECT_NE(log.find("NVRAM kaydedildi"), std::string::npos);
}

}  // namespace
}  // namespace pivla
