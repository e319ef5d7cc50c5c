// Real ext4 images through the NVMe path, checked with the e2fsprogs tools.
#include <gtest/gtest.h>

#include <cstdio>

#include "vmm/storage/tests/NVMeRig.h"

namespace davoz::testing {
namespace {

using testsupport::NVMeDriver;

// Each test gets a fresh 8 MiB ext4 image, filled by mkfs.ext4 from a small tree, and reads it
// through an NVMe controller. One test decodes identify data and the superblock by hand. The other
// copies the image to a second controller and lets e2fsck and debugfs judge the result. SetUp
// builds the image first because the rigs in the test bodies open it by path. Both tests run with
// asyncIO off and on.
constexpr size_t kImageBytes = 8 << 20;

// Runs a shell command with the system tool folders on PATH; returns its exit status and output.
std::pair<int, std::string> shell(const std::string& command) {
  std::string full = "PATH=\"$PATH:/usr/sbin:/sbin\" " + command + " 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) return {-1, ""};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  // pclose returns a wait status, not the exit code: exit 1 arrives as 256. A command killed by a
  // signal gives -1, so a check for 0 catches that too.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Leaves stderr out, unlike shell, so the result can be compared byte for byte with a file. The
// exit status is dropped: a failed command shows up only as empty or wrong bytes.
std::vector<uint8_t> readAll(const std::string& command) {
  FILE* p = ::popen(("PATH=\"$PATH:/usr/sbin:/sbin\" " + command).c_str(), "r");
  std::vector<uint8_t> out;
  if (!p) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  ::pclose(p);
  return out;
}

class NVMeExt4 : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "tree/docs");
    // 307217 bytes are 75 full 4096-byte blocks and 17 bytes more, so the file ends in a partly
    // used block.
    content = randomBytes(300 * 1024 + 17, 4);
    writeFile(dir / "tree/file", content);
    writeFile(dir / "tree/docs/note.txt", std::vector<uint8_t>{'m', 'e', 'r', 'h', 'a', 'b', 'a'});
    auto [rc, out] = shell("mkfs.ext4 -q -F -b 4096 -d " + dir / "tree" + " " + dir / "ext4.img" +
                           " " + std::to_string(kImageBytes / 1024) + "k");
    ASSERT_EQ(rc, 0) << out;
  }

  bool async() const { return GetParam(); }

  base::testing::ScratchDir dir{"nvme-ext4"};
  std::vector<uint8_t> content;
};

TEST_P(NVMeExt4, DriverBringsTheControllerUpAndReadsTheSuperblock) {
  NVMeRig rig(NVMeOptions().existing(dir / "ext4.img").ro().asyncIO(async()));
  auto& d = *rig.driver;
  ASSERT_TRUE(d.enable());
  std::vector<uint8_t> ctrl, ns;
  ASSERT_EQ(d.identify(1, 0, &ctrl).status, 0);
  EXPECT_EQ(ctrl[77], 5);  // MDTS: 128 KiB transfers
  ASSERT_EQ(d.identify(0, 1, &ns).status, 0);
  uint64_t nsze = 0;
  // NSZE is little-endian, so the loop starts at the top byte. Here 8 MiB / 512 = 16384 = 0x4000,
  // which puts 0x40 in byte 1.
  for (int i = 7; i >= 0; --i) nsze = nsze << 8 | ns[static_cast<size_t>(i)];
  EXPECT_EQ(nsze, kImageBytes / 512);
  // The block size is given as a power of two: 2^9 = 512.
  EXPECT_EQ(ns[130], 9);
  ASSERT_EQ(d.createQueuePair(1, 32), 0);

  // The superblock sits at byte 1024: LBA 2 of 512-byte blocks.
  std::vector<uint8_t> sb;
  ASSERT_EQ(d.readBlocks(1, 2, 2, 512, sb).status, 0);
  EXPECT_EQ(sb[0x38] | sb[0x39] << 8, 0xEF53);
  EXPECT_EQ(sb[0x18], 2);  // log2(block size) - 10
}

TEST_P(NVMeExt4, WholeImageCopiedThroughNVMeWritesChecksClean) {
  std::string copy = dir / "copy.img";
  {
    int fd = ::open(copy.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Gives the copy its full length before the controller opens it, so every destination block
    // exists before the first write.
    ASSERT_EQ(::ftruncate(fd, kImageBytes), 0);
    ::close(fd);
  }
  // Source with 4 KiB blocks, destination with 512-byte blocks.
  NVMeRig src(NVMeOptions().existing(dir / "ext4.img").ro().block(4096).asyncIO(async()));
  NVMeRig dst(NVMeOptions().existing(copy).asyncIO(async()));
  src.bringUp(16);
  dst.bringUp(16);
  constexpr uint32_t kChunk = 128 * 1024;
  std::vector<uint8_t> chunk;
  for (uint64_t at = 0; at < kImageBytes; at += kChunk) {
    // One chunk is the largest transfer the controller reports. At byte 131072 it is 32 blocks
    // from LBA 32 on the source and 256 blocks from LBA 256 on the destination.
    ASSERT_EQ(src.driver->readBlocks(1, at / 4096, kChunk / 4096, 4096, chunk).status, 0) << at;
    ASSERT_EQ(dst.driver->writeBlocks(1, at / 512, chunk, 512).status, 0) << at;
  }
  // Opcode 0x00 is Flush, here for all namespaces, sent before the host tools read the file.
  ASSERT_EQ(dst.driver->run(1, NVMeDriver::command(0x00, 0xFFFF'FFFF)).status, 0);

  // -f checks even a filesystem marked as valid, and -n keeps e2fsck from repairing what it should
  // report.
  auto [rc, out] = shell("e2fsck -fn " + copy);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(readAll("debugfs -R 'cat /file' " + copy + " 2>/dev/null"), content);
  EXPECT_EQ(readAll("debugfs -R 'cat /docs/note.txt' " + copy + " 2>/dev/null"),
            (std::vector<uint8_t>{'m', 'e', 'r', 'h', 'a', 'b', 'a'}));
}

INSTANTIATE_TEST_SUITE_P(Workers, NVMeExt4, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Async" : "Sync"; });

}  // namespace
}  // namespace davoz::testing
