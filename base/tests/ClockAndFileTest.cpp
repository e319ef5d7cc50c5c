/*
 * Checks the clocks, then the helpers that replace a file whole and read one whole. The file tests
 * share a fixture that GoogleTest builds anew for each test, so every test starts with an empty
 * scratch folder and can count or list its entries exactly. What writeFileAtomically leaves is
 * examined by other means: a plain stream, stat, a folder listing or readFileBytes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/AtomicFile.h"
#include "base/Clock.h"
#include "base/FileBytes.h"
#include "base/testing/ScratchDir.h"

namespace base {
namespace {

// Two readings in a row may be equal, hence LE and not LT. One tick counts as one nanosecond, so
// the conversion must return its argument.
TEST(Clock, HostTicksAreMonotonicNanoseconds) {
  uint64_t a = hostTicks();
  uint64_t b = hostTicks();
  EXPECT_LE(a, b);
  EXPECT_EQ(ticksToNanos(12345), 12345u);
}

// Time moved by advance does not count as sleep: 100 + 50 gives 150, and sleeping until 1150 then
// adds 1000 to sleptNanos.
TEST(Clock, TestClockSleepsByAdvancing) {
  TestClock clock(100);
  clock.advance(50);
  EXPECT_EQ(clock.nowNanos(), 150u);
  clock.sleepUntil(1150);
  EXPECT_EQ(clock.nowNanos(), 1150u);
  EXPECT_EQ(clock.sleptNanos(), 1000u);
  clock.sleepUntil(10);  // in the past: no time passes
  EXPECT_EQ(clock.sleptNanos(), 1000u);
}

class AtomicFileTest : public ::testing::Test {
 protected:
  std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Must stay above dir, whose initialiser reads its path: members are built in declaration order.
  base::testing::ScratchDir scratch{"kelto-atomic"};
  std::string dir = scratch.path();
};

TEST_F(AtomicFileTest, ReplacesContentAndKeepsMode) {
  // Flushed or not, the file is replaced whole and keeps its mode, and no temporary is left.
  for (Flush flush : {Flush::toDisk, Flush::none}) {
    SCOPED_TRACE(flush == Flush::toDisk ? "to disk" : "not flushed");
    std::string path = dir + (flush == Flush::toDisk ? "/vars.fd" : "/vm.pid");
    writeFileAtomically(path, std::string_view("first"), 0644, flush);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    // The file is at 0600 by now and the call passes 0644: the existing file's mode must win over
    // the argument.
    writeFileAtomically(path, std::string_view("second, longer"), 0644, flush);
    EXPECT_EQ(read(path), "second, longer");
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Each round used its own file name, so a third entry would be a leftover temporary.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 2);
}

TEST_F(AtomicFileTest, FailureLeavesTargetAndNoTemporary) {
  std::string path = dir + "/missing-folder/file";
  EXPECT_THROW(writeFileAtomically(path, std::string_view("x")), std::system_error);
  // A target that is a folder cannot be replaced by rename: the old one stays, no temp left.
  std::string folder = dir + "/sub";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((folder + "/keep").c_str(), 0755), 0);
  EXPECT_THROW(writeFileAtomically(folder, std::string_view("x")), std::system_error);
  std::string out;
  // -A lists dot names too, so a hidden temporary would also show.
  FILE* p = popen(("ls -A " + dir).c_str(), "r");
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  EXPECT_EQ(out, "sub\n");
}

TEST_F(AtomicFileTest, ReadFileBytesReadsEveryKindOfSource) {
  std::string big(3 * 65536 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  writeFileAtomically(dir + "/big", std::string_view(big));
  writeFileAtomically(dir + "/empty", std::string_view(""));
  // Keeps "no result" apart from "no bytes": an empty file must give "", a missing one nullopt.
  auto asString = [](const std::optional<std::vector<uint8_t>>& b) {
    return b ? std::optional<std::string>(std::string(b->begin(), b->end())) : std::nullopt;
  };
  EXPECT_EQ(asString(readFileBytes(dir + "/big")), big);
  EXPECT_EQ(asString(readFileBytes(dir + "/empty")), "");
  EXPECT_EQ(readFileBytes(dir + "/missing"), std::nullopt);
  EXPECT_EQ(readFileBytes(dir), std::nullopt);
  // No size to go by: a pipe is read to its end.
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  writeFileAtomically(dir + "/piped", std::string_view(big));
  // The shell's open of the fifo for writing waits for a reader, so the feed runs in its own
  // process while readFileBytes opens the other end.
  FILE* feed = popen(("cat " + dir + "/piped > " + dir + "/fifo").c_str(), "r");
  EXPECT_EQ(asString(readFileBytes(dir + "/fifo")), big);
  pclose(feed);
}

}  // namespace
}  // namespace base
