// Automatic snapshots: the due and prune rules, and the crash-consistent take of a live process
// that keeps writing to the disk image, frozen while the clones are made.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/library/AutoSnapshot.h"
#include "core/library/KeltoCoreError.h"
#include "core/library/tests/SnapshotTestSupport.h"

extern char** environ;

namespace kelto {
namespace {

using namespace librarytest;
using std::chrono::seconds;

// Pins down when an automatic snapshot is due. An interval of zero or less is never due. Without
// an earlier automatic snapshot the interval runs from the start, so one hour is due at 3600
// seconds and not at 3599. With a long overdue one, the start still holds it back for 300 seconds.
TEST(AutoSnapshotPolicyTest, DueTable) {
  SnapshotTime start = utc(2025, 3, 1, 0, 0, 0);
  struct Row {
    int64_t hours;
    std::optional<int> lastAuto;  // seconds after start
    int now;                      // seconds after start
    bool due;
  };
  // In the clock row the last snapshot lies at 10000 and now at 5000, so nothing is due until
  // 10000 + 3600 = 13600.
  const Row rows[] = {
      {0, std::nullopt, 100000, false},
      {-1, -100000, 100000, false},
      {1, std::nullopt, 3599, false},
      {1, std::nullopt, 3600, true},
      {1, -100000, 299, false},
      {1, -100000, 300, true},
      {2, 1000, 1000 + 7199, false},
      {2, 1000, 1000 + 7200, true},
      {1, 10000, 5000, false},  // the clock was set back
      {1, 10000, 13600, true},
  };
  for (const auto& r : rows) {
    std::optional<SnapshotTime> last;
    if (r.lastAuto) last = start + seconds(*r.lastAuto);
    EXPECT_EQ(AutoSnapshotPolicy::isDue(r.hours, last, start, start + seconds(r.now)), r.due)
        << r.hours << " " << r.lastAuto.value_or(-1) << " " << r.now;
  }
}

TEST(AutoSnapshotPolicyTest, PruneKeepsTheGreatestAutomaticNames) {
  std::vector<VMSnapshot> list;
  for (const char* name : {"2025-03-03_00-00-00-otomatik", "2025-03-05_00-00-00-otomatik", "2025-03-01_00-00-00-otomatik",
                           "2025-03-04_00-00-00-otomatik", "2025-03-02_00-00-00-otomatik", "2025-03-09_00-00-00",
                           "2025-03-08_00-00-00-guncelleme", "zzz-otomatik"})
    list.emplace_back(name, std::string("/s/") + name);
  auto names = [](const std::vector<VMSnapshot>& l) {
    std::vector<std::string> out;
    for (const auto& s : l) out.push_back(s.name);
    return out;
  };
  using V = std::vector<std::string>;
  // Six of the eight names are automatic. Keeping 3 spares "zzz", March 5 and March 4, and returns
  // the other three with the greatest name first; the manual and update folders are never
  // candidates.
  EXPECT_EQ(names(AutoSnapshotPolicy::toPrune(list, 3)),
            (V{"2025-03-03_00-00-00-otomatik", "2025-03-02_00-00-00-otomatik", "2025-03-01_00-00-00-otomatik"}));
  EXPECT_EQ(AutoSnapshotPolicy::toPrune(list, 0).size(), 6u);
  // A negative count acts like 0 and prunes all six.
  EXPECT_EQ(AutoSnapshotPolicy::toPrune(list, -4).size(), 6u);
  EXPECT_EQ(names(AutoSnapshotPolicy::toPrune(list, 0)).front(), "zzz-otomatik") << "an undated name still takes part";
  EXPECT_TRUE(AutoSnapshotPolicy::toPrune(list, 6).empty());
}

// Runs each test against a live process that keeps overwriting the bundle's disk on an XFS loop
// volume. If that volume cannot be made, the tests are skipped rather than failed.
class CrashConsistentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    xfs = LoopVolume::make("xfs", why);
    if (!xfs) GTEST_SKIP() << why;
    bundle = VMBundle(*xfs / "Win.vm", VMConfig());
    bundle.save();
    randomFile(bundle.diskURL(), 4);
    writeFile(bundle.varsURL(), "vars");
    // A writer that never stops: the runner stand-in.
    std::string program = "import os\nfd = os.open('" + bundle.diskURL() +
                          "', os.O_WRONLY)\ni = 0\nwhile True:\n    os.pwrite(fd, os.urandom(4096), (i % 1024) * 4096)\n    i += 1\n";
    const char* argv[] = {"python3", "-c", program.c_str(), nullptr};
    ASSERT_EQ(::posix_spawnp(&writer, "python3", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // The warmer is called during the take, which makes it a probe: it records the writer's
    // process state at that moment for the test to check.
    VMBundle::setDiskWarmer([this](const std::vector<std::string>&) { stateDuringTake = settledState(writer, true); });
  }
  void TearDown() override {
    // The warmer is set for the whole class and captures this fixture, so it must be cleared
    // before the fixture is destroyed.
    VMBundle::setDiskWarmer(nullptr);
    // SetUp may end before the writer is spawned. The pid is then still -1, and kill with -1 would
    // signal every process the user is allowed to signal.
    if (writer > 0) {
      ::kill(writer, SIGKILL);
      ::waitpid(writer, nullptr, 0);
    }
  }

  // Snapshot names carry local time, so the zone is fixed for the expected names to match the UTC
  // dates passed in.
  ScopedTimeZone zone{"UTC"};
  std::unique_ptr<LoopVolume> xfs;
  VMBundle bundle;
  pid_t writer = -1;
  char stateDuringTake = 0;
};

TEST_F(CrashConsistentTest, WriterIsStoppedDuringTheTakeAndRunsAfter) {
  auto snapshot = bundle.takeCrashConsistentSnapshot(writer, utc(2025, 3, 1, 0, 0, 0), "-otomatik", std::nullopt, "");
  // 'T' is the state of a process stopped by a signal.
  EXPECT_EQ(stateDuringTake, 'T');
  EXPECT_NE(settledState(writer, false), 'T');
  // The snapshot's disk has to share its blocks with the original, which shows that it was cloned
  // and not copied.
  EXPECT_TRUE(allExtentsShared(snapshot.url + "/disk.raw"));

  // Without a pid nothing is signalled.
  stateDuringTake = 0;
  bundle.takeCrashConsistentSnapshot(std::nullopt, utc(2025, 3, 2, 0, 0, 0), "", std::nullopt, "");
  EXPECT_NE(processState(writer), 'T');
  // A pid of 0 must count as no pid, because kill with 0 would stop the test's own process group.
  bundle.takeCrashConsistentSnapshot(0, utc(2025, 3, 3, 0, 0, 0), "", std::nullopt, "");
  EXPECT_NE(processState(writer), 'T');
}

TEST_F(CrashConsistentTest, WriterRunsAgainWhenTheTakeFails) {
  // A take that works comes first: it shows the writer resumes normally, and it occupies the name
  // that the last part of the test collides with.
  bundle.takeCrashConsistentSnapshot(writer, utc(2025, 3, 1, 0, 0, 0), "", std::nullopt, "");
  ASSERT_NE(settledState(writer, false), 'T');
  // The variable store on another file system: the take fails after the disk clone, while frozen.
  base::testing::ScratchDir elsewhere("kelto-auto-vars");
  writeFile(elsewhere / "vars.fd", "vars");
  VMBundle split = bundle;
  split.config.varsPath = elsewhere / "vars.fd";
  // The probe is not needed here; the tests below look only at the writer's state after the
  // failure.
  VMBundle::setDiskWarmer(nullptr);
  EXPECT_THROW(split.takeCrashConsistentSnapshot(writer, utc(2025, 3, 2, 0, 0, 0), "", std::nullopt, ""), KeltoCoreError);
  // The exception must not leave the writer stopped, or a failed snapshot would hang the running
  // VM.
  EXPECT_NE(settledState(writer, false), 'T');
  // The same name again: refused before any clone, thawed all the same.
  try {
    bundle.takeCrashConsistentSnapshot(writer, utc(2025, 3, 1, 0, 0, 0), "", std::nullopt, "");
    FAIL();
  } catch (const KeltoCoreError& e) {
    EXPECT_EQ(e.description(), "Anlık görüntü zaten var: 2025-03-01_00-00-00");
  }
  EXPECT_NE(settledState(writer, false), 'T');
}

// Takes an automatic snapshot with the pid of a process that has already ended, which must still
// succeed, and then follows which folders pruning removes.
TEST_F(CrashConsistentTest, GonePidIsNotThawedAndAutomaticPruning) {
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  pid_t gone = writer;
  // The process has been reaped, so its number may be given to another one; resetting the field
  // keeps TearDown from killing that.
  writer = -1;
  VMBundle::setDiskWarmer(nullptr);
  // One manual and one update folder, both older than every automatic one, so pruning by age alone
  // would remove them first.
  makeSnapshotFolder(bundle, "2025-02-01_00-00-00");
  makeSnapshotFolder(bundle, "2025-02-02_00-00-00-guncelleme");
  for (int day = 1; day <= 4; ++day) bundle.takeSnapshot(utc(2025, 3, day, 0, 0, 0), "-otomatik", std::nullopt, "");
  EXPECT_EQ(bundle.lastAutomaticSnapshotDate(), utc(2025, 3, 4, 0, 0, 0));

  // With March 5 there are five automatic snapshots. Keeping 3 leaves the 5th, 4th and 3rd, and
  // prunes the 2nd and then the 1st.
  auto result = bundle.takeAutomaticSnapshot(gone, 3, utc(2025, 3, 5, 0, 0, 0));
  EXPECT_EQ(result.taken.name, "2025-03-05_00-00-00-otomatik");
  ASSERT_EQ(result.pruned.size(), 2u);
  EXPECT_EQ(result.pruned[0].name, "2025-03-02_00-00-00-otomatik");
  EXPECT_EQ(result.pruned[1].name, "2025-03-01_00-00-00-otomatik");
  std::vector<std::string> left;
  for (const auto& s : bundle.snapshots()) left.push_back(s.name);
  EXPECT_EQ(left, (std::vector<std::string>{"2025-03-05_00-00-00-otomatik", "2025-03-04_00-00-00-otomatik",
                                            "2025-03-03_00-00-00-otomatik", "2025-02-02_00-00-00-guncelleme",
                                            "2025-02-01_00-00-00"}));
  EXPECT_EQ(bundle.lastAutomaticSnapshotDate(), utc(2025, 3, 5, 0, 0, 0));

  // Three automatic snapshots remain and this take adds a fourth; keeping 0 removes all four and
  // leaves the two other folders.
  result = bundle.takeAutomaticSnapshot(std::nullopt, 0, utc(2025, 3, 6, 0, 0, 0));
  EXPECT_EQ(result.pruned.size(), 4u) << "keep 0 prunes the new one too";
  EXPECT_EQ(bundle.snapshots().size(), 2u);
  // The manual and update folders that remain do not count as automatic, so there is no last date.
  EXPECT_EQ(bundle.lastAutomaticSnapshotDate(), std::nullopt);
}

}  // namespace
}  // namespace kelto
