// Try-out sessions on a reflink volume, with a real runner stand-in: a child process whose
// executable is named "pivla".
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/library/DisposableSession.h"
#include "core/library/KeltoCoreError.h"
#include "core/library/tests/LibraryTestSupport.h"

// Takes session folders through begin, finish and recoverLeftover and compares the VM's disk and
// vars files with their clones after each step. The state of a session lies in files inside its
// folder: the owner's process id, the keep request and the marker of a move that has begun. Tests
// write these by hand to imitate a session that was cut short. Building a session object from a
// bundle makes no folder; begin does that and clones into it. Owners are real child processes,
// because recovery looks at the process behind the recorded id.
extern char** environ;

namespace kelto {
namespace {

using namespace librarytest;
using Action = DisposablePolicy::Action;

// A sleeping child started from `program`; killed and reaped when it goes.
class Child {
 public:
  explicit Child(const std::string& program) {
    const char* argv[] = {program.c_str(), "600", nullptr};
    // posix_spawn reports failure through its return value and sets pid_ on success. The 600 is
    // the argument for sleep, so a forgotten child would end by itself after ten minutes.
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  }
  ~Child() { stop(); }
  // The wait after the kill reaps the child; until then it would stay a zombie and its id would
  // still exist. Setting pid_ to -1 makes the destructor harmless after an explicit stop, and the
  // guard keeps that -1 away from kill, where it would mean every process the caller may signal.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(DisposablePolicyTest, DecisionTables) {
  struct Row {
    bool alive, keep, promoting, disk;
    Action leftover;
  };
  // A live owner wins over everything else. A move that has begun is promoted even without a disk,
  // since the disk may already have been moved, whereas a keep request alone needs a disk to
  // promote.
  const Row rows[] = {
      {true, true, true, true, Action::leave},       {false, false, true, false, Action::promote},
      {false, true, false, true, Action::promote},   {false, true, false, false, Action::discard},
      {false, false, false, true, Action::discard},  {false, false, false, false, Action::discard},
  };
  for (const auto& r : rows)
    EXPECT_EQ(DisposablePolicy::leftoverAction(r.alive, r.keep, r.promoting, r.disk), r.leftover);
  // Promotion needs both conditions; either one missing means discard.
  EXPECT_EQ(DisposablePolicy::finishAction(true, true), Action::promote);
  EXPECT_EQ(DisposablePolicy::finishAction(true, false), Action::discard);
  EXPECT_EQ(DisposablePolicy::finishAction(false, true), Action::discard);

  // The result must fit int32_t: 2147483647 is accepted and one more gives nullopt instead of
  // wrapping. A single sign may lead if digits follow it, so -7 parses here, and it is up to the
  // caller to refuse a negative id as an owner.
  for (auto [text, pid] : std::vector<std::pair<std::string, std::optional<int32_t>>>{
           {"42", 42}, {"+42", 42}, {"-7", -7}, {"2147483647", 2147483647}, {"2147483648", std::nullopt},
           {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"4 2", std::nullopt}, {"0x10", std::nullopt},
           {"+-1", std::nullopt}, {"12a", std::nullopt}})
    EXPECT_EQ(parseProcessID(text), pid) << text;
}

// Gives each test a fresh XFS volume with a saved bundle, a 2 MiB random disk and 1 MiB of random
// vars. Without the volume, SetUp skips and the test body does not run.
class DisposableSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    xfs = LoopVolume::make("xfs", why);
    if (!xfs) GTEST_SKIP() << why;
    bundle = VMBundle(*xfs / "Win.vm", VMConfig());
    bundle.save();
    disk = randomFile(bundle.diskURL(), 2);
    vars = randomFile(bundle.varsURL(), 1);
    // Both programs are copies of sleep, so a runner and a foreign process differ in nothing but
    // the name of their executable.
    pivla = *xfs / "bin/pivla";
    mustRun("mkdir -p " + quote(*xfs / "bin") + " && cp /bin/sleep " + quote(pivla) + " && cp /bin/sleep " +
            quote(*xfs / "bin/other"));
  }

  // Unmounted when the fixture goes, which is after the test body's locals. A Child started from
  // the volume has been stopped by then and no longer keeps it busy.
  std::unique_ptr<LoopVolume> xfs;
  VMBundle bundle;
  // The first two hold the contents written by SetUp, for later comparison; the third is a path.
  std::string disk, vars, pivla;
};

TEST_F(DisposableSessionTest, BeginKeepFinish) {
  auto session = DisposableSession::begin(bundle);
  EXPECT_EQ(session.dir, bundle.url + "/.deneme");
  EXPECT_EQ(readFile(session.diskURL()), disk);
  EXPECT_TRUE(allExtentsShared(session.diskURL()));
  EXPECT_EQ(readFile(session.varsURL()), vars);
  // HV_DISK starts with an old value to show that apply overwrites it, and OTHER shows that
  // unrelated variables are left alone.
  Environment env{{"HV_DISK", "/old"}, {"OTHER", "1"}};
  session.apply(env);
  EXPECT_EQ(env, (Environment{{"HV_DISK", session.diskURL()}, {"HV_VARS", session.varsURL()},
                              {"HV_DISPOSABLE", session.dir}, {"OTHER", "1"}}));

  Child runner(pivla);
  // From here until runner.stop() the recorded process is alive: begin and
  // recoverBeforeNormalStart throw, and recoverLeftover reports inUse without removing the folder.
  session.recordOwner(runner.pid());
  EXPECT_EQ(readFile(session.dir + "/sahip"), std::to_string(runner.pid()) + "\n");
  EXPECT_EQ(errorOf([&] { DisposableSession::begin(bundle); }),
            "Deneme modu oturumu hâlâ çalışan bir pivla'a ait (" + session.dir + ").");
  EXPECT_EQ(errorOf([&] { DisposableSession::recoverBeforeNormalStart(bundle); }),
            "Bu VM Deneme modunda hâlâ çalışıyor (" + session.dir + ").");
  EXPECT_EQ(session.recoverLeftover(), DisposableOutcome::inUse);

  // Only the clone is rewritten, so these bytes can reach the VM's disk through finish alone. The
  // vars clone stays as it was and must compare equal after the promotion.
  std::string changed = randomFile(session.diskURL(), 2);
  session.setKeep(true);
  EXPECT_TRUE(session.keepRequested());
  runner.stop();
  EXPECT_EQ(session.finish(), DisposableOutcome::promoted);
  EXPECT_EQ(readFile(bundle.diskURL()), changed);
  EXPECT_EQ(readFile(bundle.varsURL()), vars);
  EXPECT_FALSE(session.exists());
  // A second finish finds no folder and reports discarded; it does not undo the promotion, as the
  // later comparison with `changed` shows.
  EXPECT_EQ(session.finish(), DisposableOutcome::discarded);

  // Without the keep request the clones go and the VM's own files stay.
  auto second = DisposableSession::begin(bundle);
  randomFile(second.diskURL(), 1);
  // The request can be withdrawn, and the last call before finish decides.
  second.setKeep(true);
  second.setKeep(false);
  EXPECT_EQ(second.finish(), DisposableOutcome::discarded);
  EXPECT_EQ(readFile(bundle.diskURL()), changed);
  EXPECT_FALSE(second.exists());
  second.setKeep(true);
  EXPECT_FALSE(second.exists()) << "no folder is made for a keep request";
}

TEST_F(DisposableSessionTest, LeftoverOwners) {
  // This process is alive, but its executable is not a runner. Process ids are reused, so a live
  // id alone must not count as an owner.
  Child other(*xfs / "bin/other");
  DisposableSession session(bundle);
  // Each text fails to name an owner in its own way: a live process of another program, numbers
  // that are no process id, text that does not parse, a number one above the int32_t range, and
  // the empty string, for which no owner file is written at all.
  for (std::string owner : {std::to_string(other.pid()), std::string("0"), std::string("-5"), std::string("abc"),
                            std::string("2147483648"), std::string("")}) {
    ::mkdir(session.dir.c_str(), 0755);
    writeFile(session.diskURL(), "clone");
    if (!owner.empty()) writeFile(session.dir + "/sahip", owner + "\n");
    EXPECT_EQ(session.recoverLeftover(), DisposableOutcome::discarded) << owner;
    EXPECT_FALSE(session.exists());
  }
  // Here nullopt means that there was no folder to recover. A promotion that fails gives the same
  // value but leaves the folder in place, so only exists() tells the two apart.
  EXPECT_EQ(session.recoverLeftover(), std::nullopt);
  // Only a small plain file names an owner: here a live runner's id padded past that size, then
  // a named pipe without a writer, which a reader would wait on for ever.
  Child runner(pivla);
  ::mkdir(session.dir.c_str(), 0755);
  writeFile(session.diskURL(), "clone");
  writeFile(session.dir + "/sahip", std::to_string(runner.pid()) + std::string(8192, ' ') + "\n");
  // An assertion that stops the test, because mkfifo below would fail if the old owner file were
  // still there.
  ASSERT_EQ(session.recoverLeftover(), DisposableOutcome::discarded);
  ::mkdir(session.dir.c_str(), 0755);
  writeFile(session.diskURL(), "clone");
  ASSERT_EQ(::mkfifo((session.dir + "/sahip").c_str(), 0600), 0);
  EXPECT_EQ(session.recoverLeftover(), DisposableOutcome::discarded);
  EXPECT_FALSE(session.exists());
  // A keep request without a disk is discarded too.
  ::mkdir(session.dir.c_str(), 0755);
  writeFile(session.keepURL(), "x\n");
  EXPECT_EQ(session.recoverLeftover(), DisposableOutcome::discarded);
  // None of the discards above may have touched the VM's own disk.
  EXPECT_EQ(readFile(bundle.diskURL()), disk);
}

TEST_F(DisposableSessionTest, InterruptedPromotionResumes) {
  DisposableSession session(bundle);
  ::mkdir(session.dir.c_str(), 0755);
  // The marker is enough by its presence: it is empty, and there is no keep request beside it. The
  // vars file is moved, and the missing clone of the disk leaves the VM's disk as it is.
  writeFile(session.dir + "/tasiniyor", "");
  writeFile(session.varsURL(), "new vars");  // disk.raw was already moved
  EXPECT_EQ(session.recoverLeftover(), DisposableOutcome::promoted);
  EXPECT_EQ(readFile(bundle.varsURL()), "new vars");
  EXPECT_EQ(readFile(bundle.diskURL()), disk);
  EXPECT_FALSE(session.exists());

  // A kept leftover is promoted before begin clones the VM's files afresh.
  ::mkdir(session.dir.c_str(), 0755);
  writeFile(session.diskURL(), "kept disk");
  writeFile(session.keepURL(), "x\n");
  auto next = DisposableSession::begin(bundle);
  EXPECT_EQ(readFile(bundle.diskURL()), "kept disk");
  EXPECT_EQ(readFile(next.diskURL()), "kept disk");
  // The old request must not carry over, or the new session's changes would be kept without anyone
  // asking.
  EXPECT_FALSE(next.keepRequested());
}

TEST_F(DisposableSessionTest, BeginRefusesToDropKeptChangesItCannotPromote) {
  // The disk's place is held by a folder with content: neither the rename nor the clone can
  // replace it, so the kept changes stay in the session folder.
  VMBundle blocked = bundle;
  blocked.config.diskPath = "disk-dir";
  mustRun("mkdir -p " + quote(bundle.url + "/disk-dir/x"));
  DisposableSession session(blocked);
  ::mkdir(session.dir.c_str(), 0755);
  writeFile(session.diskURL(), "kept disk");
  writeFile(session.keepURL(), "x\n");
  EXPECT_EQ(session.recoverLeftover(), std::nullopt);
  // The marker is written before the first move and outlasts a failed one, so a later recovery can
  // carry on from there.
  EXPECT_TRUE(exists(session.dir + "/tasiniyor"));
  EXPECT_EQ(errorOf([&] { DisposableSession::begin(blocked); }),
            "Deneme modunda saklanan değişiklikler VM'ye aktarılamadı (" + session.dir + ").");
  EXPECT_EQ(readFile(session.diskURL()), "kept disk");
  // This is the temporary name that replaceWithClone uses for a target called disk-dir; a failed
  // attempt must not leave it behind.
  EXPECT_FALSE(exists(bundle.url + "/.disk-dir.geri-donus"));
  // The failure that recoverLeftover reports as nullopt is an exception from finish. Neither drops
  // the kept disk.
  EXPECT_THROW(session.finish(), KeltoCoreError);
  EXPECT_EQ(readFile(session.diskURL()), "kept disk");
}

TEST_F(DisposableSessionTest, PromotionStopsBeforeMovingWhenItsMarkerCannotBeWritten) {
  // A folder in the marker's place makes the marker's creation fail.
  auto session = DisposableSession::begin(bundle);
  // Both clones are changed, so that moving just one of them would show in the comparisons below.
  std::string kept = randomFile(session.diskURL(), 1);
  std::string keptVars = randomFile(session.varsURL(), 1);
  session.setKeep(true);
  mustRun("mkdir -p " + quote(session.dir + "/tasiniyor/x"));
  std::string error = errorOf([&] { session.finish(); });
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the error begins with this text. The system's reason inside the bracket is left open.
  EXPECT_EQ(error.rfind("Taşıma işareti yazılamadı: " + session.dir + "/tasiniyor (", 0), 0u) << error;
  EXPECT_EQ(readFile(bundle.diskURL()), disk);
  EXPECT_EQ(readFile(bundle.varsURL()), vars);
  EXPECT_EQ(readFile(session.diskURL()), kept);
  EXPECT_EQ(readFile(session.varsURL()), keptVars);

  // Recovery meets the same obstacle: no outcome, nothing moved, nothing removed.
  EXPECT_EQ(session.recoverLeftover(), std::nullopt);
  EXPECT_EQ(readFile(bundle.diskURL()), disk);
  EXPECT_EQ(readFile(session.diskURL()), kept);

  // Once the marker can be written the kept changes arrive.
  mustRun("rm -rf " + quote(session.dir + "/tasiniyor"));
  EXPECT_EQ(session.recoverLeftover(), DisposableOutcome::promoted);
  EXPECT_EQ(readFile(bundle.diskURL()), kept);
  EXPECT_EQ(readFile(bundle.varsURL()), keptVars);
  EXPECT_FALSE(session.exists());
}

TEST_F(DisposableSessionTest, BeginFailures) {
  base::testing::ScratchDir elsewhere("kelto-disposable");
  writeFile(elsewhere / "vars.fd", "vars");
  VMBundle split = bundle;
  // The vars file now lies outside the XFS volume, and a clone cannot cross file systems. The disk
  // could still be cloned, but one failing file fails the whole of begin, and no session folder
  // may remain.
  split.config.varsPath = elsewhere / "vars.fd";
  std::string error = errorOf([&] { DisposableSession::begin(split); });
  EXPECT_EQ(error.rfind("Deneme modu başlatılamadı: Dosya klonu başarısız: vars.fd → ", 0), 0u) << error;
  EXPECT_FALSE(DisposableSession(split).exists());

  ::unlink(bundle.varsURL().c_str());
  // A VM without a vars file can still begin a session. One that appears in the session folder
  // later is promoted like a changed clone.
  auto noVars = DisposableSession::begin(bundle);
  EXPECT_FALSE(exists(noVars.varsURL()));
  writeFile(noVars.varsURL(), "made by the runner");
  noVars.setKeep(true);
  EXPECT_EQ(noVars.finish(), DisposableOutcome::promoted);
  EXPECT_EQ(readFile(bundle.varsURL()), "made by the runner");

  ::unlink(bundle.diskURL().c_str());
  // Unlike vars, the disk is required, and its absence is an error.
  EXPECT_EQ(errorOf([&] { DisposableSession::begin(bundle); }), "Disk bulunamadı: " + bundle.diskURL());
}

}  // namespace
}  // namespace kelto
