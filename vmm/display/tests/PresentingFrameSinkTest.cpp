/*
 * Checks a sink that takes frames on a device's thread and shows them to its presenters on a
 * thread of its own. TestDevice delivers from a buffer it overwrites at once, which exposes a sink
 * that does not copy; Gate holds a presenter inside its call so that frames pile up behind it. A
 * test starts the sink, adds presenters, delivers, and calls drain before it reads what they
 * recorded. It then stops the sink while the objects its presenters refer to are still alive.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "vmm/display/PresentingFrameSink.h"
#include "vmm/machine/DisplaySource.h"

namespace davoz {
namespace {

using Frame = PresentingFrameSink::Frame;

// A device on the test side: it reuses one pixel buffer, as the real ones reuse their shadow
// or resource memory, so a sink that keeps the span instead of copying shows the wrong picture.
class TestDevice : public DisplaySource {
 public:
  TestDevice(int width, int height) : width_(width), height_(height), pixels_(size_t(width) * height * 4) {}
  void show(uint8_t value) {
    std::fill(pixels_.begin(), pixels_.end(), value);
    deliverFrame(pixels_, width_, height_);
    std::fill(pixels_.begin(), pixels_.end(), 0xEE);  // the guest draws on at once
  }

 private:
  int width_, height_;
  std::vector<uint8_t> pixels_;
};

// Each test frame is filled with one value, so the first byte identifies it; 0 stands for an empty
// frame.
uint8_t valueOf(const Frame& f) { return f.pixels.empty() ? 0 : f.pixels.front(); }

// A presenter that can be held inside its call until the test lets it go.
class Gate {
 public:
  void hold() {
    std::lock_guard guard(lock_);
    open_ = false;
  }
  void release() {
    {
      std::lock_guard guard(lock_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Inside a presenter: says it has arrived, then waits for release.
  void pass() {
    std::unique_lock guard(lock_);
    // The arrival is counted before the wait, so waitArrived can return while the presenter is
    // still held. The count is never reset, so n is a total over the gate's life.
    ++arrived_;
    cv_.notify_all();
    cv_.wait(guard, [this] { return open_; });
  }
  void waitArrived(int n) {
    std::unique_lock guard(lock_);
    cv_.wait(guard, [&] { return arrived_ >= n; });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  // A gate starts open, so pass does not block until hold is called.
  bool open_ = true;
  int arrived_ = 0;
};

TEST(PresentingFrameSink, FramesReachThePresentersOnTheSinkThreadAsCopies) {
  auto sink = std::make_shared<PresentingFrameSink>();
  sink->start();
  std::mutex lock;
  std::vector<std::pair<std::thread::id, std::vector<uint8_t>>> seen;
  for (int i = 0; i < 2; ++i) {
    sink->addPresenter([&](const std::shared_ptr<const Frame>& f) {
      std::lock_guard guard(lock);
      EXPECT_EQ(f->width, 3);
      EXPECT_EQ(f->height, 2);
      seen.emplace_back(std::this_thread::get_id(), f->pixels);
    });
  }
  TestDevice device(3, 2);
  device.setFrameSink(sink);
  device.show(0x11);
  // drain waits until the frame has been presented, which is why seen can be read below without
  // the lock.
  sink->drain();

  ASSERT_EQ(seen.size(), 2u) << "every presenter gets the frame";
  for (const auto& [thread, pixels] : seen) {
    EXPECT_NE(thread, std::this_thread::get_id()) << "presented on the device's thread";
    EXPECT_EQ(pixels, std::vector<uint8_t>(3 * 2 * 4, 0x11)) << "the frame was not copied inside the device's call";
  }
  // Both presenters run on the same thread, so one that blocks holds up the other.
  EXPECT_EQ(seen[0].first, seen[1].first);
  sink->stop();
}

TEST(PresentingFrameSink, ASlowPresenterMissesIntermediateFramesButNeverTheLast) {
  PresentingFrameSink sink;
  sink.start();
  Gate gate;
  std::vector<std::pair<uint64_t, uint8_t>> shown;  // only the sink's thread writes it
  sink.addPresenter([&](const std::shared_ptr<const Frame>& f) {
    // Recorded before the gate, so the held frame is already in the list while its presenter
    // waits.
    shown.emplace_back(f->number, valueOf(*f));
    gate.pass();
  });
  TestDevice device(4, 4);
  // The sink lives on the stack, so the shared_ptr gets a deleter that does nothing; otherwise it
  // would be deleted when the device lets go.
  device.setFrameSink(std::shared_ptr<FrameSink>(&sink, [](FrameSink*) {}));

  // The gate must close before the first frame is shown, or the presenter could slip through it.
  gate.hold();
  device.show(1);
  gate.waitArrived(1);  // the presenter is busy with frame 1
  for (uint8_t v = 2; v <= 20; ++v) device.show(v);
  gate.release();
  sink.drain();

  // Frames 2 to 19 arrive while frame 1 is held, and each is replaced by the next: 18 are dropped,
  // and 20 is shown with its own number.
  EXPECT_EQ(shown, (std::vector<std::pair<uint64_t, uint8_t>>{{1, 1}, {20, 20}}));
  EXPECT_EQ(sink.framesDropped(), 18u);
  // gate and shown are declared after the sink and so are destroyed before it; stopping here keeps
  // a presenter from touching them after that.
  sink.stop();
}

TEST(PresentingFrameSink, AFrameAPresenterKeepsIsNeverOverwritten) {
  PresentingFrameSink sink;
  sink.start();
  std::vector<std::shared_ptr<const Frame>> kept;  // the sink's thread only, until drained
  // Holding on to the pointers keeps all twelve frames in use, so the sink cannot put a new frame
  // into the memory of an old one.
  sink.addPresenter([&](const std::shared_ptr<const Frame>& f) { kept.push_back(f); });
  for (int v = 1; v <= 12; ++v) {
    std::vector<uint8_t> px(2 * 2 * 4, static_cast<uint8_t>(v));
    sink.frame(px, 2, 2);
    sink.drain();
  }
  ASSERT_EQ(kept.size(), 12u);
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i]->pixels, std::vector<uint8_t>(16, static_cast<uint8_t>(i + 1))) << "frame " << i + 1;
  }
  sink.stop();
}

TEST(PresentingFrameSink, FramesWhoseSizeDoesNotFitArePresentedToNobody) {
  struct Case {
    const char* name;
    size_t bytes;
    int width, height;
  };
  // A 2 x 3 frame needs 24 bytes, so 23 are refused. In the overflow row the area would wrap to 1
  // in 32-bit arithmetic, or 4 bytes, and the 64 supplied would then look sufficient.
  const Case cases[] = {
      {"zero width", 16, 0, 4},
      {"negative height", 16, 2, -2},
      {"fewer pixels than rows", 2 * 3 * 4 - 1, 2, 3},
      {"area overflowing", 64, 0x7fffffff, 0x7fffffff},
  };
  PresentingFrameSink sink;
  sink.start();
  std::atomic<int> calls{0};
  sink.addPresenter([&](const std::shared_ptr<const Frame>&) { ++calls; });
  for (const auto& c : cases) {
    std::vector<uint8_t> px(c.bytes, 9);
    sink.frame(px, c.width, c.height);
    sink.drain();
    EXPECT_EQ(calls.load(), 0) << c.name;
  }
  // A longer buffer is fine: the sink takes the rows it was told of.
  std::vector<uint8_t> px(2 * 3 * 4 + 8, 9);
  sink.frame(px, 2, 3);
  sink.drain();
  EXPECT_EQ(calls.load(), 1);
  sink.stop();
}

// Runs delivery, adding a presenter and stopping against each other for several rounds, since a
// race may not show in one.
TEST(PresentingFrameSink, StoppingWhileDevicesDeliverAndPresentersAreAdded) {
  for (int round = 0; round < 8; ++round) {
    auto sink = std::make_shared<PresentingFrameSink>();
    sink->start();
    std::atomic<uint64_t> presented{0};
    sink->addPresenter([&](const std::shared_ptr<const Frame>&) { ++presented; });
    std::atomic<bool> done{false};
    // Waits until both devices are attached, so that they are running when the sink is stopped.
    std::latch started(2);
    std::vector<std::thread> devices;
    for (int d = 0; d < 2; ++d) {
      // d is captured by value, because the loop variable changes while the thread starts.
      devices.emplace_back([&, d] {
        TestDevice device(16 + d, 8);
        device.setFrameSink(sink);
        started.count_down();
        for (uint8_t v = 0; !done; ++v) device.show(v);
      });
    }
    started.wait();
    sink->addPresenter([](const std::shared_ptr<const Frame>&) {});
    sink->drain();
    sink->stop();
    // The devices go on delivering until done is set, so a frame presented after stop would raise
    // the count above this value.
    const uint64_t atStop = presented.load();
    sink->drain();  // stopped: returns at once
    done = true;
    // Joined inside the round, because the threads use done and started by reference.
    for (auto& t : devices) t.join();
    EXPECT_EQ(presented.load(), atStop) << "nothing is presented after stop";
  }
}

}  // namespace
}  // namespace davoz
