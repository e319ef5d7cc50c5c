#pragma once
// Test helpers of the VM library: scratch volumes of a chosen file system on a loop device, and
// a few file facts, and the text of the library error a call throws.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/testing/ScratchDir.h"
#include "core/library/KeltoCoreError.h"
#include "core/creation/tests/DiskImageTestSupport.h"

namespace kelto::librarytest {

using disktest::quote;
using disktest::runCommand;

// A file system of its own, mounted from an image file through a loop device: XFS with reflink
// for the clone paths, ext4 for the refusal, a 1 MiB tmpfs for a full volume. Unmounted and removed when it goes.
class LoopVolume {
 public:
  // Nothing, with the reason, when the machine refuses to mount (no loop devices, no right).
  // `size`: the sparse image's size (truncate's notation) for ext4 and XFS.
  static std::unique_ptr<LoopVolume> make(const std::string& kind, std::string& why,
                                          const std::string& size = "320M") {
    auto volume = std::unique_ptr<LoopVolume>(new LoopVolume());
    std::string image = volume->scratch_ / "volume.img";
    volume->mountPoint_ = volume->scratch_ / "mnt";
    ::mkdir(volume->mountPoint_.c_str(), 0755);
    std::string output;
    if (kind == "tmpfs") {
      // A small memory file system, for running out of space.
      if (runCommand("mount -t tmpfs -o size=1m tmpfs " + quote(volume->mountPoint_), &output) != 0) {
        why = "the machine refuses to mount a tmpfs: " + output;
        return nullptr;
      }
      volume->mounted_ = true;
      return volume;
    }
    // XFS refuses file systems under 300 MiB; the image is sparse.
    EXPECT_EQ(runCommand("truncate -s " + size + " " + quote(image), &output), 0) << output;
    std::string mkfs = kind == "xfs" ? "/usr/sbin/mkfs.xfs -q -m reflink=1 " : "/usr/sbin/mkfs.ext4 -q -F ";
    if (runCommand(mkfs + quote(image), &output) != 0) {
      ADD_FAILURE() << "mkfs " << kind << ": " << output;
      why = "mkfs failed";
      return nullptr;
    }
    if (runCommand("mount -o loop " + quote(image) + " " + quote(volume->mountPoint_), &output) != 0) {
      why = "the machine refuses to mount a loop device: " + output;
      return nullptr;
    }
    volume->mounted_ = true;
    return volume;
  }

  ~LoopVolume() {
    if (!mounted_) return;
    if (runCommand("umount " + quote(mountPoint_)) != 0) runCommand("umount -l " + quote(mountPoint_));
  }

  const std::string& path() const { return mountPoint_; }
  std::string operator/(const std::string& name) const { return mountPoint_ + "/" + name; }

 private:
  LoopVolume() : scratch_("kelto-library-volume") {}
  base::testing::ScratchDir scratch_;
  std::string mountPoint_;
  bool mounted_ = false;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

inline std::string mustRun(const std::string& command) { return disktest::mustRun(command); }

// Whether `filefrag -v` reports every extent of the file as shared with another file.
inline bool allExtentsShared(const std::string& path) {
  std::string out = mustRun("/usr/sbin/filefrag -v " + quote(path));
  size_t extents = 0, shared = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("..") == std::string::npos || line.find(':') == std::string::npos) continue;
    ++extents;
    if (line.find("shared") != std::string::npos) ++shared;
  }
  return extents > 0 && shared == extents;
}

// Fills `path` with random data and returns it.
inline std::string randomFile(const std::string& path, int mebibytes) {
  mustRun("dd if=/dev/urandom of=" + quote(path) + " bs=1M count=" + std::to_string(mebibytes) + " status=none");
  return readFile(path);
}

// The description of the library error `call` throws, or "no error".
template <typename F>
std::string errorOf(F&& call) {
  try {
    call();
  } catch (const KeltoCoreError& e) {
    return e.description();
  }
  return "no error";
}

}  // namespace kelto::librarytest
