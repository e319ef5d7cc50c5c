/*
 * Works in stages that hand plain values on: probe collects Facts once, verify and plan decide
 * from those Facts alone without touching the system, and execute carries the Plan out with
 * signals and FIFO lines. A caller then polls watchStep until it answers something other than
 * waiting. Nothing is kept between the stages, so a Plan is only as fresh as the Facts behind it.
 * The last part is independent of this and picks the VM a menu command applies to.
 */
#include "core/runner-control/ExternalKeltoCore.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/cli/CLIControlLines.h"
#include "core/library/DisposableSession.h"
#include "core/library/LibraryText.h"
#include "base/PathRules.h"
#include "core/library/SuspendState.h"
#include "core/runner-control/GPU3DRecords.h"
#include "core/runner-control/RunnerPauseState.h"

namespace kelto {

namespace ExternalKeltoCore {

namespace {

// Uses lstat, so a symbolic link counts as present even when its target is gone. A failure of any
// kind, not just a missing file, reads as absent.
bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string pidText(int32_t pid) { return std::to_string(pid); }

}  // namespace

std::string toString(Action a) {
  switch (a) {
    case Action::suspend: return "suspend";
    case Action::stop: return "stop";
    case Action::restart: return "restart";
  }
  return "";
}

// The match is exact and case-sensitive. A new action has to be added to this list too, or its own
// toString text will not parse back.
std::optional<Action> parseAction(std::string_view raw) {
  for (auto a : {Action::suspend, Action::stop, Action::restart})
    if (toString(a) == raw) return a;
  return std::nullopt;
}

VMActivity activity(Action a) {
  switch (a) {
    case Action::suspend: return VMActivity::suspending;
    case Action::stop: return VMActivity::stopping;
    case Action::restart: return VMActivity::restarting;
  }
  return VMActivity::stopping;
}

std::optional<ProcessFacts> processFacts(int32_t pid) { return ProcessQueries::processFacts(pid); }

// Built from the default FIFO path, not from the one probe stores in fifoPath. A default of
// "/s/vm.fifo" gives "/s/vm.paused"; a path without that ending just gets ".paused" appended.
std::string pausedMarker(const CLIPaths& paths, const VMBundle& bundle) {
  std::string fifo = paths.defaultFIFO(bundle);
  const std::string ext = ".fifo";
  if (fifo.ends_with(ext)) fifo.erase(fifo.size() - ext.size());
  return fifo + ".paused";
}

// Follows symbolic links, unlike pathExists, so a link to a FIFO qualifies.
bool isFIFO(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

Facts probe(const VMBundle& bundle, const CLIPaths& paths) {
  Facts facts;
  std::vector<std::string> candidates{bundle.diskURL()};
  DisposableSession session(bundle);
  // A disposable session has a disk of its own, so a runner may hold that one instead of the
  // bundle's disk. The same pid can turn up for both and is kept once.
  if (pathExists(session.diskURL())) candidates.push_back(session.diskURL());
  // A runner of another VM over the same disk image is that VM's, not this one's.
  for (const auto& disk : candidates)
    for (int32_t pid : ProcessQueries::usersOfBundle(ProcessQueries::externalUsers(disk), bundle.url))
      if (pid != ::getpid() && std::find(facts.diskPids.begin(), facts.diskPids.end(), pid) == facts.diskPids.end())
        facts.diskPids.push_back(pid);

  if (auto text = GPU3DFiles::readFile(paths.supervisorFile(bundle)))
    if (auto record = CLISupervisorRecord::parse(*text))
      if (ProcessQueries::exists(record->pid)) facts.supervisor = *record;

  // A process that exits before its facts are read is simply missing from the map. isPaused then
  // counts it as not stopped, and verify refuses the run.
  std::vector<int32_t> pids = facts.diskPids;
  if (facts.supervisor) pids.push_back(facts.supervisor->pid);
  for (int32_t pid : pids)
    if (auto f = processFacts(pid)) facts.processes[pid] = *f;

  facts.fifoPath = paths.fifo(bundle);
  facts.fifoReady = isFIFO(facts.fifoPath);
  facts.suspendDirectory = SuspendState::directory(bundle.url);
  facts.suspendDirExists = pathExists(facts.suspendDirectory);
  facts.pausedMarker = pausedMarker(paths, bundle);
  facts.pausedMarkerExists = pathExists(facts.pausedMarker);
  // The state file is read for one particular pid, so with no holder or several holders
  // runnerPaused stays empty and isPaused falls back to the marker.
  if (facts.diskPids.size() == 1)
    if (auto said = RunnerPauseState::read(RunnerPauseState::path(facts.fifoPath), facts.diskPids[0]))
      facts.runnerPaused = said->paused;
  return facts;
}

bool isPaused(const Facts& facts) {
  // As the tool decides: a runner stopped by a signal is paused whatever it said last.
  if (facts.diskPids.empty()) return false;
  bool allStopped = true;
  for (int32_t pid : facts.diskPids) {
    auto it = facts.processes.find(pid);
    allStopped = allStopped && it != facts.processes.end() && it->second.stopped;
  }
  // An explicit "not paused" from the runner beats a leftover marker: one running holder with
  // runnerPaused false and the marker present gives false.
  return allStopped || facts.runnerPaused.value_or(facts.pausedMarkerExists);
}

// Accepts exactly one shape: a live dravo supervisor whose direct child pivla is the sole holder
// of the disk. With supervisor 500 and holder 612 whose parent is 500, the result is verified with
// pivla 612 and supervisor 500. The first check that fails supplies the reason.
Verification verify(const Facts& facts) {
  auto refused = [](std::string reason) { return Verification{false, 0, 0, std::move(reason)}; };
  if (!facts.supervisor) return refused("VM dravo ile başlatılmamış (gözetmen kaydı yok); yalnız penceresi öne getirilebilir");
  int32_t s = facts.supervisor->pid;
  auto sup = facts.processes.find(s);
  // The recorded pid alone proves nothing, because the system may have given it to another program
  // since the record was written.
  if (sup == facts.processes.end() || sup->second.executableName != "dravo")
    return refused("gözetmen süreci (pid " + pidText(s) + ") dravo değil");
  if (facts.diskPids.empty()) return refused("VM'in diskini açık tutan süreç yok");
  if (facts.diskPids.size() > 1) {
    std::string list;
    for (int32_t pid : facts.diskPids) list += (list.empty() ? "" : ", ") + pidText(pid);
    return refused("VM'in diskini birden fazla süreç açık tutuyor (" + list + ")");
  }
  int32_t r = facts.diskPids[0];
  auto runner = facts.processes.find(r);
  if (runner == facts.processes.end() || runner->second.executableName != "pivla")
    return refused("diski açık tutan süreç (pid " + pidText(r) + ") pivla değil");
  if (runner->second.ppid != s) return refused("pivla (pid " + pidText(r) + ") bu VM'in dravo gözetmenine ait değil");
  return Verification{true, r, s, ""};
}

Plan plan(Action action, const Facts& facts) {
  Verification v = verify(facts);
  // A fresh Plan is of kind refused, so filling in the reason is enough to turn the action down.
  Plan p;
  if (!v.verified) {
    p.reason = v.reason;
    return p;
  }
  auto runner = facts.processes.find(v.pivla);
  p.pivla = v.pivla;
  // A process stopped by a signal neither reads its FIFO nor acts on SIGTERM until it is
  // continued, so execute must send SIGCONT first.
  p.wake = runner != facts.processes.end() && runner->second.stopped;
  std::optional<std::string> soft;
  if (facts.pausedMarkerExists && facts.fifoReady) soft = facts.fifoPath;
  switch (action) {
    case Action::stop:
      p.kind = Plan::Kind::stop;
      p.softResumeFIFO = soft;
      return p;
    case Action::restart:
      p.kind = Plan::Kind::restart;
      p.supervisor = v.supervisor;
      p.softResumeFIFO = soft;
      return p;
    case Action::suspend:
      // Suspend has no signal to fall back on: the request travels only through the FIFO. Stop and
      // restart can do without it.
      if (!facts.fifoReady) return Plan{Plan::Kind::refused, 0, 0, "", "", false, std::nullopt,
                                        "otomasyon kanalı yok (" + facts.fifoPath + ")"};
      if (facts.suspendDirExists)
        return Plan{Plan::Kind::refused, 0, 0, "", "", false, std::nullopt,
                    "eski askı kaydı duruyor: " + facts.suspendDirectory +
                        " (VM çalışırken olmamalı; silin ve yeniden deneyin)"};
      p.kind = Plan::Kind::suspend;
      p.fifo = facts.fifoPath;
      p.directory = facts.suspendDirectory;
      return p;
  }
  return p;
}

bool available(Action action, bool verified, bool fifoReady, bool pending) {
  return verified && !pending && (action != Action::suspend || fifoReady);
}

void writeFIFO(const std::string& path, const std::vector<std::string>& lines) {
  if (!isFIFO(path)) throw Failure("otomasyon kanalı yok: " + path);
  // Non-blocking: without a reader the open fails at once instead of hanging. The type is
  // checked again on the descriptor, since the path may have been replaced in between.
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw Failure(std::string("otomasyon kanalı açılamadı: ") + std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    ::close(fd);
    throw Failure("otomasyon kanalı yok: " + path);
  }
  // O_NONBLOCK was wanted only for the open. With it cleared, a full pipe makes write wait for the
  // reader instead of failing with EAGAIN.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::string payload;
  // Newlines go between the lines and one follows the last, so {"a", "b"} is sent as "a\nb\n".
  for (size_t i = 0; i < lines.size(); ++i) payload += (i ? "\n" : "") + lines[i];
  payload += "\n";
  size_t done = 0;
  while (done < payload.size()) {
    ssize_t n = ::write(fd, payload.data() + done, payload.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno before the message is built.
      int error = errno;
      ::close(fd);
      throw Failure(std::string("otomasyon kanalına yazılamadı: ") + std::strerror(error));
    }
    // A write may take only part of the payload; the loop continues from the first unsent byte.
    done += size_t(n);
  }
  ::close(fd);
}

void execute(const Plan& p, const std::string& marker) {
  switch (p.kind) {
    case Plan::Kind::refused:
      throw Failure(p.reason);
    // The old error file is removed before the request goes out, so its text cannot pass for an
    // answer to this one, and a new answer cannot be deleted by mistake.
    case Plan::Kind::suspend:
      ::unlink((p.directory + ".error").c_str());
      if (p.wake) ::kill(p.pivla, SIGCONT);
      writeFIFO(p.fifo, {CLIControlLines::suspend(p.directory)});
      return;
    case Plan::Kind::stop:
    case Plan::Kind::restart: {
      if (p.wake) ::kill(p.pivla, SIGCONT);
      if (p.softResumeFIFO) {
        try {
          writeFIFO(*p.softResumeFIFO, {CLIControlLines::resume()});
        } catch (const Failure&) {
          // The signal below still ends or restarts the run.
        }
      }
      // Stop signals the runner itself with SIGTERM, while restart signals its supervisor with
      // SIGUSR1. The marker is deleted only after the signal was sent; a failed kill throws and
      // leaves it in place.
      bool stop = p.kind == Plan::Kind::stop;
      int32_t target = stop ? p.pivla : p.supervisor;
      if (::kill(target, stop ? SIGTERM : SIGUSR1) != 0)
        throw Failure(stop ? "pivla'a (pid " + pidText(p.pivla) + ") sinyal gönderilemedi"
                           : "dravo gözetmenine (pid " + pidText(p.supervisor) + ") sinyal gönderilemedi");
      ::unlink(marker.c_str());
      return;
    }
  }
}

// The order of the checks matters. Error text wins even if the runner is already gone, and a
// runner that ends right at the limit counts as finished, not timed out. Text of whitespace only
// is ignored.
Watch watchStep(Action action, const std::optional<std::string>& errorText, bool pivlaAlive, double elapsed,
                double limit) {
  if (action == Action::suspend && errorText) {
    std::string trimmed = text::trimWhitespaceAndNewlines(*errorText);
    if (!trimmed.empty()) return {WatchResult::refused, trimmed};
  }
  if (!pivlaAlive) return {WatchResult::finished, ""};
  if (elapsed >= limit) return {WatchResult::timedOut, ""};
  return {WatchResult::waiting, ""};
}

bool isAlive(int32_t pid) { return ProcessQueries::isAlive(pid); }

// In the same unit as the elapsed value given to watchStep.
double watchLimit(Action action) { return action == Action::suspend ? 600 : 300; }

}  // namespace ExternalKeltoCore

namespace VMMenuTarget {

// With the window visible only the selection counts. Otherwise the order is: an active selection,
// the single active VM, an inactive selection, the single VM in the list. With A selected but
// inactive, B alone active gives B, while B and C both active give A.
std::optional<std::string> resolve(const std::optional<std::string>& selected, bool windowVisible,
                                   const std::vector<Entry>& vms) {
  // Stays null when the selected url is not in the list, which is then treated like no selection.
  const Entry* chosen = nullptr;
  if (selected)
    for (const auto& e : vms)
      if (e.url == *selected) {
        chosen = &e;
        break;
      }
  if (windowVisible) return chosen ? std::optional<std::string>(chosen->url) : std::nullopt;
  if (chosen && chosen->active) return chosen->url;
  const Entry* onlyActive = nullptr;
  int active = 0;
  for (const auto& e : vms)
    if (e.active) {
      ++active;
      // Holds the last active entry seen, so it is meaningful only when the count ends at one.
      onlyActive = &e;
    }
  if (active == 1) return onlyActive->url;
  if (chosen) return chosen->url;
  if (vms.size() == 1) return vms[0].url;
  return std::nullopt;
}

}  // namespace VMMenuTarget

}  // namespace kelto
