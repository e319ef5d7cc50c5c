// The runner at a real terminal (a pseudo-terminal that is its controlling terminal): the
// firmware gets the keys as typed, Ctrl-C is a key for the guest rather than the end of the run,
// and the terminal is as it was once the runner has ended.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/ScratchDir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Writes 'A' to the console UART, then waits for interrupts for ever.
std::string waitingGuest(const base::testing::ScratchDir& dir) {
  const uint32_t words[] = {
      0xD2A16002,  // movz x2, #0x0B00, lsl #16     PL011 at 0x0B00_0000
      0x52800823,  // movz w3, #'A'
      0x39000043,  // strb w3, [x2]
      0xD503207F,  // wfi
      0x17FFFFFF,  // b .-4
  };
  const std::string path = dir / "code.bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(words), sizeof words);
  return path;
}

std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(TerminalTest, UEFIModeTakesRawKeysAndRestoresTheTerminal) {
  base::testing::ScratchDir dir("terminal");
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string slaveName = ttyname(slave);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ICANON);

  // A session of its own whose controlling terminal is the pseudo-terminal, as in a shell.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, slaveName.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&fa, 0, 1);
  const std::string errPath = dir / "stderr.log";
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args = {PIVLA_EXE, "uefi", waitingGuest(dir), dir / "none.fd"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"HV_NET=none", "HV_CPUS=1", "HV_MEM=256", "HV_VARS=" + (dir / "saved.fd"),
                                  "HV_SHUTDOWN_TIMEOUT=0.2", "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);

  // The guest's 'A' shows that the console runs.
  std::string out;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  fcntl(master, F_SETFL, O_NONBLOCK);
  while (out.find('A') == std::string::npos && Clock::now() < deadline) {
    char buf[256];
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) out.append(buf, size_t(n));
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(out.find('A'), std::string::npos) << readText(errPath);

  termios during{};
  ASSERT_EQ(tcgetattr(slave, &during), 0);
  EXPECT_FALSE(during.c_lflag & ICANON) << "line mode: Enter would never reach the firmware alone";
  EXPECT_FALSE(during.c_lflag & ECHO) << "the terminal would echo what the guest echoes again";
  EXPECT_FALSE(during.c_iflag & ICRNL) << "Enter would reach the firmware as LF, not CR";
  EXPECT_FALSE(during.c_lflag & ISIG) << "Ctrl-C would kill the runner";
  EXPECT_TRUE(during.c_oflag & OPOST);

  // Ctrl-C is a key for the guest: the runner goes on.
  ASSERT_EQ(write(master, "\x03", 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the runner ended on Ctrl-C";

  kill(pid, SIGTERM);
  const auto exitDeadline = Clock::now() + std::chrono::seconds(30);
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < exitDeadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "no exit after SIGTERM\n" << readText(errPath);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(readText(errPath).find("NVRAM kaydedildi"), std::string::npos) << readText(errPath);

  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  close(master);
  close(slave);
}

}  // namespace
