// The zero-copy scan-out blitter on the GPU stand-in: pixels land opaque at the right place from
// a mid-page base, bad requests are refused without counting, the buffer and texture caches,
// owners kept alive while the GPU may read, and every failure path with its counter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "vmm/display/vdisplay/MetalScanoutBlitter.h"

namespace davoz {
namespace {

using surface::GPUDevice;
using surface::IOSurface;
constexpr size_t kPage = 4096;

// Page-aligned "guest memory".
struct Pages {
  // `size` must stay declared before `bytes`, whose initializer reads it. A whole number of pages
  // also meets aligned_alloc's rule that the size be a multiple of the alignment.
  explicit Pages(size_t pages) : size(pages * kPage), bytes(static_cast<uint8_t*>(std::aligned_alloc(kPage, size))) {
    // The low byte of i * 7 repeats every 256 bytes, so the page number is added to tell pages
    // apart: byte 0 is 0, byte 4096 is 1. A copy taken from the wrong page then shows up as wrong
    // pixels.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  }
  ~Pages() { std::free(bytes); }
  size_t size;
  uint8_t* bytes;
};

std::shared_ptr<IOSurface> makeSurface(int w, int h) {
  return IOSurface::make({w, h, 4, 0, 0, IOSurface::formatBGRA});
}

// encode, then wait for the completion; nullopt when encode answered false.
std::optional<bool> copy(MetalScanoutBlitter& b, const uint8_t* base, int64_t length, std::shared_ptr<void> owner,
                         int64_t offset, int64_t stride, int w, int h, const std::shared_ptr<IOSurface>& into) {
  // The completion shares ownership of the promise, so the promise lives as long as the callback
  // does, whichever thread runs it.
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  if (!b.encode(base, length, std::move(owner), offset, stride, w, h, into, [done](bool ok) { done->set_value(ok); }))
    return std::nullopt;
  // Blocks until the completion runs, so an accepted request whose completion never came would
  // hang the test here. The value tells a finished copy (true) from one that was accepted and then
  // failed (false).
  return result.get();
}

TEST(MetalScanoutBlitter, CopiesFromAMidPageBaseWithAlphaForcedAndNothingOutside) {
  auto blitter = MetalScanoutBlitter::make(GPUDevice::make(), kPage);
  ASSERT_TRUE(blitter);
  Pages mem(4);
  const uint8_t* base = mem.bytes + 100;  // delta 100 into the first page
  const int w = 37, h = 21;
  // The stride is 37 * 4 + 12 = 160 bytes, so rows carry padding that must not reach the surface.
  // The last row ends at 64 + 20 * 160 + 148 = 3412 bytes from `base`, well inside the length
  // passed.
  const int64_t offset = 64, stride = w * 4 + 12;
  auto into = makeSurface(50, 30);
  auto owner = std::make_shared<int>(0);
  ASSERT_EQ(copy(*blitter, base, mem.size - 100, owner, offset, stride, w, h, into), true);
  EXPECT_EQ(blitter->encoded(), 1);
  EXPECT_EQ(blitter->completed(), 1);
  EXPECT_EQ(blitter->failed(), 0);

  ASSERT_TRUE(into->lock(true));
  const uint8_t* px = into->baseAddress();
  for (int y = 0; y < into->height(); ++y) {
    for (int x = 0; x < into->width(); ++x) {
      // Rows are located by the surface's own bytesPerRow, which need not equal width * 4.
      const uint8_t* q = px + y * into->bytesPerRow() + x * 4;
      if (x < w && y < h) {
        const uint8_t* p = base + offset + y * stride + x * 4;
        ASSERT_TRUE(q[0] == p[0] && q[1] == p[1] && q[2] == p[2] && q[3] == 255) << x << "," << y;
      } else {
        // Alpha must be 0 here too: forcing it to 255 applies only within the 37x21 frame, not to
        // the rest of the 50x30 surface.
        ASSERT_TRUE(q[0] == 0 && q[1] == 0 && q[2] == 0 && q[3] == 0) << "outside " << x << "," << y;
      }
    }
  }
  into->unlock(true);
}

TEST(MetalScanoutBlitter, RefusesBadRequestsWithoutCountingOrCompleting) {
  auto blitter = MetalScanoutBlitter::make(GPUDevice::make(), kPage);
  Pages mem(2);
  const int w = 16, h = 8;
  // The last row needs only its pixels, not a full stride. Here that makes 64 * 7 + 64 = 512
  // bytes.
  const int64_t stride = w * 4, need = stride * (h - 1) + w * 4;
  auto into = makeSurface(w, h);
  struct Case {
    const char* what;
    int64_t length, offset, stride;
    int w, h;
    std::shared_ptr<IOSurface> into;
  };
  // Each row spoils a request that would otherwise fit. Offset 2 gets 4 spare bytes, so it ends at
  // 514 of 516 and only its alignment can refuse it. The last stride is a multiple of 4, so it
  // passes a word check, but multiplying it by the 7 rows before the last overflows int64_t.
  const Case cases[] = {
      {"stride one pixel short", need, 0, stride - 4, w, h, into},
      {"odd offset", need + 4, 2, stride, w, h, into},
      {"offset not a word", need + 4, 6, stride, w, h, into},
      {"negative offset", need, -4, stride, w, h, into},
      {"length one byte short", need - 1, 0, stride, w, h, into},
      {"no width", need, 0, stride, 0, h, into},
      {"surface narrower", need, 0, stride, w, h, makeSurface(w - 1, h)},
      {"surface lower", need, 0, stride, w, h, makeSurface(w, h - 1)},
      {"overflowing stride", need, 0, INT64_MAX / 4 * 4, w, h, into},
  };
  bool called = false;
  for (const auto& c : cases) {
    EXPECT_FALSE(blitter->encode(mem.bytes, c.length, nullptr, c.offset, c.stride, c.w, c.h, c.into,
                                 [&](bool) { called = true; }))
        << c.what;
  }
  // Exactly 512 bytes are accepted, so the limit is not off by one. This is the one request the
  // counters below may show: the refused ones left no encode, failure or source buffer behind.
  EXPECT_EQ(copy(*blitter, mem.bytes, need, nullptr, 0, stride, w, h, into), true);  // the edge itself
  EXPECT_EQ(blitter->encoded(), 1);
  EXPECT_EQ(blitter->failed(), 0);
  EXPECT_EQ(blitter->sourceBuffers(), 1);
  EXPECT_FALSE(called);
}

TEST(MetalScanoutBlitter, CachesFourSourcesAndKeepsOwnersUntilPushedOut) {
  auto blitter = MetalScanoutBlitter::make(GPUDevice::make(), kPage);
  Pages mem(8);
  auto into = makeSurface(8, 8);
  // A weak pointer watches the owner without keeping it alive, so after the inner scope only the
  // blitter can be holding it.
  std::weak_ptr<int> firstOwner;
  {
    auto owner = std::make_shared<int>(1);
    firstOwner = owner;
    ASSERT_EQ(copy(*blitter, mem.bytes, kPage, owner, 0, 32, 8, 8, into), true);
    ASSERT_EQ(copy(*blitter, mem.bytes, kPage, owner, 0, 32, 8, 8, into), true);
  }
  EXPECT_EQ(blitter->sourceBuffers(), 1) << "the same (owner, base, length) made a second buffer";
  EXPECT_FALSE(firstOwner.expired()) << "the cached buffer must keep its owner";
  // Four new sources, each with its own page and owner, fill the cache of four. The first one
  // falls out and its owner is released, while sourceBuffers() goes on counting buffers made: 1 +
  // 4 = 5.
  for (int i = 1; i <= 4; ++i) {
    ASSERT_EQ(copy(*blitter, mem.bytes + i * kPage, kPage, std::make_shared<int>(i), 0, 32, 8, 8, into), true);
  }
  EXPECT_EQ(blitter->sourceBuffers(), 5);
  EXPECT_EQ(blitter->cachedSources(), 4u);
  EXPECT_TRUE(firstOwner.expired()) << "the oldest source was pushed out";
}

TEST(MetalScanoutBlitter, FailuresCountAndTheGPUErrorCompletesFalse) {
  auto device = GPUDevice::make();
  auto blitter = MetalScanoutBlitter::make(device, kPage);
  Pages mem(2);
  auto into = makeSurface(8, 8);

  // This failure comes after encode has accepted the work, so it counts as encoded and reaches the
  // caller through the completion. The later ones are refused by encode itself and give nullopt.
  device->failNextCommands(1);
  EXPECT_EQ(copy(*blitter, mem.bytes, kPage, nullptr, 0, 32, 8, 8, into), false);
  EXPECT_EQ(blitter->encoded(), 1);
  EXPECT_EQ(blitter->completed(), 0);
  EXPECT_EQ(blitter->failed(), 1);

  device->failTextures = true;
  // A surface not used before, because the texture for `into` may already be cached and then the
  // device would not be asked for one.
  EXPECT_EQ(copy(*blitter, mem.bytes, kPage, nullptr, 0, 32, 8, 8, makeSurface(9, 9)), std::nullopt);
  device->failTextures = false;
  device->failCommandBuffers = true;
  EXPECT_EQ(copy(*blitter, mem.bytes, kPage, nullptr, 0, 32, 8, 8, into), std::nullopt);
  device->failCommandBuffers = false;
  device->failEncoders = true;
  EXPECT_EQ(copy(*blitter, mem.bytes, kPage, nullptr, 0, 32, 8, 8, into), std::nullopt);
  device->failEncoders = false;
  device->failBuffers = true;
  // A new base for the same reason: the buffer for `mem.bytes` is cached from the first copy, so
  // it would not reach the failing allocation.
  EXPECT_EQ(copy(*blitter, mem.bytes + kPage, kPage, nullptr, 0, 32, 8, 8, into), std::nullopt);
  device->failBuffers = false;
  // One GPU error plus four refusals: texture, command buffer, encoder and buffer.
  EXPECT_EQ(blitter->failed(), 5);
  // The same blitter works again once the device does, so no failure leaves it unusable.
  EXPECT_EQ(copy(*blitter, mem.bytes, kPage, nullptr, 0, 32, 8, 8, into), true);
  EXPECT_EQ(blitter->completed(), 1);
}

TEST(MetalScanoutBlitter, CreationNeedsADeviceAQueueAndThePipeline) {
  GPUDevice::setSystemDefaultAbsent(true);
  EXPECT_EQ(MetalScanoutBlitter::make(GPUDevice::systemDefault(), kPage), nullptr);
  // The switch is static and outlasts this test, so it must be put back for whatever asks for the
  // default device next.
  GPUDevice::setSystemDefaultAbsent(false);
  EXPECT_NE(MetalScanoutBlitter::make(GPUDevice::systemDefault(), kPage), nullptr);
  auto device = GPUDevice::make();
  device->failQueues = true;
  EXPECT_EQ(MetalScanoutBlitter::make(device, kPage), nullptr);
  device->failQueues = false;
  device->failPipelines = true;
  EXPECT_EQ(MetalScanoutBlitter::make(device, kPage), nullptr);
  device->failPipelines = false;
  // The device works again at this point, so the page size alone is what gets refused; 3000 is not
  // a power of two.
  EXPECT_EQ(MetalScanoutBlitter::make(device, 3000), nullptr);
}

}  // namespace
}  // namespace davoz
