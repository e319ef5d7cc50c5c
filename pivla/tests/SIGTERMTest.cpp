// SIGTERM against a guest that listens to the power button: a few instructions in the code
// flash that enable the button's interrupt in the distributor and wait.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <thread>

#include "base/testing/ScratchDir.h"
#include "pivla/tests/RunnerConsole.h"

namespace pivla {
namespace {

using testing::RunnerConsole;

std::string armedGuest(const base::testing::ScratchDir& dir) {
  const uint32_t words[] = {
      0xD2A10000,  // movz x0, #0x0800, lsl #16     GICD at 0x0800_0000
      0x52800201,  // movz w1, #0x10                interrupt 68 (SPI 36) in GICD_ISENABLER2
      0xB9010801,  // str w1, [x0, #0x108]
      0xD2A16002,  // movz x2, #0x0B00, lsl #16     PL011 at 0x0B00_0000
      0x52800823,  // movz w3, #'A'
      0x39000043,  // strb w3, [x2]                 tells the test the button is armed
      0xD503207F,  // wfi
      0x17FFFFFF,  // b .-4
  };
  const std::string path = dir / "code.bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(words), sizeof words);
  return path;
}

struct ArmedRun {
  RunnerConsole console;
  std::string logPath;
  ArmedRun(const base::testing::ScratchDir& dir, const std::string& timeout)
      : console({PIVLA_EXE, "uefi", armedGuest(dir), dir / "none.fd"},
                {{"HV_NET", "none"}, {"HV_CPUS", "1"}, {"HV_MEM", "256"}, {"HV_WINDOW", std::nullopt},
                 {"HV_DISK", std::nullopt}, {"HV_ISO", std::nullopt}, {"HV_VARS", dir / "saved.fd"},
                 {"HV_SHUTDOWN_TIMEOUT", timeout}},
                dir / "stderr.log"),
        logPath(dir / "stderr.log") {}
  // Waits until the guest has armed the button.
  bool started() { return console.waitFor("A", 60); }
  std::string log() const { return testing::readText(logPath); }
};

TEST(SIGTERMTest, PressThenTimeLimitEndsWithStatusZero) {
  base::testing::ScratchDir dir("sigterm");
  ArmedRun run(dir, "0.5");
  ASSERT_TRUE(run.started()) << run.log();
  run.console.signal(SIGTERM);
  EXPECT_EQ(run.console.exitStatus(120), 0);
  const std::string log = run.log();
  EXPECT_NE(log.find("[SIGTERM: ACPI güç düğmesine basıldı; misafirin kapanması bekleniyor (en çok 0 sn)]"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[kapanış zaman aşımı: misafir kapanmadı, VM durduruluyor]"), std::string::npos);
  EXPECT_NE(log.find("NVRAM kaydedildi: " + (dir / "saved.fd")), std::string::npos);
}

TEST(SIGTERMTest, SecondSignalEndsAtOnce) {
  base::testing::ScratchDir dir("sigterm2");
  ArmedRun run(dir, "not a number");  // 60 s
  ASSERT_TRUE(run.started()) << run.log();
  run.console.signal(SIGTERM);
  for (int i = 0; i < 400 && run.log().find("basıldı") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(run.log().find("(en çok 60 sn)]"), std::string::npos) << run.log();
  run.console.signal(SIGTERM);
  EXPECT_EQ(run.console.exitStatus(120), 0);
  EXPECT_NE(run.log().find("[SIGTERM: kapatılıyor]"), std::string::npos) << run.log();
}

}  // namespace
}  // namespace pivla

namespace pivla {
namespace {

TEST(SIGTERMTest, AnEndlessLimitIsClampedToAWeek) {
  base::testing::ScratchDir dir("sigterm3");
  ArmedRun run(dir, "inf");
  ASSERT_TRUE(run.started()) << run.log();
  run.console.signal(SIGTERM);
  for (int i = 0; i < 400 && run.log().find("basıldı") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(run.log().find("(en çok 604800 sn)]"), std::string::npos) << run.log();
  run.console.signal(SIGTERM);
  EXPECT_EQ(run.console.exitStatus(120), 0);
}

}  // namespace
}  // namespace pivla
