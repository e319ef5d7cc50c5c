// The ordered accesses of ring fields keep the little-endian layout of the plain ones, whatever
// the width and alignment, and refuse what is not guest RAM.
#include <gtest/gtest.h>

#include <vector>

#include "vmm/machine/GuestAccess.h"

namespace davoz {
namespace {

// Stands in for guest RAM with 64 bytes starting at a nonzero address, so a test can also aim
// below it.
class AccessTestRAM : public GuestMemory {
 public:
  static constexpr uint64_t kBase = 0x1000;
  std::optional<uint8_t*> hostPointer(uint64_t gpa, int64_t length) override {
    // The subtraction is reached only once gpa is known to be at least kBase, and length is
    // compared with the bytes left, so no sum can wrap.
    if (length < 0 || gpa < kBase || gpa - kBase > bytes.size() ||
        bytes.size() - (gpa - kBase) < static_cast<uint64_t>(length))
      return std::nullopt;
    return bytes.data() + (gpa - kBase);
  }
  std::vector<uint8_t> bytes = std::vector<uint8_t>(64, 0);
};

TEST(GuestAccess, OrderedAccessesKeepTheLittleEndianLayout) {
  constexpr uint64_t kValue = 0x1122334455667788;
  for (int width : {1, 2, 4, 8}) {
    // Offsets 0 and 8 are aligned for every width, 1 and 3 only for single bytes, and 6 for widths
    // up to 2.
    for (uint64_t offset : {uint64_t{0}, uint64_t{8}, uint64_t{1}, uint64_t{3}, uint64_t{6}}) {
      AccessTestRAM ram;
      const uint64_t gpa = AccessTestRAM::kBase + 16 + offset;
      storeGuestRelease(ram, gpa, width, kValue);
      // Width 8 is handled apart because shifting a 64-bit value by 64 is undefined; width 2 gives
      // 0xFFFF, so 0x7788 is expected back.
      const uint64_t mask = width == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1;
      for (int i = 0; i < width; ++i) {
        EXPECT_EQ(ram.bytes[16 + offset + i], static_cast<uint8_t>(kValue >> (8 * i)))
            << "width " << width << " offset " << offset << " byte " << i;
      }
      EXPECT_EQ(ram.bytes[16 + offset + width], 0) << "nothing past the field, width " << width;
      EXPECT_EQ(loadGuestAcquire(ram, gpa, width), kValue & mask) << width << " at " << offset;
      EXPECT_EQ(loadGuest(ram, gpa, width), kValue & mask) << width << " at " << offset;
    }
  }
}

TEST(GuestAccess, OrderedAccessesOutsideRAMDoNothing) {
  AccessTestRAM ram;
  EXPECT_EQ(loadGuestAcquire(ram, AccessTestRAM::kBase + 62, 4), std::nullopt);
  EXPECT_EQ(loadGuestAcquire(ram, ~uint64_t{0} - 1, 4), std::nullopt) << "a range that wraps";
  // Two of the four bytes would fit, so the final comparison also catches a partial store.
  storeGuestRelease(ram, AccessTestRAM::kBase + 62, 4, ~uint64_t{0});
  storeGuestRelease(ram, AccessTestRAM::kBase - 2, 4, ~uint64_t{0});
  EXPECT_EQ(ram.bytes, std::vector<uint8_t>(64, 0));
}

}  // namespace
}  // namespace davoz
