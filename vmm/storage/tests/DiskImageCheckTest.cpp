// What the disk devices take as an image: a regular file or block device of at least one block.
// Anything else is refused before it is opened, with its reason, rather than becoming a disk
// of no size.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/ScratchDir.h"
#include "vmm/machine/HVError.h"
#include "vmm/storage/DiskImageCheck.h"
#include "vmm/storage/NVMeController.h"
#include "vmm/testsupport/GuestRAM.h"

namespace davoz::testing {
namespace {

std::string fileOf(const std::string& path, size_t bytes) {
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
  return path;
}

TEST(DiskImageCheck, RefusesWhatWouldBeADiskOfNoSize) {
  base::testing::ScratchDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");
  const struct {
    std::string path;
    uint64_t block;
    std::string problem;  // empty: accepted
  } cases[] = {
      {fifo, 512, "normal dosya ya da blok aygıtı değil"},
      {"/dev/null", 512, "normal dosya ya da blok aygıtı değil"},
      {"/dev/zero", 512, "normal dosya ya da blok aygıtı değil"},
      {dir / "folder", 512, "bir klasör"},
      {dir / "absent", 512, "No such file or directory"},
      {fileOf(dir / "empty", 0), 512, "bir bloktan küçük: 0 bayt, blok 512 bayt"},
      {fileOf(dir / "short", 1000), 4096, "bir bloktan küçük: 1000 bayt, blok 4096 bayt"},
      {fileOf(dir / "one-sector", 1000), 512, ""},
      {fileOf(dir / "one-block", 4096), 4096, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " in blocks of " + std::to_string(c.block));
    EXPECT_EQ(DiskImageCheck::problem(c.path, c.block).value_or(""), c.problem);
  }
}

// The controller refuses with its open error and the reason; a FIFO opened read-only would
// block the open for ever, so this also shows it is never opened.
TEST(DiskImageCheck, NVMeRefusesAFIFOAndAnEmptyFileWithTheReason) {
  base::testing::ScratchDir dir;
  const std::string fifo = dir / "fifo", empty = fileOf(dir / "empty", 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testsupport::FakeGuestRAM ram(0, 4096);
  auto refusal = [](auto make) -> std::string {
    try {
      make();
    } catch (const HVError& e) {
      return e.description();
    }
    return "accepted";
  };
  for (bool readOnly : {true, false}) {
    SCOPED_TRACE(readOnly ? "read-only" : "writable");
    EXPECT_EQ(refusal([&] { NVMeController(DiskImage::open(fifo, {.readOnly = readOnly}), ram); }),
              "NVMe imajı açılamadı: " + fifo + " (normal dosya ya da blok aygıtı değil)");
    EXPECT_EQ(refusal([&] { NVMeController(DiskImage::open(empty, {.blockSize = 4096, .readOnly = readOnly}), ram); }),
              "NVMe imajı açılamadı: " + empty + " (bir bloktan küçük: 0 bayt, blok 4096 bayt)");
  }
}

}  // namespace
}  // namespace davoz::testing
