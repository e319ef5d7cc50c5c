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
#include "pivla/tests/LinuxGuest.h"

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

// Starts a program in a session of its own whose controlling terminal is the pseudo-terminal
// `slaveName` (standard input and output), as a shell would; standard error goes to `errPath`.
pid_t spawnAtTerminal(const std::string& slaveName, std::vector<std::string> args, std::vector<std::string> env,
                      const std::string& errPath) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, slaveName.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&fa, 0, 1);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Reads the terminal's output into `out` until it holds `text` after `from`, or the time is up.
bool readUntil(int master, std::string& out, const std::string& text, size_t from, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (out.find(text, from) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    char buf[4096];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) out.append(buf, size_t(n));
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

TEST(TerminalTest, UEFIModeTakesRawKeysAndRestoresTheTerminal) {
  base::testing::ScratchDir dir("terminal");
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string slaveName = ttyname(slave);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ICANON);

  const std::string errPath = dir / "stderr.log";
  const pid_t pid = spawnAtTerminal(slaveName, {PIVLA_EXE, "uefi", waitingGuest(dir), dir / "none.fd"},
                                    {"HV_NET=none", "HV_CPUS=1", "HV_MEM=256", "HV_VARS=" + (dir / "saved.fd"),
                                     "HV_SHUTDOWN_TIMEOUT=0.2", "PATH=/usr/bin:/bin"},
                                    errPath);
  ASSERT_GT(pid, 0);

  // The guest's 'A' shows that the console runs.
  std::string out;
  const auto deadline = Clock::now() + std::chrono::seconds(300);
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

// A Linux guest at a terminal: what the user types is shown once, by the guest's own shell, not
// a second time by the terminal; Enter runs the line.
TEST(TerminalTest, LinuxModeShowsTypedTextOnce) {
  base::testing::ScratchDir dir("terminal-linux");
  const std::string guest = linuxguest::guestFolder();
  linuxguest::makeInitramfs(guest, dir / "initrd");
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string errPath = dir / "stderr.log";
  const pid_t pid = spawnAtTerminal(ttyname(slave),
                                    {PIVLA_EXE, "linux", guest + "/Image", dir / "initrd", "console=ttyAMA0 panic=-1 quiet"},
                                    {"HV_NET=none", "HV_MEM=256", "PATH=/usr/bin:/bin"}, errPath);
  ASSERT_GT(pid, 0);
  fcntl(master, F_SETFL, O_NONBLOCK);
  std::string out;
  ASSERT_TRUE(readUntil(master, out, linuxguest::kReady, 0, std::chrono::seconds(240))) << out << readText(errPath);
  // The shell's prompt, so the line is read by its line editor.
  ASSERT_TRUE(readUntil(master, out, "# ", out.find(linuxguest::kReady), std::chrono::seconds(300))) << out;
  const size_t typedAt = out.size();
  const std::string line = "echo once-$((40+2))";
  ASSERT_EQ(write(master, (line + "\r").data(), line.size() + 1), ssize_t(line.size() + 1));
  // The typed line holds "$((40+2))", so only the command's output holds "once-42".
  ASSERT_TRUE(readUntil(master, out, "once-42", typedAt, std::chrono::seconds(300))) << out.substr(typedAt);
  // Let any late copy arrive before counting.
  readUntil(master, out, "# ", out.find("once-42", typedAt), std::chrono::seconds(10));
  EXPECT_EQ(count(out.substr(typedAt), line), 1u) << out.substr(typedAt);

  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  close(slave);
}

}  // namespace
