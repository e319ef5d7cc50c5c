// Suspend to disk of a Linux guest booted by the published firmware, and its resume in a fresh
// runner: the whole firmware board (code and variable flash, clock, fw_cfg, PCI with NVMe, the
// USB controller and the agent's port, power button) is saved, and the resumed shell still holds
// what it had, its counter goes on, and it hears both the serial console and keys typed through
// the control pipe on the USB keyboard (whose interrupts are messages, not wires). The image's
// header is read as the control centre reads it before a resume.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/library/SuspendState.h"
#include "pivla/tests/LinuxGuest.h"
#include "pivla/tests/Firmware.h"

namespace {

using namespace std::chrono_literals;
using linuxguest::Runner;

using pivla::testing::kCode;
using pivla::testing::kVars;

TEST(UEFISuspendTest, AFirmwareBootedGuestResumesInAFreshRunnerWhereItStopped) {
  char dir[] = "/tmp/kelto-uefi-suspend-XXXXXX";
  const std::string work = mkdtemp(dir);
  const std::string guest = linuxguest::guestFolder();
  // The keyboard enumerates in the background after its driver loaded.
  linuxguest::makeInitramfs(guest, work + "/initrd",
                            "for m in $(cat /lib/modules/agent-order /lib/modules/usb-order); do "
                            "insmod /lib/modules/$m; done\n" +
                                linuxguest::keyboardShellInit("/sys/bus/hid/drivers/hid-generic/*:*") +
                                linuxguest::kCounterLoop);
  std::filesystem::copy_file(kVars, work + "/vars.fd");
  int status = 0;
  const std::string made = linuxguest::makeBootDisk(work + "/disk.img", "128M", guest, work + "/initrd",
                                                    "console=ttyAMA0 panic=-1 quiet", &status);
  ASSERT_EQ(status, 0) << made;
  const std::string fifo = work + "/control", image = work + "/vm/suspend.vmstate";
  const std::vector<std::string> env = {"HV_NET=none", "HV_VARS=" + work + "/vars.fd", "HV_DISK=" + work + "/disk.img",
                                        "HV_MEM=512", "HV_CONTROL=" + fifo};
  // "uname" and Enter, key by key, written into the pipe by another process. Its answer is not
  // in what is typed, so the console's echo (which the other shell's output may split) cannot
  // stand for it.
  // A host stall longer than the guest's key-repeat delay between a press and its release makes
  // the guest repeat that key ("unname"), as a real keyboard would; such a line fails at once,
  // so the keys are typed again, at most three times.
  auto typeKeys = [&fifo](Runner& r) {
    size_t found = std::string::npos;
    for (int attempt = 0; attempt < 3 && found == std::string::npos; ++attempt) {
      const size_t mark = r.log().size();
      int st = 0;
      const std::string out = linuxguest::shell(
          "printf 'tap 22\\ntap 49\\ntap 30\\ntap 50\\ntap 18\\ntap 28\\n' > '" + fifo + "'",
          &st);
      EXPECT_EQ(st, 0) << out;
      found = r.waitFor("Linux\r\n", 60s, mark);
    }
    return found;
  };

  long before = -1;
  {
    Runner r(PIVLA_EXE, {"uefi", kCode, work + "/vars.fd"}, env);
    size_t at = r.waitFor(linuxguest::kReady, 480s);
    ASSERT_NE(at, std::string::npos) << r.log();
    ASSERT_NE(r.waitFor(linuxguest::kKeyboardPrompt, 120s), std::string::npos) << r.log();
    ASSERT_NE(typeKeys(r), std::string::npos) << r.log().substr(at);
    r.type("kept=before-suspend");
    std::this_thread::sleep_for(2s);
    before = linuxguest::readCounter(r, at);
    ASSERT_GT(before, 0) << r.log().substr(at);
    status = 0;
    const std::string fed = linuxguest::shell("printf 'suspend " + image + "\\n' > '" + fifo + "'", &status);
    ASSERT_EQ(status, 0) << fed;
    EXPECT_EQ(r.waitExit(180s), 0) << r.log().substr(at);
    EXPECT_NE(r.log().find("[askı] kaydedildi: " + image + " (durum "), std::string::npos) << r.log().substr(at);
  }
  ASSERT_TRUE(std::filesystem::exists(image + "/state.bin"));
  // The control centre's reading of the image's header: a board without the paravirtual display
  // or the shared-folder device, so a resume takes neither.
  const auto topology = kelto::SuspendState::savedTopologyIn(image);
  ASSERT_TRUE(topology) << "the control centre cannot read the runner's image header";
  EXPECT_NE(topology->find(":nvme"), std::string::npos) << *topology;
  EXPECT_EQ(kelto::SuspendState::vdisplayForResume(topology), std::optional<bool>(false)) << *topology;
  EXPECT_EQ(kelto::SuspendState::transferShareForResume(topology, false, true), kelto::SuspendState::TransferShare::remove)
      << *topology;

  {
    std::vector<std::string> second = env;
    second.push_back("HV_RESUME=" + image);
    Runner r(PIVLA_EXE, {"uefi", kCode, work + "/vars.fd"}, second);
    size_t at = r.waitFor("[askı] kayıt tüketildi: " + image, 180s);
    ASSERT_NE(at, std::string::npos) << r.log();
    r.type("echo \"[$kept]\"");
    EXPECT_NE(r.waitFor("[before-suspend]", 60s, at), std::string::npos) << r.log().substr(at);
    EXPECT_NE(typeKeys(r), std::string::npos) << r.log().substr(at);
    const long first = linuxguest::readCounter(r, at);
    EXPECT_GE(first, before) << "the counter goes on from where it was";
    std::this_thread::sleep_for(3s);
    EXPECT_GT(linuxguest::readCounter(r, at), first) << r.log().substr(at);
    r.type("poweroff -f");
    EXPECT_EQ(r.waitExit(60s), 0) << r.log().substr(at);
  }
  std::filesystem::remove_all(work);
}

}  // namespace

// HV_RESUME naming something with no saved state in it: the start says so on one line naming
// the variable, the path and what is wrong, boots normally and leaves whatever is there alone
// (a folder whose "state.bin" is gone still holds the rest of the image).
TEST(UEFISuspendTest, AResumePathWithoutAStateIsNamedInTheLogAndLeftAlone) {
  char dir[] = "/tmp/kelto-uefi-resume-XXXXXX";
  const std::string work = mkdtemp(dir);
  std::filesystem::copy_file(kVars, work + "/vars.fd");
  std::filesystem::create_directories(work + "/remnant");
  std::ofstream(work + "/remnant/ram.bin") << "guest memory";
  std::ofstream(work + "/remnant/disk.stamp") << "3:1.2";
  std::filesystem::create_directories(work + "/empty");
  std::ofstream(work + "/file") << "x";
  ASSERT_EQ(::mkfifo((work + "/fifo").c_str(), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {
      {work + "/remnant", "state.bin yok; klasördeki 2 girişe dokunulmadı"},
      {work + "/empty", "state.bin yok; klasör boş"},
      {work + "/file", "klasör değil (düzenli dosya)"},
      {work + "/fifo", "klasör değil (FIFO)"},
      {"/dev/zero", "klasör değil (aygıt)"},
  };
  for (const auto& [path, problem] : cases) {
    SCOPED_TRACE(path);
    Runner r(PIVLA_EXE, {"uefi", kCode, work + "/vars.fd"},
             {"HV_NET=none", "HV_MEM=256", "HV_VARS=" + work + "/vars.fd", "HV_RESUME=" + path});
    const size_t at = r.waitFor("UEFI giriş=0x", 120s);
    ASSERT_NE(at, std::string::npos) << "no normal boot: " << r.log();
    EXPECT_NE(r.log().find("[askı] UYARI: HV_RESUME " + path + ": " + problem +
                           "; kayıttan devam edilmiyor, VM normal açılıyor\n"),
              std::string::npos)
        << r.log();
  }
  EXPECT_EQ(std::filesystem::file_size(work + "/remnant/ram.bin"), 12u);
  EXPECT_TRUE(std::filesystem::exists(work + "/remnant/disk.stamp"));
  EXPECT_TRUE(std::filesystem::is_empty(work + "/empty"));
  EXPECT_EQ(std::filesystem::file_size(work + "/file"), 1u);
  EXPECT_TRUE(std::filesystem::is_fifo(work + "/fifo"));
  std::filesystem::remove_all(work);
}
