/*
 * Recycles equal-sized byte buffers under one lock, with size_ naming the single length the free
 * list serves.
 */
#include "pivla/window/FramePool.h"

namespace pivla {

std::vector<uint8_t> FramePool::take(size_t length) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (length != size_) {
      free_.clear();
      size_ = length;
    }
    if (!free_.empty()) {
      std::vector<uint8_t> buffer = std::move(free_.back());
      free_.pop_back();
      return buffer;
    }
  }
  // Allocated outside the lock, so a miss does not hold up other threads.
  return std::vector<uint8_t>(length);
}

void FramePool::give(std::vector<uint8_t> buffer, size_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  // After take(200), a late give of a 100-byte buffer fails the first test and is dropped.
  if (length == size_ && buffer.size() == length && free_.size() < maxCached) {
    free_.push_back(std::move(buffer));
  }
  // Otherwise the buffer is freed when it goes out of scope.
}

size_t FramePool::cached() const {
  std::lock_guard<std::mutex> guard(lock_);
  return free_.size();
}

size_t FramePool::size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return size_;
}

}  // namespace pivla
