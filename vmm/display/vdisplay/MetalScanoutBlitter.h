#pragma once
// Copies a guest scan-out picture from guest memory into a presenter surface on the GPU, with no
// CPU copy: the guest's pages are wrapped (page-aligned, not copied) in a GPU buffer, and a small
// compute kernel writes them into a texture over the surface, forcing alpha opaque. Buffers are
// cached per (owner, base, length), 4 of them; textures per surface, 8 of them.
//
// Threading: encode runs on the device's frame callback thread; completions arrive on the GPU
// queue's thread. lock_ guards only the caches and counters; encoding and committing run
// outside it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/surface/GPUCompute.h"
#include "platform/surface/IOSurface.h"

namespace davoz {

class MetalScanoutBlitter : public std::enable_shared_from_this<MetalScanoutBlitter> {
 public:
  static constexpr size_t maxSources = 4;
  static constexpr size_t maxTargets = 8;
  static const char* const kernelSource;


  // None when there is no device, or no queue or pipeline can be made from it. pageSize is the
  // host page size, a positive power of two.
  static std::shared_ptr<MetalScanoutBlitter> make(std::shared_ptr<surface::GPUDevice> device, size_t pageSize);

  // Commits the copy of a width × height picture whose first pixel lies `offset` bytes after
  // `base`, rows `stride` bytes apart, into `into`. True: `completion` is called exactly once
  // from the GPU's thread, with true when the copy finished. False: it is never called and the
  // caller gives the surface back itself. `owner` keeps the memory valid while the GPU reads it.
  bool encode(const uint8_t* base, int64_t length, std::shared_ptr<void> owner, int64_t offset, int64_t stride,
              int width, int height, const std::shared_ptr<surface::IOSurface>& into,
              std::function<void(bool)> completion);

  // Counters and the source cache's size, read-only (tests and diagnostics).
  int64_t encoded() const;
  int64_t completed() const;
  int64_t failed() const;
  int64_t sourceBuffers() const;
  size_t cachedSources() const;

 private:
  struct Source {
    std::shared_ptr<void> owner;
    const uint8_t* base = nullptr;
    int64_t length = 0;
    std::shared_ptr<surface::GPUBuffer> buffer;
    int64_t delta = 0;
  };
  struct Target {
    std::shared_ptr<surface::IOSurface> surface;
    std::shared_ptr<surface::GPUTexture> texture;
  };
  MetalScanoutBlitter(std::shared_ptr<surface::GPUDevice> device, std::shared_ptr<surface::GPUCommandQueue> queue,
                      std::shared_ptr<surface::GPUComputePipeline> pipeline, size_t pageSize)
      : device_(std::move(device)), queue_(std::move(queue)), pipeline_(std::move(pipeline)), pageSize_(pageSize) {}
  const Source* sourceLocked(const uint8_t* base, int64_t length, const std::shared_ptr<void>& owner);
  std::shared_ptr<surface::GPUTexture> targetLocked(const std::shared_ptr<surface::IOSurface>& surface);

  const std::shared_ptr<surface::GPUDevice> device_;
  const std::shared_ptr<surface::GPUCommandQueue> queue_;
  const std::shared_ptr<surface::GPUComputePipeline> pipeline_;
  const size_t pageSize_;
  mutable std::mutex lock_;
  std::vector<Source> sources_;  // least recently used first
  std::vector<Target> targets_;  // oldest first
  int64_t encoded_ = 0, completed_ = 0, failed_ = 0, sourceBuffers_ = 0;
};

}  // namespace davoz
