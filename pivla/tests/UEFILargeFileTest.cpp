// The published UEFI firmware reading large files from NVMe: its shell copies a 100 MB file
// between FAT32 volumes (compared byte for byte on the host afterwards), and it starts Debian's
// 33 MB kernel with a padded initrd from a nearly full 40 MiB FAT32 system partition (512-byte
// clusters, so every file is a chain of tens of thousands of clusters).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/testing/ScratchDir.h"
#include "pivla/tests/LinuxGuest.h"
#include "pivla/tests/RunnerConsole.h"
#include "pivla/tests/Firmware.h"

namespace pivla {
namespace {

namespace fs = std::filesystem;
using testing::RunnerConsole;

using pivla::testing::kCode;
using pivla::testing::kVars;
// Waits end when the console stays silent this long (the guest stopped making progress), not
// after a fixed total: a busy 2-core machine is slow but keeps printing.
constexpr double kSilence = 240;

// Waits for `text` as long as the console keeps printing.
bool waitWhileProgressing(RunnerConsole& console, const std::string& text) {
  for (;;) {
    const size_t before = console.output().size();
    if (console.waitFor(text, kSilence)) return true;
    if (console.output().size() == before) return false;
  }
}

void writeRandom(const std::string& path, size_t bytes) {
  std::mt19937_64 random(61);
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(1 << 16);
  for (size_t done = 0; done < bytes;) {
    for (auto& word : block) word = random();
    const size_t n = std::min(bytes - done, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

TEST(UEFILargeFileTest, TheShellCopiesA100MBFileAndTheFirmwareBootsALargeKernelAndInitrd) {
  base::testing::ScratchDir dir("uefi-large");
  const std::string work = dir.path();
  const std::string guest = linuxguest::guestFolder();
  // The initrd: the test shell's initramfs followed by an uncompressed archive of random bytes
  // (the kernel unpacks concatenated archives), sized so that kernel and initrd fill the system
  // partition to within about two megabytes whatever the kernel and its modules weigh.
  linuxguest::makeInitramfs(guest, work + "/initrd.small");
  constexpr uintmax_t kSystemPartition = 40u << 20, kSlack = 2u << 20;
  const uintmax_t used = fs::file_size(guest + "/Image") + fs::file_size(work + "/initrd.small");
  ASSERT_LT(used + kSlack, kSystemPartition) << "the kernel and initramfs outgrew the partition";
  fs::create_directories(work + "/pad");
  writeRandom(work + "/pad/pad.bin", kSystemPartition - kSlack - used);
  writeRandom(work + "/big.bin", 100'000'000);
  int status = 0;
  const std::string disk = work + "/disk.img";
  // Each file system is made in an image of its partition's exact size and then written into
  // place: formatted in place, the first would span the whole disk and the files copied into it
  // could overwrite the second one's boot sector.
  const std::string made = linuxguest::shell(
      "cd '" + work + "/pad' && echo pad.bin | cpio -o -H newc --quiet > ../pad.cpio && cd .. && "
      "cat initrd.small pad.cpio > initrd && truncate -s 256M '" + disk + "' && "
      "sgdisk -o -n 1:2048:+40M -t 1:EF00 -n 2:83968:+210M -t 2:0700 '" + disk + "' && "
      "truncate -s 40M esp.img && truncate -s 210M data.img && "
      "mformat -i esp.img -F :: && mformat -i data.img -F :: && "
      "mcopy -i esp.img '" + guest + "/Image' ::/kernel.efi && mcopy -i esp.img initrd ::/initrd && "
      "mcopy -i data.img big.bin ::/big.bin && mdir -i esp.img :: && "
      "dd if=esp.img of='" + disk + "' bs=1M seek=1 conv=notrunc status=none && "
      "dd if=data.img of='" + disk + "' bs=1M seek=41 conv=notrunc status=none && rm esp.img data.img",
      &status);
  ASSERT_EQ(status, 0) << made;
  fs::copy_file(kVars, work + "/vars.fd");

  RunnerConsole console({PIVLA_EXE, "uefi", kCode, work + "/vars.fd"},
                        {{"HV_WINDOW", std::nullopt}, {"HV_ISO", std::nullopt},
                         {"HV_ISO2", std::nullopt}, {"HV_NET_FD", std::nullopt},
                         {"HV_VMNET", std::nullopt}, {"HV_NET", "none"},
                         {"HV_VARS", work + "/vars.fd"}, {"HV_DISK", disk}, {"HV_MEM", "1024"}},
                        work + "/runner.log");
  ASSERT_TRUE(console.started());
  ASSERT_TRUE(waitWhileProgressing(console, "Shell>"))
      << console.output() << linuxguest::shell("cat '" + work + "/runner.log'");
  // FS0 is the system partition, FS1 the data partition (the shell maps them in that order).
  // The shell prints nothing until the copy ends: a bound far above the few seconds it takes.
  console.type("cp fs1:\\big.bin fs1:\\copy.bin\r");
  ASSERT_TRUE(console.waitFor("Shell>", 1800)) << console.output();
  console.type("fs0:\\kernel.efi initrd=\\initrd console=ttyAMA0 panic=-1\r");
  ASSERT_TRUE(waitWhileProgressing(console, linuxguest::kReady))
      << console.output().substr(console.output().size() > 20000 ? console.output().size() - 20000 : 0);
  console.type("poweroff -f\r");
  EXPECT_TRUE(console.exitStatus(kSilence).has_value());

  const std::string copied = work + "/copy.bin", data = "'" + disk + "'@@41M";
  const std::string out = linuxguest::shell("mcopy -n -i " + data + " ::/copy.bin '" + copied +
                                                "' && cmp '" + work + "/big.bin' '" + copied + "'",
                                            &status);
  EXPECT_EQ(status, 0) << "the copy differs from the original or is missing: " << out;
}

}  // namespace
}  // namespace pivla
