// The published EDIDs: exact bytes where they are fixed, the preferred-size rule, the native
// size, and conformity as the edid-decode tool checks it with its printed timings.
#include "vmm/display/EDID.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <regex>

namespace davoz {
namespace {

using EDID::Size;

TEST(EDID, DetailedTimingOf1920x1080At96PPI) {
  EXPECT_EQ(EDID::detailedTiming(1920, 1080, 96),
            (std::vector<uint8_t>{0x2A, 0x36, 0x80, 0xA0, 0x70, 0x38, 0x1F, 0x40, 0x30, 0x20,
                                  0x36, 0x00, 0xFC, 0x1E, 0x11, 0x00, 0x00, 0x1A}));
  auto e = EDID::make(1920, 1080, 96, std::nullopt, EDID::edidMaxModePixels);
  EXPECT_EQ(e[21], 51);
  EXPECT_EQ(e[22], 29);
  EXPECT_EQ(std::vector<uint8_t>(e.begin() + 8, e.begin() + 10), (std::vector<uint8_t>{0x22, 0xCB}));
  // Both 128-byte blocks must sum to a multiple of 256, so a changed byte needs its block's
  // checksum recomputed.
  for (size_t block : {0u, 128u}) {
    EXPECT_EQ(std::accumulate(e.begin() + block, e.begin() + block + 128, 0) % 256, 0);
  }
}

TEST(EDID, PreferredSizes) {
  struct Case {
    int w, h, cap;
    Size expect;
  } cases[] = {
      {1920, 1080, 8'294'400, {1920, 1080}}, {5120, 2880, 8'294'400, {3840, 2160}},
      {5120, 2880, 9'216'000, {4040, 2276}}, {5000, 1000, 8'294'400, {4088, 818}},
      {3840, 2400, 8'294'400, {3640, 2276}}, {0, 0, 8'294'400, {1, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(EDID::preferredSize(c.w, c.h, c.cap), c.expect);
  // The larger cap starts at exactly 2^30; one less, or no value at all, gives the smaller one.
  EXPECT_EQ(EDID::maxModePixels(std::nullopt), 8'294'400);
  EXPECT_EQ(EDID::maxModePixels(1ull << 30), 9'216'000);
  EXPECT_EQ(EDID::maxModePixels((1ull << 30) - 1), 8'294'400);
}

TEST(EDID, NativeSizeFromItsTextAndTheCap) {
  // Chains the two steps, so a failure in either the parser or the cap check comes out as an empty
  // result.
  auto native = [](std::string v) {
    return EDID::nativeSize(EDID::parseNativeSize(v), EDID::edidMaxModePixels);
  };
  EXPECT_EQ(native("2000X1000"), Size(2000, 1000));
  EXPECT_EQ(native("2560x1600"), Size(2560, 1600));
  EXPECT_FALSE(native("2560x1600x2"));
  EXPECT_FALSE(native("600x400"));
  EXPECT_FALSE(native("4000x3000"));
  EXPECT_EQ(EDID::parseNativeSize("4000x3000"), Size(4000, 3000)) << "within the sides; the cap refuses it";
  // 4000 x 3000 is 12,000,000 pixels, too many even for the large cap, whereas the 9,216,000 of
  // 3840 x 2400 below are accepted.
  EXPECT_EQ(EDID::nativeSize(Size(4000, 3000), EDID::largeWindowMaxModePixels), std::nullopt);
  EXPECT_EQ(EDID::nativeSize(Size(3840, 2400), EDID::largeWindowMaxModePixels), Size(3840, 2400));
  EXPECT_FALSE(EDID::nativeSize(std::nullopt, EDID::edidMaxModePixels));
  // The native timing fills the 18 bytes from offset 72. Its last argument is the preferred size
  // of 1920 x 1080, not the native one.
  auto withNative = EDID::make(1920, 1080, 96, Size(2000, 1000), EDID::edidMaxModePixels);
  EXPECT_EQ(std::vector<uint8_t>(withNative.begin() + 72, withNative.begin() + 90),
            EDID::detailedTiming(2000, 1000, 96, Size(1920, 1080)));
  auto extra = EDID::make(1920, 1080, 96, Size(2560, 1600), EDID::edidMaxModePixels);
  EXPECT_EQ(std::vector<uint8_t>(extra.begin() + 108, extra.begin() + 113),
            (std::vector<uint8_t>{0, 0, 0, 0x10, 0}));
}

TEST(EDID, TheLargeModeIsListedFirstUnderTheLargeCap) {
  // Offset 135 lies in the second 128-byte block, 7 bytes in.
  auto e = EDID::make(1920, 1200, 96, std::nullopt, EDID::largeWindowMaxModePixels);
  EXPECT_EQ(std::vector<uint8_t>(e.begin() + 135, e.begin() + 153),
            EDID::detailedTiming(3840, 2400, 96, Size(1920, 1200)));
}

// The status starts at -1, so a tool that could not be started fails the check for 0.
struct Decoded {
  int status = -1;
  std::string text;
};

// Passes the EDID to edid-decode through a temporary file and returns its output with its exit
// status. Stderr is merged into the text, so a failing test prints the tool's complaints too.
Decoded decode(const std::vector<uint8_t>& edid) {
  // mkstemp writes the final name into this array, so it must be a writable copy and not a pointer
  // to a literal.
  char path[] = "/tmp/edid-XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, edid.data(), edid.size()), static_cast<ssize_t>(edid.size()));
  ::close(fd);
  Decoded d;
  std::string cmd = std::string("edid-decode --check ") + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_TRUE(p) << "edid-decode (deps/display.txt)";
  std::array<char, 4096> buf;
  size_t n;
  while (p && (n = std::fread(buf.data(), 1, buf.size(), p)) > 0) d.text.append(buf.data(), n);
  if (p) d.status = ::pclose(p);
  ::unlink(path);
  return d;
}

TEST(EDID, EdidDecodeReportsConformityAndOurTimings) {
  struct Case {
    const char* name;
    int w, h, cap;
    std::optional<Size> native;
    Size preferred;
  } cases[] = {
      {"1920x1080 at 96 ppi", 1920, 1080, EDID::edidMaxModePixels, std::nullopt, {1920, 1080}},
      {"5120x2880 reduced", 5120, 2880, EDID::edidMaxModePixels, std::nullopt, {3840, 2160}},
      {"pixel cap", 5120, 2880, EDID::largeWindowMaxModePixels, std::nullopt, {4040, 2276}},
      {"native 2000x1000", 1920, 1200, EDID::edidMaxModePixels, Size(2000, 1000), {1920, 1200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decode(EDID::make(c.w, c.h, 96, c.native, c.cap));
    EXPECT_EQ(d.status, 0) << d.text;
    EXPECT_NE(d.text.find("EDID conformity: PASS"), std::string::npos) << d.text;
    // The preferred timing as printed: "DTD 1: WxH  ... Hz ... MHz".
    int h = c.preferred.second;
    // Adding 972399 before the division rounds it up. For a height of 1080 this is 30,780,399 /
    // 972,400 = 31, above the floor of 15.
    int vblank = std::max(15, static_cast<int>((int64_t{h} * 27600 + 972399) / 972400));
    // The clock is rounded up to whole units of 10 kHz: 1920 x 1080 gives 2080 x 1111 x 60 =
    // 138,652,800, which becomes 13866 and prints as 138.660000 MHz.
    int64_t clock10k = ((int64_t{c.preferred.first} + 160) * (h + vblank) * 60 + 9999) / 10000;
    char mhz[32];
    std::snprintf(mhz, sizeof mhz, "%.6f MHz", clock10k / 100.0);
    // The refresh rate is left open, because rounding the clock up moves it slightly off 60.
    // Excluding newlines keeps the size and the clock on the same line of output.
    std::regex dtd1("DTD 1: +" + std::to_string(c.preferred.first) + "x" + std::to_string(h) +
                    " +[0-9.]+ Hz[^\n]*" + std::string(mhz));
    EXPECT_TRUE(std::regex_search(d.text, dtd1)) << mhz << "\n" << d.text;
    if (c.native) {
      EXPECT_NE(d.text.find("2000x1000"), std::string::npos) << d.text;
    }
  }
}

}  // namespace
}  // namespace davoz
