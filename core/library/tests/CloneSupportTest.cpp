// Whether a library's file system can clone: the probe's answer on real file systems (XFS with
// reflinks, ext4, tmpfs and the machine's own temporary folder, checked against a clone the test
// makes itself) and the remembered answer with an injected probe.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "base/testing/ScratchDir.h"
#include "core/library/CloneSupport.h"
#include "core/library/tests/LibraryTestSupport.h"

namespace kelto {
namespace {

using namespace librarytest;

// Two groups of tests: some hand CloneSupport a lambda as its probe and count how often it is
// called, the others run probeFolder on mounted volumes, on the temporary folder and on a path
// that does not exist. The probe's answer is an optional bool, where nullopt means that it could
// not tell. Counting a folder's entries afterwards shows that a probe leaves no files there.
size_t folderEntryCount(const std::string& folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

TEST(CloneSupportTest, TheAnswerIsKeptOnlyWhenTheProbeCouldTell) {
  struct Case {
    std::optional<bool> answer;
    bool supported;
    int probesForTwoQuestions;
  };
  // An undecided probe still yields true, but that answer is not remembered: nullopt costs 2
  // probes for two questions, while a plain true or false costs 1.
  for (const Case& c : {Case{true, true, 1}, Case{false, false, 1}, Case{std::nullopt, true, 2}}) {
    int probes = 0;
    std::string asked;
    CloneSupport support([&](const std::string& folder) {
      ++probes;
      asked = folder;
      return c.answer;
    });
    EXPECT_EQ(support.supported("/kitaplik"), c.supported);
    EXPECT_EQ(support.supported("/kitaplik"), c.supported);
    EXPECT_EQ(probes, c.probesForTwoQuestions) << (c.answer ? int(*c.answer) : -1);
    EXPECT_EQ(asked, "/kitaplik");
    // Another folder is a question of its own.
    support.supported("/baska");
    EXPECT_EQ(asked, "/baska");
  }
}

TEST(CloneSupportTest, TheTextSaysWhatTheFileSystemNeedsAndNeverNamesAPFS) {
  const std::string text = CloneSupport::unsupportedText;
  EXPECT_NE(text.find("XFS, Btrfs"), std::string::npos);
  EXPECT_NE(text.find("taşıyın"), std::string::npos);
  EXPECT_EQ(text.find("APFS"), std::string::npos);
}

TEST(CloneSupportProbeTest, EachFileSystemAnswersAsItClones) {
  struct Case {
    const char* kind;
    bool clones;
  };
  for (const Case& c : {Case{"xfs", true}, Case{"ext4", false}, Case{"tmpfs", false}}) {
    std::string why;
    auto volume = LoopVolume::make(c.kind, why);
    // A kind that cannot be mounted is printed and passed over with continue, because GTEST_SKIP
    // would return from the test and leave the remaining kinds unchecked.
    if (!volume) {
      std::cout << "[ SKIPPED  ] " << c.kind << ": " << why << std::endl;
      continue;
    }
    // Counted rather than taken as zero, since a fresh file system can have entries of its own,
    // such as ext4's lost+found.
    const size_t before = folderEntryCount(volume->path());
    EXPECT_EQ(CloneSupport::probeFolder(volume->path()), std::optional<bool>(c.clones)) << c.kind;
    EXPECT_EQ(folderEntryCount(volume->path()), before) << c.kind << ": the probe's files stay behind";
  }
}

TEST(CloneSupportProbeTest, TheMachinesTemporaryFolderAnswersAsARealCloneThere) {
  base::testing::ScratchDir dir("kelto-clone-probe");
  const std::string a = dir.path() + "/a", b = dir.path() + "/b";
  int source = ::open(a.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(source, 0);
  ASSERT_EQ(::write(source, "kelto kitaplığı", 16), 16);
  int clone = ::open(b.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(clone, 0);
  // FICLONE is called on the destination and takes the source as its argument. Its result is the
  // expected value below, so the test holds whatever file system the temporary folder is on.
  const bool cloned = ::ioctl(clone, FICLONE, source) == 0;
  ::close(clone);
  ::close(source);
  // Both files have to go before the probe runs, or the final count of 0 entries could not hold.
  std::filesystem::remove(a);
  std::filesystem::remove(b);
  EXPECT_EQ(CloneSupport::probeFolder(dir.path()), std::optional<bool>(cloned));
  EXPECT_EQ(CloneSupport().supported(dir.path()), cloned);
  EXPECT_EQ(folderEntryCount(dir.path()), 0u);
}

TEST(CloneSupportProbeTest, AFolderItCannotWriteInLeavesTheQuestionOpen) {
  EXPECT_EQ(CloneSupport::probeFolder("/nonexistent/kelto-vms"), std::nullopt);
  // Not knowing is not treated as a refusal: the path that gives nullopt above gives true here.
  EXPECT_TRUE(CloneSupport().supported("/nonexistent/kelto-vms"));
}

}  // namespace
}  // namespace kelto
