// Clone primitives on a real reflink file system (loop-mounted XFS) and their refusal where the
// file system cannot clone (ext4).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/library/CloneSupport.h"
#include "core/library/FileClone.h"
#include "core/library/KeltoCoreError.h"
#include "core/library/tests/LibraryTestSupport.h"

namespace kelto {
namespace {

using namespace librarytest;

// Checks cloneFile and replaceWithClone on a fresh XFS volume for each test: shared extents,
// preserved mode and times, exact error texts, and what is left on disk after a failure. cloneFile
// refuses an existing destination, while replaceWithClone goes through a temporary beside the
// target and renames it into place. The ext4 test stands outside the fixture because it needs no
// XFS volume.
class FileCloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    xfs = LoopVolume::make("xfs", why);
    if (!xfs) GTEST_SKIP() << why;
  }
  std::unique_ptr<LoopVolume> xfs;
};

TEST_F(FileCloneTest, CloneSharesExtentsAndKeepsModeAndTimes) {
  std::string data = randomFile(*xfs / "disk.raw", 8);
  ::chmod((*xfs / "disk.raw").c_str(), 0600);
  // The first entry is the access time and the second the modification time, so the copy must show
  // 2000000 seconds. A reflink shares data only; a clone that did not carry the times over would
  // show the current time.
  struct timespec old[2] = {{1000000, 0}, {2000000, 500}};
  ::utimensat(AT_FDCWD, (*xfs / "disk.raw").c_str(), old, 0);
  cloneFile(*xfs / "disk.raw", *xfs / "copy.raw");
  EXPECT_EQ(readFile(*xfs / "copy.raw"), data);
  EXPECT_TRUE(allExtentsShared(*xfs / "copy.raw"));
  // Sharing shows on both sides, so the source's extents must be reported as shared too.
  EXPECT_TRUE(allExtentsShared(*xfs / "disk.raw"));
  struct stat st {};
  ASSERT_EQ(::stat((*xfs / "copy.raw").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000000);
}

TEST_F(FileCloneTest, ExistingDestinationIsNeverReplaced) {
  randomFile(*xfs / "a", 1);
  writeFile(*xfs / "b", "keep me");
  try {
    cloneFile(*xfs / "a", *xfs / "b");
    FAIL() << "cloned over an existing file";
  } catch (const KeltoCoreError& e) {
    // The message names the source by its last component and the destination by its full path.
    EXPECT_EQ(e.description(), "Dosya klonu başarısız: a → " + (*xfs / "b") + " (File exists)");
  }
  EXPECT_EQ(readFile(*xfs / "b"), "keep me");
  try {
    cloneFile(*xfs / "missing", *xfs / "c");
    FAIL();
  } catch (const KeltoCoreError& e) {
    EXPECT_EQ(e.description(), "Dosya klonu başarısız: missing → " + (*xfs / "c") + " (No such file or directory)");
  }
  // A missing source must not leave an empty destination behind.
  EXPECT_NE(::access((*xfs / "c").c_str(), F_OK), 0);
}

TEST_F(FileCloneTest, ReplaceWithCloneSwapsAtomically) {
  std::string snapshot = randomFile(*xfs / "snap.raw", 2);
  writeFile(*xfs / "disk.raw", "current");
  // A replacement that was interrupted earlier can leave this name behind. Since a clone never
  // replaces an existing file, the leftover has to be cleared, or it would block later
  // replacements.
  writeFile(*xfs / ".disk.raw.geri-donus", "stale leftover");
  replaceWithClone(*xfs / "snap.raw", *xfs / "disk.raw");
  EXPECT_EQ(readFile(*xfs / "disk.raw"), snapshot);
  EXPECT_TRUE(allExtentsShared(*xfs / "disk.raw"));
  EXPECT_NE(::access((*xfs / ".disk.raw.geri-donus").c_str(), F_OK), 0);

  // The rename cannot put a file over a folder: the temporary goes and the folder stays.
  ::mkdir((*xfs / "dir").c_str(), 0755);
  try {
    replaceWithClone(*xfs / "snap.raw", *xfs / "dir");
    FAIL();
  } catch (const KeltoCoreError& e) {
    EXPECT_EQ(e.description(), "Geri dönüş yazılamadı: " + (*xfs / "dir") + " (Is a directory)");
  }
  EXPECT_NE(::access((*xfs / ".dir.geri-donus").c_str(), F_OK), 0);
}

TEST(FileCloneRefusalTest, Ext4RefusesWithTheCloneText) {
  std::string why;
  auto ext4 = LoopVolume::make("ext4", why);
  if (!ext4) GTEST_SKIP() << why;
  randomFile(*ext4 / "disk.raw", 1);
  try {
    cloneFile(*ext4 / "disk.raw", *ext4 / "copy.raw");
    FAIL() << "ext4 cloned";
  } catch (const KeltoCoreError& e) {
    // The advice follows the bracket only for this refusal; the errors on XFS above end at the
    // bracket.
    EXPECT_EQ(e.description(), "Dosya klonu başarısız: disk.raw → " + (*ext4 / "copy.raw") + " (Operation not supported). " +
                                   CloneSupport::unsupportedText);
    EXPECT_EQ(e.description().find("APFS"), std::string::npos);
  }
  EXPECT_NE(::access((*ext4 / "copy.raw").c_str(), F_OK), 0) << "the failed destination is removed";
}

}  // namespace
}  // namespace kelto
