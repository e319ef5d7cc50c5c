// Modes from the monitor description, blit and timing helpers, and a frame drawn on the device.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "guest/sorvan3d/sorvan/common/sorvan_blt.h"
#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_edid.h"
#include "guest/sorvan3d/tests/SorvanMachine.h"

namespace {

using namespace sorvantest;
using Size = std::pair<int, int>;

std::set<Size> modes(const SorvanEdid& e) {
  std::set<Size> out;
  for (ULONG i = 0; i < e.ModeCount(); ++i) out.insert({e.Mode(i).width, e.Mode(i).height});
  return out;
}

// Every timing edid-decode lists (established, standard, detailed, video codes), with the
// driver's rule applied: at least 640 x 480, detailed timings at most 3840 x 2400 pixels.
std::set<Size> edidDecodeModes(const std::vector<uint8_t>& edid) {
  char path[] = "/tmp/sorvan-edid-XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, edid.data(), edid.size()), static_cast<ssize_t>(edid.size()));
  ::close(fd);
  std::string cmd = std::string("edid-decode ") + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) ::pclose(p);
  ::unlink(path);
  std::set<Size> sizes{{640, 480}, {1024, 768}};
  std::regex line(R"(^\s+(DMT 0x[0-9a-f]+|VIC\s+\d+|DTD\s+\d+|GTF|CVT|Apple|IBM|VESA)[^:]*:\s+(\d+)x(\d+))");
  std::istringstream in(out);
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
    if (!std::regex_search(l, m, line)) continue;
    int w = std::stoi(m[2]), h = std::stoi(m[3]);
    bool detailed = m[1].str().rfind("DTD", 0) == 0;
    if (w < 640 || h < 480) continue;
    if (detailed && int64_t{w} * h > 9'216'000) continue;
    sizes.insert({w, h});
  }
  EXPECT_NE(out.find("Block 0, Base EDID"), std::string::npos) << out;
  return sizes;
}

TEST(SorvanEdid, ModesFromOurDeviceEdidMatchEdidDecode) {
  Machine m(kLoopback);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  ASSERT_TRUE(m.adapter().DriverFeatures() & 2) << "EDID negotiated";
  SorvanEdid edid;
  ULONG count = edid.GetModeCount(&m.adapter().Ctrl(), true);
  const UCHAR* bytes = edid.GetEdidData(0);
  ASSERT_EQ(bytes[0], 0x00);
  ASSERT_EQ(bytes[1], 0xFF) << "the host's EDID was read";
  std::vector<uint8_t> copy(bytes, bytes + 256);
  EXPECT_EQ(modes(edid), edidDecodeModes(copy));
  EXPECT_EQ(count, modes(edid).size()) << "no duplicates";
  m.removeAndCheckClean();
}

TEST(SorvanEdid, BuiltInEdidIsValidAndGivesThreeModes) {
  Machine m(kLoopback);  // a kernel for the trace routine
  SorvanEdid edid;
  EXPECT_EQ(edid.GetModeCount(nullptr, false), 3u);
  EXPECT_EQ(modes(edid), (std::set<Size>{{640, 480}, {1024, 768}, {1152, 768}}));
  const UCHAR* b = edid.GetEdidData(0);
  unsigned sum = 0;
  for (int i = 0; i < 128; ++i) sum += b[i];
  EXPECT_EQ(sum % 256, 0u);
  std::vector<uint8_t> copy(b, b + 128);
  EXPECT_EQ(edidDecodeModes(copy), modes(edid));
}

// A base block with an extension whose data block collection holds a video data block with a
// native-flagged code and an audio block whose payload bytes would read as video codes.
std::array<UCHAR, 256> withExtension(std::vector<UCHAR> collection) {
  std::array<UCHAR, 256> e{};
  const UCHAR header[8] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  std::copy(header, header + 8, e.begin());
  e[18] = 1;
  e[19] = 3;
  for (int i = 38; i < 54; ++i) e[i] = 1;
  e[126] = 1;
  e[128] = 2;
  e[129] = 3;
  e[130] = static_cast<UCHAR>(4 + collection.size());
  std::copy(collection.begin(), collection.end(), e.begin() + 132);
  return e;
}

TEST(SorvanEdid, VideoCodesComeOnlyFromVideoDataBlocks) {
  Machine m(kLoopback);
  struct Case {
    const char* name;
    std::vector<UCHAR> collection;
    std::set<Size> extra;
  };
  const std::vector<Case> cases = {
      // Audio block (tag 1) with bytes 0x10 (16) and 0x04 (4): not video codes.
      {"audio payload", {0x22, 0x10, 0x04}, {}},
      // Video block: 16 (1920x1080) and 0x84 = code 4 flagged native (1280x720).
      {"video block with native code", {0x42, 0x10, 0x84}, {{1920, 1080}, {1280, 720}}},
      // Both, audio first: only the video block's code 95 (3840x2160).
      {"audio then video", {0x22, 0x10, 0x04, 0x41, 0x5F}, {{3840, 2160}}},
      // A block claiming more bytes than the collection holds is not read.
      {"overlong block", {0x45, 0x10}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = withExtension(c.collection);
    SorvanEdid edid;
    edid.SetHostEdid(bytes.data());
    edid.AddEdidModes();
    std::set<Size> expected{{640, 480}, {1024, 768}};
    expected.insert(c.extra.begin(), c.extra.end());
    EXPECT_EQ(modes(edid), expected);
  }
}

// An offset byte past the extension's end does not stretch the collection: a video block that
// runs past byte 127 gives no codes (what lies after the EDID would be read as codes).
TEST(SorvanEdid, DataBlocksEndWithTheExtension) {
  Machine m(kLoopback);
  auto table = [](bool videoBlock) {
    auto e = withExtension({});
    UCHAR* ext = e.data() + 128;
    ext[2] = 255;
    // Audio blocks fill bytes 4 to 119; a video block of 31 codes starts at 120.
    ext[4] = ext[36] = ext[68] = 0x3F;
    ext[100] = 0x33;
    ext[120] = videoBlock ? 0x5F : 0;
    SorvanEdid edid;
    edid.FixDefaultEdid();
    edid.SetHostEdid(e.data());
    edid.AddEdidModes();
    return modes(edid);
  };
  EXPECT_EQ(table(true), table(false));
}

TEST(SorvanEdid, CustomModeFollowsTheHostSizeWithTheFlexRule) {
  Machine m(kLoopback);
  struct Case { bool flex; USHORT w, h, ew, eh; };
  for (Case c : {Case{true, 800, 400, 800, 400}, Case{false, 800, 400, 800, 480}, Case{false, 1920, 1080, 1920, 1080}}) {
    SorvanEdid edid;
    edid.SetFlexResolution(c.flex);
    edid.SetCustomDisplay(c.w, c.h);
    EXPECT_EQ(edid.GetCustomMode().width, c.ew);
    EXPECT_EQ(edid.GetCustomMode().height, c.eh);
  }
}

TEST(SorvanHelpers, StandardTimingsAndVideoCodes) {
  struct Timing { UCHAR b0, b1; bool ok; ULONG w, h; };
  for (Timing t : {Timing{0x81, 0x80, true, 1280, 1024}, Timing{0xD1, 0xC0, true, 1920, 1080},
                   Timing{0x81, 0x00, true, 1280, 800}, Timing{0x61, 0x40, true, 1024, 768},
                   Timing{0x00, 0x40, false, 0, 0}}) {
    ULONG w = 0, h = 0;
    EXPECT_EQ(DecodeStandardTiming(&t.b0, &t.b1, &w, &h), t.ok);
    if (t.ok) {
      EXPECT_EQ(Size(w, h), Size(t.w, t.h)) << int(t.b0) << " " << int(t.b1);
    }
  }
  struct Vic { ULONG code; bool ok; ULONG w, h; };
  for (Vic v : {Vic{16, true, 1920, 1080}, Vic{5, true, 1920, 540}, Vic{1, true, 640, 480},
                Vic{127, true, 5120, 2160}, Vic{128, false, 0, 0}, Vic{0, true, 0, 0}}) {
    ULONG w = 1, h = 1;
    EXPECT_EQ(GetVicResolution(v.code, &w, &h), v.ok) << v.code;
    if (v.ok) {
      EXPECT_EQ(Size(w, h), Size(v.w, v.h)) << v.code;
    }
  }
}

TEST(SorvanHelpers, BlitCopiesWithRotationAndDepth) {
  Machine m(kLoopback);
  std::vector<uint32_t> src(4 * 2), dst(4 * 2, 0xEEEEEEEE);
  for (uint32_t i = 0; i < src.size(); ++i) src[i] = 0x11000000u * (i + 1) | i;
  BltInfo s{src.data(), 16, 32, 0, 0, D3DKMDT_VIDPN_PRESENT_PATH_ROTATION_IDENTITY, 4, 2};
  BltInfo d{dst.data(), 16, 32, 0, 0, D3DKMDT_VIDPN_PRESENT_PATH_ROTATION_IDENTITY, 4, 2};
  RECT all{0, 0, 4, 2};
  BltBits(&d, &s, &all);
  EXPECT_EQ(dst, src);

  // Rotated 180: the first source pixel lands on the last pixel.
  std::fill(dst.begin(), dst.end(), 0);
  d.Rotation = D3DKMDT_VIDPN_PRESENT_PATH_ROTATION_ROTATE180;
  BltBits(&d, &s, &all);
  EXPECT_EQ(dst.back(), src.front());
  EXPECT_EQ(dst.front(), src.back());

  // 24-bit source into 32-bit: three bytes per pixel, the fourth untouched.
  std::vector<uint8_t> s24 = {1, 2, 3, 4, 5, 6};
  std::vector<uint8_t> d32(8, 0xAA);
  BltInfo s3{s24.data(), 6, 24, 0, 0, 1, 2, 1};
  BltInfo d4{d32.data(), 8, 32, 0, 0, 1, 2, 1};
  RECT row{0, 0, 2, 1};
  BltBits(&d4, &s3, &row);
  EXPECT_EQ(d32, (std::vector<uint8_t>{1, 2, 3, 0xAA, 4, 5, 6, 0xAA}));

  // 16-bit source into 32-bit: nothing is drawn.
  std::vector<uint8_t> s16(4, 7), d2(8, 0xAA);
  BltInfo s2{s16.data(), 4, 16, 0, 0, 1, 2, 1};
  BltInfo dd{d2.data(), 8, 32, 0, 0, 1, 2, 1};
  BltBits(&dd, &s2, &row);
  EXPECT_EQ(d2, std::vector<uint8_t>(8, 0xAA));
}

TEST(SorvanPresent, ATestPatternReachesTheDevicesFrameSink) {
  Machine m(kLoopback);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  SorvanAdapter& a = m.adapter();
  constexpr ULONG kW = 64, kH = 48;
  PHYSICAL_ADDRESS highest;
  highest.QuadPart = -1;
  auto* pixels = static_cast<uint32_t*>(MmAllocateContiguousMemory(kW * kH * 4, highest));
  ASSERT_TRUE(pixels);
  for (ULONG y = 0; y < kH; ++y)
    for (ULONG x = 0; x < kW; ++x) pixels[y * kW + x] = 0xFF000000u | (x * 4) << 16 | (y * 5) << 8 | ((x ^ y) & 0xFF);
  ULONG id = a.ResourceIds().GetId();
  struct { ULONGLONG addr; ULONG length, pad; } entry{static_cast<ULONGLONG>(MmGetPhysicalAddress(pixels).QuadPart), kW * kH * 4, 0};
  ASSERT_EQ(a.Ctrl().CreateResource(id, 2 /* B8G8R8X8 */, kW, kH), 0);
  ASSERT_EQ(a.Ctrl().AttachBacking(id, &entry, 1), 0);
  ASSERT_EQ(a.Ctrl().TransferToHost2D(id, 0, kW, kH, 0, 0), 0);
  ASSERT_EQ(a.Ctrl().SetScanout(0, id, kW, kH, 0, 0), 0);
  ASSERT_EQ(a.Ctrl().ResFlush(id, kW, kH, 0, 0, nullptr, nullptr), 0);
  ASSERT_TRUE(m.waitForFrames(1));
  {
    std::lock_guard guard(m.frameLock);
    const Frame& f = m.frames.back();
    ASSERT_EQ(f.width, int(kW));
    ASSERT_EQ(f.height, int(kH));
    // The frame sink holds B, G, R, 255 per pixel.
    for (ULONG i = 0; i < kW * kH; ++i) {
      ASSERT_EQ(f.pixels[i * 4], pixels[i] & 0xFF) << i;
      ASSERT_EQ(f.pixels[i * 4 + 1], (pixels[i] >> 8) & 0xFF) << i;
      ASSERT_EQ(f.pixels[i * 4 + 2], (pixels[i] >> 16) & 0xFF) << i;
    }
  }
  EXPECT_EQ(a.Ctrl().SetScanout(0, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(a.Ctrl().DestroyResource(id), 0);
  // Fenced commands took ids 1, 2, ...: four so far.
  EXPECT_EQ(a.Ctrl().LastFence(), 4u);
  EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
  MmFreeContiguousMemory(pixels);
  m.removeAndCheckClean();
}

// A blob scan-out takes only the formats a scan-out can show; any other is the driver's own
// error and stops the system before anything is sent.
TEST(SorvanScanout, ABlobScanoutInAnUnknownFormatStopsTheSystem) {
  Machine m(kLoopback);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  try {
    m.adapter().Ctrl().SetScanoutBlob(0, 7, 64, 64, 0, 0, 5, 256, 0);
    ADD_FAILURE() << "no bug check";
  } catch (const guestharness::BugCheck& b) {
    EXPECT_EQ(b.p[0], guestharness::tag4("kSRQ"));
    EXPECT_EQ(b.p[1], 0u) << "no buffer was taken";
    EXPECT_EQ(b.p[3], uint64_t(int64_t(STATUS_NOT_SUPPORTED)));
  }
  EXPECT_TRUE(m.kernel.sawLine("CtrlQueue::SetScanoutBlob invalid accepted blob scanout format=5 scan=0 res=7\n"));
  EXPECT_TRUE(m.kernel.sawLine("CtrlQueue::BugCheckCtrlQueueSubmitFailure permanent ctrlq submit failure buf="));
  EXPECT_TRUE(m.kernel.sawLine(" command_type=0x0 ret=0xc00000bb -> bugcheck\n"));
  EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
  EXPECT_EQ(m.display->removeDevice(), STATUS_SUCCESS);
  EXPECT_EQ(m.kernel.liveAllocations(), 0u);
  EXPECT_EQ(m.kernel.liveThreads(), 0);
  EXPECT_TRUE(m.kernel.assertions().empty());
}

}  // namespace
