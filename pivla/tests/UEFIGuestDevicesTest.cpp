// What a Linux guest's own drivers make of the firmware board's devices: two NVMe controllers
// (an ISO and a data disk) both bind and show their disks, and a file the guest marks
// set-user-ID or set-group-ID through the shared folder (virtio-fs) keeps no such bit on the
// host.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "pivla/tests/LinuxGuest.h"
#include "pivla/tests/Firmware.h"

namespace {

using namespace std::chrono_literals;
using linuxguest::Runner;

using pivla::testing::kCode;
using pivla::testing::kVars;

TEST(UEFIGuestDevicesTest, BothNVMeDisksAppearAndSharedFilesLoseSetIDBits) {
  char dir[] = "/tmp/kelto-uefi-devices-XXXXXX";
  const std::string work = mkdtemp(dir);
  const std::string guest = linuxguest::guestFolder();
  linuxguest::makeInitramfs(guest, work + "/initrd",
                            "for m in $(cat /lib/modules/nvme-order /lib/modules/fs-order); do "
                            "insmod /lib/modules/$m; done\n"
                            // Both controllers are probed in the background.
                            "i=0; while [ $i -lt 300 ] && [ $(ls /sys/block | grep -c nvme) -lt 2 ]; do "
                            "sleep 0.1; i=$((i+1)); done\n");
  std::filesystem::copy_file(kVars, work + "/vars.fd");
  int status = 0;
  const std::string made = linuxguest::makeBootDisk(work + "/disk.img", "128M", guest, work + "/initrd",
                                                    "console=ttyAMA0 panic=-1", &status);
  ASSERT_EQ(status, 0) << made;
  // The "ISO": 4 MiB of 2048-byte blocks starting with a marker.
  {
    std::ofstream iso(work + "/cd.iso", std::ios::binary);
    iso << "ISO-MARKER-42";
    iso.seekp((4 << 20) - 1);
    iso.put('\0');
  }
  const std::string share = work + "/share";
  std::filesystem::create_directories(share);

  Runner r(PIVLA_EXE, {"uefi", kCode, work + "/vars.fd"},
           {"HV_NET=none", "HV_VARS=" + work + "/vars.fd", "HV_DISK=" + work + "/disk.img", "HV_MEM=512",
            "HV_ISO=" + work + "/cd.iso", "HV_ISO_BUS=nvme",
            R"(HV_SHARES=[{"name":"ortak","path":")" + share + R"(","readOnly":false}])"});
  size_t at = r.waitFor(linuxguest::kReady, 480s);
  ASSERT_NE(at, std::string::npos) << r.log();

  // Two controllers, two disks, the ISO's blocks readable on one of them, which the kernel takes
  // for read-only (its namespace says it is write protected) while the disk stays writable.
  r.type("ls /sys/block | grep nvme | tr '\\n' ' '; echo; for d in /dev/nvme?n1; do head -c 13 $d; "
         "echo \" ro=$(cat /sys/block/${d#/dev/}/ro)\"; done; echo disks-$((40+2))");
  size_t done = r.waitFor("disks-42\r\n", 60s, at);
  ASSERT_NE(done, std::string::npos) << r.log().substr(at);
  std::string out = r.log().substr(at, done - at);
  EXPECT_NE(out.find("nvme0n1 nvme1n1"), std::string::npos) << out;
  EXPECT_NE(out.find("\nISO-MARKER-42 ro=1"), std::string::npos) << out;
  EXPECT_NE(out.find(" ro=0"), std::string::npos) << "the system disk is writable\n" << out;
  EXPECT_EQ(r.log().find("Duplicate cntlid"), std::string::npos) << r.log();
  at = done;

  // Set-ID bits asked for by the guest, on a new file and on one written to.
  r.type("mkdir -p /mnt && mount -t virtiofs Mac /mnt && cd /mnt/ortak && echo hi > suid && chmod 4755 suid && "
         "echo hi > both && chmod 6755 both && echo more >> both && stat -c '%n=%a' suid both; cd /; "
         "echo shared-$((40+2))");
  done = r.waitFor("shared-42\r\n", 60s, at);
  ASSERT_NE(done, std::string::npos) << r.log().substr(at);
  out = r.log().substr(at, done - at);
  EXPECT_NE(out.find("suid=755"), std::string::npos) << out;
  EXPECT_NE(out.find("both=755"), std::string::npos) << out;
  for (const char* name : {"suid", "both"}) {
    struct stat st {};
    ASSERT_EQ(::stat((share + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << name;
  }
  r.type("umount /mnt; poweroff -f");
  EXPECT_EQ(r.waitExit(60s), 0) << r.log().substr(done);
  std::filesystem::remove_all(work);
}

}  // namespace
