// Debian's arm64 kernel started the way an installed system starts it: the published UEFI
// firmware runs the kernel's EFI stub from a FAT disk on NVMe (through the shell's startup
// script), and the kernel finds the machine through the firmware's ACPI tables. Its log names
// no fault of the board's: the configuration space is reserved in the ACPI namespace, and the
// xHCI controller gives both of its root hubs ports, with the USB keyboard and tablet on ports 1
// and 2 of the USB 2 hub.
#include <gtest/gtest.h>

#include <cstdlib>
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
  linuxguest::makeInitramfs(guest, work + "/initrd",
                            "for m in $(cat /lib/modules/usb-order); do insmod /lib/modules/$m; done\n"
                            "i=0; while [ $i -lt 600 ] && ! ls /sys/bus/usb/devices/1-2 /sys/bus/usb/devices/usb2 "
                            ">/dev/null 2>&1; do sleep 0.1; i=$((i+1)); done\n"
                            "sleep 1\n");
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

    // The kernel's whole log (the console shows only part of it), then the USB topology.
    // The typed line ends in a quote, so only the answer ends in "]-end" and a line end.
    r.type("dmesg; echo \"usb[$(cat /sys/bus/usb/devices/usb1/maxchild)/$(cat /sys/bus/usb/devices/usb2/maxchild)/"
           "$(cat /sys/bus/usb/devices/usb2/speed)/$(cd /sys/bus/usb/devices && ls -d 1-? 2-? 2>/dev/null | tr '\\n' ' ')]-end\"");
    const size_t usb = r.waitFor("]-end\r\n", 60s, done);
    ASSERT_NE(usb, std::string::npos) << r.log().substr(done);
    const std::string log = r.log().substr(0, usb);
    // The line holding `at`, for the failure message.
    const auto lineAt = [&log](size_t at) {
      const size_t start = log.rfind('\n', at) + 1;
      return log.substr(start, log.find('\n', at) - start);
    };
    for (const char* fault : {"Firmware Bug", "config failed", "hub doesn't have any ports"}) {
      const size_t at = log.find(fault);
      EXPECT_EQ(at, std::string::npos) << lineAt(at);
    }
    const size_t ecam = log.find("ECAM area [mem 0x3f000000-0x3fffffff] reserved by");
    EXPECT_NE(ecam, std::string::npos) << lineAt(log.find("ECAM area"));
    // USB 2 hub: two ports, keyboard and tablet; USB 3 hub: one empty port.
    EXPECT_NE(log.find("usb[2/1/5000/1-1 1-2 ]-end"), std::string::npos) << log.substr(done);
    // No line of the kernel's at error level or worse (dmesg -r gives each line's level).
    // The count of lines read with a level shows the levels were there to read.
    r.type("dmesg -r | grep '^<[0-3]>' | sed 's/^/kernel-error: /'; "
           "echo \"levelled-$(dmesg -r | grep -c '^<[0-7]>')-lines\"");
    const size_t errorsEnd = r.waitFor("-lines\r\n", 60s, usb);
    ASSERT_NE(errorsEnd, std::string::npos) << r.log().substr(usb);
    const std::string errors = r.log().substr(usb, errorsEnd - usb);
    const size_t count = errors.rfind("levelled-");
    ASSERT_NE(count, std::string::npos) << errors;
    EXPECT_GT(std::atoi(errors.c_str() + count + 9), 100) << errors;
    // The typed line holds the marker's text too; only an answer line starts with it.
    EXPECT_EQ(errors.find("\nkernel-error: "), std::string::npos) << errors;
    r.type("poweroff -f");
    EXPECT_EQ(r.waitExit(60s), 0) << r.log().substr(done);
  }
  std::filesystem::remove_all(work);
}

}  // namespace
