#pragma once
// Records indexed by a 32-bit handle, created zeroed in chunks on first touch; an element's
// address never changes while the array lives.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

template <typename T>
class SparseArray {
 public:
  static constexpr uint32_t kChunk = 1024;
  T* get(uint32_t index) {
    std::lock_guard guard(lock_);
    auto& chunk = chunks_[index / kChunk];
    if (!chunk) {
      chunk = std::make_unique<T[]>(kChunk);
      std::memset(static_cast<void*>(chunk.get()), 0, sizeof(T) * kChunk);
    }
    return &chunk[index % kChunk];
  }

 private:
  std::mutex lock_;
  std::map<uint32_t, std::unique_ptr<T[]>> chunks_;
};
