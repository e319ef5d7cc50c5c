#include "core/runner-control/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/runloop/DispatchSource.h"

extern char** environ;

namespace kelto {

namespace {

struct Argv {
  std::vector<std::string> storage;
  std::vector<char*> pointers;
  explicit Argv(std::vector<std::string> items) : storage(std::move(items)) {
    for (auto& s : storage) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
  char** get() { return pointers.data(); }
};

std::vector<std::string> envLines(const Environment& env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

int decode(int waitStatus, TerminationReason& reason) {
  if (WIFSIGNALED(waitStatus)) {
    reason = TerminationReason::uncaughtSignal;
    return WTERMSIG(waitStatus);
  }
  reason = TerminationReason::exit;
  return WEXITSTATUS(waitStatus);
}

// Spawns with the given descriptors for 0, 1 and 2 (-1 leaves one inherited). Returns errno or 0.
int spawn(pid_t& pid, const std::string& executable, const std::vector<std::string>& arguments,
          const Environment* environment, int in, int out, int err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int targets[3] = {in, out, err};
  for (int fd = 0; fd < 3; ++fd)
    if (targets[fd] >= 0) posix_spawn_file_actions_adddup2(&fa, targets[fd], fd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling, whatever this process has installed.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> args{executable};
  args.insert(args.end(), arguments.begin(), arguments.end());
  Argv argv(args);
  int rc;
  if (environment) {
    Argv envp(envLines(*environment));
    rc = posix_spawn(&pid, executable.c_str(), &fa, &attr, argv.get(), envp.get());
  } else {
    rc = posix_spawn(&pid, executable.c_str(), &fa, &attr, argv.get(), environ);
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

std::shared_ptr<ChildProcess> ChildProcess::launch(const Spec& spec, std::shared_ptr<runloop::DispatchQueue> queue,
                                                   Termination onEnd) {
  int nullFD = -1;
  int in = spec.stdinFD;
  if (in < 0) {
    nullFD = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    in = nullFD;
  }
  pid_t pid = -1;
  int rc = spawn(pid, spec.executable, spec.arguments, &spec.environment, in, spec.stdoutFD, spec.stderrFD);
  if (nullFD >= 0) ::close(nullFD);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), spec.executable);

  std::shared_ptr<ChildProcess> process(new ChildProcess);
  process->pid_ = pid;
  process->source_ = runloop::DispatchSource::makeProcessSource(pid, queue);
  // The handler keeps the process object until the end has been delivered.
  auto self = process;
  process->source_->setEventHandler([self, onEnd] {
    int waitStatus = 0;
    pid_t got;
    do {
      got = ::waitpid(self->pid_, &waitStatus, 0);
    } while (got < 0 && errno == EINTR);
    TerminationReason reason = TerminationReason::exit;
    int status = got == self->pid_ ? decode(waitStatus, reason) : 0;
    self->running_ = false;
    auto source = std::move(self->source_);
    if (source) source->cancel();
    if (onEnd) onEnd(status, reason);
  });
  process->source_->resume();
  return process;
}

ChildProcess::~ChildProcess() = default;

bool ChildProcess::signal(int sig) const {
  if (!running_.load()) return false;
  return ::kill(pid_, sig) == 0;
}

std::optional<ProcessRunResult> runAndWait(const std::string& executable, const std::vector<std::string>& arguments,
                                           const RunOptions& options) {
  int nullFD = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {nullFD, outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
      if (fd >= 0) ::close(fd);
  };
  if (nullFD < 0 || (options.captureOut && ::pipe2(outPipe, O_CLOEXEC) != 0) ||
      (options.captureErr && ::pipe2(errPipe, O_CLOEXEC) != 0)) {
    closeAll();
    return std::nullopt;
  }
  int out = options.captureOut ? outPipe[1] : nullFD;
  int err = options.captureErr ? errPipe[1] : options.inheritErr ? -1 : nullFD;
  pid_t pid = -1;
  int rc = spawn(pid, executable, arguments, options.environment ? &*options.environment : nullptr, -1, out, err);
  for (int* fd : {&outPipe[1], &errPipe[1]})
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  if (rc != 0) {
    closeAll();
    return std::nullopt;
  }
  ProcessRunResult result;
  struct pollfd fds[2];
  std::string* sinks[2];
  int n = 0;
  if (outPipe[0] >= 0) {
    fds[n] = {outPipe[0], POLLIN, 0};
    sinks[n++] = &result.out;
  }
  if (errPipe[0] >= 0) {
    fds[n] = {errPipe[0], POLLIN, 0};
    sinks[n++] = &result.err;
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
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open;
      }
    }
  }
  closeAll();
  int waitStatus = 0;
  while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
  }
  TerminationReason reason;
  int status = decode(waitStatus, reason);
  result.status = reason == TerminationReason::uncaughtSignal ? -status : status;
  return result;
}

Environment processEnvironment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string line = *e;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    env.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return env;
}

}  // namespace kelto
