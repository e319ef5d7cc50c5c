/*
 * Carries out GPU-style compute commands on the CPU. An encoder gathers bindings and copies them
 * into its command buffer at each dispatch; commit passes the buffer to its queue, whose single
 * worker thread runs buffers in the order they were enqueued by calling the pipeline's kernel as
 * an ordinary function. Mistakes made while encoding are remembered and appear as an error status
 * after the run. The device's fail settings make creation calls return null or commands fault on
 * request.
 */
#include "platform/surface/GPUCompute.h"

#include <unistd.h>

#include <cstring>

#include "base/Worker.h"

namespace surface {

namespace {
std::atomic<bool> defaultAbsent{false};

// Reads the 32-bit word at a word index, so index 3 covers bytes 12 to 15; the caller checks the
// size first. memcpy avoids needing the bytes to be aligned.
uint32_t word(const std::vector<uint8_t>& bytes, size_t index) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + 4 * index, 4);
  return v;
}
}  // namespace

GPUBuffer::~GPUBuffer() {
  // The last reference may go when a finished command clears its dispatches, so the deallocator
  // can run on a queue's worker thread.
  if (deallocator_) deallocator_();
}

void GPUComputeEncoder::setBuffer(std::shared_ptr<GPUBuffer> buffer, uint64_t offset, int index) {
  // Buffers, bytes and textures have separate slots 0 to 3, so setBytes at 1 leaves buffer 1 in
  // place. Other indexes are ignored without failing the command.
  if (index < 0 || index >= 4) return;
  bindings_.buffers[index] = std::move(buffer);
  bindings_.bufferOffsets[index] = offset;
}

void GPUComputeEncoder::setBytes(const void* bytes, size_t length, int index) {
  if (index < 0 || index >= 4) return;
  const auto* p = static_cast<const uint8_t*>(bytes);
  bindings_.bytes[index].assign(p, p + length);
}

void GPUComputeEncoder::setTexture(std::shared_ptr<GPUTexture> texture, int index) {
  if (index < 0 || index >= 4) return;
  bindings_.textures[index] = std::move(texture);
}

void GPUComputeEncoder::dispatchThreads(GPUSize grid, GPUSize threadsPerThreadgroup) {
  const uint64_t group = threadsPerThreadgroup.width * threadsPerThreadgroup.height * threadsPerThreadgroup.depth;
  if (ended_ || !pipeline_ || group == 0 || group > uint64_t(pipeline_->maxTotalThreadsPerThreadgroup())) {
    owner_.encodingFailed_ = true;  // the platform's validation would stop here
    return;
  }
  // The bindings are copied, so later set calls affect later dispatches only, and the shared
  // pointers in the copy keep the resources alive until the command has run.
  owner_.dispatches_.push_back({pipeline_, bindings_, grid});
}

void GPUComputeEncoder::endEncoding() {
  ended_ = true;
  // What the dispatches need is in the command buffer now.
  bindings_ = GPUBindings{};
  pipeline_.reset();
  // Clearing open_ lets the command buffer make another encoder. It may also drop the last
  // reference to this one, so it has to stay the final statement.
  if (owner_.open_.get() == this) owner_.open_.reset();
}

std::shared_ptr<GPUComputeEncoder> GPUCommandBuffer::computeCommandEncoder() {
  // One encoder may be open at a time, and none can be made once the buffer is committed.
  if (failEncoders_ || open_ || status_.load() != Status::notEnqueued) return nullptr;
  open_ = std::shared_ptr<GPUComputeEncoder>(new GPUComputeEncoder(*this));
  return open_;
}

void GPUCommandBuffer::addCompletedHandler(std::function<void(GPUCommandBuffer&)> handler) {
  handlers_.push_back(std::move(handler));
}

void GPUCommandBuffer::commit() {
  Status expected = Status::notEnqueued;
  // The exchange succeeds for the first commit alone, so a repeated call cannot enqueue the buffer
  // twice.
  if (!status_.compare_exchange_strong(expected, Status::committed)) return;
  // An encoder left open is a programming error on the platform; here the command fails.
  if (open_) encodingFailed_ = true;
  queue_->enqueue(shared_from_this());
}

// Dispatches run in order until a kernel returns false; what earlier ones wrote stays written.
// With no dispatches and no failure the command completes.
void GPUCommandBuffer::run(bool fault) {
  bool ok = !fault && !encodingFailed_;
  for (const auto& d : dispatches_) {
    if (!ok) break;
    ok = d.pipeline->kernel_(d.bindings, d.grid);
  }
  // Resources are let go once the GPU is done with them, before the handlers run.
  dispatches_.clear();
  // The status is final before the handlers run, so they can read the outcome from the buffer they
  // are given.
  status_ = ok ? Status::completed : Status::error;
  // Moving the handlers to a local frees their captures on return, which breaks the cycle when a
  // handler holds this buffer.
  auto handlers = std::move(handlers_);
  for (auto& h : handlers) h(*this);
}

GPUCommandQueue::GPUCommandQueue(std::shared_ptr<GPUDevice> device) : device_(std::move(device)) {
  worker_ = std::thread([this] { work(); });
}

GPUCommandQueue::~GPUCommandQueue() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Set under the lock so the worker cannot miss it between checking its condition and going to
    // sleep.
    stopping_ = true;
  }
  ready_.notify_all();
  base::joinOrReap(worker_);
}

std::shared_ptr<GPUCommandBuffer> GPUCommandQueue::commandBuffer() {
  if (device_->failCommandBuffers.load()) return nullptr;
  // The encoder setting is read when the buffer is made; changing it later does not affect this
  // buffer.
  return std::shared_ptr<GPUCommandBuffer>(new GPUCommandBuffer(shared_from_this(), device_->failEncoders.load()));
}

void GPUCommandQueue::enqueue(std::shared_ptr<GPUCommandBuffer> buffer) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    pending_.push_back(std::move(buffer));
  }
  ready_.notify_all();
}

void GPUCommandQueue::work() {
  for (;;) {
    std::shared_ptr<GPUCommandBuffer> next;
    {
      std::unique_lock<std::mutex> guard(lock_);
      ready_.wait(guard, [&] { return stopping_ || !pending_.empty(); });
      if (pending_.empty()) return;  // stopping, everything committed has run
      next = std::move(pending_.front());
      pending_.pop_front();
    }
    int faults = device_->failCommands_.load();
    bool fault = false;
    // Takes one requested fault if any is left. With failCommands_ at 2, the next two commands
    // fault and the third runs normally. A failed exchange reloads faults, so queues sharing the
    // device never use the same one twice.
    while (faults > 0 && !(fault = device_->failCommands_.compare_exchange_weak(faults, faults - 1))) {
    }
    // Counted before the run, so a completion handler already sees its own command included;
    // faulted commands count too.
    device_->commandsRun_++;
    // The command buffer holds the queue; break that cycle before running the handlers.
    auto queue = std::move(next->queue_);
    next->run(fault);
    next.reset();
    // When nobody else holds the queue, dropping it destroys this object (the destructor
    // detaches this thread): touch nothing of it afterwards.
    const bool last = queue.use_count() == 1;
    queue.reset();
    if (last) return;
  }
}

std::shared_ptr<GPUDevice> GPUDevice::systemDefault() {
  static std::shared_ptr<GPUDevice> device = make();
  // The shared device outlives a period of absence: once the flag is cleared, callers get the same
  // object again.
  return defaultAbsent.load() ? nullptr : device;
}

void GPUDevice::setSystemDefaultAbsent(bool absent) { defaultAbsent = absent; }

std::shared_ptr<GPUDevice> GPUDevice::make() { return std::shared_ptr<GPUDevice>(new GPUDevice()); }

size_t GPUDevice::pageSize() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

std::shared_ptr<GPUCommandQueue> GPUDevice::makeCommandQueue() {
  if (failQueues.load()) return nullptr;
  return std::shared_ptr<GPUCommandQueue>(new GPUCommandQueue(shared_from_this()));
}

std::shared_ptr<GPUComputePipeline> GPUDevice::makeComputePipeline(const std::string& source,
                                                                   const std::string& function) {
  if (failPipelines.load()) return nullptr;
  // The source is searched, not compiled: it must contain the text "kernel void scanout_copy("
  // with this spacing. The work itself is done by GPUKernels::scanoutCopy, so editing the kernel's
  // body in the source changes nothing here.
  if (source.find("kernel void " + function + "(") == std::string::npos) return nullptr;
  if (function != "scanout_copy") return nullptr;
  return std::shared_ptr<GPUComputePipeline>(new GPUComputePipeline(function, GPUKernels::scanoutCopy));
}

std::shared_ptr<GPUBuffer> GPUDevice::makeBufferNoCopy(void* pointer, size_t length,
                                                       std::function<void()> deallocator) {
  const size_t page = pageSize();
  // Address and length must both be whole pages: with 4096-byte pages a length of 8192 passes and
  // 6000 is refused. On refusal the deallocator is not called, so the memory stays with the
  // caller.
  if (failBuffers.load() || !pointer || length == 0 || reinterpret_cast<uintptr_t>(pointer) % page != 0 ||
      length % page != 0) {
    return nullptr;
  }
  return std::shared_ptr<GPUBuffer>(new GPUBuffer(static_cast<uint8_t*>(pointer), length, std::move(deallocator)));
}

std::shared_ptr<GPUTexture> GPUDevice::makeTexture(const TextureDescriptor& d, std::shared_ptr<IOSurface> surface,
                                                   int plane) {
  // The texture may be smaller than the surface but never larger, a bound the kernel relies on
  // when it writes.
  if (failTextures.load() || !surface || plane != 0 || d.pixelFormat != TextureDescriptor::PixelFormat::bgra8Unorm ||
      surface->bytesPerElement() != 4 || d.width < 1 || d.height < 1 || d.width > surface->width() ||
      d.height > surface->height()) {
    return nullptr;
  }
  return std::shared_ptr<GPUTexture>(new GPUTexture(std::move(surface), d.width, d.height, d.shaderWrite));
}

bool GPUKernels::scanoutCopy(const GPUBindings& b, GPUSize grid) {
  const auto& source = b.buffers[0];
  const auto& texture = b.textures[0];
  if (!source || !texture || !texture->writable_ || b.bytes[1].size() < 16) return false;
  // The four words count pixels, not bytes. They are widened to 64 bits so that the index
  // arithmetic below does not wrap at 32.
  const uint64_t first = word(b.bytes[1], 0), stride = word(b.bytes[1], 1);
  const uint64_t width = word(b.bytes[1], 2), height = word(b.bytes[1], 3);
  const uint64_t offset = b.bufferOffsets[0];
  // Checked before the subtraction, which would wrap to a huge length for an offset past the end.
  if (offset > source->length()) return false;
  const uint64_t words = (source->length() - offset) / 4;
  const uint8_t* src = source->contents() + offset;
  IOSurface& s = *texture->surface_;
  uint8_t* dst = s.data_.data();
  for (uint64_t y = 0; y < grid.height; ++y) {
    for (uint64_t x = 0; x < grid.width; ++x) {
      // Threads outside the image do nothing, so a grid larger than the image is allowed.
      if (x >= width || y >= height) continue;
      // With first 2 and stride 10, the pixel x 3, y 1 is word 2 + 10 + 3 = 15, at byte 60 of src.
      const uint64_t at = first + y * stride + x;
      if (at >= words) return false;
      // A texture too small for the image fails the command when the first pixel outside it is
      // reached; pixels copied before that remain.
      if (x >= uint64_t(texture->width_) || y >= uint64_t(texture->height_)) return false;
      const uint8_t* p = src + 4 * at;
      // Destination rows advance by the surface's own bytesPerRow, which need not equal four times
      // the width.
      uint8_t* q = dst + y * uint64_t(s.bytesPerRow()) + 4 * x;
      // BGRA8 texel of (red p[2], green p[1], blue p[0], alpha 1).
      q[0] = p[0];
      q[1] = p[1];
      q[2] = p[2];
      // The source's fourth byte is ignored and the result is made opaque.
      q[3] = 255;
    }
  }
  return true;
}

}  // namespace surface
