// The "linux" mode with a window when the machine cannot be built: the boot thread ends the
// process while the main thread still waits for the window's devices, so the run never hangs,
// and says why as its other start errors do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/ScratchDir.h"
#include "vmm/storage/ImageLock.h"
#include "pivla/tests/RunnerConsole.h"

namespace pivla {
namespace {

TEST(LinuxWindowModeTest, ABuildThatFailsEndsTheRunWithItsStatus) {
  base::testing::ScratchDir dir("linux-window-mode");
  const std::string kernel = dir / "Image";
  std::ofstream(kernel) << "not a kernel, but readable";
  // A disk another machine (here this process) runs on.
  const std::string held = dir / "held.img";
  std::ofstream(held) << std::string(4096, '\0');
  const int holder = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  davoz::ImageLock::hold(holder, held, false);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> disk;
    int status;
    const char* output;  // on standard output or standard error
  };
  const std::vector<Case> cases = {
      {"no kernel", {}, std::nullopt, 64, "kullanım: pivla linux <ARM64 Image> [initrd] [cmdline]"},
      {"unreadable initrd", {kernel, dir / "missing-initrd"}, std::nullopt, 2, "HATA: initrd okunamadı: "},
      {"disk that cannot be opened", {kernel}, dir / "missing/disk.img", 2, "HATA: disk açılamadı: "},
      {"disk another machine holds", {kernel}, held, 2, "HATA: disk imajı başka bir VM tarafından kullanılıyor: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{PIVLA_EXE, "linux"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::string errPath = dir / "stderr.txt";
    testing::RunnerConsole runner(argv,
                                  {{"HV_WINDOW", "1"}, {"QT_QPA_PLATFORM", "offscreen"}, {"HV_NET", "none"},
                                   {"HV_DISK", c.disk}, {"HV_GPU", std::nullopt}, {"HV_RESUME", std::nullopt},
                                   {"HV_CONTROL", std::nullopt}},
                                  errPath);
    EXPECT_EQ(runner.exitStatus(120), std::optional<int>(c.status));
    const std::string all = runner.output() + testing::readText(errPath);
    EXPECT_NE(all.find(c.output), std::string::npos) << all;
  }
  ::close(holder);
}

}  // namespace
}  // namespace pivla
