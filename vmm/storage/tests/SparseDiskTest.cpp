/*
 * Creates disk images in a per-process temporary folder and checks them from outside, through
 * stat, qemu-img and the text of the errors. One 2 GB image is made first, then creation is
 * repeated on its path to show that the file is kept, and last come requests that must fail and
 * leave no file.
 */
#include "vmm/storage/SparseDisk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "vmm/machine/HVError.h"

namespace davoz {
namespace {

TEST(SparseDisk, CreatesASparseRawImageOnlyWhereNothingExists) {
  auto dir = std::filesystem::temp_directory_path() / ("sparse-disk-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "disk.img").string();

  SparseDisk::create(path, 2);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, int64_t{2} << 30);
  // st_blocks counts 512-byte units, so this holds the 2 GB image to under 1 MiB of real storage.
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
  EXPECT_EQ(st.st_mode & 0777 & ~0644u, 0u);

  // The image as an outside tool sees it.
  std::string cmd = "qemu-img info --output=json '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string json;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) json.append(buf, n);
  // A shell that cannot run qemu-img exits non-zero, so the tool has to be installed for this test
  // to pass.
  EXPECT_EQ(::pclose(p), 0) << json;
  EXPECT_NE(json.find("\"format\": \"raw\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"virtual-size\": 2147483648"), std::string::npos) << json;

  // Something already there is left as it is, whatever size is asked.
  SparseDisk::create(path, 5);
  // Size 0 is refused for a new path below but accepted here, so the test for an existing file has
  // to come before the size check.
  SparseDisk::create(path, 0);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, int64_t{2} << 30);

  struct Case {
    std::string path;
    int64_t gigabytes;
    std::string expected;
  };
  // The last size, 2^40 GB, is 2^70 bytes; a plain 64-bit shift by 30 would turn it into 0 instead
  // of an error.
  const Case cases[] = {
      {(dir / "zero.img").string(), 0, "geçersiz disk boyutu: 0 GB"},
      {(dir / "neg.img").string(), -3, "geçersiz disk boyutu: -3 GB"},
      {(dir / "missing" / "x.img").string(), 1,
       "disk imajı oluşturulamadı: " + (dir / "missing" / "x.img").string() + " (No such file or directory)"},
      {(dir / "huge.img").string(), int64_t{1} << 40, "ftruncate başarısız: " + (dir / "huge.img").string() + " (File too large)"},
  };
  for (const auto& c : cases) {
    try {
      SparseDisk::create(c.path, c.gigabytes);
      ADD_FAILURE() << c.path << " was accepted";
    } catch (const HVError& e) {
      EXPECT_EQ(e.description(), c.expected);
    }
    // A failed creation leaves nothing that a later start would take for a disk.
    EXPECT_NE(::lstat(c.path.c_str(), &st), 0) << c.path;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace davoz
