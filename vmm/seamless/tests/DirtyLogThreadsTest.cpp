// The dirty-rectangle log shared by the presenter (one writer) and seamless readers: every
// reader sees consecutive sequence numbers, never a torn frame, and `complete` exactly when no
// frame after its mark was evicted. Also built alone under ThreadSanitizer by
// tools/tsan-dirtylog.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vmm/display/vdisplay/VDisplayDirtyLog.h"

namespace davoz {
namespace {

TEST(DirtyLogThreads, OneWriterSeveralReaders) {
  constexpr int64_t kFrames = 20000;
  VDisplayDirtyLog log(64);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      int64_t mark = log.lastSeq();
      while (!done.load() || mark < log.lastSeq()) {
        auto [frames, complete] = log.frames(mark);
        int64_t expected = mark + 1;
        if (!frames.empty() && frames.front().seq != expected && complete) failures++;
        if (!frames.empty() && frames.front().seq == expected && !complete) failures++;
        for (size_t i = 0; i < frames.size(); ++i) {
          const auto& f = frames[i];
          if (i > 0 && f.seq != frames[i - 1].seq + 1) failures++;
          // The writer puts the sequence number into every rectangle of its frame.
          if (f.rects.size() != size_t(f.seq % 4)) failures++;
          for (const auto& rect : f.rects)
            if (rect.x != int(f.seq) || rect.width != int(f.seq % 7) || f.time != double(f.seq))
              failures++;
        }
        if (!frames.empty()) mark = frames.back().seq;
      }
    });
  }
  for (int64_t seq = 1; seq <= kFrames; ++seq) {
    std::vector<VDisplayPCI::Rect> rects(size_t(seq % 4), VDisplayPCI::Rect{int(seq), 0, int(seq % 7), 1});
    ASSERT_EQ(log.append(std::move(rects), double(seq)), seq);
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(log.lastSeq(), kFrames);
  auto [frames, complete] = log.frames(kFrames - 64);
  EXPECT_TRUE(complete);
  EXPECT_EQ(frames.size(), 64u);
}

}  // namespace
}  // namespace davoz
