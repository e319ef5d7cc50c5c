#pragma once
// A real arm64 Linux guest for the runner's tests and benchmark: Debian's kernel and busybox
// (fetched once by tools/fetch-linux-guest.sh), an initramfs whose /init loads the virtio
// modules and starts a shell, and the runner started with its console on pipes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/ConsoleText.h"

extern char** environ;

namespace linuxguest {

// Printed by /init once the shell is about to start, so typing does not race the boot.
inline constexpr const char* kReady = "kelto-shell-ready";

inline std::string shell(const std::string& command, int* status = nullptr,
                         bool mergeErrors = true) {
  FILE* p = ::popen((command + (mergeErrors ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (!p) throw std::runtime_error("popen");
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int st = ::pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

inline std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The guest folder (kernel, busybox, modules), fetched on first use; `cache` empty for the
// default cache.
inline std::string guestFolder(const std::string& cache = "") {
  int status = 0;
  std::string out = shell(std::string(KELTO_SOURCE_DIR) + "/tools/fetch-linux-guest.sh " + cache,
                          &status);
  if (status != 0) throw std::runtime_error("fetching the Linux guest failed: " + out);
  out = trimmed(out);
  const auto nl = out.rfind('\n');
  return nl == std::string::npos ? out : out.substr(nl + 1);
}

// A GPT disk image at `disk` of `size` (as truncate takes it) whose EFI system partition, from
// 1 MiB, holds the kernel as kernel.efi, `initrd` as initrd and a startup.nsh that boots them
// with `cmdline`: the firmware's shell runs it when no boot option starts a system. Returns the
// tools' output; `status` gets their exit status.
inline std::string makeBootDisk(const std::string& disk, const std::string& size, const std::string& guest,
                                const std::string& initrd, const std::string& cmdline, int* status) {
  const std::string nsh = disk + ".startup.nsh";
  std::ofstream(nsh) << "fs0:\\kernel.efi initrd=\\initrd " << cmdline << "\r\n";
  const std::string esp = "'" + disk + "'@@1M";
  return shell("truncate -s " + size + " '" + disk + "' && sgdisk -o -n 1:2048:0 -t 1:EF00 '" + disk +
                   "' && mformat -i " + esp + " -F :: && mcopy -i " + esp + " '" + guest +
                   "/Image' ::/kernel.efi && mcopy -i " + esp + " '" + initrd + "' ::/initrd && mcopy -i " + esp +
                   " '" + nsh + "' ::/startup.nsh",
               status);
}

// The prompt of the shell that keyboardShellInit starts: typed keys are read, and echoed on a
// line of their own, once it has been printed.
inline constexpr const char* kKeyboardPrompt = "tty1> ";

// /init lines that start a second shell on the first virtual terminal (the guest's keyboard),
// answering on the serial console, and wait until that terminal is open and a device matching
// `boundDevice` (a sysfs glob under the keyboard's driver) is bound, and then a guest second
// more: the guest drops keys typed before the terminal is first opened, and Linux's USB HID
// driver drops the reports of the first 50 ms after it opens a device (in guest time, which a
// busy host stretches). Tests type once kKeyboardPrompt is out.
inline std::string keyboardShellInit(const std::string& boundDevice) {
  return "setsid sh -c 'exec </dev/tty1; : >/tmp/tty1-open; export PS1=\"" + std::string(kKeyboardPrompt) +
         "\"; exec sh >/dev/ttyAMA0 2>&1' &\n"
         "i=0; while [ $i -lt 600 ] && ! { [ -e /tmp/tty1-open ] && ls " +
         boundDevice + " >/dev/null 2>&1; }; do sleep 0.1; i=$((i+1)); done\n"
         "sleep 1\n";
}

// Builds the initramfs at `out` whose /init loads the modules and starts a shell on the
// console; `extraInit` (shell lines) runs just before the shell; `extraFiles` are host files
// put into the guest as "<host file>:<path in the guest>", executable.
inline void makeInitramfs(const std::string& guest, const std::string& out,
                          const std::string& extraInit = "",
                          const std::vector<std::string>& extraFiles = {}) {
  const std::string init = out + ".init";
  std::ofstream(init) << "#!/bin/busybox sh\n"
                         "/bin/busybox --install -s /bin\n"
                         "mount -t proc proc /proc\n"
                         "mount -t sysfs sys /sys\n"
                         "mount -t devtmpfs dev /dev\n"
                         "for m in $(cat /lib/modules/order); do insmod /lib/modules/$m; done\n"
                         // udhcpc hands its lease to this script.
                         "printf '#!/bin/sh\\n[ \"$1\" = bound ] || exit 0\\n"
                         "ifconfig $interface $ip netmask $subnet\\n"
                         "route add default gw $router\\n' > /etc/udhcpc.sh\n"
                         "chmod 755 /etc/udhcpc.sh\n"
                      << extraInit
                      << "echo "
                      << kReady
                      << "\n"
                         "exec setsid cttyhack sh\n";
  int status = 0;
  std::string command = std::string(KELTO_SOURCE_DIR) + "/tools/make-linux-initramfs.sh '" + guest +
                        "' '" + init + "' '" + out + "'";
  for (const auto& file : extraFiles) command += " '" + file + "'";
  const std::string log = shell(command, &status);
  if (status != 0) throw std::runtime_error("initramfs: " + log);
}

// A program (by default the runner in "linux" mode) with standard input and output (and
// error) on pipes.
class Runner {
 public:
  Runner(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv)
      : Runner(PIVLA_EXE, withMode(args), extraEnv) {}
  Runner(const std::string& program, const std::vector<std::string>& args,
         const std::vector<std::string>& extraEnv) {
    int in[2], out[2];
    if (pipe(in) || pipe(out)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
    envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int r = posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (r != 0) throw std::runtime_error("posix_spawn");
  }
  ~Runner() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(input_);
    close(output_);
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Reads until `text` appears after `from` (an offset into the log) or the time runs out;
  // returns where it ends, or npos. The time is the runner's progress: it runs out once both
  // `limit` has passed and the runner has had `limit` of CPU time, so a machine busy with other
  // work stretches the wait (up to four times `limit`) while a guest spinning in place does not.
  size_t waitFor(const std::string& text, std::chrono::seconds limit, size_t from = 0) {
    const auto start = std::chrono::steady_clock::now();
    const double cpuAtStart = cpuSeconds();
    for (;;) {
      const auto match = base::testing::findConsoleText(log_, text, from);
      if (match.found()) return match.end;
      const auto now = std::chrono::steady_clock::now();
      const bool wallOver = now - start >= limit;
      if ((wallOver && cpuSeconds() - cpuAtStart >= static_cast<double>(limit.count())) ||
          now - start >= 4 * limit)
        return std::string::npos;
      const auto untilLimit =
          std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - now).count();
      if (!readSome(wallOver ? 1000 : static_cast<int>(untilLimit)) && ended_)
        return std::string::npos;
    }
  }
  // Types a line as a user would, a byte at a time.
  void type(const std::string& line) {
    const std::string text = line + "\n";
    if (write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("write to the console");
  }
  // The exit status, or -1 when the runner is still running after `limit`.
  int waitExit(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      readSome(100);
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        while (readSome(100)) {
        }
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
    }
    return -1;
  }
  const std::string& log() const { return log_; }
  void signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }

 private:
  static std::vector<std::string> withMode(const std::vector<std::string>& args) {
    std::vector<std::string> all{"linux"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  // The runner's CPU time so far (all its threads), in seconds.
  double cpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 13 && fields >> field; ++i) {
    }
    fields >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  bool readSome(int timeoutMs) {
    pollfd p{output_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(output_, buf, sizeof buf);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    log_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int input_ = -1, output_ = -1;
  bool exited_ = false;
  bool ended_ = false;  // the runner closed its output
  std::string log_;
};

// A shell loop counting the guest's seconds into /tmp/n, for checks that a guest goes on where
// it stopped. The file is replaced whole: a reader of a file rewritten in place can see it empty.
inline constexpr const char* kCounterLoop =
    "(i=0; while true; do i=$((i+1)); echo $i > /tmp/n.new; mv /tmp/n.new /tmp/n; sleep 1; done) &\n";

// The counter's value, read through the console from `from` on (moved past the answer); -1 when
// no number comes. The typed line ends in a quote, so only the output ends in ">" and a line end.
inline long readCounter(Runner& r, size_t& from) {
  using namespace std::chrono_literals;
  r.type("echo \"<$(cat /tmp/n)>\"");
  const size_t end = r.waitFor(">\r\n", 60s, from);
  if (end == std::string::npos) return -1;
  const size_t start = r.log().rfind('<', end);
  from = end;
  if (start == std::string::npos || start + 4 > end) return -1;
  const std::string text = r.log().substr(start + 1, end - 3 - (start + 1));
  long value = -1;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && ptr == text.data() + text.size() ? value : -1;
}

}  // namespace linuxguest
