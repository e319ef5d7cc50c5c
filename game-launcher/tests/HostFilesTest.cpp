/*
 * Checks the launcher's file operations on real folders: copying a tree, moving items to the trash
 * with a record of where they came from, and stripping an extended attribute from a tree. Each
 * test builds its files in a scratch folder and then inspects the result on disk. The trash tests
 * also point XDG_DATA_HOME at a second scratch folder. That variable belongs to the whole process,
 * so they restore it before checking anything.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "game-launcher/HostFiles.h"
#include "Support.h"

namespace gamelauncher {
namespace {

namespace fs = std::filesystem;
using Path = fs::path;
using testing::readFile;
using testing::ScratchDir;
using testing::writeFile;

TEST(HostFiles, CloneCopyKeepsTreeLinksAndModes) {
  ScratchDir dir;
  const Path src = dir / "src";
  writeFile(src / "bin/run", "#!/bin/sh\n", 0750);
  // 3 << 20 is 3,145,728 bytes, or 3 MiB.
  writeFile(src / "big", std::string(3 << 20, 'x'));
  writeFile(src / "empty", "");
  fs::create_directories(src / "deep/er/est");
  // The target is relative to the link's own folder, so from deep it reaches src/big. The copy
  // must keep this text unchanged, and the dangling link shows that targets are not followed.
  fs::create_symlink("../big", src / "deep/link");
  fs::create_symlink("/nonexistent/target", src / "dangling");
  ::chmod((src / "deep").c_str(), 0500);  // read-only folder: still copied into

  hostfiles::cloneCopy(src, dir / "dst");
  EXPECT_EQ(readFile(dir / "dst/bin/run"), "#!/bin/sh\n");
  EXPECT_EQ(readFile(dir / "dst/big"), std::string(3 << 20, 'x'));
  EXPECT_TRUE(fs::exists(dir / "dst/empty"));
  EXPECT_TRUE(fs::is_directory(dir / "dst/deep/er/est"));
  EXPECT_EQ(fs::read_symlink(dir / "dst/deep/link"), "../big");
  EXPECT_EQ(fs::read_symlink(dir / "dst/dangling"), "/nonexistent/target");
  struct stat st;
  ::stat((dir / "dst/bin/run").c_str(), &st);
  // The mask drops the file type bits and keeps the permissions, so 0750 can be compared directly.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ::stat((dir / "dst/deep").c_str(), &st);
  // A folder with mode 0500 refuses new entries from an ordinary user, so a copy made entry by
  // entry has to set this mode after the contents are in place.
  EXPECT_EQ(st.st_mode & 07777, 0500u);
  ::chmod((src / "deep").c_str(), 0755);
  ::chmod((dir / "dst/deep").c_str(), 0755);

  // An existing target is refused, not merged into.
  EXPECT_THROW(hostfiles::cloneCopy(src, dir / "dst"), std::system_error);  // exists
  EXPECT_THROW(hostfiles::cloneCopy(dir / "missing", dir / "x"), std::system_error);
}

TEST(HostFiles, TrashInfoRecordsTheOriginalPath) {
  ScratchDir data, dir;
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  writeFile(dir / "a b%/item", "1");
  auto first = hostfiles::moveToTrash(dir / "a b%/item");
  // The same path is filled again so that the second move meets a name already in the trash and
  // has to take item.2.
  writeFile(dir / "a b%/item", "2");
  auto second = hostfiles::moveToTrash(dir / "a b%/item");
  if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");

  EXPECT_EQ(first, data / "Trash/files/item");
  EXPECT_EQ(second, data / "Trash/files/item.2");
  EXPECT_EQ(readFile(second), "2");
  const std::string info = readFile(data / "Trash/info/item.2.trashinfo");
  // The path is percent-encoded while its slashes stay: "a b%" becomes "a%20b%25". The comparison
  // stops at the date, which changes with each run.
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + dir.path() + "/a%20b%25/item\nDeletionDate=", 0), 0u) << info;
  EXPECT_FALSE(fs::exists(dir / "a b%/item"));
}

// A folder spelt with a trailing slash or dot components is still trashed under its own name,
// not under an empty or hidden one.
TEST(HostFiles, TrashNamesTheFolderHoweverItsPathIsSpelt) {
  ScratchDir data, dir;
  const char* old = std::getenv("XDG_DATA_HOME");
  std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  struct Case {
    const char* spelling;
    const char* trashed;
  };
  // Each round trashes the same folder, so the number in the expected name counts the rounds:
  // Oyun, Oyun.2, Oyun.3. The cases depend on this order.
  const Case cases[] = {{"Oyun/", "Oyun"}, {"Oyun/.", "Oyun.2"}, {"x/../Oyun", "Oyun.3"}};
  std::vector<Path> moved;
  for (const Case& c : cases) {
    // The move takes the folder away, so it is made anew each time. Its file holds the spelling,
    // which later proves that the right folder ended up under the right name.
    writeFile(dir / "Oyun/system.reg", c.spelling);
    // x has to exist, or the system could not resolve "x/../Oyun".
    fs::create_directories(dir / "x");
    moved.push_back(hostfiles::moveToTrash(dir.path() + "/" + c.spelling));
  }
  if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");

  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(moved[i], Path(data / "Trash/files") / cases[i].trashed) << cases[i].spelling;
    EXPECT_EQ(readFile(moved[i] / "system.reg"), cases[i].spelling);
    // Whatever the spelling, the recorded path is the plain one, without dots or a trailing slash.
    EXPECT_EQ(readFile(Path(data / "Trash/info") / (std::string(cases[i].trashed) + ".trashinfo"))
                  .rfind("[Trash Info]\nPath=" + dir.path() + "/Oyun\nDeletionDate=", 0),
              0u)
        << cases[i].spelling;
  }
  EXPECT_FALSE(fs::exists(dir / "Oyun"));
}

TEST(HostFiles, RemovesTheAttributeFromATree) {
  ScratchDir dir;
  writeFile(dir / "t/a/file", "x");
  fs::create_symlink("file", dir / "t/a/link");
  const char* name = "user.com.apple.quarantine";
  // The link is left out because setxattr follows links and would just reach the file again. If
  // the file system refuses the attribute there is nothing to remove, so the test is skipped, not
  // failed.
  for (const char* p : {"t", "t/a", "t/a/file"})
    if (::setxattr((dir / p).c_str(), name, "q", 1, 0) != 0)
      GTEST_SKIP() << "the scratch file system refuses user attributes";
  ::setxattr((dir / "t/a/file").c_str(), "user.keep", "k", 1, 0);
  hostfiles::removeAttributeRecursively(dir / "t", name);
  char buf[8];
  for (const char* p : {"t", "t/a", "t/a/file"})
    EXPECT_LT(::getxattr((dir / p).c_str(), name, buf, sizeof buf), 0) << p;
  // On success it returns the length of the value, 1 for "k", so an attribute with another name
  // has survived.
  EXPECT_EQ(::getxattr((dir / "t/a/file").c_str(), "user.keep", buf, sizeof buf), 1);
}

}  // namespace
}  // namespace gamelauncher
