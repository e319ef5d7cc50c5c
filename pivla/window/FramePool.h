#pragma once
// Pixel buffers for the image road of the frame path: a frame's copy goes into a pooled buffer,
// the buffer travels with the image and comes back when the image is released, so a steady
// stream of frames of one size allocates nothing. At most four spare buffers are kept; a new
// length drops the cache.
//
// The window's frame hand-off owns one; any thread; one lock.
#include <cstddef>
#include <mutex>
#include <vector>

namespace pivla {

class FramePool {
 public:
  static constexpr size_t maxCached = 4;

  // A buffer of exactly `length` bytes (contents undefined).
  std::vector<uint8_t> take(size_t length);
  // Gives back a buffer taken with `length`; kept when the pool still serves that length and has
  // room, else freed.
  void give(std::vector<uint8_t> buffer, size_t length);

  size_t cached() const;
  size_t size() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::vector<uint8_t>> free_;
  size_t size_ = 0;
};

}  // namespace pivla
