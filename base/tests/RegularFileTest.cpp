// Files another process put in place are read only when they are regular and small enough, and
// nothing planted there makes the read block or grow without end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "base/FileBytes.h"
#include "base/testing/ScratchDir.h"

namespace base {
namespace {

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller reads it.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The fifo has no writer, so an ordinary blocking open for reading would hang the test. Links are
// judged by what they point to: the one to a small file is read, while the one to /dev/zero, which
// never ends, is refused.
TEST(RegularFile, OnlyASmallRegularFileIsRead) {
  testing::ScratchDir dir("regular-file");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    RegularFile::Status status;
    std::string reason;
  } cases[] = {
      {"good", [](const std::string& p) { writeText(p, "12:34.5"); }, RegularFile::Status::ok, ""},
      {"empty", [](const std::string& p) { writeText(p, ""); }, RegularFile::Status::ok, ""},
      {"link to a good file",
       [&](const std::string& p) {
         writeText(dir / "target", "12:34.5");
         ASSERT_EQ(::symlink((dir / "target").c_str(), p.c_str()), 0);
       },
       RegularFile::Status::ok, ""},
      {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       RegularFile::Status::notRegular, "düzenli dosya değil"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       RegularFile::Status::notRegular, "düzenli dosya değil"},
      {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
       RegularFile::Status::notRegular, "düzenli dosya değil"},
      {"oversized", [](const std::string& p) { writeText(p, std::string(17, 'x')); },
       RegularFile::Status::tooLarge, "çok büyük (17 bayt, en çok 16)"},
      {"missing", [](const std::string&) {}, RegularFile::Status::missing, "yok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index in the array names its path, so no two cases meet. This needs c to be a
    // reference: the address of a copy would give no index.
    const std::string path = dir / (std::string("f-") + std::to_string(&c - cases));
    c.make(path);
    const RegularFile file = readRegularFile(path, 16);
    EXPECT_EQ(file.status, c.status);
    // Takes the same limit as the read because the text quotes it: 17 bytes against 16 gives "17
    // bayt, en çok 16".
    EXPECT_EQ(file.reason(16), c.reason);
    if (c.status == RegularFile::Status::ok) {
      std::ifstream in(path, std::ios::binary);
      const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(std::string(file.bytes.begin(), file.bytes.end()), expected);
    } else {
      // A refused file must hand over no bytes at all, not even the first 16 of the oversized one.
      EXPECT_TRUE(file.bytes.empty());
    }
  }
}

// The limit is inclusive: 16 bytes pass with a limit of 16, while the 17 of the "oversized" case
// do not.
TEST(RegularFile, TheBoundItselfIsAllowed) {
  testing::ScratchDir dir("regular-file");
  writeText(dir / "f", std::string(16, 'x'));
  EXPECT_EQ(readRegularFile(dir / "f", 16).bytes.size(), 16u);
}

TEST(RegularFile, ADescriptorIsGivenOnlyForARegularFile) {
  testing::ScratchDir dir("regular-file");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // Cleared first so that an EINVAL left by an earlier call cannot satisfy the check below.
  errno = 0;
  EXPECT_EQ(openRegularFile(dir / "pipe"), -1);
  EXPECT_EQ(errno, EINVAL);
  writeText(dir / "plain", "x");
  const int fd = openRegularFile(dir / "plain");
  ASSERT_GE(fd, 0);
  // The caller gets a descriptor whose reads block as usual, and has to close it.
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "the descriptor stays non-blocking";
  ::close(fd);
}

}  // namespace
}  // namespace base
