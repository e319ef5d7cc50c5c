// The GPU stand-in: a scanout_copy dispatch runs on the queue's own thread and completes there,
// its bounds are enforced, no-copy buffers are page-exact and released only after the GPU let
// go, and injected faults show as they would on the platform.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "platform/surface/GPUCompute.h"

namespace surface {
namespace {

const std::string kSource = "kernel void scanout_copy(device const uint* src) {}";

// Members initialise in declaration order, which matters here: queue and pipeline are made from
// device, and memory is sized by page. The destructor body frees memory before the queue and
// device members go, so a test must let its commands finish first.
struct Rig {
  std::shared_ptr<GPUDevice> device = GPUDevice::make();
  std::shared_ptr<GPUCommandQueue> queue = device->makeCommandQueue();
  std::shared_ptr<GPUComputePipeline> pipeline = device->makeComputePipeline(kSource, "scanout_copy");
  size_t page = GPUDevice::pageSize();
  uint8_t* memory = static_cast<uint8_t*>(std::aligned_alloc(page, 2 * page));
  // A row of 4 pixels takes 16 bytes but is padded to 64, so the rows of pixels are not
  // contiguous.
  std::shared_ptr<IOSurface> surface = IOSurface::make({4, 2, 4, 0, 0, IOSurface::formatBGRA});
  ~Rig() { std::free(memory); }

  std::shared_ptr<GPUTexture> texture(int w, int h) {
    TextureDescriptor d;
    d.width = w, d.height = h, d.shaderWrite = true;
    return device->makeTexture(d, surface, 0);
  }
  // One dispatch of width × height from word `first` with `stride` words per row; the status
  // and the thread the completion ran on.
  std::pair<GPUCommandBuffer::Status, std::thread::id> run(std::shared_ptr<GPUBuffer> buffer, uint32_t first,
                                                           uint32_t stride, uint32_t w, uint32_t h) {
    auto commands = queue->commandBuffer();
    auto encoder = commands->computeCommandEncoder();
    // The order is the one the kernel reads from buffer index 1: first word, stride in words,
    // width, height. Textures are numbered separately, so texture 0 does not clash with buffer 0.
    const uint32_t p[4] = {first, stride, w, h};
    encoder->setComputePipelineState(pipeline);
    encoder->setBuffer(std::move(buffer), 0, 0);
    encoder->setBytes(p, sizeof p, 1);
    encoder->setTexture(texture(static_cast<int>(w), static_cast<int>(h)), 0);
    encoder->dispatchThreads({w, h, 1}, {32, 32, 1});
    encoder->endEncoding();
    std::promise<std::pair<GPUCommandBuffer::Status, std::thread::id>> done;
    auto result = done.get_future();
    // Added before commit so that the completion cannot be missed. It captures done by reference,
    // which holds because run blocks on the future until the handler has set the value.
    commands->addCompletedHandler([&](GPUCommandBuffer& b) { done.set_value({b.status(), std::this_thread::get_id()}); });
    commands->commit();
    return result.get();
  }
};

TEST(GPUCompute, ScanoutCopyRunsOnTheQueueThreadAndForcesAlpha) {
  Rig rig;
  ASSERT_TRUE(rig.queue && rig.pipeline);
  // Each byte holds the low 8 bits of its own offset, so an expected pixel can be worked out from
  // its position alone.
  for (size_t i = 0; i < rig.page; ++i) rig.memory[i] = static_cast<uint8_t>(i);
  auto buffer = rig.device->makeBufferNoCopy(rig.memory, rig.page, nullptr);
  // A start of 3 and a stride of 10 differ from 0 and from the width of 4, so a kernel that
  // ignored either would read the wrong words.
  auto [status, thread] = rig.run(buffer, 3, 10, 4, 2);
  EXPECT_EQ(status, GPUCommandBuffer::Status::completed);
  EXPECT_NE(thread, std::this_thread::get_id());
  ASSERT_TRUE(rig.surface->lock(true));
  const uint8_t* px = rig.surface->baseAddress();
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) {
      const uint8_t* q = px + y * rig.surface->bytesPerRow() + 4 * x;
      // Pixel (1, 1) comes from word 3 + 10 + 1 = 14, byte 56, so it must read 56, 57, 58 and then
      // 255 in place of the source's fourth byte.
      const size_t at = 4 * (3 + y * 10 + x);
      EXPECT_TRUE(q[0] == uint8_t(at) && q[1] == uint8_t(at + 1) && q[2] == uint8_t(at + 2) && q[3] == 255) << x << "," << y;
    }
  rig.surface->unlock(true);
}

TEST(GPUCompute, ReadsPastTheBufferFailTheCommand) {
  Rig rig;
  auto buffer = rig.device->makeBufferNoCopy(rig.memory, rig.page, nullptr);
  const uint32_t words = static_cast<uint32_t>(rig.page / 4);
  // The last word read is first + 1 * 4 + 3. With a 4096-byte page there are 1024 words: starting
  // at 1016 ends at 1023, the last one, while starting at 1017 reaches 1024 and fails.
  EXPECT_EQ(rig.run(buffer, words - 8, 4, 4, 2).first, GPUCommandBuffer::Status::completed);  // ends at the last word
  EXPECT_EQ(rig.run(buffer, words - 7, 4, 4, 2).first, GPUCommandBuffer::Status::error);
}

TEST(GPUCompute, NoCopyBuffersArePageExactAndReleasedAfterTheGPU) {
  Rig rig;
  // A start off the page boundary is refused, and so is a length that is not whole pages.
  EXPECT_EQ(rig.device->makeBufferNoCopy(rig.memory + 4, rig.page, nullptr), nullptr);
  EXPECT_EQ(rig.device->makeBufferNoCopy(rig.memory, rig.page - 4, nullptr), nullptr);
  std::promise<void> released;
  auto releasedFuture = released.get_future();
  auto buffer = rig.device->makeBufferNoCopy(rig.memory, 2 * rig.page, [&] { released.set_value(); });
  ASSERT_TRUE(buffer);
  // Hold the queue's thread so the command is still pending when the caller drops the buffer.
  std::promise<void> gate;
  // Shared because the handler is stored in a std::function, which needs a copyable callable, and
  // a plain future can only be moved.
  auto gateFuture = gate.get_future().share();
  auto blocker = rig.queue->commandBuffer();
  // Handlers run on the queue's worker in commit order, so waiting in this one keeps the next
  // command from starting.
  blocker->addCompletedHandler([gateFuture](GPUCommandBuffer&) { gateFuture.wait(); });
  blocker->commit();
  auto commands = rig.queue->commandBuffer();
  auto encoder = commands->computeCommandEncoder();
  encoder->setComputePipelineState(rig.pipeline);
  // No parameters or texture are bound and the status is not checked; only the command's hold on
  // the buffer matters here.
  encoder->setBuffer(buffer, 0, 0);
  encoder->dispatchThreads({1, 1, 1}, {1, 1, 1});
  encoder->endEncoding();
  commands->commit();
  buffer.reset();
  // The caller's reference is gone and the worker is still held, so a release within this time
  // would mean the pending command did not keep the buffer alive.
  EXPECT_EQ(releasedFuture.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  gate.set_value();
  // The locals commands and encoder are still in scope, so this returns only if neither keeps the
  // buffer once the command has run.
  releasedFuture.get();
}

TEST(GPUCompute, InjectedFaultsAndAnAbsentDevice) {
  Rig rig;
  // The name must be a kernel that the source defines: the first call asks for one that kSource
  // lacks, the second for one missing from the other source.
  EXPECT_EQ(rig.device->makeComputePipeline(kSource, "other"), nullptr);
  EXPECT_EQ(rig.device->makeComputePipeline("kernel void other() {}", "scanout_copy"), nullptr);
  EXPECT_EQ(rig.texture(5, 2), nullptr) << "a texture larger than its surface";
  auto buffer = rig.device->makeBufferNoCopy(rig.memory, rig.page, nullptr);
  // The count is used up by the first commit, so the same dispatch succeeds the second time.
  rig.device->failNextCommands(1);
  EXPECT_EQ(rig.run(buffer, 0, 4, 4, 2).first, GPUCommandBuffer::Status::error);
  EXPECT_EQ(rig.run(buffer, 0, 4, 4, 2).first, GPUCommandBuffer::Status::completed);
  // This flag stays set on the rig's device, so it comes after the runs, which need an encoder.
  rig.device->failEncoders = true;
  EXPECT_EQ(rig.queue->commandBuffer()->computeCommandEncoder(), nullptr);
  rig.device->failQueues = true;
  EXPECT_EQ(rig.device->makeCommandQueue(), nullptr);
  GPUDevice::setSystemDefaultAbsent(true);
  EXPECT_EQ(GPUDevice::systemDefault(), nullptr);
  // The absence is process-wide, not tied to this rig, so it is undone before other tests ask for
  // the default device.
  GPUDevice::setSystemDefaultAbsent(false);
  EXPECT_NE(GPUDevice::systemDefault(), nullptr);
}

}  // namespace
}  // namespace surface
