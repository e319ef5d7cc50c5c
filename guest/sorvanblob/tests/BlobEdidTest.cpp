// The resolution table from an EDID, on an adapter that never touches a device: the built-in
// block, standard and detailed timings, established timings III, the CTA-861 extension and the
// limits of the table.
#include <gtest/gtest.h>

#include <vector>

#include "guest/harness/Kernel.h"
#include "guest/sorvanblob/sorvanblob.h"
#include "vmm/testsupport/GuestRAM.h"

namespace {

using Size = std::pair<ULONG, ULONG>;

struct Fixture {
  Fixture() {
    dod = new SorvanDod(nullptr);
    adapter = new SorvanAdapter(dod);
  }
  ~Fixture() {
    delete adapter;
    delete dod;
    EXPECT_EQ(kernel.liveAllocations(), 0u);
  }
  std::vector<Size> table(const std::vector<UCHAR>& edid) {
    std::vector<UCHAR> bytes(edid);
    bytes.resize(256, 0);
    adapter->SetHostEdid(bytes.data());
    return read(adapter->AddEdidModes());
  }
  std::vector<Size> read(ULONG n) {
    std::vector<Size> out;
    for (ULONG i = 0; i < n; ++i) out.emplace_back(adapter->Resolution(i)[0], adapter->Resolution(i)[1]);
    return out;
  }

  davoz::testsupport::FakeGuestRAM memory{0x4000'0000, 4 << 20};
  guestharness::Kernel kernel{memory, 0x4000'0000, 4 << 20};
  SorvanDod* dod;
  SorvanAdapter* adapter;
};

// A base block with only the header, version 1.4 and the given descriptors.
std::vector<UCHAR> base() {
  std::vector<UCHAR> e(128, 0);
  for (int i = 1; i < 7; ++i) e[i] = 0xFF;
  e[0x12] = 1;
  e[0x13] = 4;
  for (int i = 0x26; i < 0x36; ++i) e[i] = 1;  // unused standard timings
  return e;
}

void detailed(std::vector<UCHAR>& e, size_t at, ULONG w, ULONG h) {
  e[at] = 0x01;
  e[at + 1] = 0x1D;
  e[at + 2] = static_cast<UCHAR>(w);
  e[at + 4] = static_cast<UCHAR>((w >> 8) << 4);
  e[at + 5] = static_cast<UCHAR>(h);
  e[at + 7] = static_cast<UCHAR>((h >> 8) << 4);
}

TEST(SorvanBlobEdid, BuiltInBlockHasAValidChecksumAndOneDetailedTiming) {
  Fixture f;
  f.adapter->PrepareBuiltinEdid();
  const UCHAR* e = f.adapter->EdidData();
  EXPECT_EQ(f.adapter->EdidSize(), 128u);
  unsigned sum = 0;
  for (int i = 0; i < 128; ++i) sum += e[i];
  EXPECT_EQ(sum % 256, 0u);
  EXPECT_EQ(e[0x0A] | e[0x0B] << 8, 0x1234);
  EXPECT_EQ(e[0x13], 4);
  EXPECT_EQ(f.read(f.adapter->AddEdidModes()), (std::vector<Size>{{640, 480}, {1024, 768}, {1152, 768}}));
}

TEST(SorvanBlobEdid, StandardTimingsComeBeforeDetailedOnes) {
  Fixture f;
  auto e = base();
  e[0x26] = 1440 / 8 - 31;  // 1440, aspect 16:10
  e[0x27] = 0x00;
  detailed(e, 0x36, 1280, 800);
  EXPECT_EQ(f.table(e), (std::vector<Size>{{640, 480}, {1024, 768}, {1440, 900}, {1280, 800}}));
}

TEST(SorvanBlobEdid, DetailedTimingsAreLimitedTo3840By2400Pixels) {
  Fixture f;
  auto e = base();
  detailed(e, 0x36, 3840, 2400);
  detailed(e, 0x48, 4096, 2400);
  EXPECT_EQ(f.table(e), (std::vector<Size>{{640, 480}, {1024, 768}, {3840, 2400}}));
}

TEST(SorvanBlobEdid, EstablishedTimingsAndTheirThirdDescriptor) {
  Fixture f;
  auto e = base();
  e[0x23] = 0x01;  // 800 x 600
  e[0x24] = 0x21;  // 832 x 624, 1280 x 1024
  e[0x25] = 0x80;  // 1152 x 870
  // Established timings III: 1360 x 768 and 1920 x 1200 (reduced blanking).
  std::vector<UCHAR> d{0, 0, 0, 0xF7, 0, 10, 0, 0, 0x80, 0, 0x02, 0};
  std::copy(d.begin(), d.end(), e.begin() + 0x48);
  EXPECT_EQ(f.table(e), (std::vector<Size>{{640, 480},
                                           {1024, 768},
                                           {800, 600},
                                           {832, 624},
                                           {1280, 1024},
                                           {1152, 870},
                                           {1360, 768},
                                           {1920, 1200}}));
  e[0x13] = 3;  // the third descriptor is read from EDID 1.4 only
  EXPECT_EQ(f.table(e).size(), 6u);
}

TEST(SorvanBlobEdid, CtaExtensionVideoCodesAndDetailedTimings) {
  Fixture f;
  auto e = base();
  e[0x7E] = 1;
  std::vector<UCHAR> x(128, 0);
  x[0] = 0x02;
  x[1] = 3;
  // One video data block: VIC 16 (1920 x 1080), 0x84 (a native-flagged code, skipped), VIC 4.
  x[4] = 2 << 5 | 3;
  x[5] = 16;
  x[6] = 0x84;
  x[7] = 4;
  x[2] = 8;
  detailed(x, 8, 2560, 1440);
  detailed(x, 26, 1680, 1050);
  e.insert(e.end(), x.begin(), x.end());
  EXPECT_EQ(f.table(e), (std::vector<Size>{{640, 480}, {1024, 768}, {1920, 1080}, {1280, 720}, {2560, 1440},
                                           {1680, 1050}}));
  e[128 + 1] = 2;  // before revision 3 the extension is not read
  EXPECT_EQ(f.table(e), (std::vector<Size>{{640, 480}, {1024, 768}}));
}

TEST(SorvanBlobEdid, ABlockRunningPastTheCollectionStopsTheWalk) {
  Fixture f;
  auto e = base();
  std::vector<UCHAR> x(128, 0);
  x[0] = 0x02;
  x[1] = 3;
  x[2] = 7;
  x[4] = 2 << 5 | 1;
  x[5] = 16;
  x[6] = 2 << 5 | 31;  // claims 31 bytes inside a collection that ends at 7
  e.insert(e.end(), x.begin(), x.end());
  EXPECT_EQ(f.table(e), (std::vector<Size>{{640, 480}, {1024, 768}, {1920, 1080}}));
}

// An offset byte past the extension's end does not stretch the collection: a video block that
// runs past byte 127 gives no codes (what lies after the EDID would be read as codes).
TEST(SorvanBlobEdid, DataBlocksEndWithTheExtension) {
  auto table = [](bool videoBlock) {
    Fixture f;
    f.adapter->PrepareBuiltinEdid();
    std::vector<UCHAR> e = base();
    e[126] = 1;
    e.resize(256, 0);
    UCHAR* ext = e.data() + 128;
    ext[0] = 2;
    ext[1] = 3;
    ext[2] = 255;
    // Audio blocks fill bytes 4 to 119; a video block of 31 codes starts at 120.
    ext[4] = ext[36] = ext[68] = 0x3F;
    ext[100] = 0x33;
    ext[120] = videoBlock ? 0x5F : 0;
    return f.table(e);
  };
  EXPECT_EQ(table(true), table(false));
}

}  // namespace
