// Debian's arm64 kernel started the way an installed system starts it: the published UEFI
// firmware runs the kernel's EFI stub from a FAT disk on NVMe (through the shell's startup
// script), and the kernel finds the machine through the firmware's ACPI tables.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "pivla/tests/LinuxGuest.h"
#include "pivla/tests/Firmware.h"

namespace {

using namespace std::chrono_literals;
using linuxguest::Runner;

using pivla::testing::kCode;
using pivla::testing::kVars;

TEST(LinuxEFIBootTest, TheFirmwareStartsTheKernelWhichReachesAShellAndPowersOff) {
  char dir[] = "/tmp/kelto-linux-efi-XXXXXX";
  const std::string work = mkdtemp(dir);
  const std::string guest = linuxguest::guestFolder();
  linuxguest::makeInitramfs(guest, work + "/initrd");
  std::filesystem::copy_file(kVars, work + "/vars.fd");
  int status = 0;
  const std::string made = linuxguest::makeBootDisk(work + "/disk.img", "128M", guest, work + "/initrd",
                                                    "console=ttyAMA0 panic=-1 kelto=efi", &status);
  ASSERT_EQ(status, 0) << made;

  {
    Runner r(PIVLA_EXE, {"uefi", kCode, work + "/vars.fd"},
             {"HV_NET=none", "HV_VARS=" + work + "/vars.fd", "HV_DISK=" + work + "/disk.img",
              "HV_MEM=1024"});
    const size_t ready = r.waitFor(linuxguest::kReady, 480s);
    ASSERT_NE(ready, std::string::npos) << r.log();
    // The command line came through the stub; the kernel runs on EFI and ACPI, not a device
    // tree of ours; both vCPUs came up through PSCI; the disk is found on the PCI bus.
    r.type("cat /proc/cmdline; ls /sys/firmware/efi /sys/firmware/acpi/tables; nproc; "
           "cat /sys/bus/pci/devices/0000:00:03.0/class; echo done-$((6*7))");
    const size_t done = r.waitFor("done-42", 60s, ready);
    ASSERT_NE(done, std::string::npos) << r.log().substr(ready);
    const std::string out = r.log().substr(ready, done - ready);
    EXPECT_NE(out.find("console=ttyAMA0 panic=-1 kelto=efi"), std::string::npos) << out;
    for (const char* entry : {"efivars", "systab", "APIC", "DSDT", "MCFG", "SPCR"})
      EXPECT_NE(out.find(entry), std::string::npos) << entry << "\n" << out;
    EXPECT_NE(out.find("\n2\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("0x010802"), std::string::npos) << "the NVMe disk on the PCI bus\n" << out;
    r.type("poweroff -f");
    EXPECT_EQ(r.waitExit(60s), 0) << r.log().substr(done);
  }
  std::filesystem::remove_all(work);
}

}  // namespace
