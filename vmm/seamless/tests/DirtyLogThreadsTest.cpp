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

// The rules readers rely on: eviction by count, and `complete` exactly when nothing after the
// reader's mark was evicted.
TEST(DirtyLogThreads, CompletenessTable) {
  EXPECT_EQ(VDisplayDirtyLog(0).capacity(), 1);
  EXPECT_EQ(VDisplayDirtyLog(-5).capacity(), 1);
  EXPECT_EQ(VDisplayDirtyLog(2).capacity(), 2);
  VDisplayDirtyLog fresh(3);
  EXPECT_EQ(fresh.lastSeq(), 0);
  EXPECT_TRUE(fresh.frames(0).second);
  EXPECT_FALSE(fresh.frames(-1).second);
  VDisplayDirtyLog log(3);
  for (int64_t i = 1; i <= 5; ++i) EXPECT_EQ(log.append({}, double(i)), i);
  struct Row {
    int64_t after;
    std::vector<int64_t> seqs;
    bool complete;
  };
  const Row rows[] = {{2, {3, 4, 5}, true}, {1, {3, 4, 5}, false}, {5, {}, true}, {9, {}, true}, {4, {5}, true}};
  for (const auto& row : rows) {
    auto [frames, complete] = log.frames(row.after);
    std::vector<int64_t> seqs;
    for (const auto& f : frames) seqs.push_back(f.seq);
    EXPECT_EQ(seqs, row.seqs) << row.after;
    EXPECT_EQ(complete, row.complete) << row.after;
  }
}

}  // namespace
}  // namespace davoz
