/*
 * Checks how the key that view settings are stored under is built from a bundle, a name or a disk
 * path. A disk path is standardised first, so that different spellings of one path share a key.
 * That step is compared with Python's own path functions by running python3 over a list of paths.
 * The fixture pins HOME around each test, because tilde expansion depends on it.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "base/testing/ScratchDir.h"
#include "vmm/display/policies/ViewSettingsKey.h"

namespace davoz {
namespace {

class ViewSettingsKeyTest : public ::testing::Test {
 protected:
  // HOME gets a trailing slash, so expanding "~/x" must not leave a double one behind. The
  // variable belongs to the whole process, which is why the old value is kept for TearDown.
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) savedHome_ = h;
    ::setenv("HOME", "/home/tester/", 1);
  }
  void TearDown() override {
    if (savedHome_)
      ::setenv("HOME", savedHome_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  // Empty means HOME was not set before the test, and TearDown then unsets it instead of leaving
  // it blank.
  std::optional<std::string> savedHome_;
};

TEST_F(ViewSettingsKeyTest, Make) {
  struct Case {
    std::optional<std::string> bundle, name, disk;
    std::string key;
  };
  // The first non-empty value wins, in the order bundle, name, disk. Only the disk gets a prefix
  // and is standardised; with nothing usable the key is a fixed default.
  const Case cases[] = {
      {"/vms/Win.vm", "Win", "/d.raw", "/vms/Win.vm"},
      {"", "Win", std::nullopt, "Win"},
      {"", "", "~/vms/../disks//a/./d.raw", "disk:/home/tester/disks/a/d.raw"},
      {std::nullopt, std::nullopt, "", "DAVoz Guest"},
      {std::nullopt, std::nullopt, std::nullopt, "DAVoz Guest"},
  };
  for (const auto& c : cases) EXPECT_EQ(ViewSettingsKey::make(c.bundle, c.name, c.disk), c.key);
}

TEST_F(ViewSettingsKeyTest, LegacyFallbackOnlyForDiskKeys) {
  EXPECT_EQ(ViewSettingsKey::legacyViewModeFallback("disk:/a.raw"), "DAVoz Guest");
  EXPECT_EQ(ViewSettingsKey::legacyViewModeFallback("/vms/Win.vm"), std::nullopt);
  EXPECT_EQ(ViewSettingsKey::legacyViewModeFallback("Disk:/a.raw"), std::nullopt);
}

// The standardisation agrees with python3's os.path.normpath(os.path.expanduser(p)).
TEST_F(ViewSettingsKeyTest, StandardisationAgreesWithPython) {
  const std::vector<std::string> paths = {
      "/a/b/c",
      "/a/./b/../c/",
      "/../a",
      "/a/b/../../..",
      "a/b/..",
      "a/..",
      "../a",
      "../../a/..",
      "./",
      "",
      ".",
      "~",
      "~/",
      "~/x/../y",
      "~root/disk.raw",
      "~nosuchuser/x",
      "/~/a",
      "a/~/b",
      "///a//b///",
      "/a/b/./././c",
      "..",
      "/a/.../b",
      "/a/..b/c",
      "~root",
      "/ spaced /x/ ",
  };
  base::testing::ScratchDir dir("viewkey");
  {
    // The inner scope closes the stream, which flushes the list to disk before python3 opens it.
    std::ofstream list(dir / "paths.txt");
    for (const auto& p : paths) list << p << "\n";
  }
  // line[:-1] removes just the newline, so the blanks at the ends of a path survive. One path per
  // line means a path here may not contain a newline.
  std::string command =
      "python3 -c 'import os,sys\n"
      "for line in open(sys.argv[1]):\n"
      "    print(os.path.normpath(os.path.expanduser(line[:-1])))' " +
      dir / "paths.txt";
  // The child inherits the HOME set by the fixture, so both sides expand "~" alike.
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // The exit status comes before the comparison, so a missing python3 is reported as such and not
  // as a list of wrong paths.
  ASSERT_EQ(::pclose(pipe), 0) << "python3 failed";
  std::istringstream lines(out);
  for (const auto& p : paths) {
    std::string expected;
    ASSERT_TRUE(std::getline(lines, expected));
    EXPECT_EQ(ViewSettingsKey::standardizedPath(p), expected) << "path: '" << p << "'";
  }
}

TEST_F(ViewSettingsKeyTest, TwoLeadingSlashesAreRedundantToo) {
  // POSIX lets "//" mean something else and python keeps it; here it is one redundant separator.
  EXPECT_EQ(ViewSettingsKey::standardizedPath("//a/b"), "/a/b");
}

}  // namespace
}  // namespace davoz
