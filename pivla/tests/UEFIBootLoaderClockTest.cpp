// Debian's arm64 GRUB (from its network installer) started by the published firmware keeps time
// by the generic timer at EL1 with the MMU on; its `sleep` at the prompt is timed against the
// host's clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/testing/ScratchDir.h"
#include "pivla/tests/Firmware.h"
#include "pivla/tests/RunnerConsole.h"

namespace pivla {
namespace {

namespace fs = std::filesystem;
using testing::RunnerConsole;

constexpr const char* kGrubImage = "/usr/lib/debian-installer/images/12/arm64/text/debian-installer/arm64/grubaa64.efi";
constexpr double kToGrubPrompt = 180;  // seconds to GRUB's prompt, on a busy 2-core machine

// An ISO whose El Torito FAT image holds GRUB as the removable-media boot program. It finds no
// configuration there and stops at its prompt.
std::string makeGrubIso(const base::testing::ScratchDir& dir) {
  const std::string img = dir / "root/efi.img", iso = dir / "grub.iso";
  fs::create_directories(dir / "root");
  const std::string command = "mformat -i '" + img + "' -C -T 8192 :: && mmd -i '" + img +
                              "' ::/EFI ::/EFI/BOOT && mcopy -i '" + img + "' '" + kGrubImage +
                              "' ::/EFI/BOOT/BOOTAA64.EFI && xorriso -as mkisofs -quiet -o '" + iso +
                              "' -e efi.img -no-emul-boot '" + (dir / "root") + "' 2>/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return iso;
}

TEST(UEFIBootLoaderClockTest, GrubSleepLastsAsLongAsTheHostSays) {
  ASSERT_TRUE(fs::exists(kGrubImage)) << "debian-installer-12-netboot-arm64 is not installed";
  base::testing::ScratchDir dir("uefi-grub");
  const std::string iso = makeGrubIso(dir);
  fs::copy_file(pivla::testing::kVars, dir / "vars.fd");
  const std::map<std::string, std::optional<std::string>> env = {
      {"HV_WINDOW", std::nullopt}, {"HV_ISO2", std::nullopt},  {"HV_NET_FD", std::nullopt},
      {"HV_VMNET", std::nullopt},  {"HV_RESOLUTION", std::nullopt}, {"HV_ISO", iso},
      {"HV_VARS", dir / "vars.fd"}, {"HV_DISK", dir / "disk.img"}, {"HV_DISK_GB", "1"},
      {"HV_MEM", "1024"},          {"HV_NET", "none"}};
  RunnerConsole console({PIVLA_EXE, "uefi", pivla::testing::kCode, dir / "vars.fd"}, env, dir / "stderr.log");
  ASSERT_TRUE(console.started());
  ASSERT_TRUE(console.waitFor("grub> ", kToGrubPrompt)) << console.output();
  // GRUB echoes the line with cursor moves between the characters; "SLEPT" appears only once
  // `echo` ran after the sleep.
  const auto typed = std::chrono::steady_clock::now();
  console.type("set v=PT; sleep 3; echo SLE$v\r");
  ASSERT_TRUE(console.waitFor("SLEPT", 120)) << console.output();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - typed).count();
  // Not before the host's three seconds: a clock running fast (it once ran 1,000 times too
  // fast) ends the sleep at once. No upper bound but the wait's: the machine may be busy.
  EXPECT_GE(seconds, 2.9);
}

}  // namespace
}  // namespace pivla
