// Snapshot resolution and listing for the command-line tool, and the live snapshot of a VM whose
// runner is a real stand-in process named "pivla".
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/cli/CLIError.h"
#include "core/cli/CLISnapshotResolver.h"
#include "core/library/VMStore.h"
#include "core/library/tests/LibraryTestSupport.h"

namespace kelto {
namespace {

namespace fs = std::filesystem;

// The info record is made only when a title, a date or notes are given, so entry("x") stands for a
// bare snapshot folder without one. The path is mere text: the resolver tests need nothing on
// disk.
SnapshotEntry entry(const std::string& name, std::optional<std::string> title = std::nullopt,
                    std::optional<SnapshotTime> created = std::nullopt, std::string notes = "") {
  SnapshotEntry e{VMSnapshot(name, "/vms/W.vm/snapshots/" + name), std::nullopt};
  if (title || created || !notes.empty()) e.info = SnapshotInfo{std::move(title), std::move(notes), created, std::nullopt, std::nullopt};
  return e;
}

// Counts from midnight UTC on 1 March 2025, so utc(10, 20) is 10:20 that day; a test that needs
// seconds adds them itself.
SnapshotTime utc(int h, int m = 0) {
  return std::chrono::sys_days(std::chrono::year(2025) / 3 / 1) + std::chrono::hours(h) + std::chrono::minutes(m);
}

// Hands the thrown error back as a value so that whole errors, code and text, can be compared. A
// query that resolves gives the ok code with "resolved", which equals none of the expected errors
// and so shows up as a mismatch.
CLIError errorOf(const std::string& q, const std::vector<SnapshotEntry>& entries,
                 std::optional<std::string> current = std::nullopt) {
  try {
    CLISnapshotResolver::resolve(q, entries, current);
  } catch (const CLIError& e) {
    return e;
  }
  return CLIError(CLIExit::ok, "resolved");
}

TEST(CLISnapshotResolver, PrecedenceAndKeywords) {
  // The first and last entries share a title, and the first two share a day, which sets up the
  // ambiguous cases below. The folder called "latest" carries the date 2024, older than the stamps
  // in the other names.
  std::vector<SnapshotEntry> entries = {
      entry("2025-01-02_10-00-00", "Temiz kurulum"), entry("2025-01-02_11-00-00", "Güncelleme öncesi"),
      entry("latest", std::nullopt, std::chrono::sys_days(std::chrono::year(2024) / 1 / 1)), entry("2025-01-03_09-00-00-otomatik", "Temiz kurulum")};
  auto name = [&](const std::string& q, std::optional<std::string> current = std::nullopt) {
    return CLISnapshotResolver::resolve(q, entries, current).name();
  };
  EXPECT_EQ(name("latest"), "latest") << "a folder named like a keyword is reached by name first";
  // In another case the word no longer equals the folder's name and is taken as the keyword. The
  // newest entry has no recorded date, yet it beats the one dated 2024, so the stamp in its name
  // counts as its date.
  EXPECT_EQ(name("Latest"), "2025-01-03_09-00-00-otomatik");
  EXPECT_EQ(name("LAST"), "2025-01-03_09-00-00-otomatik");
  // The keyword gives the folder named by the third argument, here the second entry.
  EXPECT_EQ(name("CURRENT", "2025-01-02_11-00-00"), "2025-01-02_11-00-00");
  EXPECT_EQ(name("Güncelleme öncesi"), "2025-01-02_11-00-00");
  // The start of a folder name is enough while just one folder fits: "2025-01-02_10" fits the
  // 10-00-00 folder alone, whereas "2025-01-02" fits two and is refused below.
  EXPECT_EQ(name("2025-01-02_10"), "2025-01-02_10-00-00");

  // A query that leads nowhere ends with notFound, one that fits several snapshots with usage. A
  // current name that is not among the entries ("gone") reads the same as having no current one at
  // all.
  const std::pair<CLIError, CLIError> failures[] = {
      {errorOf("current", entries), CLIError(CLIExit::notFound, "şu anki durumun dayandığı anlık görüntü yok")},
      {errorOf("current", entries, "gone"), CLIError(CLIExit::notFound, "şu anki durumun dayandığı anlık görüntü yok")},
      {errorOf("latest", {}), CLIError(CLIExit::notFound, "hiç anlık görüntü yok")},
      {errorOf("Temiz kurulum", entries),
       CLIError(CLIExit::usage, "'Temiz kurulum' başlıklı birden çok görüntü var; dizin adını verin")},
      {errorOf("2025-01-02", entries),
       CLIError(CLIExit::usage, "'2025-01-02' birden çok görüntüyle eşleşiyor: 2025-01-02_10-00-00, 2025-01-02_11-00-00")},
      {errorOf("yok", entries), CLIError(CLIExit::notFound, "anlık görüntü bulunamadı: yok")},
  };
  for (const auto& [got, expected] : failures) EXPECT_EQ(got, expected) << got.message();
}

TEST(CLISnapshotResolver, LatestBreaksDateTiesByFolderName) {
  // Same creation time: the "-otomatik" name sorts after the bare stamp; undated entries lose.
  std::vector<SnapshotEntry> entries = {entry("b-otomatik", std::nullopt, utc(5)), entry("b", std::nullopt, utc(5)),
                                        entry("zzz-undated")};
  // Both dated entries are from 05:00, so the names decide, and "b" sorts before "b-otomatik"
  // because it is its beginning. By name alone "zzz-undated" would win, so this also shows that
  // the date is compared first.
  EXPECT_EQ(CLISnapshotResolver::resolve("latest", entries, std::nullopt).name(), "b-otomatik");
  // With date and folder name both equal, the earlier entry in the list is kept; only the titles
  // tell the two apart here.
  std::vector<SnapshotEntry> twins = {entry("same", "bir", utc(5)), entry("same", "iki", utc(5))};
  EXPECT_EQ(CLISnapshotResolver::resolve("last", twins, std::nullopt).title(), "bir");
}

TEST(CLISnapshotResolver, ListingJSON) {
  // The helper sets no mark for an update guard, so the true value in the output can come only
  // from the "-guncelleme" ending of the name. The current flag is true because the second
  // argument repeats the entry's own name.
  SnapshotEntry full = entry("2025-03-01_10-20-30-guncelleme", "Önce", utc(10, 20) + std::chrono::seconds(30), "not");
  EXPECT_EQ(cliJSON(full, "2025-03-01_10-20-30-guncelleme", "kök").render(),
            R"({"name":"2025-03-01_10-20-30-guncelleme","title":"Önce","createdAt":"2025-03-01T10:20:30Z",)"
            R"("automatic":false,"updateGuard":true,"current":true,"parent":"kök","notes":"not",)"
            R"("path":"/vms/W.vm/snapshots/2025-03-01_10-20-30-guncelleme"})");
  // Without an info record the title falls back to the folder name and the notes to an empty
  // string. Unknown date and parent are written as null, so the keys are the same for every entry.
  SnapshotEntry bare = entry("elle-adlandirilmis");
  EXPECT_EQ(cliJSON(bare, std::nullopt, std::nullopt).render(),
            R"({"name":"elle-adlandirilmis","title":"elle-adlandirilmis","createdAt":null,"automatic":false,)"
            R"("updateGuard":false,"current":false,"parent":null,"notes":"",)"
            R"("path":"/vms/W.vm/snapshots/elle-adlandirilmis"})");
}

// A stand-in runner: a copy of sleep named "pivla", started with HV_DISK in its environment.
class FakeRunner {
 public:
  // The file name given here becomes the name of the process and the disk path its HV_DISK, the
  // two things the tests vary to make a true runner, a foreign one or an impostor.
  FakeRunner(const std::string& folder, const std::string& name, const std::string& disk) {
    std::string exe = folder + "/" + name;
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    fs::permissions(exe, fs::perms(0755));
    std::string env = "HV_DISK=" + disk;
    // The sleep of 30 seconds outlasts a test, yet a process left behind by an aborted run still
    // ends by itself.
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("30"), nullptr};
    // HV_DISK is the whole environment; nothing is inherited from the test process.
    char* envp[] = {env.data(), nullptr};
    // EXPECT is used because the fatal ASSERT macros return from the function and do not compile
    // in a constructor.
    EXPECT_EQ(::posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, envp), 0);
    // posix_spawn returns while the kernel may still be laying out the new program's
    // environment; wait until /proc shows it.
    for (int i = 0; i < 1000 && librarytest::readFile("/proc/" + std::to_string(pid_) + "/environ").empty(); ++i)
      ::usleep(1000);
  }
  // SIGKILL also ends a process that is still stopped, and the wait reaps it so that no zombie
  // keeps the pid.
  ~FakeRunner() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // True when the process was stopped and has been continued since the last look.
  bool wasContinued() {
    int status = 0;
    // WNOHANG returns at once when there is no news. Reading a report uses it up, so a second call
    // is false until the process is stopped and continued again. This works only because the
    // runner is a child of the test process.
    return ::waitpid(pid_, &status, WCONTINUED | WNOHANG) == pid_ && WIFCONTINUED(status);
  }

 private:
  pid_t pid_ = 0;
};

// Live takes run against a store on an XFS loop volume; where none can be made, the tests are
// skipped with the reason.
class CLILiveSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    volume_ = librarytest::LoopVolume::make("xfs", why);
    if (!volume_) GTEST_SKIP() << why;
    store_ = std::make_unique<VMStore>(*volume_ / "store", nullptr, nullptr);
    bundle_ = store_->create(VMConfig("Canlı", 2, 4096, "disk.raw", "vars.fd", {}, VMNetworkMode::none, {}), 1);
    other_ = store_->create(VMConfig("Başka", 2, 4096, "disk.raw", "vars.fd", {}, VMNetworkMode::none, {}), 1);
  }
  // Declared before the store so that it is destroyed after it: members go in reverse order, and
  // the store's files lie on this volume.
  std::unique_ptr<librarytest::LoopVolume> volume_;
  std::unique_ptr<VMStore> store_;
  VMBundle bundle_, other_;
  base::testing::ScratchDir bin_{"kelto-runner"};
};

TEST_F(CLILiveSnapshot, StopsAndContinuesOnlyThisVMsRunner) {
  FakeRunner own(bin_.path(), "pivla", bundle_.diskURL());
  // Checked first, since a process that is not recognised as the runner would not be stopped, and
  // the check for its continuing would fail for the wrong reason.
  ASSERT_TRUE(isRunnerOf(own.pid(), bundle_));
  VMSnapshot taken = takeLiveSnapshot(bundle_, own.pid(), std::string("Canlı görüntü"), "notlar", utc(12));
  EXPECT_TRUE(own.wasContinued()) << "the runner was stopped for the take and continued";
  EXPECT_TRUE(fs::exists(fs::path(taken.url) / "disk.raw"));
  EXPECT_EQ(SnapshotInfo::load(taken.url)->displayName, "Canlı görüntü");

  // Another VM's runner, and a process that is not a runner at all, are never stopped.
  base::testing::ScratchDir otherBin("kelto-runner");
  // The right name with another VM's disk. It needs a folder of its own, because its executable is
  // also called "pivla" and the first copy is still running.
  FakeRunner foreign(otherBin.path(), "pivla", other_.diskURL());
  // The right disk under the wrong name: both must match before a process is signalled.
  FakeRunner impostor(bin_.path(), "sleeper", bundle_.diskURL());
  // Each take has its own hour, since two takes at the same time would want the same folder.
  takeLiveSnapshot(bundle_, foreign.pid(), std::nullopt, "", utc(13));
  takeLiveSnapshot(bundle_, impostor.pid(), std::nullopt, "", utc(14));
  takeLiveSnapshot(bundle_, 0, std::nullopt, "", utc(15));
  EXPECT_FALSE(foreign.wasContinued());
  EXPECT_FALSE(impostor.wasContinued());
  // One take with the VM's own runner and three without a matching one, the last with pid 0: a pid
  // that does not match leaves the process alone but does not prevent the snapshot.
  EXPECT_EQ(bundle_.snapshots().size(), 4u);
}

TEST_F(CLILiveSnapshot, RunnerIsContinuedWhenTheTakeFails) {
  FakeRunner own(bin_.path(), "pivla", bundle_.diskURL());
  takeLiveSnapshot(bundle_, own.pid(), std::nullopt, "", utc(12));
  // This also uses up the report of the first take, so the check at the end can be true only
  // through the failed one.
  ASSERT_TRUE(own.wasContinued());
  // A second take at the same second finds its folder taken.
  EXPECT_ANY_THROW(takeLiveSnapshot(bundle_, own.pid(), std::nullopt, "", utc(12)));
  EXPECT_TRUE(own.wasContinued());
}

}  // namespace
}  // namespace kelto
