/*
 * Builds small firmware volume images in memory and checks how UEFIVarStore reads and writes the
 * PlatformConfig resolution in them. emptyStore lays down the volume and store headers,
 * putVariable adds records from kFirst on, and the position it returns is where the next record
 * goes. The tests then pass the image through settingPlatformConfig and read the result back with
 * platformConfig. Refusals are checked by the failure code of the thrown Error. The last test
 * takes its images from firmware files installed on the host.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "vmm/assembly/UEFIVarStore.h"
#include "base/testing/ReadFile.h"

namespace davoz {
namespace {

using Bytes = std::vector<uint8_t>;
using UEFIVarStore::Resolution;

// A firmware volume with an authenticated variable store of `storeSize` bytes after a 72-byte
// volume header, erased after the store header.
Bytes emptyStore(uint32_t storeSize, size_t imageSize = 0x2000) {
  // 0xFF is erased flash, so bytes that no record covers count as free space. The volume header is
  // zeroed and then gets its signature at 40 and its length, 72, as a little-endian 16-bit value
  // at 48.
  Bytes b(imageSize, 0xFF);
  std::fill(b.begin(), b.begin() + 72, 0);
  std::copy_n("_FVH", 4, b.begin() + 40);
  b[48] = 72;
  b[49] = 0;
  const uint8_t guid[16] = {0x78, 0x2c, 0xf3, 0xaa, 0x7b, 0x94, 0x9a, 0x43,
                            0xa1, 0x80, 0x2e, 0x14, 0x4e, 0xc3, 0x77, 0x92};
  std::copy_n(guid, 16, b.begin() + 72);
  // The size counts the 28-byte store header too: with 0x1000 the store ends at 72 + 4096 = 4168,
  // and the rest of the image lies outside it.
  for (int k = 0; k < 4; ++k) b[72 + 16 + k] = static_cast<uint8_t>(storeSize >> (8 * k));
  std::fill(b.begin() + 72 + 20, b.begin() + 72 + 28, 0);
  return b;
}

const uint8_t kPlatformGUID[16] = {0x1c, 0xc5, 0x35, 0x72, 0x80, 0x0c, 0xab, 0x4c,
                                   0x87, 0xac, 0x3b, 0x08, 0x4a, 0x63, 0x04, 0xb1};

// Writes a variable at `at`; returns the next 4-aligned position.
size_t putVariable(Bytes& b, size_t at, std::u16string name, Bytes data, uint8_t state = 0x3F,
                   const uint8_t* vendor = kPlatformGUID) {
  // A 60-byte header comes first: state at 2, attributes at 4, name size at 36, data size at 40,
  // vendor GUID at 44. The image must already have room for the record, since it is copied over
  // existing bytes.
  Bytes v(60, 0);
  v[0] = 0xAA;
  v[1] = 0x55;
  v[2] = state;
  v[4] = 3;
  // Bytes, with the 16-bit terminator included: PlatformConfig has 14 characters, so (14 + 1) * 2
  // = 30.
  const uint32_t n = static_cast<uint32_t>((name.size() + 1) * 2);
  const uint32_t d = static_cast<uint32_t>(data.size());
  for (int k = 0; k < 4; ++k) {
    v[36 + k] = static_cast<uint8_t>(n >> (8 * k));
    v[40 + k] = static_cast<uint8_t>(d >> (8 * k));
  }
  std::copy_n(vendor, 16, v.begin() + 44);
  for (char16_t c : name) {
    v.push_back(static_cast<uint8_t>(c));
    v.push_back(static_cast<uint8_t>(c >> 8));
  }
  v.push_back(0);
  v.push_back(0);
  v.insert(v.end(), data.begin(), data.end());
  std::copy(v.begin(), v.end(), b.begin() + static_cast<ptrdiff_t>(at));
  // From 100, a record of 60 + 12 + 3 = 75 bytes ends at 175, and the next one starts at 176.
  return (at + v.size() + 3) & ~size_t{3};
}

// Two little-endian 32-bit numbers with just the low 16 bits filled, so both sides must stay below
// 65536. 1280 is 0x0500 and becomes 00 05 00 00.
Bytes size(uint32_t w, uint32_t h) {
  return {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), 0, 0,
          static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), 0, 0};
}

constexpr size_t kFirst = 72 + 28;

TEST(UEFIVarStoreTest, NewVariableLandsAtTheFirstFreePositionAndNothingElseChanges) {
  Bytes store = emptyStore(0x1000);
  const size_t free = putVariable(store, kFirst, u"Other", {1, 2, 3});  // 4-aligned end
  Bytes out = UEFIVarStore::settingPlatformConfig(store, 1280, 800);
  EXPECT_EQ(UEFIVarStore::platformConfig(out), (Resolution{1280, 800}));
  ASSERT_EQ(out.size(), store.size());
  for (size_t i = 0; i < store.size(); ++i) {
    // The new record takes 60 + 30 + 8 = 98 bytes. The alignment padding behind it is compared as
    // well and must stay erased.
    if (i >= free && i < free + 98) continue;
    ASSERT_EQ(out[i], store[i]) << "byte " << i;
  }
  EXPECT_EQ(out[free], 0xAA);
  EXPECT_EQ(out[free + 2], 0x3F);
  EXPECT_EQ(out[free + 36], 30);
}

TEST(UEFIVarStoreTest, SameSizeReturnsTheInputAndAnOtherSizeSupersedesTheOld) {
  Bytes store = emptyStore(0x1000);
  const size_t next = putVariable(store, kFirst, u"PlatformConfig", size(1280, 800));
  EXPECT_EQ(UEFIVarStore::settingPlatformConfig(store, 1280, 800), store);

  Bytes out = UEFIVarStore::settingPlatformConfig(store, 1920, 1080);
  // 0x3F with bit 1 cleared. Flash bits can go from 1 to 0 without an erase, so a record is
  // retired by clearing state bits in place.
  EXPECT_EQ(out[kFirst + 2], 0x3D);  // deleted
  EXPECT_EQ(out[next], 0xAA);
  EXPECT_EQ(next % 4, 0u);
  EXPECT_EQ(UEFIVarStore::platformConfig(out), (Resolution{1920, 1080}));
}

TEST(UEFIVarStoreTest, OnlyLiveVariablesOfThePlatformVendorCount) {
  const uint8_t other[16] = {1};
  Bytes store = emptyStore(0x1000);
  size_t p = putVariable(store, kFirst, u"PlatformConfig", size(800, 600), 0x3E);  // in deletion
  p = putVariable(store, p, u"PlatformConfig", size(1024, 768), 0x3F, other);
  EXPECT_EQ(UEFIVarStore::platformConfig(store), std::nullopt);
  Bytes out = UEFIVarStore::settingPlatformConfig(store, 1280, 800);
  EXPECT_EQ(out[kFirst + 2], 0x3E);  // neither read nor marked
  EXPECT_EQ(UEFIVarStore::platformConfig(out), (Resolution{1280, 800}));
}

TEST(UEFIVarStoreTest, FullNeedsNinetyEightBytesAndFourSpare) {
  for (uint32_t left : {101u, 102u}) {
    // Free space starts at 200. With 101 bytes left the store ends at 301, short of 200 + 98 + 4 =
    // 302; with 102 it ends at exactly 302 and the write goes through.
    Bytes store = emptyStore(28 + 100 + left);
    const size_t free = putVariable(store, kFirst, u"X", Bytes(36, 7));  // exactly 100 bytes
    ASSERT_EQ(free, kFirst + 100);
    if (left == 101) {
      try {
        UEFIVarStore::settingPlatformConfig(store, 1280, 800);
        ADD_FAILURE() << "101 bytes accepted";
      } catch (const UEFIVarStore::Error& e) {
        EXPECT_EQ(e.failure, UEFIVarStore::Failure::full);
      }
    } else {
      EXPECT_EQ(UEFIVarStore::platformConfig(UEFIVarStore::settingPlatformConfig(store, 1280, 800)),
                (Resolution{1280, 800}));
    }
  }
}

TEST(UEFIVarStoreTest, ImagesThatAreNotStoresAreRefused) {
  Bytes good = emptyStore(0x1000);
  // The headers are intact, but 256 bytes cannot hold the 0x1000 they declare.
  Bytes shortImage(good.begin(), good.begin() + 256);
  Bytes noFVH = good;
  noFVH[40] = 'x';
  Bytes wrongGUID = good;
  wrongGUID[72] ^= 1;
  // A store of 28 bytes is all header, with no room for a variable.
  Bytes tinyStore = emptyStore(28);
  Bytes pastEnd = emptyStore(0x3000);
  for (const Bytes* image : {&shortImage, &noFVH, &wrongGUID, &tinyStore, &pastEnd}) {
    try {
      UEFIVarStore::platformConfig(*image);
      ADD_FAILURE() << "accepted";
    } catch (const UEFIVarStore::Error& e) {
      EXPECT_EQ(e.failure, UEFIVarStore::Failure::notAVarStore);
      EXPECT_STREQ(UEFIVarStore::toString(e.failure), "notAVarStore");
    }
  }
}

TEST(UEFIVarStoreTest, MalformedVariableEndsTheWalkAndTakesTheNewOne) {
  Bytes store = emptyStore(0x1000);
  const size_t p = putVariable(store, kFirst, u"Other", {1, 2, 3, 4});
  putVariable(store, p, u"Broken", Bytes(4, 0));
  store[p + 40] = 0xFF;  // data size beyond the store
  store[p + 41] = 0xFF;
  Bytes out = UEFIVarStore::settingPlatformConfig(store, 1280, 800);
  // The broken record had a name size of (6 + 1) * 2 = 14, so 30 shows that a new header replaced
  // it.
  EXPECT_EQ(out[p + 36], 30);  // written over the malformed variable
  EXPECT_EQ(UEFIVarStore::platformConfig(out), (Resolution{1280, 800}));
}

// A store whose end is not 4-byte aligned: the step past its last variable lands beyond the image.
// The walk must stop there rather than read on (the sanitizer build sees any byte past the end).
TEST(UEFIVarStoreTest, StoreEndingOffAlignmentIsWalkedWithinItsBytes) {
  for (size_t imageSize : {281u, 282u, 283u}) {
    SCOPED_TRACE(imageSize);
    Bytes image = emptyStore(static_cast<uint32_t>(imageSize - 72), imageSize);
    // Name "Name" takes 10 bytes; the data fills the store up to its last byte.
    const size_t next = putVariable(image, kFirst, u"Name", Bytes(imageSize - kFirst - 60 - 10, 7));
    EXPECT_GT(next, imageSize);
    EXPECT_EQ(UEFIVarStore::platformConfig(image), std::nullopt);
    try {
      UEFIVarStore::settingPlatformConfig(image, 1024, 768);
      ADD_FAILURE() << "a full store took a variable";
    } catch (const UEFIVarStore::Error& e) {
      EXPECT_EQ(e.failure, UEFIVarStore::Failure::full);
    }
  }
}

// The published plain store is erased flash that the firmware formats at its first start; the
// secure-boot store is a formatted one.
TEST(UEFIVarStoreTest, PublishedStoreTakesAResolution) {
  auto read = [](const char* path) {
    Bytes bytes = base::testing::readBytes(path);
    EXPECT_FALSE(bytes.empty()) << path;
    return bytes;
  };
  try {
    UEFIVarStore::platformConfig(read("/usr/share/AAVMF/AAVMF_VARS.fd"));
    ADD_FAILURE() << "erased flash read as a store";
  } catch (const UEFIVarStore::Error& e) {
    EXPECT_EQ(e.failure, UEFIVarStore::Failure::notAVarStore);
  }
  Bytes image = read("/usr/share/AAVMF/AAVMF_VARS.ms.fd");
  EXPECT_EQ(UEFIVarStore::platformConfig(image), std::nullopt);
  Bytes out = UEFIVarStore::settingPlatformConfig(image, 1024, 768);
  EXPECT_EQ(UEFIVarStore::platformConfig(out), (Resolution{1024, 768}));
}

}  // namespace
}  // namespace davoz
