/*
 * Starts programs with posix_spawn and collects their exit status. spawnChild turns a ChildSpec
 * into file actions, signal attributes and C arrays, and returns a pid that the caller must hand
 * on once, to waitForChild or to reapWhenDone. runChild does the start and the wait in one call.
 */
#include "game-launcher/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace gamelauncher {

namespace {
// Ties the C object to a scope, so it is also released when spawnChild throws; Attributes does the
// same.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};
struct Attributes {
  posix_spawnattr_t attr;
  Attributes() { posix_spawnattr_init(&attr); }
  ~Attributes() { posix_spawnattr_destroy(&attr); }
};
}  // namespace

pid_t spawnChild(const ChildSpec& spec) {
  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  switch (spec.output) {
    case ChildSpec::Output::inherit:
      break;
    case ChildSpec::Output::nullDevice:
      posix_spawn_file_actions_addopen(&actions.fa, 1, "/dev/null", O_WRONLY, 0);
      // File actions run in the order they were added, so descriptor 1 must already be the null
      // device when it is copied to 2.
      posix_spawn_file_actions_adddup2(&actions.fa, 1, 2);
      break;
    case ChildSpec::Output::file:
      posix_spawn_file_actions_adddup2(&actions.fa, spec.outputFD, 1);
      if (spec.discardErrors)
        posix_spawn_file_actions_addopen(&actions.fa, 2, "/dev/null", O_WRONLY, 0);
      else
        posix_spawn_file_actions_adddup2(&actions.fa, spec.outputFD, 2);
      break;
  }
  if (spec.workingDirectory)
    posix_spawn_file_actions_addchdir_np(&actions.fa, spec.workingDirectory->c_str());

  // The child starts with no blocked signals and default handlers for the ones a caller (or a
  // test runner) may have changed.
  Attributes attrs;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attrs.attr, &none);
  posix_spawnattr_setsigdefault(&attrs.attr, &defaults);
  // Without these flags the mask and the default set stored above are ignored.
  posix_spawnattr_setflags(&attrs.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argStore;
  argStore.push_back(spec.executable);
  argStore.insert(argStore.end(), spec.arguments.begin(), spec.arguments.end());
  std::vector<char*> argv;
  // Pointers are taken only once argStore is complete, because growing the vector could move short
  // strings. It must then outlive the spawn call.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  std::vector<char*> envp;
  char** envArg = environ;
  // An empty map gives the child an empty environment; only an absent one inherits.
  if (spec.environment) {
    for (const auto& [k, v] : *spec.environment) envStore.push_back(k + "=" + v);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    envArg = envp.data();
  }

  pid_t pid = 0;
  int rc = posix_spawn(&pid, spec.executable.c_str(), &actions.fa, &attrs.attr, argv.data(), envArg);
  // posix_spawn returns its error code instead of setting errno.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "start " + spec.executable);
  return pid;
}

int waitForChild(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    throw std::system_error(errno, std::generic_category(), "wait");
  }
  // Both kinds of ending share one number range: exit code 9 and death by signal 9 each return 9.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return status;
}

// The thread takes over the wait, so nothing else may wait for this pid afterwards, and the status
// is lost.
void reapWhenDone(pid_t pid) {
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

int runChild(const ChildSpec& spec) { return waitForChild(spawnChild(spec)); }

}  // namespace gamelauncher
