// Custom file icons: the Finder-information flag and the icon family beside the file.
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/testing/ScratchDir.h"
#include "platform/workspace/FileIcon.h"

namespace workspace {
namespace {

// Both lengths count their own 8-byte header and are written most significant byte first: 4 data
// bytes make an element of 12 and a family of 20.
std::vector<uint8_t> icns(size_t elementBytes) {
  // One "ic07" element of elementBytes data.
  const uint32_t element = uint32_t(8 + elementBytes), total = 8 + element;
  std::vector<uint8_t> d = {'i', 'c', 'n', 's'};
  for (int s = 24; s >= 0; s -= 8) d.push_back(uint8_t(total >> s));
  d.insert(d.end(), {'i', 'c', '0', '7'});
  for (int s = 24; s >= 0; s -= 8) d.push_back(uint8_t(element >> s));
  // The two headers fill the first 16 bytes; the rest is filler up to the stated total.
  d.resize(total, 0x5a);
  return d;
}

TEST(FileIconTest, IconFamiliesAreCheckedBeforeUse) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool valid;
  };
  auto wrongTotal = icns(4);
  // Byte 7 is the low byte of the total, so the family now claims 21 bytes while holding 20.
  wrongTotal[7] += 1;
  auto overlong = icns(4);
  overlong[15] = 0xff;  // an element longer than the family
  std::vector<uint8_t> notIcns = icns(4);
  notIcns[0] = 'x';
  for (const Case& c : {Case{"good", icns(32), true}, Case{"wrong total", wrongTotal, false},
                        Case{"element past the end", overlong, false}, Case{"bad magic", notIcns, false},
                        Case{"too short", {'i', 'c', 'n', 's'}, false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IconImage::fromICNS(c.data).has_value(), c.valid);
  }
}

TEST(FileIconTest, SetReadAndClear) {
  base::testing::ScratchDir dir;
  const std::string file = dir.path() + "/setup.exe";
  std::ofstream(file) << "MZ";
  // Tries the file system first, so that one without user attributes skips the test and does not
  // fail it.
  if (::setxattr(file.c_str(), "user.probe", "1", 1, 0) != 0) GTEST_SKIP() << "no user extended attributes here";
  EXPECT_FALSE(FinderInfo::hasCustomIcon(file));
  const auto family = icns(64);
  // An empty optional means clearing, as the later call shows, so a family refused by fromICNS
  // would set no icon; the flag check that follows would catch that.
  ASSERT_TRUE(FileIcon::setIcon(IconImage::fromICNS(family), file));
  EXPECT_TRUE(FinderInfo::hasCustomIcon(file));
  EXPECT_EQ(FileIcon::customIcon(file), family);
  EXPECT_EQ(FileIcon::sidecarPath(file), dir.path() + "/.setup.exe.icns");

  ASSERT_TRUE(FileIcon::setIcon(std::nullopt, file));
  EXPECT_FALSE(FinderInfo::hasCustomIcon(file));
  // Clearing has to undo both halves, the flag and the file beside it.
  EXPECT_FALSE(std::filesystem::exists(FileIcon::sidecarPath(file)));
  EXPECT_EQ(FileIcon::customIcon(file), std::nullopt);
}

}  // namespace
}  // namespace workspace
