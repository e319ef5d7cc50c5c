#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "base/testing/ScratchDir.h"
#include "base/SerialQueue.h"
#include "vmm/storage/CloneWarmup.h"

namespace davoz {
namespace {

// A disk image in a temporary folder whose times are set far in the past, so that a write that
// forgot to restore them shows up as a changed time.
class WarmFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path = scratch / "disk.img";
  }
  void TearDown() override {
    if (fd >= 0) close(fd);
  }

  void create(size_t size, int openFlags = O_RDWR) {
    content.resize(size);
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<uint8_t>(i * 7 + 3);
    int w = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(w, 0);
    ASSERT_EQ(write(w, content.data(), size), static_cast<ssize_t>(size));
    close(w);
    struct timespec old[2] = {{1000000000, 123456789}, {1000000100, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    fd = open(path.c_str(), openFlags);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(stat(path.c_str(), &before), 0);
  }

  // The access time is left out where nothing was rewritten: reading an empty file counts as an
  // access, and only a rewrite restores the times.
  void expectUnchanged(bool accessTime = true) {
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    if (accessTime) {
      EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
      EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);
    }
    std::vector<uint8_t> now(content.size());
    ASSERT_EQ(pread(fd, now.data(), now.size(), 0), static_cast<ssize_t>(now.size()));
    EXPECT_EQ(now, content);
  }

  // Holds the file's lock from another open file description while warm runs on another
  // thread; returns whether warm was still waiting for the lock after a short while.
  bool warmWaitsForLock(bool readOnly, bool warming) {
    int other = open(path.c_str(), O_RDONLY);
    EXPECT_GE(other, 0);
    EXPECT_EQ(flock(other, LOCK_EX), 0);
    auto done = std::async(std::launch::async, [&] { CloneWarmup::warm(fd, path, readOnly, warming); });
    bool waited = done.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
    flock(other, LOCK_UN);
    done.wait();
    close(other);
    return waited;
  }

  base::testing::ScratchDir scratch{"kelto-warm"};
  std::string path;
  int fd = -1;
  std::vector<uint8_t> content;
  struct stat before {};
};

TEST_F(WarmFile, WarmRewritesTheHeadUnderTheLockAndKeepsTimesAndContent) {
  create(8192);
  EXPECT_TRUE(warmWaitsForLock(false, true));
  expectUnchanged();
}

TEST_F(WarmFile, ReadOnlyOrSwitchedOffDoesNothing) {
  struct Case {
    bool warming;
    bool readOnly;
  } cases[] = {{true, true}, {false, false}, {false, true}};
  for (const auto& c : cases) {
    // A read-only descriptor: any write attempt would fail, and warm must not even wait for the
    // lock.
    create(4096, O_RDONLY);
    EXPECT_FALSE(warmWaitsForLock(c.readOnly, c.warming)) << c.warming << " " << c.readOnly;
    expectUnchanged();
    close(fd);
    fd = -1;
  }
}

TEST_F(WarmFile, TouchReportsOnlyAFullRewrite) {
  struct Case {
    size_t size;
    int flags;
    bool rewritten;
  } cases[] = {
      {4096, O_RDWR, true},
      {100, O_RDWR, true},  // shorter than the head: what was read is written back
      {0, O_RDWR, false},   // empty: nothing to rewrite
      {4096, O_RDONLY, false},  // the write is refused
  };
  for (const auto& c : cases) {
    create(c.size, c.flags);
    auto seconds = CloneWarmup::touch(fd, 512);
    EXPECT_EQ(seconds.has_value(), c.rewritten) << c.size << " " << c.flags;
    if (seconds) {
      EXPECT_GE(*seconds, 0.0);
    }
    expectUnchanged(c.size > 0);
    // The lock was released: another description can take it without waiting.
    int other = open(path.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
    close(fd);
    fd = -1;
  }
}

TEST(CloneWarmupLog, OnlyWritesSlowerThanOneSecondAreReported) {
  struct Case {
    double seconds;
    const char* path;
    std::optional<std::string> line;
  } cases[] = {
      {0.2, "/vms/a/disk.img", std::nullopt},
      {1.0, "/vms/a/disk.img", std::nullopt},
      {1.5, "/vms/a/disk.img", "[disk] klon ilk yazma 1.5 sn (disk.img)\n"},
      {12.34, "/vms/Çalışma.vm/Disk Görüntüsü.img",
       "[disk] klon ilk yazma 12.3 sn (Disk Görüntüsü.img)\n"},
      {2.0, "disk.img", "[disk] klon ilk yazma 2.0 sn (disk.img)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(CloneWarmup::slowWriteLine(c.seconds, c.path), c.line);
}

TEST(CloneWarmupLog, BackgroundWarmUpsSlowerThanOneSecondAreReported) {
  EXPECT_EQ(CloneWarmup::backgroundLine(1.0, "/vms/a/disk.img"), std::nullopt);
  EXPECT_EQ(CloneWarmup::backgroundLine(1.5, "/vms/a.vm/disk.img"),
            "[disk] arka planda klon ısıtıldı 1.5 sn (disk.img)\n");
}

using Kind = CloneWarmup::Result::Kind;

TEST_F(WarmFile, ExtendTouchKeepsSizeContentAndTimes) {
  struct Case {
    size_t size;
    int64_t minBytes;
    Kind kind;
  } cases[] = {
      {8192, 4096, Kind::warmed},
      {8192, 8192, Kind::warmed},  // exactly the minimum is warmed
      {8191, 8192, Kind::small},
      {0, 0, Kind::small},  // an empty file is never warmed
  };
  for (const auto& c : cases) {
    create(c.size);
    CloneWarmup::Result r = CloneWarmup::extendTouch(fd, c.minBytes);
    EXPECT_EQ(r.kind, c.kind) << c.size << " " << c.minBytes;
    if (r.kind == Kind::warmed) {
      EXPECT_GE(r.seconds, 0.0);
    }
    expectUnchanged(c.kind == Kind::warmed);
    int other = open(path.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << "the lock was released";
    close(other);
    close(fd);
    fd = -1;
  }
}

TEST_F(WarmFile, ExtendTouchGivesUpAtOnceWhenTheFileIsLocked) {
  create(8192);
  int other = open(path.c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  EXPECT_EQ(CloneWarmup::extendTouch(fd, 0).kind, Kind::busy);
  close(other);
  expectUnchanged();
}

TEST_F(WarmFile, WarmFileRefusesWhatItCannotOpenForWriting) {
  EXPECT_EQ(CloneWarmup::warmFile(scratch / "missing.img", 0).kind, Kind::failed);
  EXPECT_EQ(CloneWarmup::warmFile(scratch.path(), 0).kind, Kind::failed);
  create(4096);
  EXPECT_EQ(CloneWarmup::warmFile(path, 0).kind, Kind::warmed);
  expectUnchanged();
}

TEST_F(WarmFile, BackgroundWarmUpReportsEachPathAndIsWaitedFor) {
  create(8192);
  std::string small = scratch / "small.img";
  {
    int w = open(small.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(w, 0);
    ASSERT_EQ(write(w, "x", 1), 1);
    close(w);
  }
  std::string missing = scratch / "missing.img";
  // The work item waits for this lock on the queue, so the group is still busy when polled.
  std::promise<void> release;
  base::SerialQueue queue("warm-test");
  queue.async([gate = release.get_future().share()] { gate.wait(); });
  std::promise<CloneWarmup::Results> got;
  CloneWarmup::warmInBackground({path, small, missing}, true, 4096,
                                [&](std::function<void()> work) { queue.async(std::move(work)); },
                                [&](const CloneWarmup::Results& r) { got.set_value(r); });
  EXPECT_FALSE(CloneWarmup::waitForBackground(0)) << "entered before the work was queued";
  release.set_value();
  EXPECT_TRUE(CloneWarmup::waitForBackground(600));
  CloneWarmup::Results results = got.get_future().get();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[path].kind, Kind::warmed);
  EXPECT_EQ(results[small].kind, Kind::small);
  EXPECT_EQ(results[missing].kind, Kind::failed);
  expectUnchanged();
}

TEST_F(WarmFile, AProcessMayExitWhileItsWarmUpRuns) {
  // A command-line tool clones and exits at once: the warm-up must not take the exit down.
  create(4096);
  ASSERT_EQ(ftruncate(fd, CloneWarmup::defaultMinBytes), 0);  // sparse, so cheap to make
  for (int i = 0; i < 10; ++i) {
    EXPECT_EXIT(
        {
          CloneWarmup::warmInBackground({path, path, path}, true, CloneWarmup::defaultMinBytes,
                                        CloneWarmup::utilityQueue(), nullptr);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
  EXPECT_TRUE(CloneWarmup::waitForBackground(0)) << "the children's warm-ups were their own";
}

TEST(CloneWarmupBackground, SwitchedOffOrNothingToDoCompletesAtOnceOnTheCaller) {
  bool submitted = false;
  auto submit = [&](std::function<void()>) { submitted = true; };
  struct Case {
    std::vector<std::string> paths;
    bool warming;
  } cases[] = {{{"/nonexistent/disk.img"}, false}, {{}, true}};
  for (const auto& c : cases) {
    bool called = false;
    CloneWarmup::Results results{{"x", CloneWarmup::Result::warmed(1)}};
    CloneWarmup::warmInBackground(c.paths, c.warming, 0, submit, [&](const CloneWarmup::Results& r) {
      called = true;
      results = r;
    });
    EXPECT_TRUE(called);
    EXPECT_FALSE(submitted) << "nothing goes to the queue";
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(CloneWarmup::waitForBackground(0));
  }
}

}  // namespace
}  // namespace davoz
