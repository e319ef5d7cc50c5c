// The shim's icon file: the same bytes as the executable-inspection library's ICNS writer for
// every kind of input, and an icon family that libicns (icns2png) reads element by element.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "exe-inspect/ICNSWriter.h"
#include "exe-inspect/PNGCodec.h"
#include "vmm/integration/AppShim.h"

namespace davoz {
namespace {

std::vector<uint8_t> png(int side, uint8_t shade) {
  exeinspect::RGBAImage image;
  image.width = image.height = side;
  image.pixels.assign(size_t(side) * size_t(side) * 4, shade);
  for (size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
  return exeinspect::PNGCodec::encode(image);
}

TEST(AppShimIconTest, PacksExactlyAsTheICNSWriter) {
  struct Case {
    const char* name;
    std::vector<AppShim::SizedPNG> pngs;
  };
  const std::vector<Case> cases = {
      {"the synchroniser's sides", {{16, png(16, 1)}, {32, png(32, 2)}, {64, png(64, 3)}, {128, png(128, 4)}, {256, png(256, 5)}}},
      {"every slot, given backwards", {{1024, png(4, 9)}, {512, png(4, 8)}, {256, png(4, 7)}, {128, png(4, 6)},
                                       {64, png(4, 5)}, {32, png(4, 4)}, {16, png(4, 3)}}},
      {"unknown sizes left out", {{48, png(48, 1)}, {128, png(128, 2)}, {0, png(2, 3)}, {-16, png(2, 4)}}},
      {"the last PNG of a size wins", {{64, png(64, 1)}, {64, png(64, 2)}}},
      {"empty PNGs left out", {{32, {}}, {256, png(256, 1)}}},
      {"nothing at all", {}},
  };
  for (const auto& c : cases) {
    std::vector<exeinspect::ICNSWriter::SizedPNG> same;
    for (const auto& p : c.pngs) same.push_back({p.size, p.png});
    EXPECT_EQ(AppShim::icns(c.pngs), exeinspect::ICNSWriter::icns(same)) << c.name;
  }
  // The header's length is the whole file's, big-endian.
  auto only = AppShim::icns({{32, {1, 2, 3}}});
  EXPECT_EQ(only, (std::vector<uint8_t>{'i', 'c', 'n', 's', 0, 0, 0, 30, 'i', 'c', '1', '1', 0, 0, 0, 11, 1, 2, 3,
                                        'i', 'c', 'p', '5', 0, 0, 0, 11, 1, 2, 3}));
}

TEST(AppShimIconTest, LibicnsReadsEveryElement) {
  const auto data = AppShim::icns({{16, png(16, 10)}, {32, png(32, 20)}, {64, png(64, 30)}, {128, png(128, 40)},
                                   {256, png(256, 50)}});
  char path[] = "/tmp/kelto-appshim-icon-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
  ::close(fd);
  const std::string command = std::string("icns2png -l '") + path + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string listing;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe)) listing += buf;
  const int status = ::pclose(pipe);
  ::unlink(path);
  ASSERT_EQ(status, 0) << listing;
  EXPECT_NE(listing.find("Icon family size is " + std::to_string(data.size()) + " bytes"), std::string::npos)
      << listing;
  // Every slot of the five sides, in the writer's order.
  std::string found;
  const std::regex element("'([a-z0-9]{4})' ");
  for (std::sregex_iterator it(listing.begin(), listing.end(), element), end; it != end; ++it)
    found += (*it)[1].str() + " ";
  EXPECT_EQ(found, "icp4 ic11 icp5 ic12 icp6 ic07 ic13 ic08 ") << listing;
  EXPECT_NE(listing.find("8 elements total"), std::string::npos) << listing;
}

}  // namespace
}  // namespace davoz
