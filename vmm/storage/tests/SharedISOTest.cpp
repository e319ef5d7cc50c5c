// An ISO on both buses is one open shared by the NVMe drive and the DVD drive: one descriptor,
// one size, and a lock that lasts while either drive lives, whichever goes first.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "vmm/machine/HVError.h"
#include "vmm/storage/AHCIController.h"
#include "vmm/storage/ImageLock.h"
#include "vmm/storage/NVMeController.h"
#include "vmm/storage/tests/AHCIRig.h"
#include "vmm/testsupport/GuestRAM.h"

namespace davoz::testing {
namespace {

int openDescriptorsOn(const std::string& path) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == path) ++n;
  }
  return n;
}

// The refusal a machine that wants to write the image gets now, or "".
std::string refusalToAWriter(const std::string& path) {
  try {
    DiskImage::open(path, {});
  } catch (const HVError& e) {
    return e.description();
  }
  return "";
}

TEST(SharedISO, TheImageStaysOpenAndLockedWhileEitherDriveLives) {
  ahcitest::Image image(6 * 2048 + 100);
  testsupport::FakeGuestRAM ram(0, 4096);
  const std::string busy = ImageLock::refusal(image.path);
  for (bool nvmeGoesFirst : {true, false}) {
    SCOPED_TRACE(nvmeGoesFirst ? "NVMe goes first" : "AHCI goes first");
    DiskImage iso = DiskImage::open(image.path, {.blockSize = 2048, .readOnly = true});
    auto nvme = std::make_unique<NVMeController>(iso.share(), ram);
    auto ahci = std::make_unique<AHCIController>(std::move(iso), ram);
    EXPECT_EQ(openDescriptorsOn(image.path), 1);
    EXPECT_EQ(nvme->blocks(), 6u);
    EXPECT_EQ(ahci->sectors(), 6u);
    if (nvmeGoesFirst) {
      nvme.reset();
    } else {
      ahci.reset();
    }
    EXPECT_EQ(openDescriptorsOn(image.path), 1);
    EXPECT_EQ(refusalToAWriter(image.path), busy);
    nvme.reset();
    ahci.reset();
    EXPECT_EQ(openDescriptorsOn(image.path), 0);
    EXPECT_EQ(refusalToAWriter(image.path), "");
  }
}

}  // namespace
}  // namespace davoz::testing
