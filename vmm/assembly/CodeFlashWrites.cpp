/*
 * Serves reads straight from the firmware image and ties a suspended state to that image by its
 * size and hash. Saving and restoring both go through digest(), which hashes once and keeps the
 * result for later calls.
 */
#include "vmm/assembly/CodeFlashWrites.h"

#include <cinttypes>
#include <cstdio>

#include "vmm/snapshot/SuspendError.h"
#include "vmm/snapshot/XXH64.h"

namespace davoz {

CodeFlashWrites::CodeFlashWrites(uint64_t base, uint64_t size, const uint8_t* image,
                                 std::shared_ptr<const void> imageOwner)
    : base_(base), size_(size), imageOwner_(std::move(imageOwner)), image_(image) {}

uint64_t CodeFlashWrites::digest() {
  std::call_once(digestOnce_, [this] { digest_ = XXH64::hash(image_, size_); });
  return digest_;
}

uint64_t CodeFlashWrites::read(uint64_t offset, int size) {
  uint64_t v = 0;
  // Testing offset > size_ first keeps the subtraction from wrapping. With size_ 0x1000, a 4-byte
  // read at 0xFFE finds 2 bytes left and returns 0.
  if (size <= 0 || size > 8 || offset > size_ || size_ - offset < static_cast<uint64_t>(size)) return 0;
  for (int k = 0; k < size; ++k) v |= uint64_t{image_[offset + k]} << (8 * k);
  return v;
}

void CodeFlashWrites::snapshotSave(StateWriter& w) {
  w.u64(size_);
  w.u64(digest());
}

void CodeFlashWrites::snapshotRestore(StateReader& r, uint32_t /*version*/) {
  // Fields are read in the order snapshotSave wrote them, size then digest.
  const uint64_t size = r.u64();
  const uint64_t digest = r.u64();
  if (size != size_ || digest != this->digest()) {
    char detail[160];
    std::snprintf(detail, sizeof detail,
                  "UEFI kodu askıya alınandan farklı (boyut %" PRIu64 ", özet %016" PRIx64 "; şimdi %" PRIu64
                  ", %016" PRIx64 ")",
                  size, digest, size_, digest_);
    throw SuspendError::mismatch(detail);
  }
}

}  // namespace davoz
