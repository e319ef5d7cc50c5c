// A stand-in for the runner and the command-line supervisor in tests. Copied under the name it
// plays ("pivla", "dravo"); its behaviour comes from the environment:
//
// As "pivla": records argv and environment into $FAKE_PIVLA_DIR/run-<n>.txt (n counts the runs),
// prints "fake pivla <pid>" (which lands in the VM's log), then follows line n of
// $FAKE_PIVLA_DIR/script (default "term 1"):
//   exit N      exit with status N at once
//   term N      wait; append "TERM" to signals-<pid> on each SIGTERM, exit 0 at the Nth
//   termexit N  exit with status N at the first SIGTERM
//   hold        open $HV_DISK and keep it open, then as "term 1"
//   fifo        hold the disk and serve $HV_CONTROL like the runner: lines go to fifo-<pid>.log;
//               "suspend <dir>" writes <dir>.error when <dir>'s folder holds "refuse-suspend",
//               else creates <dir>/state.bin and exits 0
//   ipc         talk to the application over the session bus (see runIPC), log in ipc-<pid>.log
//
// As "dravo": writes the supervisor record $FAKE_DRAVO_RECORD, starts $FAKE_DRAVO_PIVLA as its
// child with its own environment, restarts it on SIGUSR1 (SIGTERM, wait, start again) and exits
// (removing the record) when the child ends on its own.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/cli/CLIStateFolder.h"
#include "core/runner-control/GuestIPC.h"
#include "platform/notify/SessionBusBackend.h"

extern char** environ;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void append(const std::string& path, const std::string& line) {
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

volatile sig_atomic_t terms = 0;
volatile sig_atomic_t usr1 = 0;
void onTerm(int) { terms = terms + 1; }
void onUsr1(int) { usr1 = usr1 + 1; }

std::string dir() { return env("FAKE_PIVLA_DIR"); }
std::string pidText() { return std::to_string(::getpid()); }

int nextRun() {
  std::string counter = dir() + "/count";
  int n = 0;
  std::ifstream(counter) >> n;
  std::ofstream(counter) << n + 1;
  return n + 1;
}

std::string scriptLine(int run) {
  std::ifstream in(dir() + "/script");
  std::string line;
  for (int i = 1; std::getline(in, line); ++i)
    if (i == run) return line;
  return "term 1";
}

void recordTo(const std::string& path, int argc, char** argv);

void record(int run, int argc, char** argv) {
  // Written aside and renamed, so a reader never sees half a record.
  std::string path = dir() + "/run-" + std::to_string(run) + ".txt";
  recordTo(path + ".part", argc, argv);
  ::rename((path + ".part").c_str(), path.c_str());
}

void recordTo(const std::string& path, int argc, char** argv) {
  std::ofstream out(path);
  out << "pid " << ::getpid() << "\n";
  for (int i = 0; i < argc; ++i) out << "argv " << argv[i] << "\n";
  char stdinTarget[256] = {};
  ssize_t n = ::readlink("/proc/self/fd/0", stdinTarget, sizeof stdinTarget - 1);
  out << "stdin " << (n > 0 ? stdinTarget : "?") << "\n";
  std::vector<std::string> lines;
  for (char** e = environ; *e; ++e) lines.push_back(*e);
  std::sort(lines.begin(), lines.end());
  for (const auto& l : lines) out << "env " << l << "\n";
}

// SIGTERM and SIGUSR1 stay blocked except inside sigsuspend, so none can slip in between a
// check of the counters and the wait.
sigset_t waitMask;
void waitForSignal() { ::sigsuspend(&waitMask); }

int waitForTerms(int count) {
  while (terms < count) waitForSignal();
  return 0;
}

int termLoop(int count) {
  std::string file = dir() + "/signals-" + pidText();
  int seen = 0;
  while (seen < count) {
    if (seen == terms) waitForSignal();
    while (seen < terms) {
      append(file, "TERM");
      ++seen;
    }
  }
  return 0;
}

int holdDisk() {
  int fd = ::open(env("HV_DISK").c_str(), O_RDONLY);
  append(dir() + "/held-" + pidText(), fd >= 0 ? "held" : "not held");
  return waitForTerms(1);
}

int serveFIFO() {
  // A blocking read here must end on SIGTERM.
  ::sigprocmask(SIG_SETMASK, &waitMask, nullptr);
  int disk = ::open(env("HV_DISK").c_str(), O_RDONLY);
  (void)disk;
  std::string fifo = env("HV_CONTROL");
  struct stat st;
  if (::stat(fifo.c_str(), &st) != 0) ::mkfifo(fifo.c_str(), 0600);
  int fd = ::open(fifo.c_str(), O_RDWR);
  std::string log = dir() + "/fifo-" + pidText() + ".log";
  std::string pending;
  char buffer[512];
  for (;;) {
    // After SIGTERM, what is already in the pipe is still read, then the runner ends.
    if (terms > 0) ::fcntl(fd, F_SETFL, O_NONBLOCK);
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      if (terms > 0 && !(n < 0 && errno == EINTR)) break;
      continue;
    }
    pending.append(buffer, size_t(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      append(log, line);
      if (line.rfind("suspend ", 0) == 0) {
        std::string target = line.substr(8);
        std::string parent = target.substr(0, target.rfind('/'));
        if (::access((parent + "/refuse-suspend").c_str(), F_OK) == 0) {
          std::ofstream(target + ".error") << "  cihaz meşgul \n";
        } else {
          ::mkdir(target.c_str(), 0755);
          std::ofstream(target + "/state.bin") << "state";
          return 0;
        }
      }
    }
  }
  return 0;
}

// The tools-CD wait runs on a clock at a quarter of real speed: the tests check which answer
// wins, and a loaded machine must not turn a late answer into none.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count() / 4;
}

// Posts "guestPauseReady", answers pause requests, refuses suspend requests, asks for the tools
// CD and reports an update; every decision is logged.
int runIPC() {
  using namespace kelto;
  std::string log = dir() + "/ipc-" + pidText() + ".log";
  std::string bundle = env("HV_BUNDLE");
  auto backend = notify::SessionBusBackend::connect(std::nullopt);
  if (!backend) {
    append(log, "no bus");
    return 3;
  }
  notify::DistributedNotificationCenter center(backend);
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<GuestIPC::Runner::ToolsCDWait> tools;
  std::optional<std::string> guardAnswer;
  pid_t self = ::getpid();
  auto describe = [](const notify::DistributedNotification& n) {
    return "from uid " + std::to_string(n.senderUID) + " pid " + std::to_string(n.senderPID);
  };

  center.addObserver(GuestIPC::pauseRequest, std::nullopt, nullptr, [&](const notify::DistributedNotification& n) {
    if (!GuestIPC::Runner::accepts(n, self)) {
      append(log, "ignored pause request " + describe(n));
      return;
    }
    std::string paused = GuestIPC::text(n, "paused") == std::optional<std::string>("1") ? "1" : "0";
    append(log, "pause " + paused);
    center.post(GuestIPC::pauseChanged, pidText(), {{"paused", paused}, {"auto", std::string("0")}});
  });
  center.addObserver(SuspendState::requestNotification, std::nullopt, nullptr,
                     [&](const notify::DistributedNotification& n) {
                       auto folder = GuestIPC::Runner::suspendFolder(n, self, bundle);
                       if (!folder) {
                         append(log, "ignored suspend request " + describe(n));
                         return;
                       }
                       append(log, "suspend " + *folder);
                       center.post(SuspendState::resultNotification, pidText(),
                                   {{"ok", std::string("0")}, {"message", std::string("askıya alınamaz: cihaz meşgul")}});
                     });
  center.addObserver(GuestIPC::attachToolsISOResult, bundle, nullptr, [&](const notify::DistributedNotification& n) {
    if (!GuestIPC::Runner::acceptsAnswer(n, bundle)) return;
    std::lock_guard lock(mutex);
    if (!tools) return;
    tools->answer(GuestIPC::text(n, "ok") == std::optional<std::string>("1"),
                  GuestIPC::text(n, "message").value_or(""), now());
    changed.notify_all();
  });
  center.addObserver(GuestIPC::updateGuardResult, pidText(), nullptr, [&](const notify::DistributedNotification& n) {
    if (!GuestIPC::Runner::accepts(n, self)) return;
    std::lock_guard lock(mutex);
    guardAnswer = "guard ok=" + GuestIPC::text(n, "ok").value_or("?") + " seq=" + GuestIPC::text(n, "seq").value_or("?") +
                  " message=" + GuestIPC::text(n, "message").value_or("");
    changed.notify_all();
  });

  center.post(GuestIPC::pauseReady, pidText());
  {
    std::unique_lock lock(mutex);
    tools.emplace(now());
  }
  center.post(GuestIPC::attachToolsISO, bundle);
  {
    std::unique_lock lock(mutex);
    while (!tools->finished(now())) changed.wait_for(lock, std::chrono::milliseconds(50));
    if (tools->success)
      append(log, "tools ok: " + *tools->success);
    else
      append(log, "tools failed: " + tools->heldFailure.value_or("no answer"));
  }
  center.post(GuestIPC::updatePending, pidText(),
              {{"phase", std::string("download")}, {"title", std::string("İndiriliyor")},
               {"detail", std::string("KB1")}, {"seq", std::string("7")}});
  {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return guardAnswer.has_value(); });
    append(log, guardAnswer.value_or("guard: no answer"));
    guardAnswer.reset();
  }
  // A request by hand of the wrong shape: one value is a number.
  center.post(GuestIPC::updatePending, pidText(),
              {{"phase", std::string("manual")}, {"seq", std::string("8")}, {"build", int64_t{22631}}});
  {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return guardAnswer.has_value(); });
    append(log, guardAnswer.value_or("guard: no answer"));
  }
  append(log, "ready");
  return waitForTerms(1);
}

int supervise() {
  ::sigprocmask(SIG_SETMASK, &waitMask, nullptr);
  std::string recordPath = env("FAKE_DRAVO_RECORD");
  kelto::CLISupervisorRecord record;
  record.pid = ::getpid();
  record.started = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  { std::ofstream(recordPath + ".tmp") << record.line(); }
  ::rename((recordPath + ".tmp").c_str(), recordPath.c_str());
  std::string child = env("FAKE_DRAVO_PIVLA");
  auto start = [&] {
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>(child.c_str()), nullptr};
    posix_spawn(&pid, child.c_str(), nullptr, nullptr, argv, environ);
    return pid;
  };
  pid_t pid = start();
  int handled = 0;
  for (;;) {
    int status;
    pid_t got = ::waitpid(pid, &status, 0);
    if (got == pid && usr1 == handled) break;  // the runner ended on its own
    if (usr1 > handled) {
      handled = usr1;
      append(dir() + "/dravo.log", "restart");
      if (got != pid) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, &status, 0);
      }
      pid = start();
    }
  }
  ::unlink(recordPath.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction sa{};
  sa.sa_handler = onTerm;
  ::sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = onUsr1;
  ::sigaction(SIGUSR1, &sa, nullptr);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &blocked, &waitMask);
  sigdelset(&waitMask, SIGTERM);
  sigdelset(&waitMask, SIGUSR1);
  std::string name = argv[0];
  name = name.substr(name.rfind('/') + 1);
  if (name == "dravo") return supervise();

  int run = nextRun();
  record(run, argc, argv);
  std::printf("fake pivla %d\n", int(::getpid()));
  std::fflush(stdout);
  std::istringstream script(scriptLine(run));
  std::string verb;
  int n = 1;
  script >> verb >> n;
  if (verb == "exit") return n;
  if (verb == "termexit") {
    waitForTerms(1);
    return n;
  }
  if (verb == "hold") return holdDisk();
  if (verb == "fifo") return serveFIFO();
  if (verb == "ipc") return runIPC();
  return termLoop(n);
}
