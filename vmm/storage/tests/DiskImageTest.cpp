// The one open of a disk image: the refusals each device's image gets, its size in whole blocks,
// and its lock, which lasts exactly as long as some owner holds the image.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "base/testing/ScratchDir.h"
#include "vmm/machine/HVError.h"
#include "vmm/storage/AHCIController.h"
#include "vmm/storage/DiskImage.h"
#include "vmm/storage/ImageLock.h"
#include "vmm/storage/tests/LoopDevice.h"
#include "vmm/testsupport/GuestRAM.h"

namespace davoz::testing {
namespace {

std::string imageOf(const std::string& path, size_t bytes) {
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
  return path;
}

template <class Open>
std::string refusalOf(Open open) {
  try {
    open();
  } catch (const HVError& e) {
    EXPECT_EQ(e.kind(), HVError::Kind::guest);
    return e.description();
  }
  return "";
}

TEST(DiskImage, EachDeviceNamesItsImageInTheRefusal) {
  base::testing::ScratchDir dir;
  const std::string missing = dir / "absent.img";
  const std::string small = imageOf(dir / "small.img", 1000);
  using D = DiskImage::Device;
  const struct {
    D device;
    std::string path;
    uint64_t block;
    std::string refusal;
  } cases[] = {
      {D::nvme, missing, 512, "NVMe imajı açılamadı: " + missing + " (No such file or directory)"},
      {D::virtioBlock, missing, 512, "disk açılamadı: " + missing + " (No such file or directory)"},
      {D::nvme, small, 2048, "NVMe imajı açılamadı: " + small + " (bir bloktan küçük: 1000 bayt, blok 2048 bayt)"},
      {D::virtioBlock, small, 512, ""},
  };
  for (const auto& c : cases) {
    for (bool readOnly : {true, false}) {
      SCOPED_TRACE(c.path + (readOnly ? " read-only" : " writable"));
      EXPECT_EQ(refusalOf([&] { DiskImage::open(c.path, {.device = c.device, .blockSize = c.block, .readOnly = readOnly}); }),
                c.refusal);
    }
  }
  EXPECT_EQ(refusalOf([&] { DiskImage::openISO(missing); }), "ISO açılamadı: " + missing);
}

// A FIFO (no writer on the other end: the open must not wait for one) and a character device
// hold no disc.
TEST(DiskImage, AnISOThatIsNoFileOrDeviceIsRefusedAtOnce) {
  base::testing::ScratchDir dir;
  const std::string fifo = dir / "disc.iso";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(refusalOf([&] { DiskImage::openISO(path); }), "ISO açılamadı: " + path);
  }
}

TEST(DiskImage, CountsWholeBlocksOfTheOpenedImage) {
  base::testing::ScratchDir dir;
  const std::string path = imageOf(dir / "d.img", 3 * 2048 + 100);
  {
    auto disk = DiskImage::open(path, {.blockSize = 512});
    EXPECT_EQ(disk.bytes(), 3u * 2048 + 100);
    EXPECT_EQ(disk.blocks(), 12u);
    EXPECT_FALSE(disk.readOnly());
    EXPECT_EQ(disk.path(), path);
  }
  auto iso = DiskImage::openISO(path);
  EXPECT_TRUE(iso.readOnly());
  EXPECT_EQ(iso.blockSize(), 2048u);
  EXPECT_EQ(iso.blocks(), 3u);
}

// An ISO on a block device is as long as the device, whichever drive opens it, not the 0 bytes
// its st_size says: the DVD drive would otherwise hold an empty disc.
TEST(DiskImage, AnISOOnABlockDeviceIsAsLongAsTheDevice) {
  base::testing::ScratchDir dir;
  const std::string file = imageOf(dir / "d.iso", 7 * 2048);
  LoopDevice loop(file);
  if (!loop) GTEST_SKIP() << "no loop device: " << loop.why();
  auto iso = DiskImage::openISO(loop.path());
  EXPECT_EQ(iso.bytes(), 7u * 2048);
  EXPECT_EQ(iso.blocks(), 7u);
  EXPECT_EQ(DiskImage::open(loop.path(), {.blockSize = 2048, .readOnly = true}).blocks(), 7u);
  testsupport::FakeGuestRAM ram(0, 4096);
  EXPECT_EQ(AHCIController(std::move(iso), ram).sectors(), 7u);
}

// A second machine is refused the image while any owner of the first open holds it, however the
// image was handed on; once the last owner lets go, the image is free again.
TEST(DiskImage, TheLockGoesWithTheLastOwner) {
  base::testing::ScratchDir dir;
  const std::string path = imageOf(dir / "d.img", 4096);
  const std::string busy = ImageLock::refusal(path);
  auto writer = [&] { return refusalOf([&] { DiskImage::open(path, {}); }); };
  auto reader = [&] { return refusalOf([&] { DiskImage::openISO(path); }); };

  std::optional<DiskImage> first = DiskImage::open(path, {});
  std::optional<DiskImage> handedOn = std::move(*first);
  first.reset();  // the moved-from image owns no descriptor
  EXPECT_GE(handedOn->fd(), 0);
  EXPECT_EQ(writer(), busy);
  EXPECT_EQ(reader(), busy);
  handedOn.reset();
  EXPECT_EQ(writer(), "");

  // Readers share it; a writer waits for the last of them.
  auto one = DiskImage::openISO(path);
  EXPECT_EQ(reader(), "");
  EXPECT_EQ(refusalOf([&] { DiskImage::open(path, {.readOnly = true}); }), "");
  EXPECT_EQ(writer(), busy);
}

// A shared image is the same open, not a second one: one descriptor and one size for both
// owners, locked until whichever of them goes last.
TEST(DiskImage, ASharedOpenLastsUntilItsLastOwnerGoes) {
  base::testing::ScratchDir dir;
  const std::string path = imageOf(dir / "d.iso", 5 * 2048);
  const std::string busy = ImageLock::refusal(path);
  auto writer = [&] { return refusalOf([&] { DiskImage::open(path, {}); }); };
  for (bool firstGoesFirst : {true, false}) {
    SCOPED_TRACE(firstGoesFirst ? "the first owner goes first" : "the second owner goes first");
    std::optional<DiskImage> first = DiskImage::open(path, {.blockSize = 2048, .readOnly = true});
    std::optional<DiskImage> second = first->share();
    EXPECT_EQ(second->fd(), first->fd());
    EXPECT_EQ(second->path(), path);
    EXPECT_TRUE(second->readOnly());
    EXPECT_EQ(second->blocks(), 5u);
    (firstGoesFirst ? first : second).reset();
    EXPECT_EQ(writer(), busy);
    const DiskImage& left = first ? *first : *second;
    EXPECT_GE(::fcntl(left.fd(), F_GETFD), 0) << "the descriptor stays open with the last owner";
    (firstGoesFirst ? second : first).reset();
    EXPECT_EQ(writer(), "");
  }
}

}  // namespace
}  // namespace davoz::testing
