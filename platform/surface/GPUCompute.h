#pragma once
// A GPU compute device for the display path: command queues whose command buffers run on a
// worker thread and complete asynchronously, buffers that wrap existing memory without copying,
// textures over a surface's pixels, and compute pipelines. It runs the one kernel the display
// path uses, "scanout_copy" (see GPUKernels below), as C++ with the same bindings. Faults can be
// injected at every step (no queue, no pipeline, no buffer, no texture, no command buffer, no
// encoder, a command the device fails), and the system default device can be made absent.
//
// Stricter than the platform: a kernel that reads outside its buffer or writes outside its
// texture fails its command buffer instead of touching other memory; no-copy buffers must start
// on a page and cover whole pages.
//
// Threading: every call may come from any thread. Completion handlers run on the queue's worker
// thread, one command buffer after the other in commit order.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/surface/IOSurface.h"

namespace surface {

class GPUDevice;

// Memory the GPU reads; with a no-copy buffer the caller's pages.
class GPUBuffer {
 public:
  ~GPUBuffer();
  uint8_t* contents() const { return data_; }
  size_t length() const { return length_; }
  std::string label;

 private:
  friend class GPUDevice;
  GPUBuffer(uint8_t* data, size_t length, std::function<void()> deallocator)
      : data_(data), length_(length), deallocator_(std::move(deallocator)) {}
  uint8_t* data_;
  size_t length_;
  std::function<void()> deallocator_;
};

struct TextureDescriptor {
  enum class PixelFormat { bgra8Unorm, rgba8Unorm };
  PixelFormat pixelFormat = PixelFormat::bgra8Unorm;
  int width = 0;
  int height = 0;
  bool shaderRead = false;
  bool shaderWrite = false;
};

// A texture over plane 0 of a surface: BGRA texels are the surface's pixels.
class GPUTexture {
 public:
  int width() const { return width_; }
  int height() const { return height_; }
  const std::shared_ptr<IOSurface>& surface() const { return surface_; }

 private:
  friend class GPUDevice;
  friend struct GPUKernels;
  GPUTexture(std::shared_ptr<IOSurface> surface, int width, int height, bool writable)
      : surface_(std::move(surface)), width_(width), height_(height), writable_(writable) {}
  std::shared_ptr<IOSurface> surface_;
  int width_, height_;
  bool writable_;
};

struct GPUSize {
  uint64_t width = 1, height = 1, depth = 1;
};

// What one dispatch sees: buffers and inline bytes by index, textures by index.
struct GPUBindings {
  std::array<std::shared_ptr<GPUBuffer>, 4> buffers;
  std::array<uint64_t, 4> bufferOffsets{};
  std::array<std::vector<uint8_t>, 4> bytes;
  std::array<std::shared_ptr<GPUTexture>, 4> textures;
};

class GPUComputePipeline {
 public:
  const std::string& functionName() const { return name_; }
  int threadExecutionWidth() const { return 32; }
  int maxTotalThreadsPerThreadgroup() const { return 1024; }

 private:
  friend class GPUDevice;
  friend class GPUCommandBuffer;
  using Kernel = std::function<bool(const GPUBindings&, GPUSize grid)>;
  GPUComputePipeline(std::string name, Kernel kernel) : name_(std::move(name)), kernel_(std::move(kernel)) {}
  std::string name_;
  Kernel kernel_;
};

class GPUCommandQueue;

class GPUComputeEncoder {
 public:
  void setComputePipelineState(std::shared_ptr<GPUComputePipeline> pipeline) { pipeline_ = std::move(pipeline); }
  void setBuffer(std::shared_ptr<GPUBuffer> buffer, uint64_t offset, int index);
  void setBytes(const void* bytes, size_t length, int index);
  void setTexture(std::shared_ptr<GPUTexture> texture, int index);
  // Runs the pipeline over every position of the grid (threads outside it do not exist).
  void dispatchThreads(GPUSize grid, GPUSize threadsPerThreadgroup);
  void endEncoding();

 private:
  friend class GPUCommandBuffer;
  explicit GPUComputeEncoder(class GPUCommandBuffer& owner) : owner_(owner) {}
  GPUCommandBuffer& owner_;
  std::shared_ptr<GPUComputePipeline> pipeline_;
  GPUBindings bindings_;
  bool ended_ = false;
};

class GPUCommandBuffer : public std::enable_shared_from_this<GPUCommandBuffer> {
 public:
  enum class Status { notEnqueued, committed, completed, error };

  // None when the device is told to fail encoders or an encoder is still open.
  std::shared_ptr<GPUComputeEncoder> computeCommandEncoder();
  void addCompletedHandler(std::function<void(GPUCommandBuffer&)> handler);
  void commit();
  Status status() const { return status_.load(); }

 private:
  friend class GPUCommandQueue;
  friend class GPUComputeEncoder;
  struct Dispatch {
    std::shared_ptr<GPUComputePipeline> pipeline;
    GPUBindings bindings;
    GPUSize grid;
  };
  GPUCommandBuffer(std::shared_ptr<GPUCommandQueue> queue, bool failEncoders)
      : queue_(std::move(queue)), failEncoders_(failEncoders) {}
  void run(bool fault);

  std::shared_ptr<GPUCommandQueue> queue_;
  const bool failEncoders_;
  std::shared_ptr<GPUComputeEncoder> open_;
  std::vector<Dispatch> dispatches_;
  std::vector<std::function<void(GPUCommandBuffer&)>> handlers_;
  bool encodingFailed_ = false;
  std::atomic<Status> status_{Status::notEnqueued};
};

class GPUCommandQueue : public std::enable_shared_from_this<GPUCommandQueue> {
 public:
  ~GPUCommandQueue();
  std::string label;
  // None when the device is told to fail command buffers.
  std::shared_ptr<GPUCommandBuffer> commandBuffer();

 private:
  friend class GPUDevice;
  friend class GPUCommandBuffer;
  explicit GPUCommandQueue(std::shared_ptr<GPUDevice> device);
  void enqueue(std::shared_ptr<GPUCommandBuffer> buffer);
  void work();

  std::shared_ptr<GPUDevice> device_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<GPUCommandBuffer>> pending_;
  bool stopping_ = false;
  std::thread worker_;
};

class GPUDevice : public std::enable_shared_from_this<GPUDevice> {
 public:
  // The system's default device; none while made absent.
  static std::shared_ptr<GPUDevice> systemDefault();
  // Tests take the device away with this, as on a machine without a GPU.
  static void setSystemDefaultAbsent(bool absent);
  // A device of its own, for tests that inject faults.
  static std::shared_ptr<GPUDevice> make();

  std::shared_ptr<GPUCommandQueue> makeCommandQueue();
  // The kernel `function` of `source`: none when the source does not define it or it is not a
  // kernel this device can run.
  std::shared_ptr<GPUComputePipeline> makeComputePipeline(const std::string& source, const std::string& function);
  // Wraps [pointer, pointer + length) without copying; pointer and length must be whole pages.
  // The deallocator runs when the last user (buffer or command in flight) lets go.
  std::shared_ptr<GPUBuffer> makeBufferNoCopy(void* pointer, size_t length, std::function<void()> deallocator);
  // A texture over plane 0 of a BGRA surface, no larger than the surface.
  std::shared_ptr<GPUTexture> makeTexture(const TextureDescriptor& descriptor, std::shared_ptr<IOSurface> surface,
                                          int plane);

  static size_t pageSize();

  // Fault injection.
  std::atomic<bool> failQueues{false}, failPipelines{false}, failBuffers{false}, failTextures{false},
      failCommandBuffers{false}, failEncoders{false};
  // The next n committed command buffers end in error without running.
  void failNextCommands(int n) { failCommands_ = n; }
  int64_t commandsRun() const { return commandsRun_.load(); }

 private:
  friend class GPUCommandQueue;
  GPUDevice() = default;
  std::atomic<int> failCommands_{0};
  std::atomic<int64_t> commandsRun_{0};
};

// The kernels the stand-in can run, in C++.
struct GPUKernels {
  // scanout_copy: buffer 0 the source as 32-bit words; buffer 1 four 32-bit values (index of the
  // first pixel in words, stride in words, width, height); texture 0 written. Each grid position
  // (x, y) inside width × height reads word first + y × stride + x as bytes b0..b3 and writes the
  // texel (red b2, green b1, blue b0, alpha 1). False when a read or write falls outside.
  static bool scanoutCopy(const GPUBindings& bindings, GPUSize grid);
};

}  // namespace surface
