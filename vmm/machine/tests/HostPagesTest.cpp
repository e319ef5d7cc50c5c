/*
 * Checks how HostPages builds a flash image of fixed size from a file or from bytes in memory. The
 * source is placed at the start and the rest is filled with 0xFF, the erased state. A file that
 * cannot be taken gives an empty result with the reason in errno, and long runs of zeros in a file
 * must not use up memory.
 */
#include "vmm/machine/HostPages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <vector>

#include "base/testing/ScratchDir.h"

namespace davoz {
namespace {

constexpr uint64_t kFlash = 64 * 1024;

// When `from` equals the size the range is empty and the answer is true, which the cases that fill
// the whole flash rely on.
bool erasedFrom(const HostPages& pages, uint64_t from) {
  return std::all_of(pages.data() + from, pages.data() + pages.size(), [](uint8_t v) { return v == 0xFF; });
}

TEST(HostPagesTest, AFileIsReadIntoErasedFlashOrRefusedWithItsReason) {
  base::testing::ScratchDir dir("kelto-hostpages");
  auto write = [&](const char* name, size_t bytes) {
    std::vector<char> data(bytes);
    // The values run from 0 to 250, so none looks like erased flash. As 251 does not divide a page
    // size, data shifted by a page shows up: byte 4096 is 80, not 0.
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>(i % 251);
    std::ofstream(dir / name, std::ios::binary).write(data.data(), static_cast<std::streamsize>(bytes));
    return dir / name;
  };
  // The entries are evaluated in order, so big.fd already exists when the next entry opens it
  // again with `cut`.
  struct Case {
    std::string path;
    HostPages::Longer longer;
    uint64_t fileBytes;  // placed, when it is taken
    int error;           // 0: taken
  } cases[] = {
      {write("short.fd", 5000), HostPages::Longer::refuse, 5000, 0},
      {write("whole.fd", kFlash), HostPages::Longer::refuse, kFlash, 0},
      {write("empty.fd", 0), HostPages::Longer::refuse, 0, 0},
      {write("big.fd", kFlash + 1), HostPages::Longer::refuse, 0, EFBIG},
      {dir / "big.fd", HostPages::Longer::cut, kFlash, 0},
      {dir / "missing.fd", HostPages::Longer::refuse, 0, ENOENT},
      {dir.path(), HostPages::Longer::refuse, 0, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A value no case expects, so the 0 for the empty file must really have been stored.
    uint64_t read = 12345;
    errno = 0;
    auto pages = HostPages::erasedFlashFromFile(c.path, kFlash, &read, c.longer);
    if (c.error) {
      EXPECT_FALSE(pages);
      EXPECT_EQ(errno, c.error);
      continue;
    }
    ASSERT_TRUE(pages);
    ASSERT_EQ(pages->size(), kFlash);
    EXPECT_EQ(read, c.fileBytes);
    for (uint64_t i = 0; i < c.fileBytes; ++i) ASSERT_EQ(pages->data()[i], i % 251) << i;
    EXPECT_TRUE(erasedFrom(*pages, c.fileBytes)) << "the flash past the file is erased";
  }
}

// How many of the pages in [from, to) of `pages` the kernel holds in memory.
size_t residentPages(const HostPages& pages, uint64_t from, uint64_t to) {
  const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // One entry per page, rounded up: 4 MiB in 4 KiB pages needs 1024. mincore wants a page-aligned
  // start and reports residency in the lowest bit.
  std::vector<unsigned char> in((to - from + page - 1) / page);
  if (::mincore(pages.data() + from, to - from, in.data()) != 0) ADD_FAILURE() << "mincore: " << errno;
  return static_cast<size_t>(std::count_if(in.begin(), in.end(), [](unsigned char v) { return v & 1; }));
}

TEST(HostPagesTest, ZeroStretchesOfAFileAreLeftToTheKernelsZeroPages) {
  // A firmware image is mostly zeros: a few stretches of code in a 64 MiB file.
  constexpr uint64_t kMiB = 1 << 20, kImage = 8 * kMiB;
  std::vector<char> data(kImage, 0);
  auto fill = [&](uint64_t from, uint64_t bytes) {
    // The values run from 1 to 13, never 0, so filled bytes cannot pass for a zero stretch.
    for (uint64_t i = from; i < from + bytes; ++i) data[i] = static_cast<char>(1 + i % 13);
  };
  // The three fills leave everything from 2 to 6 MiB zero, which is the range measured below.
  fill(0, 4096);
  fill(6 * kMiB + 100, 300 << 10);  // across a read's chunk boundary
  fill(kImage - 1, 1);
  base::testing::ScratchDir dir("kelto-hostpages");
  std::ofstream(dir / "code.fd", std::ios::binary).write(data.data(), static_cast<std::streamsize>(kImage));
  uint64_t read = 0;
  auto pages = HostPages::erasedFlashFromFile(dir / "code.fd", kImage, &read);
  ASSERT_TRUE(pages);
  ASSERT_EQ(read, kImage);
  // Looked at before any byte is read here: reading an unwritten page would map one.
  EXPECT_EQ(residentPages(*pages, 2 * kMiB, 6 * kMiB), 0u) << "zeros took memory";
  // Also shows that the count can find resident pages, so the 0 above means something.
  EXPECT_GT(residentPages(*pages, 0, 4096), 0u) << "the code at the start is not in the pages";
  for (uint64_t i = 0; i < kImage; ++i) ASSERT_EQ(pages->data()[i], static_cast<uint8_t>(data[i])) << i;
}

TEST(HostPagesTest, BytesInErasedFlashAreCutAtItsSize) {
  // Ten bytes too long: bytes from memory are cut without an error, unlike a file opened with
  // `refuse`.
  const std::vector<uint8_t> image(kFlash + 10, 0x14);
  auto whole = HostPages::erasedFlash(image, kFlash);
  EXPECT_TRUE(std::all_of(whole->data(), whole->data() + kFlash, [](uint8_t v) { return v == 0x14; }));
  auto part = HostPages::erasedFlash(std::span<const uint8_t>(image.data(), 3), kFlash);
  EXPECT_EQ(part->data()[2], 0x14);
  EXPECT_TRUE(erasedFrom(*part, 3));
}

}  // namespace
}  // namespace davoz
