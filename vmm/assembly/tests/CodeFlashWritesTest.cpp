// The code flash region: stores are dropped, reads show the image, and its suspend state names
// the image so a resume over other firmware is refused.
#include "vmm/assembly/CodeFlashWrites.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "vmm/snapshot/SuspendError.h"
#include "vmm/snapshot/tests/SnapshotConformance.h"

namespace davoz {
namespace {

constexpr uint64_t kSize = 0x10000;

// Two firmware images of the same size that differ in one byte near the end.
const std::vector<uint8_t>& firmware(bool other = false) {
  static const std::vector<uint8_t> a = [] {
    std::vector<uint8_t> v(kSize);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
  }();
  static const std::vector<uint8_t> b = [] {
    std::vector<uint8_t> v = a;
    v[kSize - 2] ^= 0x40;
    return v;
  }();
  return other ? b : a;
}

struct CodeFlashTraits {
  using Device = CodeFlashWrites;
  static std::shared_ptr<CodeFlashWrites> make() {
    return std::make_shared<CodeFlashWrites>(0, kSize, firmware().data());
  }
  static void exercise(CodeFlashWrites& device) { device.write(0x40, 8, ~0ull); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(CodeFlash, SnapshotConformance, CodeFlashTraits);

TEST(CodeFlashWrites, StoresAreDroppedAndReadsShowTheImageLittleEndian) {
  CodeFlashWrites flash(0, kSize, firmware().data());
  const uint64_t before = flash.read(0x100, 8);
  flash.write(0x100, 8, 0x1122334455667788ull);
  EXPECT_EQ(flash.read(0x100, 8), before);
  const auto& image = firmware();
  EXPECT_EQ(flash.read(0x100, 2), uint64_t{image[0x100]} | uint64_t{image[0x101]} << 8);
  // Reads that would run past the region give 0 instead of bytes beyond the image.
  EXPECT_EQ(flash.read(kSize - 4, 8), 0u);
  EXPECT_EQ(flash.read(kSize, 1), 0u);
  EXPECT_EQ(flash.read(~0ull - 2, 4), 0u);
  EXPECT_EQ(flash.read(kSize - 1, 1), image[kSize - 1]);
}

TEST(CodeFlashWrites, AResumeOverOtherFirmwareIsRefusedAsAMismatch) {
  CodeFlashWrites saved(0, kSize, firmware().data());
  StateWriter w;
  saved.snapshotSave(w);

  CodeFlashWrites same(0, kSize, firmware().data());
  EXPECT_NO_THROW(restoreSnapshotSection(same, "dev:0@0:codeflash", 1, w.data));

  CodeFlashWrites other(0, kSize, firmware(true).data());
  try {
    restoreSnapshotSection(other, "dev:0@0:codeflash", 1, w.data);
    ADD_FAILURE() << "a different image was accepted";
  } catch (const SuspendError& e) {
    EXPECT_EQ(e.errorCase(), SuspendError::Case::mismatch) << e.description();
    EXPECT_NE(e.detail().find("UEFI kodu askıya alınandan farklı"), std::string::npos) << e.description();
  }

  // A smaller flash with the same leading bytes is another image too.
  CodeFlashWrites shorter(0, kSize / 2, firmware().data());
  EXPECT_THROW(restoreSnapshotSection(shorter, "dev:0@0:codeflash", 1, w.data), SuspendError);
}

}  // namespace
}  // namespace davoz
