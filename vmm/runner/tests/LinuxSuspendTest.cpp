/*
 * Checks the text that ties a suspended Linux guest to its boot files, command line and disk, and
 * the lookup of a folder to resume from. Real files with fixed sizes and times feed the first,
 * while a recording callback stands in for the file system in the second.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/ScratchDir.h"
#include "vmm/runner/LinuxSuspend.h"
#include "vmm/snapshot/XXH64.h"

namespace davoz {
namespace {

// Prints the hash in hex without leading zeros, matching the form expected in the identity text.
std::string hashHex(const std::string& s) {
  char out[24];
  std::snprintf(out, sizeof out, "%llx",
                static_cast<unsigned long long>(XXH64::hash(s.data(), s.size())));
  return out;
}

// The time is set last, because writing and resizing the file would both change it.
void makeFile(const std::string& path, size_t size, time_t seconds, long nanos) {
  std::ofstream(path, std::ios::binary).put('k');
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
  struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(LinuxSuspend, IdentityNamesKernelInitrdCommandLineAndDisk) {
  base::testing::ScratchDir dir("linux-suspend");
  // The 0.75 s part must be cut off, not rounded up: the expected stamp ends in 1700000000.
  makeFile(dir / "Image", 10485760, 1700000000, 750000000);
  makeFile(dir / "initrd", 3, 1600000000, 0);
  makeFile(dir / "disk.img", 4096, 1, 0);
  const std::string def = "console=ttyAMA0";
  struct Case {
    // Taken by position: kernel, initrd, command line.
    std::vector<std::string> args;
    SuspendSettings settings;
    std::string expected;
  };
  // A file that is not given and one that cannot be found both become a dash. The disk part also
  // carries its access mode, so switching between ro and rw changes the identity.
  const Case cases[] = {
      {{}, {}, "mode=linux;kernel=-;initrd=-;cmdline=" + hashHex(def) + ";disk=-:rw"},
      {{dir / "Image", dir / "initrd"},
       [&] {
         SuspendSettings s;
         s.disk = dir / "disk.img";
         s.diskReadOnly = true;
         return s;
       }(),
       "mode=linux;kernel=10485760@1700000000;initrd=3@1600000000;cmdline=" + hashHex(def) +
           ";disk=4096:ro"},
      {{dir / "Image", dir / "missing", ""},
       [&] {
         SuspendSettings s;
         s.disk = dir / "missing";
         return s;
       }(),
       "mode=linux;kernel=10485760@1700000000;initrd=-;cmdline=ef46db3751d8e999;disk=-:rw"},
  };
  for (const Case& c : cases) EXPECT_EQ(LinuxSuspend::extraTopology(c.args, c.settings, def), c.expected);

  // Same size, another time: another identity, so an old image is refused.
  const std::string before = LinuxSuspend::extraTopology({dir / "Image"}, {}, def);
  makeFile(dir / "Image", 10485760, 1700000001, 0);
  EXPECT_NE(LinuxSuspend::extraTopology({dir / "Image"}, {}, def), before);
  EXPECT_EQ(LinuxSuspend::fileStamp(std::nullopt), "-");
}

SuspendSettings resumeAt(const std::string& folder) {
  SuspendSettings s;
  s.resume = folder;
  return s;
}

TEST(LinuxSuspend, ResumeDirectoryNeedsAStateFile) {
  std::vector<std::string> asked;
  auto exists = [&](const std::string& p) {
    asked.push_back(p);
    return p == "/x/suspend.vmstate/state.bin" || p == "/y///state.bin";
  };
  // The folder comes back as it was given. Even "/y//" keeps its slashes, and the state file name
  // is simply appended to it.
  EXPECT_EQ(LinuxSuspend::resumeDirectory(resumeAt("/x/suspend.vmstate"), exists),
            "/x/suspend.vmstate");
  EXPECT_EQ(LinuxSuspend::resumeDirectory(resumeAt("/y//"), exists), "/y//");
  EXPECT_EQ(LinuxSuspend::resumeDirectory(resumeAt("/z"), exists), std::nullopt);
  EXPECT_EQ(LinuxSuspend::resumeDirectory(resumeAt(""), exists), std::nullopt);
  EXPECT_EQ(LinuxSuspend::resumeDirectory({}, exists), std::nullopt);
  // An empty or absent folder is turned down before the callback is asked.
  EXPECT_EQ(asked, (std::vector<std::string>{"/x/suspend.vmstate/state.bin", "/y///state.bin",
                                             "/z/state.bin"}));
}

}  // namespace
}  // namespace davoz
