// The desktop trash as other programs see it: trash-cli's `trash-list` lists what we trashed,
// with its original path, on the home trash and on another volume's trash.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "base/Trash.h"
#include "core/library/tests/LibraryTestSupport.h"

namespace kelto {
namespace {

using namespace librarytest;

// trash-list also reads the trash of every mounted volume, where tests running beside this one
// leave items of their own: keep only the lines that name an item under `under`.
std::string trashList(const std::string& dataHome, const std::string& under) {
  std::istringstream all(mustRun("XDG_DATA_HOME=" + quote(dataHome) + " /usr/bin/trash-list"));
  std::string line, mine;
  while (std::getline(all, line))
    if (line.find(" " + under + "/") != std::string::npos) mine += line + "\n";
  return mine;
}

TEST(TrashTest, HomeTrashHoldsTheItemAndItsOrigin) {
  base::testing::ScratchDir dir("kelto-trash");
  std::string home = dir / "share";
  std::string item = dir / "Win 11 ü.vm";
  ::mkdir(item.c_str(), 0755);
  writeFile(item + "/config.json", "{}");
  // 2024-03-05 06:07:08 in this process's local time.
  std::tm when{};
  when.tm_year = 124;
  when.tm_mon = 2;
  when.tm_mday = 5;
  when.tm_hour = 6;
  when.tm_min = 7;
  when.tm_sec = 8;
  when.tm_isdst = -1;
  auto now = std::chrono::system_clock::from_time_t(std::mktime(&when));

  std::string moved = base::Trash::trashItem(item, home, now);
  EXPECT_EQ(moved, home + "/Trash/files/Win 11 ü.vm");
  EXPECT_NE(::access(item.c_str(), F_OK), 0);
  EXPECT_EQ(readFile(moved + "/config.json"), "{}");
  EXPECT_EQ(readFile(home + "/Trash/info/Win 11 ü.vm.trashinfo"),
            "[Trash Info]\nPath=" + dir.path() + "/Win%2011%20%C3%BC.vm\nDeletionDate=2024-03-05T06:07:08\n");
  EXPECT_NE(trashList(home, dir.path()).find("2024-03-05 06:07:08 " + item), std::string::npos)
      << trashList(home, dir.path());

  // A second item of the same name gets a name of its own.
  ::mkdir(item.c_str(), 0755);
  EXPECT_EQ(base::Trash::trashItem(item, home, now), home + "/Trash/files/Win 11 ü.vm.2");
  std::string listed = trashList(home, dir.path());
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 2) << listed;
}

TEST(TrashTest, MissingItemFailsAndLeavesNoRecord) {
  base::testing::ScratchDir dir("kelto-trash");
  EXPECT_THROW(base::Trash::trashItem(dir / "nothing", dir / "share"), std::system_error);
  EXPECT_TRUE(trashList(dir / "share", dir.path()).empty());
}

TEST(TrashTest, ItemOnAnotherVolumeGoesToThatVolumesTrash) {
  std::string why;
  auto volume = LoopVolume::make("xfs", why);
  if (!volume) GTEST_SKIP() << why;
  base::testing::ScratchDir dir("kelto-trash");
  std::string item = *volume / "vms/Eski.vm";
  mustRun("mkdir -p " + quote(item));
  std::string moved = base::Trash::trashItem(item, dir / "share");
  std::string uid = std::to_string(::getuid());
  EXPECT_EQ(moved, volume->path() + "/.Trash-" + uid + "/files/Eski.vm");
  EXPECT_NE(readFile(volume->path() + "/.Trash-" + uid + "/info/Eski.vm.trashinfo").find("\nPath=vms/Eski.vm\n"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((volume->path() + "/.Trash-" + uid).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(trashList(dir / "share", volume->path()).find(item), std::string::npos)
      << trashList(dir / "share", volume->path());
}

TEST(TrashTest, ItemOnAnotherVolumeNeedsNoHomeTrash) {
  std::string why;
  auto volume = LoopVolume::make("xfs", why);
  if (!volume) GTEST_SKIP() << why;
  base::testing::ScratchDir dir("kelto-trash");
  // The data home cannot be made: a file stands where its parent folder should be.
  writeFile(dir / "blocked", "");
  std::string item = *volume / "Eski.vm";
  mustRun("mkdir -p " + quote(item));
  std::string moved = base::Trash::trashItem(item, dir / "blocked/share");
  EXPECT_EQ(moved, volume->path() + "/.Trash-" + std::to_string(::getuid()) + "/files/Eski.vm");
  // On the data home's own volume there is no other trash to use.
  std::string local = dir / "Yerel.vm";
  ::mkdir(local.c_str(), 0755);
  EXPECT_THROW(base::Trash::trashItem(local, dir / "blocked/share"), std::system_error);
  EXPECT_EQ(::access(local.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace kelto
