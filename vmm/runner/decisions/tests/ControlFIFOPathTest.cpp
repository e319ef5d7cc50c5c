/*
 * Checks the control pipe functions against real files in a scratch folder, such as FIFOs of
 * several modes, a link, a folder and a missing path, and against a device. The refusal text, the
 * yes-or-no answer and the opened descriptor are compared with what each should give, and one test
 * sends bytes through an accepted pipe. Ownership is tested from both sides with a forked child
 * that changes its user, which needs root.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "base/testing/ScratchDir.h"
#include "vmm/runner/decisions/ControlFIFOPath.h"

namespace davoz {
namespace {

constexpr uid_t kNobody = 65534;

class ControlFIFOPathTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so the tests do not share this member.
  base::testing::ScratchDir dir{"control-fifo"};
  std::string fifo(const std::string& name, mode_t mode) {
    std::string path = dir / name;
    EXPECT_EQ(::mkfifo(path.c_str(), mode), 0);
    // With a umask of 022, mkfifo turns 0666 into 0644, which is accepted; the cases that expect a
    // refusal need the exact bits.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);  // whatever the umask took away
    return path;
  }
};

// The refusal says which of the conditions failed: a pipe anyone may write into, a link to a
// pipe and a missing folder are different mistakes with different mends.
TEST_F(ControlFIFOPathTest, RefusalLineNamesTheReason) {
  std::ofstream(dir / "regular") << "x";
  ::mkdir((dir / "folder").c_str(), 0700);
  const std::string good = fifo("good", 0600);
  ::symlink(good.c_str(), (dir / "link").c_str());
  // In the "yok" case the parent folder is missing as well; lstat reports ENOENT for that too.
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {fifo("open", 0666), "grup ya da başkaları yazabilir (izinler 0666)"},
      {dir / "link", "sembolik bağ"},
      {dir / "no-folder/control", "yok"},
      {dir / "regular", "FIFO değil, normal dosya"},
      {dir / "folder", "FIFO değil, klasör"},
      {"/dev/null", "FIFO değil, aygıt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ControlFIFOPath::refusal(c.path), "[control] FIFO değil, dinlenmiyor: " + c.path + " (" + c.reason + ")");
  }
  // The link above points to this same pipe, so its refusal comes from being a link and not from
  // its target.
  EXPECT_EQ(ControlFIFOPath::problem(good), "");
}

TEST_F(ControlFIFOPathTest, AcceptsOnlyAPrivateFifoOfThisUser) {
  struct Case {
    std::string name;
    std::string path;
    bool accepted;
  };
  std::ofstream(dir / "regular") << "x";
  ::mkdir((dir / "folder").c_str(), 0700);
  const std::string good = fifo("good", 0600);
  ::symlink(good.c_str(), (dir / "link").c_str());
  // Only write bits decide: 0644 has none for group or others, while 0620 keeps 0020 and 0602
  // keeps 0002.
  const Case cases[] = {
      {"fifo 0600", good, true},
      {"fifo 0644 (others may only read)", fifo("readable", 0644), true},
      {"fifo 0620 (group may write)", fifo("groupw", 0620), false},
      {"fifo 0602 (others may write)", fifo("otherw", 0602), false},
      {"symbolic link to a fifo", dir / "link", false},
      {"regular file", dir / "regular", false},
      {"folder", dir / "folder", false},
      {"missing", dir / "missing", false},
      {"device", "/dev/null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ControlFIFOPath::isFIFO(c.path), c.accepted);
    int fd = ControlFIFOPath::openForListening(c.path);
    EXPECT_EQ(fd >= 0, c.accepted);
    if (fd >= 0) ::close(fd);
  }
}

TEST_F(ControlFIFOPathTest, ListeningDescriptorReadsWhatAWriterSends) {
  const std::string path = dir / "control";
  ControlFIFOPath::createIfMissing(path);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // The mask covers all permission bits but the owner's read and write, so a stricter umask does
  // not fail the test.
  EXPECT_EQ(st.st_mode & 0177, 0u);  // never more than 0600

  int fd = ControlFIFOPath::openForListening(path);
  ASSERT_GE(fd, 0);
  // A non-blocking open for writing fails with ENXIO when a FIFO has no reader, so its success
  // also shows that fd is reading.
  int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "key 30 1\n", 9), 9);
  ::close(writer);
  // Zero-filled and longer than the nine bytes sent, so the text is terminated for the comparison
  // below.
  char buf[16] = {};
  EXPECT_EQ(::read(fd, buf, sizeof buf), 9);
  EXPECT_STREQ(buf, "key 30 1\n");
  ::close(fd);
}

TEST_F(ControlFIFOPathTest, CreateLeavesExistingThingsAlone) {
  std::ofstream(dir / "regular") << "x";
  ControlFIFOPath::createIfMissing(dir / "regular");
  ::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str());
  ControlFIFOPath::createIfMissing(dir / "dangling");
  struct stat st {};
  EXPECT_NE(::lstat((dir / "nowhere").c_str(), &st), 0);  // not created through the link
  EXPECT_FALSE(ControlFIFOPath::isFIFO(dir / "regular"));
  EXPECT_FALSE(ControlFIFOPath::isFIFO(dir / "dangling"));
}

// Runs `check` as the user nobody in a child process; its answer is the exit status.
bool asNobody(const std::function<bool()>& check) {
  pid_t pid = ::fork();
  // The child reports through its exit status: 0 for true, 1 for false, 2 when it could not change
  // its user. Leaving by _exit keeps it from running on into the test or the parent's exit
  // handlers.
  if (pid == 0) {
    // The group goes first, because a process that has given up root may no longer change it.
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Without this check a failed change of user would just count as false, and a test expecting a
  // refusal would pass for the wrong reason.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not become nobody";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(ControlFIFOPathTest, FifoOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  const std::string mine = fifo("mine", 0600);
  const std::string theirs = fifo("theirs", 0600);
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  EXPECT_TRUE(ControlFIFOPath::isFIFO(mine));
  EXPECT_FALSE(ControlFIFOPath::isFIFO(theirs));
  // And from the other side: nobody's runner accepts its own FIFO and not root's.
  EXPECT_TRUE(asNobody([&] { return ControlFIFOPath::isFIFO(theirs); }));
  EXPECT_FALSE(asNobody([&] { return ControlFIFOPath::isFIFO(mine); }));
}

}  // namespace
}  // namespace davoz
