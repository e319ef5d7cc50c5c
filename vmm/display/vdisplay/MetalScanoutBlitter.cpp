/*
 * Turns a guest picture in host memory into one compute dispatch that writes a surface. encode
 * checks the geometry, fetches a buffer over the guest pages and a texture over the surface from
 * two small caches, then commits the kernel with the picture's position and stride as parameters.
 * The result comes back through the command buffer's completion handler, which updates the
 * counters before calling the caller. The object must be owned by a shared_ptr, as make arranges,
 * because that handler refers to it weakly.
 */
#include "vmm/display/vdisplay/MetalScanoutBlitter.h"

#include <algorithm>
#include <cstdint>

namespace davoz {

// p holds the first word's index, the stride in words, the width and the height, in the order
// encode fills params. Unpacking puts the lowest byte in c.x, so the word 0xFF112233 gives blue
// 0x33 in c.x and red 0x11 in c.z, hence the reversed order in the write.
const char* const MetalScanoutBlitter::kernelSource = R"(#include <metal_stdlib>
using namespace metal;

// One thread per pixel: the guest's B, G, R, X word into an opaque texel.
kernel void scanout_copy(device const uint* src [[buffer(0)]],
                         constant uint4& p [[buffer(1)]],
                         texture2d<half, access::write> dst [[texture(0)]],
                         uint2 gid [[thread_position_in_grid]]) {
  if (gid.x >= p.z || gid.y >= p.w) return;
  float4 c = unpack_unorm4x8_to_float(src[p.x + gid.y * p.y + gid.x]);
  dst.write(half4(half(c.z), half(c.y), half(c.x), 1.0h), gid);
}
)";

std::shared_ptr<MetalScanoutBlitter> MetalScanoutBlitter::make(std::shared_ptr<surface::GPUDevice> device,
                                                               size_t pageSize) {
  // sourceLocked aligns addresses with the mask pageSize - 1, which works only for a power of two.
  if (!device || pageSize == 0 || (pageSize & (pageSize - 1)) != 0) return nullptr;
  auto queue = device->makeCommandQueue();
  if (!queue) return nullptr;
  auto pipeline = device->makeComputePipeline(kernelSource, "scanout_copy");
  if (!pipeline) return nullptr;
  queue->label = "pivla.scanout";
  return std::shared_ptr<MetalScanoutBlitter>(
      new MetalScanoutBlitter(std::move(device), std::move(queue), std::move(pipeline), pageSize));
}

// Returns a pointer into sources_, valid only until the vector next changes, so the caller must
// copy what it needs before releasing lock_.
const MetalScanoutBlitter::Source* MetalScanoutBlitter::sourceLocked(const uint8_t* base, int64_t length,
                                                                      const std::shared_ptr<void>& owner) {
  for (size_t i = 0; i < sources_.size(); ++i) {
    const Source& s = sources_[i];
    if (s.owner == owner && s.base == base && s.length == length) {
      // Moves the hit to the back, leaving the least recently used entry in front for eviction: a
      // hit on B turns A, B, C, D into A, C, D, B.
      std::rotate(sources_.begin() + static_cast<std::ptrdiff_t>(i),
                  sources_.begin() + static_cast<std::ptrdiff_t>(i) + 1, sources_.end());
      return &sources_.back();
    }
  }
  const uintptr_t address = reinterpret_cast<uintptr_t>(base);
  const uintptr_t aligned = address & ~(uintptr_t(pageSize_) - 1);
  if (aligned == 0) return nullptr;
  const uint64_t delta = address - aligned;
  // Rounds the span out to whole pages. With 0x4000-byte pages, base 0x10005010 and length 0x8000,
  // aligned is 0x10004000, delta is 0x1010 and bytes is 0xC000.
  const uint64_t bytes = (delta + static_cast<uint64_t>(length) + pageSize_ - 1) / pageSize_ * pageSize_;
  // The buffer keeps the owner (and so the guest pages) until the GPU has let go of it.
  auto buffer = device_->makeBufferNoCopy(reinterpret_cast<void*>(aligned), bytes, [owner] {});
  if (!buffer) return nullptr;
  buffer->label = "guest scanout blob";
  const bool full = sources_.size() >= maxSources;
  sources_.push_back({owner, base, length, std::move(buffer), static_cast<int64_t>(delta)});
  ++sourceBuffers_;
  if (full) sources_.erase(sources_.begin());
  return &sources_.back();
}

std::shared_ptr<surface::GPUTexture> MetalScanoutBlitter::targetLocked(
    const std::shared_ptr<surface::IOSurface>& surface) {
  // A hit does not reorder the list, so eviction goes by age. The entry keeps its surface alive,
  // so a new surface cannot reuse the address and match an old texture.
  for (const Target& t : targets_) {
    if (t.surface == surface) return t.texture;
  }
  surface::TextureDescriptor d;
  d.pixelFormat = surface::TextureDescriptor::PixelFormat::bgra8Unorm;
  d.width = surface->width();
  d.height = surface->height();
  d.shaderRead = true;
  d.shaderWrite = true;
  auto texture = device_->makeTexture(d, surface, 0);
  if (!texture) return nullptr;
  const bool full = targets_.size() >= maxTargets;
  targets_.push_back({surface, texture});
  if (full) targets_.erase(targets_.begin());
  return texture;
}

bool MetalScanoutBlitter::encode(const uint8_t* base, int64_t length, std::shared_ptr<void> owner, int64_t offset,
                                 int64_t stride, int width, int height,
                                 const std::shared_ptr<surface::IOSurface>& into,
                                 std::function<void(bool)> completion) {
  // Offset and stride must be multiples of 4 because the kernel indexes the buffer in 32-bit
  // words.
  if (width < 1 || height < 1 || offset < 0 || offset % 4 != 0 || stride % 4 != 0 || stride < int64_t{width} * 4 ||
      !base || !into || into->width() < width || into->height() < height) {
    return false;
  }
  // Sizes are bounded by the checks above only from below: compare without overflow.
  const int64_t lastRow = int64_t{height} - 1;
  if (lastRow > 0 && stride > (INT64_MAX - offset - int64_t{width} * 4) / lastRow) return false;
  // The last row needs only its pixels, not a full stride: 1920 × 1080 with stride 8192 and offset
  // 0 needs 8192 * 1079 + 7680 = 8,846,848 bytes.
  if (length < offset + stride * lastRow + int64_t{width} * 4) return false;

  std::shared_ptr<surface::GPUBuffer> buffer;
  std::shared_ptr<surface::GPUTexture> texture;
  int64_t delta = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (const Source* s = sourceLocked(base, length, owner)) {
      buffer = s->buffer;
      delta = s->delta;
    }
    texture = targetLocked(into);
  }
  // Must be called without lock_ held. Calls refused by the argument checks above do not reach it
  // and are not counted.
  auto countFailure = [this] {
    std::lock_guard<std::mutex> guard(lock_);
    ++failed_;
  };
  std::shared_ptr<surface::GPUCommandBuffer> commands = buffer && texture ? queue_->commandBuffer() : nullptr;
  std::shared_ptr<surface::GPUComputeEncoder> encoder = commands ? commands->computeCommandEncoder() : nullptr;
  if (!encoder) {
    countFailure();
    return false;
  }
  const uint64_t first = static_cast<uint64_t>(offset + delta);
  // The kernel's parameters are 32-bit word counts; 0x3FFFFFFFF / 4 is 0xFFFFFFFF, the largest
  // index that fits.
  if (first > 0x3FFFFFFFFull || static_cast<uint64_t>(stride) / 4 > 0xFFFFFFFFull) {
    // Metal requires an encoder to be ended before it is released, even when nothing was
    // dispatched.
    encoder->endEncoding();
    return false;
  }
  const uint32_t params[4] = {static_cast<uint32_t>(first / 4), static_cast<uint32_t>(stride / 4),
                              static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  encoder->setComputePipelineState(pipeline_);
  encoder->setBuffer(buffer, 0, 0);
  encoder->setBytes(params, sizeof params, 1);
  encoder->setTexture(texture, 0);
  const int w = pipeline_->threadExecutionWidth();
  // Fills the threadgroup in whole rows of the execution width: a width of 32 and a limit of 1024
  // give 32 × 32. dispatchThreads allows partial groups at the edges, so the picture's size need
  // not be a multiple.
  const int h = std::max(1, pipeline_->maxTotalThreadsPerThreadgroup() / w);
  encoder->dispatchThreads({static_cast<uint64_t>(width), static_cast<uint64_t>(height), 1},
                           {static_cast<uint64_t>(w), static_cast<uint64_t>(h), 1});
  encoder->endEncoding();
  std::weak_ptr<MetalScanoutBlitter> weak = weak_from_this();
  commands->addCompletedHandler([weak, completion = std::move(completion)](surface::GPUCommandBuffer& done) {
    const bool ok = done.status() == surface::GPUCommandBuffer::Status::completed;
    // The counter's lock is released before completion runs, so the callback may call back into
    // the blitter. It runs even if the blitter is already gone.
    if (auto self = weak.lock()) {
      std::lock_guard<std::mutex> guard(self->lock_);
      ++(ok ? self->completed_ : self->failed_);
    }
    if (completion) completion(ok);
  });
  commands->commit();
  // The GPU may finish before this point, so completed() can briefly exceed encoded().
  std::lock_guard<std::mutex> guard(lock_);
  ++encoded_;
  return true;
}

int64_t MetalScanoutBlitter::encoded() const {
  std::lock_guard<std::mutex> guard(lock_);
  return encoded_;
}
int64_t MetalScanoutBlitter::completed() const {
  std::lock_guard<std::mutex> guard(lock_);
  return completed_;
}
int64_t MetalScanoutBlitter::failed() const {
  std::lock_guard<std::mutex> guard(lock_);
  return failed_;
}
// Counts the buffers made over the object's lifetime, so a rising number means cache misses;
// cachedSources is the current size.
int64_t MetalScanoutBlitter::sourceBuffers() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sourceBuffers_;
}
size_t MetalScanoutBlitter::cachedSources() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sources_.size();
}

}  // namespace davoz
