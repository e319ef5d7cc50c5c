#pragma once
// The host side's frame sink: a device's call copies the frame into a buffer the sink owns and
// returns; the sink's own thread "frames" then hands the newest frame to every presenter
// (convert, scale, show, keep for a screenshot). A presenter slower than the guest sees fewer
// frames, never a queue: a frame not yet taken by the thread is replaced by a newer one, and
// the last frame handed in is always presented.
//
// Threads: frame() from any device thread; presenters run on the sink's thread only, one frame
// at a time. start and stop belong to the owner; addPresenter and drain may come from any
// thread. Presenters live as long as the sink. lock_ guards the state and is not held while
// presenters run.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "vmm/machine/FrameSink.h"

namespace davoz {

class PresentingFrameSink final : public FrameSink {
 public:
  // A frame as the presenters see it: height rows of width × 4 bytes, packed. A presenter may
  // keep the pointer; the sink then takes another buffer for the next frame.
  struct Frame {
    std::vector<uint8_t> pixels;
    int width = 0, height = 0;
    uint64_t number = 0;  // 1 for the first frame handed in, counting dropped ones
  };
  using Presenter = std::function<void(const std::shared_ptr<const Frame>& frame)>;

  PresentingFrameSink() = default;
  // Stops the thread if the owner has not.
  ~PresentingFrameSink() override;
  PresentingFrameSink(const PresentingFrameSink&) = delete;
  PresentingFrameSink& operator=(const PresentingFrameSink&) = delete;

  // Starts the presenter thread; a second call does nothing. Frames handed in before are kept
  // (the newest one) and presented once it runs.
  void start();
  // Joins the thread; the frame not yet presented is dropped, and so are later frames. Not from
  // a presenter.
  void stop();

  // Called for every frame presented from the next round on.
  void addPresenter(Presenter presenter);

  // Copies the frame and wakes the thread. A frame whose size does not match its pixels is
  // dropped.
  void frame(std::span<const uint8_t> pixels, int width, int height) override;

  // Waits until the last frame handed in before the call has been presented, or the sink is
  // stopped. Returns at once when the thread is not running. Not from a presenter.
  void drain();

  // Frames replaced by a newer one before the thread took them (read by tests).
  uint64_t framesDropped() const;

 private:
  std::shared_ptr<Frame> takeBufferLocked();
  void run();

  mutable std::mutex lock_;
  std::condition_variable wake_;     // the thread: a frame is pending or stopping
  std::condition_variable presented_;  // drain: a frame was presented or the thread ended
  std::thread thread_;
  bool running_ = false;
  bool stopping_ = false;
  bool stopped_ = false;  // for good: later frames are dropped
  std::shared_ptr<Frame> pending_;           // the newest frame the thread has not taken
  std::vector<std::shared_ptr<Frame>> spare_;  // buffers to reuse once nobody else holds them
  uint64_t handedIn_ = 0;
  uint64_t presentedUpTo_ = 0;
  uint64_t dropped_ = 0;
  std::vector<std::shared_ptr<const Presenter>> presenters_;
  std::thread::id threadId_;
};

}  // namespace davoz
