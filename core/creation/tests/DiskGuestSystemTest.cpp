// The guest system read from disks laid out by the real partitioning and file-system tools
// (sgdisk, sfdisk, mkfs), and from damaged tables, which must give an answer or nothing and never
// read outside the disk.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>

#include "core/creation/DiskGuestSystem.h"
#include "core/creation/tests/DiskImageTestSupport.h"

namespace kelto {
namespace {

using disktest::MiB;
using disktest::mustRun;
using disktest::quote;
using disktest::ScratchFolder;
using disktest::writeAt;
namespace fs = std::filesystem;

std::string text(std::optional<VMGuestOS> os) { return os ? toString(*os) : std::string("nothing"); }

class DiskGuestSystemTest : public ::testing::Test {
 protected:
  fs::path blank(const std::string& name, uint64_t size = 64 * MiB) {
    fs::path p = scratch / name;
    mustRun("truncate -s " + std::to_string(size) + " " + quote(p.string()));
    return p;
  }
  ScratchFolder scratch;
};

TEST_F(DiskGuestSystemTest, PartitionTablesAndFileSystemsOfTheRealToolsGiveTheirSystem) {
  struct Case {
    std::string name;
    std::string make;  // shell commands over $D, the disk
    std::optional<VMGuestOS> expected;
  };
  const Case cases[] = {
      {"gpt-linux", "sgdisk -o -n 1:2048:+8M -t 1:EF00 -n 2:0:0 -t 2:8300 $D", VMGuestOS::linux},
      {"gpt-root-arm64", "sgdisk -o -n 1:2048:+8M -t 1:EF00 -n 2:0:0 -t 2:8305 $D", VMGuestOS::linux},
      {"gpt-swap", "sgdisk -o -n 1:2048:+8M -t 1:8200 $D", VMGuestOS::linux},
      {"gpt-windows", "sgdisk -o -n 1:2048:+8M -t 1:EF00 -n 2:0:+16M -t 2:0C01 -n 3:0:0 -t 3:0700 $D",
       VMGuestOS::windows},
      {"gpt-recovery", "sgdisk -o -n 1:2048:+8M -t 1:2700 $D", VMGuestOS::windows},
      // Older tools marked Linux partitions as basic data: the ext4 inside decides.
      {"gpt-basic-data-ext4",
       "sgdisk -o -n 1:2048:0 -t 1:0700 $D && mkfs.ext4 -q -F -E offset=1048576 $D 32M", VMGuestOS::linux},
      {"gpt-esp-only", "sgdisk -o -n 1:2048:0 -t 1:EF00 $D", std::nullopt},
      {"mbr-linux", "echo 'start=2048, type=83' | sfdisk -q $D", VMGuestOS::linux},
      {"mbr-ntfs-type", "echo 'start=2048, type=7' | sfdisk -q $D", VMGuestOS::windows},
      {"mbr-fat32", "echo 'start=2048, type=c' | sfdisk -q $D", std::nullopt},
      // A partition whose type says nothing: the file system inside decides.
      {"mbr-fat32-ext4", "echo 'start=2048, type=c' | sfdisk -q $D && mkfs.ext4 -q -F -E offset=1048576 $D 32M",
       VMGuestOS::linux},
      {"whole-ext4", "mkfs.ext4 -q -F $D", VMGuestOS::linux},
      {"whole-xfs", "truncate -s 320M $D && mkfs.xfs -q -f $D", VMGuestOS::linux},
      {"empty", "true", std::nullopt},
  };
  for (const auto& c : cases) {
    fs::path disk = blank(c.name + ".raw");
    mustRun("D=" + quote(disk.string()) + "; " + c.make);
    EXPECT_EQ(text(DiskGuestSystem::detectFile(disk.string())), text(c.expected)) << c.name;
  }
}

TEST_F(DiskGuestSystemTest, VolumesWithoutATableAreKnownByTheirBootSectorOrSuperblock) {
  fs::path ntfs = blank("ntfs.raw", MiB);
  writeAt(ntfs, 3, {'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '});
  writeAt(ntfs, 510, {0x55, 0xAA});
  EXPECT_EQ(text(DiskGuestSystem::detectFile(ntfs.string())), "windows");
  fs::path btrfs = blank("btrfs.raw", MiB);
  writeAt(btrfs, 0x10040, {'_', 'B', 'H', 'R', 'f', 'S', '_', 'M'});
  EXPECT_EQ(text(DiskGuestSystem::detectFile(btrfs.string())), "linux");
  // The same superblock cut off by the end of the file is not read.
  fs::path cut = blank("cut.raw", 0x10044);
  writeAt(cut, 0x10040, {'_', 'B', 'H', 'R'});
  EXPECT_EQ(text(DiskGuestSystem::detectFile(cut.string())), "nothing");
  EXPECT_EQ(text(DiskGuestSystem::detectFile((scratch / "missing.raw").string())), "nothing");
  EXPECT_EQ(text(DiskGuestSystem::detectFile(scratch.path().string())), "nothing");
}

// A GPT whose header numbers are the disk's to choose: no offset computed from them wraps around,
// and a table that points nowhere gives nothing.
TEST_F(DiskGuestSystemTest, DamagedTablesAreReadOnlyInsideTheDisk) {
  fs::path disk = blank("gpt.raw", 4 * MiB);
  mustRun("sgdisk -o -n 1:2048:0 -t 1:8300 " + quote(disk.string()));
  std::string bytes = disktest::readAll(disk);
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); };
  auto put64 = [&](size_t at, uint64_t v) { std::memcpy(bytes.data() + at, &v, 8); };
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::optional<VMGuestOS> expected;
  };
  const std::string pristine = bytes;
  const Case cases[] = {
      {"intact", [] {}, VMGuestOS::linux},
      {"entries past the end", [&] { put64(512 + 72, uint64_t(1) << 40); }, std::nullopt},
      {"entries at an overflowing sector", [&] { put64(512 + 72, ~uint64_t(0)); }, std::nullopt},
      {"huge entry count", [&] { put32(512 + 80, ~uint32_t(0)); }, VMGuestOS::linux},
      {"entry size zero", [&] { put32(512 + 84, 0); }, std::nullopt},
      {"entry size too large", [&] { put32(512 + 84, 1u << 30); }, std::nullopt},
      {"partition start overflowing", [&] {
         std::memset(bytes.data() + 1024, 0, 16);  // type gone: only the start is left to read
         bytes[1024] = 1;
         put64(1024 + 32, ~uint64_t(0));
       }, std::nullopt},
      {"no header", [&] { std::memset(bytes.data() + 512, 0, 8); }, std::nullopt},
  };
  for (const auto& c : cases) {
    bytes = pristine;
    c.damage();
    bool wrapped = false;
    auto result = DiskGuestSystem::detect([&](uint64_t offset, std::span<uint8_t> into) {
      wrapped = wrapped || offset + into.size() < offset;
      if (offset > bytes.size() || into.size() > bytes.size() - offset) return false;
      std::memcpy(into.data(), bytes.data() + offset, into.size());
      return true;
    });
    EXPECT_EQ(text(result), text(c.expected)) << c.name;
    EXPECT_FALSE(wrapped) << c.name << ": an offset computed from the table wrapped around";
  }
}

}  // namespace
}  // namespace kelto
