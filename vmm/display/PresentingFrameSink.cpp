#include "vmm/display/PresentingFrameSink.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/Thread.h"

namespace davoz {

namespace {
// Buffers kept for reuse: one being filled, one pending, one being presented, one a presenter
// keeps.
constexpr size_t kSpareBuffers = 4;
}  // namespace

PresentingFrameSink::~PresentingFrameSink() { stop(); }

void PresentingFrameSink::start() {
  std::lock_guard guard(lock_);
  if (running_ || stopped_) return;
  running_ = true;
  thread_ = base::startThread("frames", base::QoS::userInteractive, [this] { run(); });
  threadId_ = thread_.get_id();
}

void PresentingFrameSink::stop() {
  {
    std::lock_guard guard(lock_);
    stopped_ = true;
    if (!running_) {
      pending_.reset();
      return;
    }
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  std::lock_guard guard(lock_);
  running_ = false;
  pending_.reset();
  presented_.notify_all();
}

void PresentingFrameSink::addPresenter(Presenter presenter) {
  std::lock_guard guard(lock_);
  presenters_.push_back(std::make_shared<const Presenter>(std::move(presenter)));
}

std::shared_ptr<PresentingFrameSink::Frame> PresentingFrameSink::takeBufferLocked() {
  // A buffer nobody else holds can be written; one a presenter still keeps cannot.
  for (auto it = spare_.begin(); it != spare_.end(); ++it) {
    if (it->use_count() == 1) {
      auto buffer = std::move(*it);
      spare_.erase(it);
      return buffer;
    }
  }
  return std::make_shared<Frame>();
}

void PresentingFrameSink::frame(std::span<const uint8_t> pixels, int width, int height) {
  if (width <= 0 || height <= 0) return;
  const size_t area = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (area > pixels.size() / 4) return;
  const size_t bytes = area * 4;

  std::shared_ptr<Frame> buffer;
  {
    std::lock_guard guard(lock_);
    if (stopped_) return;
    buffer = takeBufferLocked();
  }
  // The copy out of the device's memory, on the device's thread and outside the sink's lock so
  // that two devices, or a device and the presenter thread, do not wait on each other's copy.
  buffer->pixels.resize(bytes);
  std::memcpy(buffer->pixels.data(), pixels.data(), bytes);
  buffer->width = width;
  buffer->height = height;
  {
    std::lock_guard guard(lock_);
    if (stopped_) return;
    buffer->number = ++handedIn_;
    if (pending_) {
      ++dropped_;
      spare_.push_back(std::move(pending_));
    }
    pending_ = std::move(buffer);
  }
  wake_.notify_one();
}

void PresentingFrameSink::drain() {
  std::unique_lock guard(lock_);
  if (!running_ || stopping_ || std::this_thread::get_id() == threadId_) return;
  const uint64_t target = handedIn_;
  presented_.wait(guard, [&] { return presentedUpTo_ >= target || stopping_; });
}

uint64_t PresentingFrameSink::framesDropped() const {
  std::lock_guard guard(lock_);
  return dropped_;
}

void PresentingFrameSink::run() {
  for (;;) {
    std::shared_ptr<Frame> frame;
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [this] { return stopping_ || pending_; });
      if (stopping_) break;
    }
    std::vector<std::shared_ptr<const Presenter>> presenters;
    {
      std::lock_guard guard(lock_);
      frame = std::move(pending_);
      presenters = presenters_;
    }
    if (frame) {
      const std::shared_ptr<const Frame> shown = frame;
      for (const auto& presenter : presenters) (*presenter)(shown);
    }
    std::lock_guard guard(lock_);
    if (frame) {
      presentedUpTo_ = std::max(presentedUpTo_, frame->number);
      spare_.push_back(std::move(frame));
      if (spare_.size() > kSpareBuffers) {
        // Let go first of the buffers presenters still keep: they free them when done.
        auto kept = std::find_if(spare_.begin(), spare_.end(), [](const auto& b) { return b.use_count() > 1; });
        spare_.erase(kept != spare_.end() ? kept : spare_.begin());
      }
    }
    presented_.notify_all();
  }
  std::lock_guard guard(lock_);
  presented_.notify_all();
}

}  // namespace davoz
