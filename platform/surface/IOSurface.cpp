/*
 * Creates pixel surfaces after checking their geometry, and guards the pixels with atomic lock
 * state that never waits: a lock that cannot be had returns false at once. A caller locks, goes
 * through baseAddress, then unlocks with the same readOnly flag. Ending a write lock advances the
 * seed, so a reader can compare seeds to notice a change. Attached values have a mutex of their
 * own and need no pixel lock.
 */
#include "platform/surface/IOSurface.h"

#include <cassert>

namespace surface {

namespace {
std::atomic<int> failures{0};
}

void IOSurface::failNextCreations(int n) { failures = n; }

std::shared_ptr<IOSurface> IOSurface::make(const Properties& p) {
  if (failures.load() > 0) {
    --failures;
    return nullptr;
  }
  if (p.width < 1 || p.height < 1 || p.bytesPerElement < 1) return nullptr;
  // Widened before multiplying, so a large width cannot overflow int.
  uint64_t minRow = uint64_t(p.width) * uint64_t(p.bytesPerElement);
  // Rounds up to a multiple of 64: 17 pixels of 4 bytes make 68, and (68 + 63) / 64 * 64 is 128.
  uint64_t row = p.bytesPerRow ? uint64_t(p.bytesPerRow)
                               : (minRow + rowAlignment - 1) / rowAlignment * rowAlignment;
  if (row < minRow || row > 0x7FFFFFFF) return nullptr;
  uint64_t alloc = p.allocSize ? p.allocSize : row * uint64_t(p.height);
  if (alloc < row * uint64_t(p.height) || alloc > (uint64_t{1} << 32)) return nullptr;
  return std::shared_ptr<IOSurface>(new IOSurface(p.width, p.height, p.bytesPerElement,
                                                  static_cast<int>(row), alloc, p.pixelFormat));
}

IOSurface::IOSurface(int width, int height, int bpe, int bpr, uint64_t alloc, uint32_t format)
    : width_(width), height_(height), bytesPerElement_(bpe), bytesPerRow_(bpr),
      pixelFormat_(format), data_(alloc, 0) {}

bool IOSurface::lock(bool readOnly) {
  if (readOnly) {
    if (writer_.load()) return false;
    ++readers_;
    // A writer may have got in between the first check and the increment. Both sides register
    // first and then look again, so at least one of them sees the other and backs out.
    if (writer_.load()) {
      --readers_;
      return false;
    }
    return true;
  }
  bool expected = false;
  if (readers_.load() > 0 || !writer_.compare_exchange_strong(expected, true)) return false;
  if (readers_.load() > 0) {
    writer_ = false;
    return false;
  }
  return true;
}

bool IOSurface::unlock(bool readOnly) {
  if (readOnly) {
    int r = readers_.load();
    // A failed exchange reloads r, so the loop ends with r at 0 when no read lock was held.
    while (r > 0 && !readers_.compare_exchange_weak(r, r - 1)) {
    }
    return r > 0;
  }
  bool expected = true;
  if (!writer_.compare_exchange_strong(expected, false)) return false;
  ++seed_;
  return true;
}

uint8_t* IOSurface::baseAddress() {
  assert(isLocked() && "IOSurface pixels touched without a lock");
  return isLocked() ? data_.data() : nullptr;
}

const uint8_t* IOSurface::baseAddress() const {
  assert(isLocked() && "IOSurface pixels touched without a lock");
  return isLocked() ? data_.data() : nullptr;
}

void IOSurface::setValue(const std::string& key, const std::string& value) {
  std::lock_guard guard(valuesLock_);
  values_[key] = value;
}

std::string IOSurface::value(const std::string& key) const {
  std::lock_guard guard(valuesLock_);
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

void IOSurface::decrementUseCount() {
  int u = useCount_.load();
  while (u > 0 && !useCount_.compare_exchange_weak(u, u - 1)) {
  }
}

}  // namespace surface
