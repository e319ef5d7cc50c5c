/*
 * Tests when the boot splash ends, whether it is shown at all, and how frames and disk images are
 * judged for those two questions. The decider gets its times as plain numbers, so its rules run
 * without a clock and one object carries state from call to call, which makes the order of calls
 * part of each test. The first rule to fire fixes the reason. The disk tests build real images in
 * a scratch folder with sgdisk and sfdisk, so both tools must be installed.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "base/testing/ScratchDir.h"
#include "vmm/runner/BootSplash.h"

extern char** environ;

namespace davoz {
namespace {

using Reason = BootSplashDecider::Reason;

// Packs the pixels tightly, w * 4 bytes to a row, which is the layout the checks assume when they
// pass no row length.
std::vector<uint8_t> frame(int64_t w, int64_t h, std::array<uint8_t, 4> px) {
  std::vector<uint8_t> out(size_t(w * h * 4));
  for (size_t i = 0; i < out.size(); i += 4) std::memcpy(&out[i], px.data(), 4);
  return out;
}

TEST(BootSplash, NearBlackFraction) {
  auto black = frame(1920, 1080, {0, 0, 0, 0});
  auto red = frame(1920, 1080, {30, 0, 0, 255});
  // The sixth argument is the brightest channel value that still counts as black, and it is
  // inclusive: red at 30 fails against 24 but passes against 30. The fourth byte is ignored, since
  // red carries 255 there and still counts as black at 30.
  EXPECT_EQ(BootFrame::nearBlackFraction(black, 1920, 1080, std::nullopt, 64, 40, 24), 1.0);
  EXPECT_EQ(BootFrame::nearBlackFraction(red, 1920, 1080, std::nullopt, 64, 40, 24), 0.0);
  EXPECT_EQ(BootFrame::nearBlackFraction(red, 1920, 1080, std::nullopt, 64, 40, 30), 1.0);
  EXPECT_TRUE(BootFrame::isMostlyBlack(black, 1920, 1080, std::nullopt, 0.85));
  EXPECT_FALSE(BootFrame::isMostlyBlack(red, 1920, 1080, std::nullopt, 0.85));

  // 2 x 2: each pixel sampled once; one bright pixel leaves three quarters black.
  auto small = frame(2, 2, {0, 0, 0, 255});
  // Byte 14 is the third channel of the fourth pixel, so one bright channel is enough to make a
  // pixel count as lit.
  small[3 * 4 + 2] = 200;
  EXPECT_EQ(BootFrame::nearBlackFraction(small, 2, 2, std::nullopt, 64, 40, 24), 0.75);

  // Bad geometry counts as black: short rows, short buffer, empty sizes.
  auto wide = frame(30, 2, {255, 255, 255, 255});
  // A row of 30 pixels needs 120 bytes, more than the row length of 100.
  EXPECT_EQ(BootFrame::nearBlackFraction(wide, 30, 2, 100, 64, 40, 24), 1.0);
  // Three rows need 360 bytes and the buffer holds 240.
  EXPECT_EQ(BootFrame::nearBlackFraction(wide, 30, 3, std::nullopt, 64, 40, 24), 1.0);
  EXPECT_EQ(BootFrame::nearBlackFraction(wide, 0, 2, std::nullopt, 64, 40, 24), 1.0);
  EXPECT_EQ(BootFrame::nearBlackFraction(wide, 30, 2, std::nullopt, 0, 40, 24), 1.0);
  // This width times 4 does not fit in int64_t, so the size check has to reject it without relying
  // on the wrapped product.
  EXPECT_EQ(BootFrame::nearBlackFraction(wide, INT64_MAX / 2, 2, std::nullopt, 64, 40, 24), 1.0);
  // Padded rows: the last row needs only width x 4 bytes.
  std::vector<uint8_t> padded(size_t(200 + 120), 255);
  // The first row takes its full 200 bytes and the last one 120, which is exactly the 320 bytes
  // given.
  EXPECT_EQ(BootFrame::nearBlackFraction(padded, 30, 2, 200, 64, 40, 24), 0.0);
}

// Two lit frames in a row end the splash. The black frame at 2 wipes out the lit one at 1.5, so
// the count starts again at 2.5 and is reached at 3.
TEST(BootSplash, FramesRule) {
  BootSplashDecider d(0);
  EXPECT_FALSE(d.feed(true, 1, false));
  EXPECT_FALSE(d.feed(false, 1.5, false));
  EXPECT_FALSE(d.feed(true, 2, false));
  EXPECT_FALSE(d.feed(false, 2.5, false));
  EXPECT_TRUE(d.feed(false, 3, false));
  EXPECT_EQ(d.reason(), Reason::frames);
  // Once decided, later calls return false and leave the reason alone, even a tick far past the
  // timeout.
  EXPECT_FALSE(d.finish(Reason::user));
  EXPECT_EQ(d.reason(), Reason::frames);
  EXPECT_FALSE(d.tick(1000));
}

TEST(BootSplash, SamplingInterval) {
  BootSplashDecider d(0);
  EXPECT_TRUE(d.shouldSample(0));
  // 0.4 is too soon after the sample at 0, while exactly 0.5 is due.
  EXPECT_FALSE(d.shouldSample(0.4));
  EXPECT_TRUE(d.shouldSample(0.5));
}

TEST(BootSplash, AgentRule) {
  BootSplashDecider d(0);
  d.agentConnected(10);
  // A second connection does not restart the two second wait: the splash is due at 10 + 2 = 12,
  // not at 13.
  d.agentConnected(11);
  EXPECT_FALSE(d.tick(11.9));
  EXPECT_TRUE(d.tick(12));
  EXPECT_EQ(d.reason(), Reason::agent);
}

TEST(BootSplash, ConsoleRule) {
  // The last argument is how long the console must stay in view. Held from 3, it is due at 3 + 8 =
  // 11. The frames stay black so that the frames rule cannot fire first.
  BootSplashDecider held(0, 0.5, 90, 2, 2, 8.0);
  EXPECT_FALSE(held.feed(true, 3, true));
  EXPECT_FALSE(held.feed(true, 5, true));
  EXPECT_TRUE(held.feed(true, 11, true));
  EXPECT_EQ(held.reason(), Reason::console);

  BootSplashDecider broken(0, 0.5, 90, 2, 2, 8.0);
  EXPECT_FALSE(broken.feed(true, 3, true));
  // One frame without the console drops the hold begun at 3. It begins again at 11 and is due at
  // 19.
  EXPECT_FALSE(broken.feed(true, 5, false));
  EXPECT_FALSE(broken.feed(true, 11, true));
  EXPECT_FALSE(broken.feed(true, 18.9, true));
  EXPECT_TRUE(broken.feed(true, 19, true));

  BootSplashDecider none(0);  // no console rule
  EXPECT_FALSE(none.feed(true, 50, true));
}

TEST(BootSplash, DisplayRule) {
  BootSplashDecider d(0);
  EXPECT_FALSE(d.displaySurface(true, 20));
  // The ten second grace runs from the first report at 20, and repeating the report does not
  // extend it.
  EXPECT_FALSE(d.displaySurface(true, 29));
  EXPECT_TRUE(d.displaySurface(true, 30));
  EXPECT_EQ(d.reason(), Reason::display);

  BootSplashDecider shown(0);
  // A surface reported with false needs no grace and ends the splash at once.
  EXPECT_TRUE(shown.displaySurface(false, 1));
  EXPECT_EQ(shown.reason(), Reason::display);

  // The grace also ends through feed and tick once it started.
  BootSplashDecider viaTick(0);
  viaTick.displaySurface(true, 5);
  EXPECT_FALSE(viaTick.tick(14.9));
  EXPECT_TRUE(viaTick.tick(15));
}

TEST(BootSplash, TimeoutComesFirst) {
  enum Call { feedCall, tickCall, timeoutCall, displayCall };
  // At 90 the agent and display rules are long overdue as well, yet each entry point must report
  // the timeout. A check of the other rules ahead of it would give a different reason here.
  for (Call call : {feedCall, tickCall, timeoutCall, displayCall}) {
    BootSplashDecider d(0);
    d.agentConnected(0);           // agent due at 2
    d.displaySurface(true, 0.1);   // display due at 10.1
    bool decided = false;
    switch (call) {
      case feedCall: decided = d.feed(true, 90, false); break;
      case tickCall: decided = d.tick(90); break;
      case timeoutCall: decided = d.checkTimeout(90); break;
      case displayCall: decided = d.displaySurface(true, 90); break;
    }
    EXPECT_TRUE(decided) << call;
    EXPECT_EQ(d.reason(), Reason::timeout) << call;
  }
  BootSplashDecider early(0);
  EXPECT_FALSE(early.checkTimeout(89.9));
  early.agentConnected(0);
  EXPECT_FALSE(early.checkTimeout(50));  // only the timeout
  EXPECT_EQ(BootSplashDecider::parseReason("console"), Reason::console);
  EXPECT_EQ(BootSplashDecider::toString(Reason::timeout), "timeout");
}

// A forced setting decides; an installer's disk is asked about; any other start shows the splash.
TEST(BootSplash, EnabledFollowsTheSetting) {
  std::vector<std::string> asked;
  // Records each path so the test can also prove when the disk was left unread.
  auto disk = [&](const std::string& path) {
    asked.push_back(path);
    return path == "/vm/partitioned.img";
  };
  using Setting = BootSplashPolicy::Setting;
  struct Case {
    Setting setting;
    bool want;
  };
  const Case cases[] = {
      {{}, true},
      {{true, std::nullopt}, true},
      {{false, std::nullopt}, false},
      {{false, "/vm/partitioned.img"}, false},
      {{true, "/vm/blank.img"}, true},
      {{std::nullopt, "/vm/blank.img"}, false},
      {{std::nullopt, "/vm/partitioned.img"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(BootSplashPolicy::enabled(c.setting, disk), c.want);
  // Just the last two cases reach the disk. A forced setting answers first, even with a disk
  // given, and with no disk there is nothing to ask.
  EXPECT_EQ(asked, (std::vector<std::string>{"/vm/blank.img", "/vm/partitioned.img"}));
}

// Runs a program found through PATH and returns its exit code, or -1 if it could not start or was
// ended by a signal. Its standard output is dropped, but errors stay visible in the test log.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which outlive the spawn call. The list must end
  // with a null pointer.
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(BootSplash, DiskImagesPartitionedByTheRealTools) {
  base::testing::ScratchDir dir("splash");
  auto blank = dir / "blank.img", gpt = dir / "gpt.img", mbr = dir / "mbr.img";
  // The temporary stream creates the file first because truncate needs an existing one. Each image
  // becomes 8 MiB of zeros.
  for (auto& p : {blank, gpt, mbr}) ASSERT_EQ(::truncate((std::ofstream(p), p).c_str(), 8 << 20), 0);
  // One partition from sector 2048 to the end of the free space.
  ASSERT_EQ(run({"sgdisk", "--clear", "--new=1:2048:0", gpt}), 0);
  ASSERT_EQ(run({"sh", "-c", "echo 'label: dos\nstart=2048, type=83' | sfdisk --quiet " + mbr}), 0);
  EXPECT_FALSE(BootSplashPolicy::diskPartitioned(blank));
  EXPECT_TRUE(BootSplashPolicy::diskPartitioned(gpt));
  EXPECT_TRUE(BootSplashPolicy::diskPartitioned(mbr));

  std::vector<uint8_t> header(600, 0);
  EXPECT_FALSE(BootSplashPolicy::isPartitioned(header));
  // The GPT signature sits at byte 512, the start of the second 512-byte sector.
  std::memcpy(&header[512], "EFI PART", 8);
  EXPECT_TRUE(BootSplashPolicy::isPartitioned(header));
  // Too short to hold a header, so the file counts as partitioned, just like the unreadable paths
  // below. With no forced setting, that answer shows the splash.
  std::ofstream(dir / "short.img") << std::string(100, '\0');
  EXPECT_TRUE(BootSplashPolicy::diskPartitioned(dir / "short.img"));
  EXPECT_TRUE(BootSplashPolicy::diskPartitioned(dir / "missing.img"));
  EXPECT_TRUE(BootSplashPolicy::diskPartitioned(dir.path()));  // a folder cannot be read
  // A named pipe with no writer is answered at once, as unreadable, instead of blocking the start.
  const std::string pipe = dir / "pipe.img";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_TRUE(BootSplashPolicy::diskPartitioned(pipe));
  // The signature would end at byte 520, so 519 bytes cannot hold it.
  EXPECT_FALSE(BootSplashPolicy::isPartitioned(std::vector<uint8_t>(519, 0)));
}

}  // namespace
}  // namespace davoz
