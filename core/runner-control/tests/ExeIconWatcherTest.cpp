// The icon watcher over real folders (inotify) and a fake opener script that records its calls;
// time is the test loop's.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "core/runner-control/ExeIconWatcher.h"
#include "core/runner-control/tests/RunnerTestSupport.h"
#include "platform/runloop/TestLoop.h"

namespace kelto {
namespace {

using namespace rctest;

// The members depend on their order: the two paths are built from dir, and the watcher from
// helperPath and dir. The watcher is made before SetUp creates the home folders, which works
// because the folders are opened by start, not by make.
class ExeIconWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "home/Desktop");
    std::filesystem::create_directories(dir / "home/Downloads");
    helper("");
  }
  // The opener: records its arguments, then runs `extra`.
  void helper(const std::string& extra) {
    // Each run appends one line with its arguments joined by spaces, so the number of lines is the
    // number of runs. The echo comes before the extra commands, so a run is recorded even when
    // those sleep or exit with an error.
    writeText(helperPath, "#!/bin/sh\necho \"$@\" >> '" + callsPath + "'\n" + extra);
    ::chmod(helperPath.c_str(), 0755);
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(readText(callsPath));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string apply() const { return "--apply-icons --quiet " + dir / "home/Desktop" + " " + dir / "home/Downloads"; }
  void save(const std::string& name) {
    writeText(dir / "home/Desktop/" + name, "MZ");
    // Lets the watcher take in the file event at the current loop time, so that a following
    // advance is measured from this save.
    loop.runUntilIdle();
  }

  runloop::TestLoop loop;
  base::testing::ScratchDir dir{"kelto-icons"};
  std::string helperPath = dir / "kelto-exe";
  std::string callsPath = dir / "calls";
  std::shared_ptr<ExeIconWatcher> watcher =
      ExeIconWatcher::make(helperPath, ExeIconWatcher::defaultFolders(dir / "home"));
};

TEST_F(ExeIconWatcherTest, ABurstOfSavesLeadsToOneRunAfterTheQuietTime) {
  watcher->start();
  EXPECT_TRUE(watcher->isRunning());
  loop.runUntilIdle();
  EXPECT_EQ(calls(), std::vector<std::string>{apply()}) << "one run at start";
  watcher->start();  // already started: nothing more
  loop.runUntilIdle();
  EXPECT_EQ(calls().size(), 1u);

  save("a.exe");
  loop.advance(0.4);
  save("b.msi");
  loop.advance(0.4);
  save("c.exe");
  // The saves fall at 0, 0.4 and 0.8 s, so this reaches 2.7 s, 1.9 s after the last. A quiet time
  // counted from the first save would already have run the opener. The next 0.2 s takes it to 2.1
  // s after the last save, past the end of the quiet time.
  loop.advance(1.9);
  EXPECT_EQ(calls().size(), 1u) << "still inside the quiet time after the last save";
  loop.advance(0.2);
  EXPECT_EQ(calls(), (std::vector<std::string>{apply(), apply()}));
  // No second run may be left over from the earlier saves of the burst.
  loop.advance(10);
  EXPECT_EQ(calls().size(), 2u);
  watcher->stop();
  loop.runUntilIdle();
}

TEST_F(ExeIconWatcherTest, AfterStopNothingRuns) {
  watcher->start();
  loop.runUntilIdle();
  save("a.exe");  // scheduled, not begun
  watcher->stop();
  EXPECT_FALSE(watcher->isRunning());
  save("b.exe");
  loop.advance(10);
  // The one call is the run at start. Neither the save pending at stop nor the one made after it
  // adds another.
  EXPECT_EQ(calls().size(), 1u);
  // A stopped watcher starts again and opens its folders anew.
  watcher->start();
  loop.runUntilIdle();
  save("c.exe");
  loop.advance(2.1);
  // One run from the first start, one from the second start and one for c.exe.
  EXPECT_EQ(calls().size(), 3u);
  watcher->stop();
  loop.runUntilIdle();
}

TEST_F(ExeIconWatcherTest, WithoutDebounceARunFollowsAtOnce) {
  watcher->setDebounce(0);
  watcher->start();
  loop.runUntilIdle();
  save("a.exe");
  // Even a zero delay goes through the loop's timers, so the clock is advanced by nothing to let a
  // due timer fire.
  loop.advance(0);
  EXPECT_EQ(calls().size(), 2u);
  watcher->stop();
  loop.runUntilIdle();
}

TEST_F(ExeIconWatcherTest, StopDoesNotWaitForARunInProgress) {
  // The opener echoes its arguments before it touches "started", so once that file exists the call
  // is already recorded. The sleep then keeps the run in progress while stop is timed.
  helper("touch '" + dir / "started" + "'\nsleep 2\n");
  watcher->start();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The wait uses real time and does not turn the loop, so the opener has to get going from start
  // alone.
  while (!exists(dir / "started") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(exists(dir / "started"));
  auto before = std::chrono::steady_clock::now();
  watcher->stop();
  // The limit is far below the script's 2 s sleep, so a stop that waited for the opener would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  loop.runUntilIdle();  // the run in progress finishes
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(ExeIconWatcherTest, MissingFolderIsSkippedButStillNamed) {
  std::filesystem::remove(dir / "home/Downloads");
  watcher->start();
  // One folder that can be watched is enough to count as running. The opener's arguments still
  // name both.
  EXPECT_TRUE(watcher->isRunning());
  loop.runUntilIdle();
  save("a.exe");
  loop.advance(2.1);
  EXPECT_EQ(calls(), (std::vector<std::string>{apply(), apply()}));
  watcher->stop();
  loop.runUntilIdle();
}

TEST_F(ExeIconWatcherTest, RemovalRunsEvenWithoutAStartAndOutlivesItsOwner) {
  std::vector<std::vector<std::string>> told;
  // With no folder left, start has nothing to watch and also makes no apply run: the removal is
  // the sole call recorded below.
  std::filesystem::remove_all(dir / "home");
  watcher->onRun = [&](const std::vector<std::string>& args) { told.push_back(args); };
  watcher->start();
  EXPECT_FALSE(watcher->isRunning()) << "no folder could be watched";
  watcher->stopAndRemoveIcons();
  // Drops the test's reference before the loop has turned. The removal and its onRun call must
  // still complete, which is why told is declared outside the callback and read after the loop is
  // idle.
  watcher.reset();
  loop.runUntilIdle();
  EXPECT_EQ(calls(), std::vector<std::string>{"--remove-icons --quiet " + dir / "home/Desktop" + " " + dir / "home/Downloads"});
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0][0], "--remove-icons");
}

// A watched folder itself renamed or removed (the user renames Desktop, or a tool moves or
// deletes Downloads): the opener runs again, as after a change inside it.
TEST_F(ExeIconWatcherTest, AWatchedFolderItselfRenamedOrRemovedLeadsToARun) {
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"renamed", [&] { std::filesystem::rename(dir / "home/Desktop", dir / "home/Desktop-old"); }},
      {"removed", [&] { std::filesystem::remove(dir / "home/Downloads"); }},
  };
  for (const auto& [what, change] : cases) {
    SCOPED_TRACE(what);
    // Both cases share one watcher. The folders are rebuilt while it is not started, so the
    // rebuilding causes no run, and Desktop-old from the rename case goes as well. The call record
    // is removed so that the count begins at one again.
    std::filesystem::remove_all(dir / "home");
    std::filesystem::create_directories(dir / "home/Desktop");
    std::filesystem::create_directories(dir / "home/Downloads");
    std::filesystem::remove(callsPath);
    watcher->start();
    loop.runUntilIdle();
    ASSERT_EQ(calls().size(), 1u);
    change();
    loop.runUntilIdle();
    loop.advance(2.1);
    // The second run still names home/Desktop, even after it was renamed: the arguments follow the
    // configured paths, not the moved folder.
    EXPECT_EQ(calls(), (std::vector<std::string>{apply(), apply()}));
    watcher->stop();
    loop.runUntilIdle();
  }
}

// Every opener run reads the application's own standard input, not the null device.
TEST_F(ExeIconWatcherTest, TheOpenerKeepsTheApplicationsStandardInput) {
  const std::string input = dir / "application-input";
  writeText(input, "");
  const std::string seen = dir / "stdin-seen";
  helper("readlink /proc/self/fd/0 >> '" + seen + "'\n");
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  // Close-on-exec keeps this descriptor out of the opener. The copy that dup2 makes at 0 does not
  // carry the flag, so the opener can inherit that one.
  const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 0), 0);
  ::close(fd);
  watcher->start();
  loop.runUntilIdle();
  watcher->stopAndRemoveIcons();
  loop.runUntilIdle();
  // The result is kept and checked after standard input is restored, so a failed expectation does
  // not leave the test process reading from the scratch file.
  const bool handler = ExeIconWatcher::makeDefaultHandler(helperPath);
  ::dup2(saved, 0);
  ::close(saved);
  EXPECT_TRUE(handler);
  // The link under /proc shows the resolved path, so the expected one is resolved too, in case the
  // scratch folder lies behind a symbolic link.
  const std::string path = std::filesystem::canonical(input).string();
  EXPECT_EQ(readText(seen), path + "\n" + path + "\n" + path + "\n") << "apply, remove, default handler";
}

TEST_F(ExeIconWatcherTest, DefaultHandler) {
  EXPECT_TRUE(ExeIconWatcher::makeDefaultHandler(helperPath));
  // The call is complete when makeDefaultHandler returns: no loop turn is needed, and the opener's
  // exit status decides the result. Status 3 and an opener that does not exist both give false.
  EXPECT_EQ(calls(), std::vector<std::string>{"--set-default --quiet"});
  helper("exit 3\n");
  EXPECT_FALSE(ExeIconWatcher::makeDefaultHandler(helperPath));
  EXPECT_FALSE(ExeIconWatcher::makeDefaultHandler(dir / "missing"));
}

}  // namespace
}  // namespace kelto
