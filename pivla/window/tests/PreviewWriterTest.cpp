// The preview writer's pacing on the loop's clock, its scaling, and how its files land.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/testing/ScratchDir.h"
#include "pivla/window/PreviewWriter.h"
#include "pivla/window/PreviewWriters.h"
#include "platform/graphics/ImageIO.h"
#include "platform/runloop/TestLoop.h"

namespace pivla {
namespace {

namespace fs = std::filesystem;

// Hands PreviewWriter sources that make a picture only when called, so counting the calls counts
// the writes. Offers are paced by the TestLoop's clock, which a test moves with advance(), while
// flush() writes at once without the loop. Files land in a scratch folder and are read back for
// size, mode and leftovers. Other tests call writeFileReplacing() directly, or build writers from
// optional paths and check that one offer reaches both.
std::shared_ptr<const graphics::CGImage> picture(int w, int h, uint8_t value) {
  std::vector<uint8_t> px(size_t(w) * h * 4, value);
  return graphics::CGImage::create(w, h, w * 4, graphics::PixelLayout::bgrx, px);
}

// Binary mode keeps the bytes as they are; a file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PreviewWriterTest : public ::testing::Test {
 protected:
  // A source that counts the pictures made from it and remembers which frame was written last.
  FrameSource source(int id) {
    // The source keeps a pointer to the fixture, which works because the writers are locals of the
    // test bodies and go first. The colour wraps above 255, so lastMade keeps the full id.
    return [this, id] {
      ++made;
      lastMade = id;
      return picture(64, 36, uint8_t(id));
    };
  }
  runloop::TestLoop loop;
  base::testing::ScratchDir dir{"preview"};
  int made = 0;
  int lastMade = -1;
};

TEST(PreviewSizeTest, ScalesDownToTheWidthNeverUp) {
  // 1920x1080 at a limit of 480 gives a height of 1080 * 480 / 1920 = 270. 4000x1 would come to
  // 0.12 high and is raised to 1, as is a width of 0. The largest int works as no limit.
  struct Case {
    int w, h, max, tw, th;
  } cases[] = {{1920, 1080, 480, 480, 270}, {300, 200, 480, 300, 200}, {1, 1, 480, 1, 1},
               {3840, 2160, std::numeric_limits<int>::max(), 3840, 2160}, {4000, 1, 480, 480, 1},
               {0, 10, 480, 1, 10}};
  for (auto& c : cases) {
    EXPECT_EQ(PreviewWriter::targetSize(c.w, c.h, c.max), std::make_pair(c.tw, c.th)) << c.w << "x" << c.h;
  }
}

TEST_F(PreviewWriterTest, OffersAtDisplayRateWriteOncePerIntervalAndTheLastFrameWins) {
  PreviewWriter writer(dir / "preview.png", 480, 2.0);
  const double start = loop.now();
  int id = 0;
  // An offer every 16 ms makes about 313 in 5 s, nearly all of them replaced by a newer one before
  // a write is due.
  while (loop.now() - start < 5.0) {
    writer.offer(source(id++));
    loop.advance(0.016);
  }
  // At once, then at 2 s and at 4 s.
  EXPECT_EQ(made, 3);
  // The last write was at about 4 s, so the waiting offer falls due near 6 s. No offers follow it,
  // so passing that time adds exactly one write, of the newest id.
  loop.advance(2.0);
  EXPECT_EQ(made, 4);
  EXPECT_EQ(lastMade, id - 1);
  EXPECT_TRUE(fs::exists(dir / "preview.png"));
}

TEST_F(PreviewWriterTest, AnOfferJustBeforeTheIntervalWaitsTheMinimumDelay) {
  PreviewWriter writer(dir / "p.png", 480, 2.0);
  writer.offer(source(1));
  loop.runUntilIdle();
  ASSERT_EQ(made, 1);
  // Only 0.01 s of the interval is left, yet the write is still outstanding 0.04 s after the offer
  // and done by 0.06 s, so the wait has a floor above the time remaining.
  loop.advance(1.99);
  writer.offer(source(2));
  loop.advance(0.04);
  EXPECT_EQ(made, 1);
  loop.advance(0.02);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(lastMade, 2);
}

TEST_F(PreviewWriterTest, SuppressedOffersLeaveTheFileAlone) {
  const std::string path = dir / "p.png";
  PreviewWriter writer(path, 480, 2.0);
  writer.setSuppressed(true);
  writer.offer(source(1));
  loop.advance(3);
  EXPECT_EQ(made, 0);
  EXPECT_FALSE(fs::exists(path));
  writer.setSuppressed(false);
  writer.offer(source(2));
  loop.runUntilIdle();
  // A count of 1, not 2, shows that the suppressed offer was dropped and not kept for later.
  EXPECT_EQ(made, 1);
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(PreviewWriterTest, FlushWritesTheLastOfferAgainAndNothingWithoutOne) {
  PreviewWriter writer(dir / "p.png", 480, 2.0);
  writer.flush();
  EXPECT_EQ(made, 0);
  writer.offer(source(7));
  loop.runUntilIdle();
  ASSERT_EQ(made, 1);
  // The interval has not passed and the loop is not run, so flush() ignores the pacing. It calls
  // the same source again, which the writer must therefore keep after a write.
  writer.flush();
  EXPECT_EQ(made, 2);
  EXPECT_EQ(lastMade, 7);
}

TEST_F(PreviewWriterTest, EachWriteIsTimedIntoTheRunsCounters) {
  // Declared before the writer that is given its address, so it outlives it.
  davoz::HVPerf::Counters perf(true);
  PreviewWriter writer(dir / "p.png", 480, 2.0, &perf);
  writer.offer(source(1));
  loop.runUntilIdle();
  writer.offer(source(2));  // within the interval: written when it ends
  loop.advance(3);
  ASSERT_EQ(made, 2);
  EXPECT_EQ(perf.preview().takeTotals().count, 2);
  writer.flush();  // the exit path's last write is timed too
  ASSERT_EQ(made, 3);
  // takeTotals() also resets: after the 2 taken above, the flush alone is left, giving 1 and not
  // 3.
  EXPECT_EQ(perf.preview().takeTotals().count, 1);
  davoz::HVPerf::Counters off(false);
  PreviewWriter quiet(dir / "q.png", 480, 2.0, &off);
  quiet.offer(source(2));
  loop.runUntilIdle();
  // The picture was made, so the zero below means that disabled counters ignore a write, not that
  // none took place.
  EXPECT_EQ(made, 4);
  EXPECT_EQ(off.preview().takeTotals().count, 0);
}

TEST_F(PreviewWriterTest, WrittenFileIsAScaledPNGOfTheOwnerOnly) {
  const std::string path = dir / "preview.png";
  PreviewWriter writer(path, 32, 2.0);
  writer.offer([] { return picture(64, 36, 200); });
  loop.runUntilIdle();
  // Needs pngcheck on the PATH; without it the shell returns non-zero and the test stops here.
  ASSERT_EQ(std::system(("pngcheck -q '" + path + "' >/dev/null").c_str()), 0);
  auto image = graphics::CGImageSource::createWithURL(path)->createImageAtIndex(0);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 32);
  EXPECT_EQ(image->height(), 18);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner and nothing for group
  // or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the destination is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(PreviewWriterTest, ATemporaryNameTakenByALinkIsNeverFollowed) {
  const std::string path = dir / "preview.png";
  const std::string victim = dir / "victim.txt";
  std::ofstream(victim) << "keep";
  // Must match the name writeFileReplacing() picks: a dot, the file name, the process id and .tmp.
  // If that changed, the link would not be in the way and would still be there at the last check.
  const std::string tmp = dir / (".preview.png." + std::to_string(::getpid()) + ".tmp");
  fs::create_symlink(victim, tmp);
  const std::vector<uint8_t> bytes{1, 2, 3};
  ASSERT_TRUE(writeFileReplacing(path, bytes));
  EXPECT_EQ(readFile(victim), "keep");
  EXPECT_EQ(readFile(path), std::string("\x01\x02\x03", 3));
  // symlink_status() looks at the link itself; a plain exists() on the path would follow it to the
  // victim file.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
}

TEST_F(PreviewWriterTest, AFailedWriteLeavesNothingBehind) {
  const std::string missing = dir / "no-such-folder";
  EXPECT_FALSE(writeFileReplacing(missing + "/p.png", std::vector<uint8_t>{1}));
  // A destination that is a folder: the rename fails and the temporary file goes.
  fs::create_directory(dir / "taken");
  // A file inside keeps the folder from being replaced as an empty one.
  std::ofstream(dir / "taken/x") << "x";
  EXPECT_FALSE(writeFileReplacing(dir / "taken", std::vector<uint8_t>{1}));
  for (auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST(PreviewWriterFromEnvironment, AbsentOrEmptyMeansNoWriter) {
  EXPECT_EQ(PreviewWriter::fromValue(std::nullopt, 480, 2), nullptr);
  EXPECT_EQ(PreviewWriter::fromValue(std::string(), 480, 2), nullptr);
  runloop::TestLoop loop;
  auto w = PreviewWriter::fromValue(std::string("/tmp/x.png"), 480, 2);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->path(), "/tmp/x.png");
}

// The run's writers come from its two settings: each exists only when its setting has a path; the
// preview is scaled to 480 wide, the snapshot is full size, and offers and flushes reach both.
TEST(PreviewWriterFromEnvironment, TheRunsSettingsMakeItsWriters) {
  runloop::TestLoop loop;
  base::testing::ScratchDir dir{"writers"};
  const std::string p = dir / "p.png", s = dir / "s.png";
  struct Case {
    std::optional<std::string> preview, snapshot;
    bool hasPreview, hasSnapshot;
  } cases[] = {{std::nullopt, std::nullopt, false, false},
               {std::string(), std::string(), false, false},
               {p, std::string(), true, false},
               {std::nullopt, s, false, true},
               {p, s, true, true}};
  for (const auto& c : cases) {
    PreviewWriters writers(c.preview, c.snapshot);
    EXPECT_EQ(writers.preview() != nullptr, c.hasPreview);
    EXPECT_EQ(writers.snapshot() != nullptr, c.hasSnapshot);
    EXPECT_EQ(writers.any(), c.hasPreview || c.hasSnapshot);
    if (writers.preview()) {
      EXPECT_EQ(writers.preview()->path(), p);
    }
    if (writers.snapshot()) {
      EXPECT_EQ(writers.snapshot()->path(), s);
    }
  }

  PreviewWriters writers(p, s);
  int made = 0;
  writers.offer([&made] {
    ++made;
    return picture(960, 540, 90);
  });
  loop.runUntilIdle();
  // One offer makes two pictures, because each writer calls the source for itself.
  EXPECT_EQ(made, 2);
  auto preview = graphics::CGImageSource::createWithURL(p)->createImageAtIndex(0);
  auto snapshot = graphics::CGImageSource::createWithURL(s)->createImageAtIndex(0);
  ASSERT_TRUE(preview && snapshot);
  EXPECT_EQ(preview->width(), 480);
  EXPECT_EQ(snapshot->width(), 960);
  // With both files gone, finding them again proves that flush() wrote each one, and the count
  // goes from 2 to 4 without the loop running.
  fs::remove(p);
  fs::remove(s);
  writers.flush();
  EXPECT_EQ(made, 4);
  EXPECT_TRUE(fs::exists(p));
  EXPECT_TRUE(fs::exists(s));
}

}  // namespace
}  // namespace pivla
