// What happens when a runner ends (relaunch after a guest reset, the quick-run limit, a refused
// resume, the 3D crash watch) and the operations that stop, force, pause, resume, suspend and
// restart it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string_view>

#include "core/cli/CLIRunEnd.h"
#include "core/library/KeltoCoreError.h"
#include "base/PathRules.h"
#include "core/library/SuspendState.h"
#include "core/runner-control/AppControlChannel.h"
#include "core/runner-control/ProcessQueries.h"
#include "core/runner-control/RunnerLogLines.h"
#include "core/runner-control/VMRunner.h"
#include "platform/runloop/DispatchQueue.h"

namespace kelto {

namespace {

// Works out from a few flags what a request or the end of the process means. stop, forceStop and
// restart note the wish in stopRequested_ and restartRequested_ and signal the process; the state
// settles later, when handleTermination reads those flags and picks stopped, a delayed relaunch
// through relaunchFired, or an immediate cold boot. While the state is restarting there is no
// process to signal, so stop and forceStop settle it themselves.
double epochSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

void VMRunner::setState(State s) { state_ = std::move(s); }

// Signals count as negative statuses: -SIGKILL is unexpected only when nobody requested the end,
// while status 1 is unexpected even during a requested stop.
bool VMRunner::isUnexpectedEnd(int32_t status, bool requested) {
  // 0 is a power-off or a finished suspend, 10 a guest reset; SIGTERM asks the runner to stop.
  if (status == 0 || status == guestResetStatus || status == -SIGTERM) return false;
  if (status == -SIGKILL) return !requested;
  return true;
}

void VMRunner::changed() {
  if (onChange) onChange();
}

double VMRunner::secondsSinceStart() const { return std::chrono::duration<double>(clock() - startedAt_).count(); }

void VMRunner::appendLog(const std::string& line) const {
  std::string path = base::paths::append(bundle_.url, logFileName);
  // Without O_CREAT the line is dropped when the VM has no log; O_APPEND puts it after whatever
  // the runner has written.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
  ::close(fd);
}

uint64_t VMRunner::logSize() const {
  struct stat st {};
  const std::string path = base::paths::append(bundle_.url, logFileName);
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0 ? uint64_t(st.st_size) : 0;
}

// Looks for the text anywhere in at most 1 MiB from the offset; a match further on is not found,
// and an unreadable log counts as no.
bool VMRunner::logSaysSince(uint64_t offset, std::string_view line) const {
  std::ifstream in(base::paths::append(bundle_.url, logFileName), std::ios::binary);
  if (!in) return false;
  in.seekg(std::streamoff(offset));
  // What a run writes after its shutdown request is a few lines; a runaway log is not read whole.
  constexpr size_t kMaxTail = 1 << 20;
  std::string tail(kMaxTail, '\0');
  in.read(tail.data(), std::streamsize(tail.size()));
  tail.resize(size_t(in.gcount()));
  return tail.find(line) != std::string::npos;
}

void VMRunner::handleTermination(int32_t pid, const proc::Termination& end) {
  if (controlChannel && process_) AppControlChannel::removeRecord(pid, *controlChannel, bundle_);
  process_.reset();
  int32_t effective = end.code();
  lastExitStatus_ = effective;
  // Taken before restartRequested_ is cleared further down, so that an end caused by a restart
  // still counts as requested.
  lastEndRequested_ = stopRequested_ || restartRequested_;
  // The log holds earlier runs too, so only what follows the shutdown request can show that this
  // run hit the limit.
  lastShutdownForced_ = shutdownLogOffset_ && logSaysSince(*shutdownLogOffset_, RunnerLogLines::shutdownLimit);
  shutdownLogOffset_.reset();
  suspendPending_ = false;
  bool wasResuming = resumingFromSuspend_;
  resumingFromSuspend_ = false;

  // A failed resume drops the saved state and boots cold at once, skipping the delay, the
  // quick-run count and the 3D watch. The folder goes first because launch looks for a saved state
  // again.
  if (SuspendState::exitAction(wasResuming, effective) == SuspendState::ExitAction::discardAndColdBoot &&
      !stopRequested_) {
    std::error_code ignored;
    std::filesystem::remove_all(SuspendState::directory(bundle_.url), ignored);
    suspendNotice = SuspendState::discardNotice(bundle_.config.name);
    appendLog("askı kaydı geçersiz, atıldı; normal açılış");
    try {
      launch();
    } catch (const std::exception&) {
      finishDisposableSession();
      setState(State::stopped());
      changed();
    }
    return;
  }

  bool resetEnd = end.reason == proc::Termination::Reason::exit && end.status == guestResetStatus;
  double uptime = secondsSinceStart();

  auto guest = GPU3DFiles::guestState(bundle_);
  double reportedAt = guest ? guest->reportedAt : 0;
  // With a start at 1000.0, a report from 999.2 belongs to this run and one from 998.5 does not;
  // no report counts as 0 and fails.
  bool agentReported = reportedAt >= epochSeconds(startedAt_) - guestReportSlack;
  if (gpu3DCrashWatch_.bootEnded(gpu3DMode_, resetEnd, uptime, agentReported)) {
    GPU3DLaunchMode next = GPU3DBundle::blockGPU3D(bundle_, gpu3DMode_.layout, GPU3DStepCause::crashLoop, clock());
    bool split = next == GPU3DLaunchMode::full(GPU3DLayout::split);
    appendLog(std::string("3D koruması: tam 3D açılışlar art arda erken yeniden başladı - sonraki açılış ") +
              (split ? "ayrık düzen (birleşik düzen bu sürücülerle engellendi)" : "güvenli kip (crashloop)"));
  }

  // Ends after less than 5 seconds add up and a longer run clears them. Counting from 0, nine
  // quick resets are relaunched and the tenth makes 10 > 9, which stops the VM.
  quickResets_ = uptime < quickRun ? quickResets_ + 1 : 0;

  // A stop outranks both a reset and a restart. The disposable session is closed here and not on
  // the relaunch branch, so a relaunch goes on with the same clones.
  if (stopRequested_ || (!resetEnd && !restartRequested_) || quickResets_ > quickRunLimit) {
    finishDisposableSession();
    setState(State::stopped());
    if (controlChannel) CLIRunEnd::write(*controlChannel, bundle_, {effective, lastEndUnexpected()});
  } else {
    // Used up here; left set, it would turn the next run's ordinary power-off into another
    // relaunch.
    restartRequested_ = false;
    setState(State::restarting());
    std::weak_ptr<VMRunner> weak = weak_from_this();
    runloop::DispatchQueue::main()->asyncAfter(relaunchDelay, [weak] {
      if (auto self = weak.lock()) self->relaunchFired();
    });
  }
  changed();
}

void VMRunner::relaunchFired() {
  // A stop during the delay has already settled the state, so the timer then finds nothing to do.
  if (state_.kind != Kind::restarting) return;
  if (stopRequested_) {
    finishDisposableSession();
    setState(State::stopped());
    changed();
    return;
  }
  try {
    launch();
  } catch (const std::exception&) {
    finishDisposableSession();
    setState(State::stopped());
    changed();
  }
}

// Wakes a paused VM first, since a process halted by SIGSTOP cannot act on SIGTERM until it is
// continued. onChange can therefore run twice here, for running and for shuttingDown.
void VMRunner::requestShutdown() {
  if (state_.kind == Kind::paused) {
    if (pausedSoftly_) {
      if (softPauseHandler) softPauseHandler(state_.pid, false);
    } else if (process_) {
      process_->signal(SIGCONT);
    }
    pausedSoftly_ = false;
    setState(State::running(state_.pid));
    changed();
  }
  if (state_.kind == Kind::running && processRunning()) {
    setState(State::shuttingDown(state_.pid));
    changed();
  }
  if (processRunning()) {
    // A repeated request keeps the first offset, so that a limit line already logged is not
    // skipped.
    if (!shutdownLogOffset_) shutdownLogOffset_ = logSize();
    process_->signal(SIGTERM);
  }
}

void VMRunner::stop() {
  stopRequested_ = true;
  if (state_.kind == Kind::restarting) {
    finishDisposableSession();
    setState(State::stopped());
    changed();
    return;
  }
  if (state_.kind == Kind::shuttingDown && restartRequested_) {
    restartRequested_ = false;
    changed();
    return;
  }
  requestShutdown();
}

// With a live process nothing is settled here: SIGKILL ends it and handleTermination finds
// stopRequested_, so the -SIGKILL end counts as requested.
void VMRunner::forceStop() {
  stopRequested_ = true;
  resume();
  if (processRunning()) process_->signal(SIGKILL);
  if (state_.kind == Kind::restarting) {
    finishDisposableSession();
    setState(State::stopped());
    changed();
  }
}

void VMRunner::pause() {
  if (state_.kind != Kind::running || !processRunning()) return;
  int32_t pid = state_.pid;
  // The soft way needs both a capability report from this runner and a handler; otherwise SIGSTOP
  // halts the whole process, and a failed signal leaves the state running.
  bool soft = softPauseCapable_ && softPauseHandler;
  if (soft)
    softPauseHandler(pid, true);
  else if (!process_->signal(SIGSTOP))
    return;
  pausedSoftly_ = soft;
  setState(State::paused(pid));
  changed();
}

void VMRunner::resume() {
  if (state_.kind != Kind::paused) return;
  int32_t pid = state_.pid;
  if (pausedSoftly_) {
    if (softPauseHandler) softPauseHandler(pid, false);
  } else if (process_) {
    process_->signal(SIGCONT);
  }
  pausedSoftly_ = false;
  setState(State::running(pid));
  changed();
}

void VMRunner::restart() {
  if (state_.kind != Kind::running && state_.kind != Kind::paused && state_.kind != Kind::shuttingDown) return;
  // The latest wish wins: a restart during a shutdown cancels the stop and relaunches when the
  // process ends.
  stopRequested_ = false;
  restartRequested_ = true;
  if (state_.kind == Kind::shuttingDown) {
    changed();
    return;
  }
  requestShutdown();
}

void VMRunner::suspend() {
  std::string folder = SuspendState::directory(bundle_.url);
  bool disposable = disposable_.has_value() || bundle_.config.disposable;
  std::error_code ec;
  bool exists = std::filesystem::exists(std::filesystem::symlink_status(folder, ec));
  if (auto reason = SuspendState::refusal(state_.kind, disposable, exists)) throw KeltoCoreError(*reason);
  if ((state_.kind == Kind::running || state_.kind == Kind::paused) && suspendHandler) {
    // A process halted by SIGSTOP could not carry out the request; a softly paused one is still
    // running.
    if (state_.kind == Kind::paused && !pausedSoftly_) resume();
    // Set before the handler, so that a refusal arriving during the call is recognised. It lasts
    // until suspendRefused, the end of the process or a new launch.
    suspendPending_ = true;
    suspendHandler(state_.pid, folder);
    changed();
    return;
  }
  throw KeltoCoreError("pivla'a ulaşılamıyor");
}

void VMRunner::guestPauseCapable(int32_t pid) {
  if (state_.ownPid() == pid) softPauseCapable_ = true;
}

void VMRunner::guestPauseChanged(int32_t pid, bool paused) {
  if (state_.kind == Kind::paused && state_.pid == pid && !paused && pausedSoftly_) {
    pausedSoftly_ = false;
    setState(State::running(pid));
    changed();
  } else if (state_.kind == Kind::running && state_.pid == pid && paused) {
    softPauseCapable_ = true;
    pausedSoftly_ = true;
    setState(State::paused(pid));
    changed();
  }
}

bool VMRunner::suspendRefused(int32_t pid) {
  // A late report with another pid, or with no suspend pending, is ignored and returns false.
  if (state_.ownPid() != pid || !suspendPending_) return false;
  suspendPending_ = false;
  changed();
  return true;
}

void VMRunner::applyExternalScan(const std::vector<int32_t>& pids) {
  if (state_.kind != Kind::stopped && state_.kind != Kind::external) return;
  std::vector<int32_t> others;
  for (int32_t pid : pids) {
    if (process_ && pid == process_->pid()) continue;
    if (pid == ::getpid()) continue;
    others.push_back(pid);
  }
  State next = others.empty() ? State::stopped() : State::external(others);
  // An unchanged scan stays silent. The pids compare in order, so {5, 7} after {7, 5} counts as a
  // change.
  if (next == state_) return;
  // A run elsewhere begins: how this controller's own last run ended no longer describes the VM,
  // and its end must not be told again when that other run stops.
  if (next.kind == Kind::external && state_.kind != Kind::external) {
    lastExitStatus_.reset();
    lastEndRequested_ = false;
    lastShutdownForced_ = false;
    lastDisposableOutcome_.reset();
  }
  setState(next);
  changed();
}

std::vector<int32_t> VMRunner::externalUsers(const std::string& path) { return ProcessQueries::externalUsers(path); }

}  // namespace kelto
