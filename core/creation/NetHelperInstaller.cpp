#include "core/creation/NetHelperInstaller.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/library/LibraryText.h"
#include "networking/NetdClient.h"
#include "networking/NetdProtocol.h"

extern char** environ;

namespace kelto::NetHelperInstaller {

namespace {

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct Output {
  std::string out;
  std::string err;
};

// Reads both pipes until both are closed. Reading one to its end before the other would hang
// when the child fills the other pipe's buffer and waits for it to drain.
Output drain(int outFD, int errFD) {
  Output result;
  struct pollfd fds[2] = {{outFD, POLLIN, 0}, {errFD, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  return result;
}

}  // namespace

bool isInstalled() { return vmnetd::NetdClient::isInstalled(vmnetd::NetdProtocol::socketPath); }

std::string shellQuote(const std::string& s) { return "'" + replaceAll(s, "'", "'\\''") + "'"; }

std::string appleScriptEscape(const std::string& s) {
  // Backslashes first, so the ones added for quotes are not doubled.
  return replaceAll(replaceAll(s, "\\", "\\\\"), "\"", "\\\"");
}

std::string appleScript(const std::string& installer, const std::string& netd, const std::string& promptText) {
  std::string command = std::string(shell) + " " + shellQuote(installer) + " " + shellQuote(netd);
  return "do shell script \"" + appleScriptEscape(command) + "\" with prompt \"" + appleScriptEscape(promptText) +
         "\" with administrator privileges";
}

std::optional<std::string> run(const std::string& installer, const std::string& netd,
                               const std::string& interpreterPath) {
  std::string script = appleScript(installer, netd, prompt);
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return "osascript çalıştırılamadı: " + std::string(std::strerror(errno));
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return "osascript çalıştırılamadı: " + std::string(std::strerror(err));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  std::string dashE = "-e";
  char* argv[] = {const_cast<char*>(interpreterPath.c_str()), dashE.data(), script.data(), nullptr};
  pid_t pid = 0;
  int spawnError = ::posix_spawn(&pid, interpreterPath.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (spawnError != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return "osascript çalıştırılamadı: " + std::string(std::strerror(spawnError));
  }
  Output output = drain(outPipe[0], errPipe[0]);
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal reports the signal number, as the platform's process status does.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
  if (WIFEXITED(status) && code == 0) return std::nullopt;
  std::string error = text::trimWhitespaceAndNewlines(output.err);
  if (error.find("-128") != std::string::npos) return std::string("Kurulum iptal edildi.");
  if (!error.empty()) return error;
  return "Kurulum başarısız (çıkış kodu " + std::to_string(code) + ").";
}

}  // namespace kelto::NetHelperInstaller
