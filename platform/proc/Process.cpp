#include "platform/proc/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace proc {

namespace {

void closeFD(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Descriptors the parent opens for one spawn; all closed when it ends.
struct SpawnFDs {
  int nullFD = -1;
  int childEnds[3] = {-1, -1, -1};
  int parentEnds[3] = {-1, -1, -1};
  std::vector<int> extra;
  ~SpawnFDs() {
    closeFD(nullFD);
    for (int& fd : childEnds) closeFD(fd);
    for (int& fd : parentEnds) closeFD(fd);
    for (int& fd : extra) closeFD(fd);
  }
};

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

void reapBlocking(pid_t pid, int* waitStatus) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (waitStatus) *waitStatus = status;
}

}  // namespace

Environment currentEnvironment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view line = *e;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return env;
}

Termination decodeWaitStatus(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) return {Termination::Reason::uncaughtSignal, WTERMSIG(waitStatus)};
  if (WIFEXITED(waitStatus)) return {Termination::Reason::exit, WEXITSTATUS(waitStatus)};
  return {Termination::Reason::exit, waitStatus};
}

Child Child::spawn(const Spec& spec) {
  SpawnFDs fds;
  const Stream* streams[3] = {&spec.input, &spec.output, &spec.error};
  int sources[3] = {-1, -1, -1};  // what lands on 0, 1 and 2; -1 leaves it inherited
  for (int i = 0; i < 3; ++i) {
    switch (streams[i]->kind) {
      case Stream::Kind::inherit:
        break;
      case Stream::Kind::nullDevice:
        if (fds.nullFD < 0 && (fds.nullFD = ::open("/dev/null", O_RDWR | O_CLOEXEC)) < 0)
          fail(errno, "/dev/null");
        sources[i] = fds.nullFD;
        break;
      case Stream::Kind::fd: {
        if (streams[i]->fd < 0) fail(EBADF, spec.executable);
        // A source among 0..2 could be overwritten by an earlier dup2 in the child: use a copy
        // above them.
        int fd = streams[i]->fd;
        if (fd < 3) {
          fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
          if (fd < 0) fail(errno, spec.executable);
          fds.extra.push_back(fd);
        }
        sources[i] = fd;
        break;
      }
      case Stream::Kind::pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) fail(errno, spec.executable);
        // Standard input: the child reads p[0]; outputs: the child writes p[1].
        fds.childEnds[i] = i == 0 ? p[0] : p[1];
        fds.parentEnds[i] = i == 0 ? p[1] : p[0];
        sources[i] = fds.childEnds[i];
        break;
      }
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i)
    if (sources[i] >= 0) posix_spawn_file_actions_adddup2(&actions, sources[i], i);
  if (spec.workingDirectory) posix_spawn_file_actions_addchdir_np(&actions, spec.workingDirectory->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> args{spec.executable};
  args.insert(args.end(), spec.arguments.begin(), spec.arguments.end());
  auto argv = pointers(args);
  std::vector<std::string> envLines;
  std::vector<char*> envp;
  char** envArg = environ;
  if (spec.environment) {
    for (const auto& [k, v] : *spec.environment) envLines.push_back(k + "=" + v);
    envp = pointers(envLines);
    envArg = envp.data();
  }
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, spec.executable.c_str(), &actions, &attr, argv.data(), envArg);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) fail(rc, spec.executable);

  Child child;
  child.pid_ = pid;
  // Nobody else reaps our children, so the pid is still this child's here.
  child.pidfd_ = int(::syscall(SYS_pidfd_open, pid, 0));
  for (int i = 0; i < 3; ++i) std::swap(child.pipes_[i], fds.parentEnds[i]);
  return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    for (int i = 0; i < 3; ++i) pipes_[i] = std::exchange(other.pipes_[i], -1);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  for (int& fd : pipes_) closeFD(fd);
  if (pid_ > 0) detach();
  closeFD(pidfd_);
}

int Child::take(int index) { return std::exchange(pipes_[index], -1); }

void Child::closeInputPipe() { closeFD(pipes_[0]); }

Termination Child::wait() {
  if (pid_ <= 0) throw std::system_error(ECHILD, std::generic_category(), "wait");
  int status = 0;
  reapBlocking(std::exchange(pid_, -1), &status);
  return decodeWaitStatus(status);
}

bool Child::signal(int sig) const {
  if (pid_ <= 0 || pidfd_ < 0) return false;
  return ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0) == 0;
}

void Child::detach() {
  if (pid_ <= 0) return;
  pid_t pid = std::exchange(pid_, -1);
  // The reaper ends by itself once the child has ended; nothing owns it.
  std::thread([pid] { reapBlocking(pid, nullptr); }).detach();
}

RunResult runAndWait(const Spec& spec) {
  Child child = Child::spawn(spec);
  child.closeInputPipe();
  RunResult result;
  struct pollfd fds[2];
  std::string* sinks[2];
  int n = 0;
  if (child.outputPipe() >= 0) {
    fds[n] = {child.outputPipe(), POLLIN, 0};
    sinks[n++] = &result.output;
  }
  if (child.errorPipe() >= 0) {
    fds[n] = {child.errorPipe(), POLLIN, 0};
    sinks[n++] = &result.error;
  }
  int open = n;
  char buffer[65536];
  while (open > 0) {
    if (::poll(fds, nfds_t(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, size_t(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open;
      }
    }
  }
  result.termination = child.wait();
  return result;
}

}  // namespace proc
