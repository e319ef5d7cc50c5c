// The folder a suspend image is written into: stale ones of a dead writer are removed by the
// next writer or start while a live writer's folder stays, and the image reaches its name only
// after its files and the folder are on disk, with the parent flushed after the rename.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testing/ScratchDir.h"
#include "vmm/machine/SuspendFolder.h"
#include "vmm/snapshot/SuspendError.h"

namespace davoz {
namespace {

namespace fs = std::filesystem;

// Lists the entries beside the target whose names isTemporaryName accepts. Directory order is
// unspecified, so comparing the result with a list is dependable only while at most one name is
// expected, as in the callers here.
std::vector<std::string> temporaries(const fs::path& target) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(target.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (SuspendFolder::isTemporaryName(target, name)) names.push_back(name);
  }
  return names;
}

// A writer killed in the middle of its suspend: its folder, with a file in it, stays behind.
fs::path folderOfAKilledWriter(const fs::path& target) {
  int pipeFDs[2];
  EXPECT_EQ(::pipe(pipeFDs), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFDs[0]);
    auto* folder = new SuspendFolder(target);  // never destroyed: the process dies first
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. Only then is the path sent, so a parent that has the path can count on ram.bin being
    // there.
    std::ofstream(folder->path() / "ram.bin") << "guest memory";
    const std::string path = folder->path().string();
    (void)!::write(pipeFDs[1], path.data(), path.size());
    ::close(pipeFDs[1]);
    ::pause();
    ::_exit(0);
  }
  ::close(pipeFDs[1]);
  // The loop ends at end of file, which comes once both write ends are closed: the parent's own
  // just above and the child's after it has sent the path. The child then sits in pause, so the
  // kill hits a writer whose folder is complete and still held.
  std::string path;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(pipeFDs[0], buffer, sizeof buffer)) > 0) path.append(buffer, static_cast<size_t>(n));
  ::close(pipeFDs[0]);
  ::kill(child, SIGKILL);
  // Waiting matters beyond reaping: when waitpid returns, the kernel has closed the child's
  // descriptors, so the caller sees a folder whose writer is really gone.
  int status = 0;
  ::waitpid(child, &status, 0);
  return path;
}

TEST(SuspendFolder, AKilledWritersFolderIsRemovedByTheNextSuspend) {
  base::testing::ScratchDir dir("suspend-folder");
  const fs::path target = dir / "suspend.vmstate";
  const fs::path stale = folderOfAKilledWriter(target);
  // Without this check the later "stale is gone" expectation would also pass if the child had
  // never made its folder.
  ASSERT_TRUE(fs::exists(stale / "ram.bin"));
  {
    // Construction alone has to clear the stale folder, since nothing else is called before the
    // checks.
    SuspendFolder next(target);
    EXPECT_FALSE(fs::exists(stale)) << "the dead writer's copy of guest memory stays";
    EXPECT_EQ(temporaries(target), std::vector<std::string>{next.path().filename().string()});
  }
  EXPECT_TRUE(temporaries(target).empty()) << "an uncommitted folder goes with its writer";
}

TEST(SuspendFolder, OnlyFoldersNoLiveWriterHoldsAreRemoved) {
  base::testing::ScratchDir dir("suspend-folder");
  const fs::path target = dir / "suspend.vmstate";
  // The live folder must exist before the stale one. Built afterwards, its constructor would
  // already remove the stale folder and removeStale would return 0. This order also makes the
  // child's constructor run beside a live writer, whose folder has to survive that too.
  SuspendFolder live(target);
  const fs::path stale = folderOfAKilledWriter(target);
  // Names that are not this target's folders, and a link named like one.
  fs::create_directories(dir / ".suspend.vmstate.tmp-toolong");
  // Each decoy differs in one respect: "toolong" has seven characters after the dash where the
  // others have six, this one has a fitting suffix but another target's name, and LINKED fits in
  // both but is a symlink.
  fs::create_directories(dir / ".other.vmstate.tmp-ABCDEF");
  fs::create_directories(dir / "elsewhere");
  std::ofstream(dir / "elsewhere/keep") << "x";
  fs::create_directory_symlink(dir / "elsewhere", dir / ".suspend.vmstate.tmp-LINKED");

  // The result counts only the dead writer's folder; the live folder, the two decoy folders and
  // the link add nothing to it.
  EXPECT_EQ(SuspendFolder::removeStale(target), 1);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live.path())) << "a suspend under way keeps its folder";
  EXPECT_TRUE(fs::exists(dir / ".suspend.vmstate.tmp-toolong"));
  EXPECT_TRUE(fs::exists(dir / ".other.vmstate.tmp-ABCDEF"));
  EXPECT_TRUE(fs::is_symlink(dir / ".suspend.vmstate.tmp-LINKED"));
  EXPECT_TRUE(fs::exists(dir / "elsewhere/keep")) << "a link is not followed";
}

TEST(SuspendFolder, TheImageTakesItsNameOnlyAfterItsFilesAndTheFolderAreOnDisk) {
  base::testing::ScratchDir dir("suspend-folder");
  const fs::path target = dir / "suspend.vmstate";
  std::vector<std::string> calls;
  SuspendFolder::Disk disk = SuspendFolder::Disk::system();
  // The hooks log and then call the real operations, so the log gives the true order and the files
  // really arrive. They capture disk and calls by reference, so both are declared before the
  // folder that uses the hooks.
  SuspendFolder::Disk recorded{
      [&](int fd, const std::string& what) {
        calls.push_back("fsync " + what);
        return disk.fsync(fd, what);
      },
      [&](const std::string& from, const std::string& to) {
        // Only the last path components are logged, because the scratch directory's path is
        // different from run to run.
        calls.push_back("rename " + fs::path(from).filename().string() + " " + fs::path(to).filename().string());
        return disk.rename(from, to);
      }};
  SuspendFolder folder(target, recorded);
  // The temporary name is not known in advance, so it is read here to build the expected rename
  // entry below.
  const std::string name = folder.path().filename().string();
  const std::vector<uint8_t> stamp = {'1', ':', '2'};
  folder.writeFile("disk.stamp", stamp, "disk.stamp");
  // The first argument, not the third, is what reaches the fsync hook: the log expects "fsync
  // state.bin.tmp" although "state.bin" is passed last.
  folder.writeFile("state.bin.tmp", stamp, "state.bin");
  folder.renameInside("state.bin.tmp", "state.bin", "state.bin");
  folder.commit("state.bin");
  // One folder flush covers both files' directory entries and the inner rename, so it has to come
  // after them and before the outer rename. The parent is flushed last, because the outer rename
  // changes the parent's entries.
  EXPECT_EQ(calls, (std::vector<std::string>{"fsync disk.stamp", "fsync state.bin.tmp", "rename state.bin.tmp state.bin",
                                             "fsync folder", "rename " + name + " suspend.vmstate", "fsync parent"}));
  EXPECT_TRUE(fs::exists(target / "disk.stamp"));
  EXPECT_TRUE(temporaries(target).empty());
}

TEST(SuspendFolder, AFailedFlushKeepsTheTargetAbsent) {
  base::testing::ScratchDir dir("suspend-folder");
  const fs::path target = dir / "suspend.vmstate";
  SuspendFolder::Disk failing = SuspendFolder::Disk::system();
  // A hook returns 0 for success or an errno value. Failing only for "folder" lets writeFile
  // succeed, so commit is the first step to fail. The rename hook stays real, so a commit that
  // went on regardless would leave a visible target.
  failing.fsync = [](int, const std::string& what) { return what == "folder" ? EIO : 0; };
  {
    SuspendFolder folder(target, failing);
    folder.writeFile("state.bin", std::vector<uint8_t>{1}, "state.bin");
    try {
      folder.commit("state.bin");
      ADD_FAILURE() << "the commit went on after a failed flush";
    } catch (const SuspendError& e) {
      // The text joins the name given to commit with the message for the hook's errno value, so
      // the cause of the failed flush reaches the caller.
      EXPECT_EQ(e.detail(), "state.bin taşınamadı: " + std::string(std::strerror(EIO)));
    }
  }
  // Checked after the inner scope, when the folder's destructor has run: neither the final name
  // nor the temporary one may be left.
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(temporaries(target).empty());
}

}  // namespace
}  // namespace davoz
