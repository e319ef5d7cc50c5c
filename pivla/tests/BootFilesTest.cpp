/*
 * Files of chosen sizes and contents are written to a scratch folder and given to firmwareProblem
 * and varStoreProblem. Each returns a text naming the problem, or nothing when the file will do,
 * and hands the bytes it has read back through its last argument. The reasons are matched as parts
 * of that text, so rewording a message can fail these tests.
 */
#include "pivla/BootFiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "base/testing/ScratchDir.h"

namespace pivla {
namespace {

// This is the flash size both checks receive; big.fd, at 65537 bytes, exceeds it by one.
constexpr uint64_t kFlash = 64 * 1024;

void write(const std::string& path, const std::vector<uint8_t>& bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before a check opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

TEST(BootFiles, FirmwareThatCannotRunIsNamedWithItsReason) {
  base::testing::ScratchDir dir("bootfiles");
  write(dir / "empty.fd", {});
  write(dir / "erased.fd", std::vector<uint8_t>(4096, 0xFF));
  write(dir / "zeros.fd", std::vector<uint8_t>(4096, 0x00));
  write(dir / "big.fd", std::vector<uint8_t>(kFlash + 1, 0x14));
  write(dir / "code.fd", {0x00, 0x04, 0x00, 0x14});
  struct Case {
    std::string path;
    const char* reason;  // nothing expected when null
  };
  const Case cases[] = {
      {dir / "missing.fd", "No such file or directory"},
      {dir.path(), "bir klasör"},
      {dir / "empty.fd", "boş dosya"},
      {dir / "erased.fd", "kod içermiyor"},
      {dir / "zeros.fd", "kod içermiyor"},
      {dir / "big.fd", "flaştan büyük"},
      {dir / "code.fd", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::shared_ptr<davoz::HostPages> image;
    auto why = firmwareProblem(c.path, kFlash, &image);
    if (!c.reason) {
      // The message is evaluated only when the expectation fails, which is when why holds a text.
      EXPECT_FALSE(why) << *why;
      // The checked image is handed on in its erased flash, so the boot reads the file once.
      ASSERT_TRUE(image);
      ASSERT_EQ(image->size(), kFlash);
      const std::vector<uint8_t> flash(image->data(), image->data() + image->size());
      EXPECT_EQ(std::vector<uint8_t>(flash.begin(), flash.begin() + 4), (std::vector<uint8_t>{0x00, 0x04, 0x00, 0x14}));
      // The four code bytes are followed by 65532 bytes of 0xFF.
      EXPECT_TRUE(std::all_of(flash.begin() + 4, flash.end(), [](uint8_t v) { return v == 0xFF; }));
    } else {
      ASSERT_TRUE(why);
      EXPECT_NE(why->find(c.reason), std::string::npos) << *why;
    }
  }
}

TEST(BootFiles, OnlyAnAbsentFileOrAStoreMayBecomeTheSavedVariableStore) {
  base::testing::ScratchDir dir("bootfiles");
  write(dir / "empty.fd", {});
  // An all-zero file is accepted at full size, so only the length can be the reason here.
  write(dir / "short.fd", std::vector<uint8_t>(283, 0));
  write(dir / "blank.fd", std::vector<uint8_t>(kFlash, 0));
  write(dir / "erased.fd", std::vector<uint8_t>(kFlash, 0xFF));
  std::vector<uint8_t> garbage(kFlash);
  // The size is right and the bytes vary (7, 138, 13 and so on), so only the content can cause the
  // refusal.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 131 + 7);
  write(dir / "garbage.fd", garbage);
  // The link's name exists but its target does not; unlike absent.fd, it must be refused.
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling.fd").c_str()), 0);
  struct Case {
    std::string path;
    const char* reason;
  };
  const Case cases[] = {
      {dir / "absent.fd", nullptr},
      {dir / "blank.fd", nullptr},
      {dir / "erased.fd", nullptr},
      {dir.path(), "bir klasör"},
      {dir / "empty.fd", "boyutu 0 bayt"},
      {dir / "short.fd", "boyutu 283 bayt"},
      {dir / "garbage.fd", "değişken deposu değil"},
      {dir / "dangling.fd", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The image starts out filled, so finding it empty for absent.fd proves that the check cleared
    // it.
    auto image = davoz::HostPages::erasedFlash(std::vector<uint8_t>{1}, kFlash);
    auto why = varStoreProblem(c.path, kFlash, &image);
    if (!c.reason) {
      EXPECT_FALSE(why) << *why;
      // A store's bytes are handed on; an absent file leaves nothing to hand on.
      if (c.path == dir / "absent.fd") {
        EXPECT_FALSE(image);
      } else {
        ASSERT_TRUE(image);
        EXPECT_EQ(image->size(), kFlash);
      }
    } else {
      ASSERT_TRUE(why);
      EXPECT_NE(why->find(c.reason), std::string::npos) << *why;
    }
  }
}

}  // namespace
}  // namespace pivla
