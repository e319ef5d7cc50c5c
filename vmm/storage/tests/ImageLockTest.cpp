// The lock a disk device holds on its image: a second machine is refused, readers share, and the
// kernel drops the lock with the device's descriptor, even when the process dies.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "base/testing/ScratchDir.h"
#include "vmm/machine/HVError.h"
#include "vmm/storage/AHCIController.h"
#include "vmm/storage/ImageLock.h"
#include "vmm/storage/tests/NVMeRig.h"

namespace davoz::testing {
namespace {

// The device's open of the image, as NVMe and virtio-blk make it.
int openLocked(const std::string& path, bool readOnly) {
  const int fd = ::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  try {
    ImageLock::hold(fd, path, readOnly);
  } catch (...) {
    ::close(fd);
    throw;
  }
  return fd;
}

// What flock(1) in another process sees, as a user checking the image would.
int flockCommand(const std::string& path, const char* mode) {
  return std::system(("flock -n " + std::string(mode) + " '" + path + "' true").c_str());
}

// Two opens of one image in one process are two open file descriptions, as two machines' are.
TEST(ImageLock, ASecondWriterIsRefusedAndReadersShare) {
  base::testing::ScratchDir dir("image-lock");
  const std::string image = dir / "disk.img";
  writeFile(image, randomBytes(4096, 1));
  struct Case {
    const char* name;
    bool firstReadOnly, secondReadOnly;
    bool refused;
  } cases[] = {
      {"writer, writer", false, false, true},
      {"writer, reader", false, true, true},
      {"reader, writer", true, false, true},
      {"reader, reader", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int first = openLocked(image, c.firstReadOnly);
    std::string refusal;
    int second = -1;
    try {
      second = openLocked(image, c.secondReadOnly);
    } catch (const HVError& e) {
      refusal = e.description();
    }
    EXPECT_EQ(refusal, c.refused ? "disk imajı başka bir VM tarafından kullanılıyor: " + image : "");
    EXPECT_NE(flockCommand(image, "-x"), 0) << "flock(1) must see the image in use";
    EXPECT_EQ(flockCommand(image, "-s") == 0, c.firstReadOnly) << "readers share the flock too";
    if (second >= 0) ::close(second);
    ::close(first);
    // Closed, the image is free again.
    EXPECT_EQ(flockCommand(image, "-x"), 0);
    ::close(openLocked(image, false));
  }
}

// The runner's devices refuse a held image with the lock's text, which the runner prints as its
// start error before it exits.
TEST(ImageLock, DevicesRefuseAnImageAnotherMachineHolds) {
  NVMeRig running;
  GatedRAM memory(NVMeRig::kRAM, NVMeRig::kSize);
  const std::string refusal = ImageLock::refusal(running.path);
  auto refusalOf = [](auto&& make) -> std::string {
    try {
      make();
    } catch (const HVError& e) {
      return e.description();
    }
    return "";
  };
  EXPECT_EQ(refusalOf([&] { NVMeController(DiskImage::open(running.path, {}), memory); }), refusal);
  EXPECT_EQ(refusalOf([&] { NVMeController(DiskImage::open(running.path, {.readOnly = true}), memory); }), refusal);
  EXPECT_EQ(refusalOf([&] { AHCIController(DiskImage::openISO(running.path), memory); }), refusal);

  // An install image is only read: every machine may use it.
  NVMeRig iso(NVMeOptions().bytes(40 * 2048).block(2048).ro());
  EXPECT_EQ(refusalOf([&] { AHCIController(DiskImage::openISO(iso.path), memory); }), "");
  EXPECT_EQ(refusalOf([&] { NVMeController(DiskImage::open(iso.path, {.blockSize = 2048, .readOnly = true}), memory); }), "");
}

// A clone warm-up holds only the image's flock, and for a moment: a starting machine neither
// waits for it nor is refused, and takes the flock back once its own warming write is done.
TEST(ImageLock, AWarmUpInProgressIsNotAnotherMachine) {
  base::testing::ScratchDir dir("image-lock");
  const std::string image = dir / "disk.img";
  writeFile(image, randomBytes(4096, 1));
  const int warming = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(warming, LOCK_EX | LOCK_NB), 0);
  const int device = openLocked(image, false);
  EXPECT_NE(flockCommand(image, "-x"), 0) << "the warm-up still holds it";
  ::close(warming);
  EXPECT_EQ(flockCommand(image, "-x"), 0) << "the device holds only its record lock";
  ImageLock::keepFlock(device, false);
  EXPECT_NE(flockCommand(image, "-x"), 0);
  ::close(device);

  // The device's own warming write locks and unlocks its descriptor: the device keeps the flock.
  GatedRAM memory(NVMeRig::kRAM, NVMeRig::kSize);
  auto nvme = std::make_unique<NVMeController>(DiskImage::open(image, {.cloneWarmup = true}), memory);
  EXPECT_NE(flockCommand(image, "-x"), 0);
  nvme.reset();
  EXPECT_EQ(flockCommand(image, "-x"), 0);
}

// The kernel drops the lock with the process, however it ends.
TEST(ImageLock, AKilledHolderLeavesTheImageFree) {
  base::testing::ScratchDir dir("image-lock");
  const std::string image = dir / "disk.img";
  writeFile(image, randomBytes(4096, 1));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(image.c_str(), O_RDWR);
    try {
      ImageLock::hold(fd, image, false);
    } catch (...) {
      std::_Exit(1);
    }
    const char byte = 1;
    (void)!::write(ready[1], &byte, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_THROW(::close(openLocked(image, false)), HVError);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_NO_THROW(::close(openLocked(image, false)));
}

}  // namespace
}  // namespace davoz::testing
