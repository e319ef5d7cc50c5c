// A resumed image is removed so that a host power cut cannot bring it back, an image that stays
// has the disk's time moved on durably, and a suspend records a time already durable. The calls
// are recorded and replayed against a disk that keeps only what a finished fsync covered: a name
// removed from a folder is gone after a power cut only once that folder was flushed (any of the
// others may or may not have landed), a file's time only once the file was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/testing/ScratchDir.h"
#include "vmm/machine/SuspendDurability.h"

namespace davoz {
namespace {

namespace fs = std::filesystem;

struct Call {
  std::string op;     // "unlink", "fsync", "time"
  std::string where;  // the folder (unlink) or the file synced or stamped
  std::string name;   // unlink only
};

// The system's calls, recorded; `failing` gives an errno for "<op> <where>[/<name>]".
struct Recorder {
  std::vector<Call> calls;
  std::map<std::string, int> failing;
  int failure(const std::string& key) const {
    auto it = failing.find(key);
    return it == failing.end() ? 0 : it->second;
  }
  SuspendDurability::Disk disk() {
    const auto real = SuspendDurability::Disk::system();
    return {[this, real](int fd, const std::string& where, const std::string& name, int flags) {
              calls.push_back({"unlink", where, name});
              if (int e = failure("unlink " + where + "/" + name)) return e;
              return real.unlinkAt(fd, where, name, flags);
            },
            [this, real](int fd, const std::string& where) {
              calls.push_back({"fsync", where, ""});
              if (int e = failure("fsync " + where)) return e;
              return real.fsync(fd, where);
            },
            [this, real](int fd, const std::string& where, const timespec& t) {
              calls.push_back({"time", where, ""});
              return real.setModified(fd, where, t);
            }};
  }
};

// Every state of the folders' names a power cut after the first `count` calls can leave: what
// a finished fsync of a folder covered is there, and of the removals not yet covered any
// subset may have reached the disk on its own, in any order.
using Folders = std::map<std::string, std::set<std::string>>;
std::vector<Folders> afterPowerCut(Folders durable, const std::vector<Call>& calls, size_t count) {
  std::vector<Call> pending;
  for (size_t i = 0; i < count; ++i) {
    const Call& c = calls[i];
    if (c.op == "unlink") pending.push_back(c);
    if (c.op != "fsync") continue;
    std::vector<Call> rest;
    for (const Call& p : pending) {
      if (p.where == c.where) durable[p.where].erase(p.name);
      else rest.push_back(p);
    }
    pending = rest;
  }
  std::vector<Folders> states;
  for (size_t landed = 0; landed < (size_t{1} << pending.size()); ++landed) {
    Folders f = durable;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (landed & (size_t{1} << i)) f[pending[i].where].erase(pending[i].name);
    }
    states.push_back(f);
  }
  return states;
}

struct Image {
  base::testing::ScratchDir dir{"image-removal"};
  std::string parent = dir / "vm";
  std::string folder = parent + "/suspend.vmstate";
  Folders onDisk;
  Image() {
    fs::create_directories(folder);
    for (const char* name : {"state.bin", "ram.bin", "disk.stamp"}) std::ofstream(folder + "/" + name) << name;
    std::ofstream(parent + "/disk.img") << "disk";
    onDisk = {{parent, {"suspend.vmstate", "disk.img"}}, {folder, {"state.bin", "ram.bin", "disk.stamp"}}};
  }
  // A resume after the power cut would find the saved state.
  bool resumable(const Folders& f) const {
    return f.at(parent).count("suspend.vmstate") && f.at(folder).count("state.bin");
  }
  bool whole(const Folders& f) const { return resumable(f) && f.at(folder).size() == 3; }
};

TEST(SuspendDurabilityTest, APowerCutNeverLeavesAPartImageAndNothingAfterTheRemovalReturned) {
  Image image;
  Recorder recorder;
  const auto result = SuspendDurability::removeImage(image.folder, recorder.disk());
  EXPECT_TRUE(result.stateGone);
  EXPECT_TRUE(result.removed);
  EXPECT_EQ(result.error, "");
  EXPECT_FALSE(fs::exists(image.folder));
  EXPECT_TRUE(fs::exists(image.parent + "/disk.img"));
  for (size_t count = 0; count <= recorder.calls.size(); ++count) {
    SCOPED_TRACE("power cut after " + std::to_string(count) + " calls");
    for (const Folders& left : afterPowerCut(image.onDisk, recorder.calls, count)) {
      EXPECT_TRUE(image.whole(left) || !image.resumable(left)) << "a part image that still looks saved";
    }
  }
  const auto left = afterPowerCut(image.onDisk, recorder.calls, recorder.calls.size());
  ASSERT_EQ(left.size(), 1u) << "removals not yet flushed when the call returned";
  EXPECT_FALSE(image.resumable(left[0]));
  EXPECT_EQ(left[0].at(image.parent), (std::set<std::string>{"disk.img"})) << "the folder itself comes back";
}

TEST(SuspendDurabilityTest, FailuresSayWhereAndWhetherTheStateIsGone) {
  struct Case {
    const char* title;
    std::string failing;  // "<op> <path>", relative to the scratch folder
    int error;
    bool stateGone;
    bool folderStays;
    std::string where;
  } cases[] = {
      {"state.bin cannot go", "unlink vm/suspend.vmstate/state.bin", EACCES, false, true, "vm/suspend.vmstate/state.bin"},
      {"the folder cannot be flushed", "fsync vm/suspend.vmstate", EIO, false, true, "vm/suspend.vmstate"},
      {"a file cannot go", "unlink vm/suspend.vmstate/ram.bin", EPERM, true, true, "vm/suspend.vmstate/ram.bin"},
      {"the parent cannot be flushed", "fsync vm", EIO, true, false, "vm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    Image image;
    Recorder recorder;
    const std::string root = image.dir.path() + "/";
    const size_t space = c.failing.find(' ');
    recorder.failing[c.failing.substr(0, space + 1) + root + c.failing.substr(space + 1)] = c.error;
    const auto result = SuspendDurability::removeImage(image.folder, recorder.disk());
    EXPECT_EQ(result.stateGone, c.stateGone);
    EXPECT_FALSE(result.removed);
    EXPECT_EQ(result.error, root + c.where + ": " + std::strerror(c.error));
    EXPECT_EQ(fs::exists(image.folder), c.folderStays);
  }
  Recorder recorder;
  base::testing::ScratchDir dir{"image-removal"};
  const auto missing = SuspendDurability::removeImage(dir / "none", recorder.disk());
  EXPECT_FALSE(missing.stateGone);
  EXPECT_EQ(missing.error, (dir / "none") + ": " + std::strerror(ENOENT));
}

TEST(SuspendDurabilityTest, ATrailingSlashOrALinkInPlaceOfTheFolderIsRemovedToo) {
  {
    Image image;
    EXPECT_TRUE(SuspendDurability::removeImage(image.folder + "//").removed);
    EXPECT_FALSE(fs::exists(image.folder));
  }
  Image image;
  const std::string link = image.parent + "/resume";
  fs::create_directory_symlink(image.folder, link);
  const auto result = SuspendDurability::removeImage(link);
  EXPECT_TRUE(result.removed) << result.error;
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_FALSE(fs::exists(image.folder + "/state.bin")) << "the files behind the link go";
}

TEST(SuspendDurabilityTest, TheDiskTimeMovesOnAndIsFlushedWithTheFileItself) {
  base::testing::ScratchDir dir{"image-removal"};
  const std::string disk = dir / "disk.img";
  std::ofstream(disk) << "disk";
  struct Case {
    const char* title;
    timespec recorded;
  } cases[] = {
      {"recorded in the past", {1'600'000'000, 123}},
      {"recorded ahead of the host clock", {4'000'000'000, 999'999'999}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const timespec times[2] = {{0, UTIME_OMIT}, c.recorded};
    ASSERT_EQ(::utimensat(AT_FDCWD, disk.c_str(), times, 0), 0);
    Recorder recorder;
    EXPECT_EQ(SuspendDurability::outdateDiskStamp(disk, recorder.disk()), "");
    struct stat st {};
    ASSERT_EQ(::stat(disk.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mtim.tv_sec > c.recorded.tv_sec ||
                (st.st_mtim.tv_sec == c.recorded.tv_sec && st.st_mtim.tv_nsec > c.recorded.tv_nsec))
        << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
    // The new time survives a power cut only when a full fsync of the disk follows it.
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_EQ(recorder.calls[0].op + " " + recorder.calls[0].where, "time " + disk);
    EXPECT_EQ(recorder.calls[1].op + " " + recorder.calls[1].where, "fsync " + disk);
  }
  EXPECT_EQ(SuspendDurability::outdateDiskStamp(dir / "none"), (dir / "none") + ": " + std::strerror(ENOENT));
}

// At a suspend the disk is flushed whole, its time with it, before the stamp is taken; what has
// nothing to flush is no failure.
TEST(SuspendDurabilityTest, TheDiskIsFlushedWithItsTimeBeforeTheStampIsTaken) {
  base::testing::ScratchDir dir{"image-removal"};
  const std::string disk = dir / "disk.img", fifo = dir / "fifo";
  std::ofstream(disk) << "disk";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    int failing;
    std::string error;
  } cases[] = {
      {disk, 0, ""},
      {fifo, 0, ""},
      {disk, EIO, disk + ": " + std::strerror(EIO)},
      {dir / "none", 0, (dir / "none") + ": " + std::strerror(ENOENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.failing));
    Recorder recorder;
    if (c.failing) recorder.failing["fsync " + c.path] = c.failing;
    EXPECT_EQ(SuspendDurability::syncDiskTime(c.path, recorder.disk()), c.error);
    if (c.path != dir / "none") {
      ASSERT_EQ(recorder.calls.size(), 1u);
      EXPECT_EQ(recorder.calls[0].op + " " + recorder.calls[0].where, "fsync " + c.path);
    }
  }
}

}  // namespace
}  // namespace davoz
