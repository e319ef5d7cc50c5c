// list, status, start, stop, restart, pause, resume, suspend.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/PathRules.h"
#include "core/cli/CLIControlLines.h"
#include "core/cli/CLIRunEnd.h"
#include "core/library/DisposableSession.h"
#include "core/library/SuspendState.h"
#include "core/runner-control/ExternalKeltoCore.h"
#include "core/runner-control/RunnerLogLines.h"
#include "core/runner-control/RunnerPauseState.h"
#include "dravo/Commands.h"
#include "dravo/Lifecycle.h"
#include "platform/proc/Process.h"

namespace dravo {

using kelto::CLIExit;
using kelto::CLIJSON;

namespace {

// How long the runner may take to carry out a pause or resume from the pipe: its main queue may be
// busy for a moment (starting the firmware, drawing).
constexpr double kRunnerPauseSeconds = 10;

std::string pidText(int32_t pid) { return std::to_string(pid); }

// "<name>: yapılandırma okunamadı: <error> (<folder>)".
std::string unreadableBundleLine(const kelto::VMStore::UnreadableBundle& bundle) {
  return kelto::CLIPaths::vmName(kelto::VMBundle(bundle.url, {})) + ": yapılandırma okunamadı: " + bundle.error +
         " (" + bundle.url + ")";
}

bool allGone(const Context& ctx, const kelto::VMBundle& bundle) {
  VMFacts facts = factsFor(ctx, bundle);
  return facts.runners.empty() && !facts.supervisor;
}

std::set<std::string> startFlags(const kelto::CLIInvocation& inv) {
  std::set<std::string> flags;
  for (const char* f : {"headless", "coherence", "window", "fullscreen"})
    if (inv.flag(f)) flags.insert(f);
  return flags;
}

// The new text of a log since `offset`: its last non-empty line that is not the supervisor's.
std::string lastLogLine(const std::string& path, std::streamoff offset) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  in.seekg(offset);
  std::string line, last;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty() && !line.starts_with("[dravo]")) last = line;
  }
  return last;
}

std::streamoff fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::streamoff>(st.st_size) : 0;
}

std::string logTextSince(const std::string& path, std::streamoff offset) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  in.seekg(offset);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text;
}

// The runner's own lines about how its run ended.
constexpr const char* kShutdownLimitLine = kelto::RunnerLogLines::shutdownLimit;
constexpr const char* kVarsNotSavedLine = "HATA: NVRAM kaydedilemedi: ";
// After its shutdown limit the runner still saves the variable store and the preview.
constexpr double kRunnerExitSeconds = 30;

void printStarted(const Context& ctx, const kelto::VMBundle& bundle, const VMFacts& facts, const std::string& verb) {
  if (ctx.json()) {
    ctx.printJSON(makeStatus(bundle, facts).json(true));
    return;
  }
  std::string line = bundle.config.name + " " + verb + " (pid " + pidText(facts.pid().value_or(0));
  if (facts.supervisor) line += ", gözetmen " + pidText(facts.supervisor->pid);
  ctx.print(line + ")\n");
}

void waitForAgent(const Context& ctx, const kelto::VMBundle& bundle, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    VMFacts facts = factsFor(ctx, bundle);
    if (facts.runners.empty()) throw ctx.error(CLIExit::failure, bundle.config.name + " konuk ajanı beklenirken kapandı");
    double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    if (auto agent = queryAgent(ctx, facts, std::min(left, 5.0)); agent && agent->ready) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  throw ctx.error(CLIExit::timeout, bundle.config.name + ": konuk ajanı " + std::to_string(int(seconds)) +
                                        " sn içinde hazır olmadı");
}

// An exclusive, non-blocking lock on the bundle folder while a start is under way.
class StartLock {
 public:
  explicit StartLock(const std::string& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    // A folder that cannot be opened is not locked against: the start goes on and says why it fails.
    held_ = fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~StartLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

}  // namespace

VMFacts startVM(const Context& ctx, const kelto::VMBundle& bundle, const std::set<std::string>& flags) {
  auto alreadyRunning = [&](const VMFacts& f) {
    std::string what = kelto::cliVMStateText(f.state);
    std::string pid = f.pid() ? ", pid " + pidText(*f.pid()) : "";
    return ctx.error(CLIExit::badState, bundle.config.name + " zaten çalışıyor (" + what + pid + ")");
  };
  // One start of a VM at a time: a second start meanwhile would find no runner yet and lose the
  // disk to the first one. The lock is the bundle folder's own and goes with this process.
  StartLock lock(bundle.url);
  if (!lock.held()) throw ctx.error(CLIExit::badState, bundle.config.name + " zaten çalışıyor (starting)");
  VMFacts facts = factsFor(ctx, bundle);
  if (facts.active()) throw alreadyRunning(facts);
  // VMs may share a disk image, but only one runner may write it at a time.
  const std::string disk = canonical(bundle.diskURL());
  for (const auto& r : scanRunners()) {
    if (r.disk != disk) continue;
    std::string other = r.bundle.empty() ? "" : std::filesystem::path(r.bundle).stem().string() + ", ";
    throw ctx.error(CLIExit::badState, bundle.config.name + " başlatılamadı: disk kalıbı başka bir VM'de açık (" +
                                           other + "pid " + pidText(r.pid) + "): " + disk);
  }
  // A supervisor record whose process is gone is stale: the new run replaces it.
  ::unlink(ctx.paths().supervisorFile(bundle).c_str());
  ::unlink(facts.pausedMarker.c_str());
  ::unlink(kelto::RunnerPauseState::path(facts.fifo).c_str());

  std::error_code ec;
  std::filesystem::create_directories(ctx.paths().runDir(), ec);
  const std::string log = bundle.logURL();
  const std::streamoff before = fileSize(log);
  int logFD = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

  proc::Spec spec;
  spec.executable = selfExecutable();
  spec.arguments = {"--root", ctx.root(), "__supervise", bundle.url};
  for (const auto& f : flags) spec.arguments.push_back("--" + f);
  spec.input = proc::Stream::nullDevice();
  spec.output = logFD >= 0 ? proc::Stream::descriptor(logFD) : proc::Stream::nullDevice();
  spec.error = spec.output;
  proc::Child child;
  try {
    child = proc::Child::spawn(spec);
  } catch (const std::system_error& e) {
    if (logFD >= 0) ::close(logFD);
    throw ctx.error(CLIExit::failure, "gözetmen başlatılamadı: " + std::string(e.what()));
  }
  if (logFD >= 0) ::close(logFD);
  const int32_t supervisor = child.pid();

  // Up once the supervisor's runner has opened the disk: the runner checks its firmware and
  // variable store before that and ends when they are unusable.
  bool supervisorEnded = false;
  auto up = [&] {
    facts = factsFor(ctx, bundle);
    for (const auto& r : facts.runners)
      if (r.ppid == supervisor && holdsFile(r.pid, r.disk)) return true;
    if (!alive(supervisor)) {
      supervisorEnded = true;
      return true;
    }
    return false;
  };
  bool settled = waitFor(up, 60);
  if (supervisorEnded || !settled) {
    if (!settled) ::kill(supervisor, SIGTERM);
    child.wait();
    // Started meanwhile by someone else (the control centre): the VM runs, this start was not needed.
    if (VMFacts now = factsFor(ctx, bundle); now.active()) throw alreadyRunning(now);
    std::string why = lastLogLine(log, before);
    throw ctx.error(CLIExit::failure, bundle.config.name + " başlatılamadı" + (why.empty() ? "" : ": " + why) +
                                          " (günlük: " + log + ")");
  }
  child.detach();  // its reaper ends with the supervisor or with this process
  // The automation channel opens a moment later: wait for it so that "type" or "exec" right
  // after "start" is heard. A resumed guest runs only once its saved state is loaded, which the
  // runner marks by removing the state's folder; keys sent before then would be lost, so wait
  // for that too (loading a large guest on a busy machine takes a while). A runner that never
  // listens still counts as started; the channel commands then say so. A run told to keep its
  // saved state (HV_KEEP_SUSPEND=1) gives no such mark.
  const auto keep = bundle.config.extraEnv.find("HV_KEEP_SUSPEND");
  const bool resuming = bundle.hasSuspendState() &&
                        !(keep != bundle.config.extraEnv.end() && keep->second == "1");
  waitFor(
      [&] {
        facts = factsFor(ctx, bundle);
        if (facts.runners.empty()) return true;
        return facts.fifoReady && !(resuming && bundle.hasSuspendState());
      },
      resuming ? 600 : 60);
  return facts;
}

StopOutcome stopVM(const Context& ctx, const kelto::VMBundle& bundle, const StopOptions& options) {
  VMFacts facts = factsFor(ctx, bundle);
  if (!facts.active()) throw ctx.error(CLIExit::badState, notRunningMessage(bundle));
  const std::string log = bundle.logURL();
  const std::streamoff before = fileSize(log);
  // The runner stops a guest that does not shut down itself once its own limit has passed; a
  // wait that ends at about that moment would report a time-out for a VM that has just ended.
  double wait = options.timeout;
  for (const auto& r : facts.runners)
    if (!options.force && r.shutdownLimit > 0 && r.shutdownLimit <= options.timeout)
      wait = std::max(wait, r.shutdownLimit + kRunnerExitSeconds);
  for (const auto& r : facts.runners) {
    if (r.stopped) ::kill(r.pid, SIGCONT);
    if (facts.runnerPaused.value_or(facts.pausedMarkerExists) && facts.fifoReady) {
      try {
        kelto::ExternalKeltoCore::writeFIFO(facts.fifo, {kelto::CLIControlLines::resume()});
      } catch (const std::exception&) {
        // The signal below still ends the run.
      }
    }
    ::kill(r.pid, SIGTERM);
    // A second SIGTERM skips the guest's own shutdown: the variables are saved and the runner ends.
    if (options.force) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::kill(r.pid, SIGTERM);
    }
  }
  if (facts.runners.empty() && facts.supervisor) ::kill(facts.supervisor->pid, SIGTERM);
  ::unlink(facts.pausedMarker.c_str());
  StopOutcome outcome;
  if (!options.wait) return outcome;

  bool gone = false, killed = false;
  if (options.force) {
    gone = waitFor([&] { return allGone(ctx, bundle); }, std::min(options.timeout, 10.0));
    if (!gone)
      for (const auto& r : factsFor(ctx, bundle).runners) {
        ::kill(r.pid, SIGKILL);
        killed = true;
      }
  }
  if (!gone && !waitFor([&] { return allGone(ctx, bundle); }, wait))
    throw ctx.error(CLIExit::timeout, bundle.config.name + " " + std::to_string(int(options.timeout)) +
                                          " sn içinde kapanmadı (zorla kapatmak için: dravo stop --force)");
  // The supervisor saw a SIGKILL it had not sent and recorded a crash: this one was asked for.
  if (killed) {
    if (auto end = kelto::CLIRunEnd::read(ctx.paths(), bundle); end && end->unexpected && end->status == -SIGKILL)
      kelto::CLIRunEnd::write(ctx.paths(), bundle, {end->status, false});
  }
  // What the runner said while it shut down.
  const std::string said = logTextSince(log, before);
  outcome.forced = options.force || said.find(kShutdownLimitLine) != std::string::npos;
  if (auto at = said.rfind(kVarsNotSavedLine); at != std::string::npos) {
    std::string why = said.substr(at + std::string(kVarsNotSavedLine).size());
    why = why.substr(0, why.find('\n'));
    outcome.varsError = why;
  }
  return outcome;
}

int listCommand(Context& ctx) {
  const kelto::VMStore::Listing listing = ctx.listing();
  auto runners = scanRunners();
  std::vector<kelto::CLIVMStatus> statuses;
  for (const auto& b : listing.bundles) statuses.push_back(makeStatus(b, gatherFacts(b, ctx.paths(), runners)));
  // A VM whose configuration broke is still the user's: shown with why it cannot be used.
  if (ctx.json()) {
    CLIJSON::Array items;
    for (const auto& s : statuses) items.push_back(s.json(false));
    for (const auto& u : listing.unreadable) {
      items.push_back(CLIJSON::object({{"name", CLIJSON::string(kelto::CLIPaths::vmName(kelto::VMBundle(u.url, {})))},
                                       {"path", CLIJSON::string(u.url)},
                                       {"error", CLIJSON::string(u.error)}}));
    }
    ctx.printJSON(CLIJSON::array(std::move(items)));
  } else if (ctx.invocation().flag("quiet")) {
    std::string names;
    for (const auto& s : statuses) names += s.name + "\n";
    ctx.print(names);
  } else {
    std::string text = kelto::CLIVMStatus::table(statuses);
    for (const auto& u : listing.unreadable) text += unreadableBundleLine(u) + "\n";
    ctx.print(text);
  }
  return 0;
}

int statusCommand(Context& ctx) {
  kelto::VMBundle bundle = ctx.resolveVM(ctx.args()[0]);
  VMFacts facts = factsFor(ctx, bundle);
  kelto::CLIVMStatus status = makeStatus(bundle, facts);
  if (status.automation) status.agent = queryAgent(ctx, facts, 2).value_or(kelto::CLIAgentInfo{});
  if (ctx.json())
    ctx.printJSON(status.json(true));
  else
    ctx.print(status.detailText());
  return 0;
}

int startCommand(Context& ctx) {
  const auto& inv = ctx.invocation();
  double waitAgent = inv.seconds("wait-agent", 0);
  kelto::VMBundle bundle = ctx.resolveVM(ctx.args()[0]);
  bool resuming = bundle.hasSuspendState();
  VMFacts facts = startVM(ctx, bundle, startFlags(inv));
  if (inv.value("wait-agent")) waitForAgent(ctx, bundle, waitAgent);
  printStarted(ctx, bundle, facts, resuming ? "askıdan sürdürülüyor" : "başlatıldı");
  return 0;
}

int stopCommand(Context& ctx) {
  const auto& inv = ctx.invocation();
  StopOptions options;
  options.force = inv.flag("force");
  options.wait = !inv.flag("no-wait");
  options.timeout = inv.seconds("timeout", 120);
  kelto::VMBundle bundle = ctx.resolveVM(ctx.args()[0]);
  const StopOutcome outcome = stopVM(ctx, bundle, options);
  const std::string& name = bundle.config.name;
  if (outcome.varsError)
    throw ctx.error(CLIExit::failure, name + " kapandı, ama UEFI değişkenleri kaydedilemedi (bu açılıştaki " +
                                          "değişiklikleri kayboldu): " + *outcome.varsError);
  if (ctx.json()) {
    ctx.printJSON(CLIJSON::object({{"name", CLIJSON::string(name)},
                                   {"stopped", CLIJSON::boolean(options.wait)},
                                   {"forced", CLIJSON::boolean(outcome.forced)}}));
  } else if (!options.wait) {
    ctx.print(name + ": kapatma isteği gönderildi\n");
  } else if (outcome.forced && !options.force) {
    ctx.print(name + " kapatıldı: konuk kapanma isteğine yanıt vermedi, VM zorla durduruldu\n");
  } else {
    ctx.print(name + (outcome.forced ? " zorla kapatıldı\n" : " kapatıldı\n"));
  }
  return 0;
}

int restartCommand(Context& ctx) {
  const auto& inv = ctx.invocation();
  StopOptions options;
  options.force = inv.flag("force");
  options.timeout = inv.seconds("timeout", 120);
  double waitAgent = inv.seconds("wait-agent", 0);
  kelto::VMBundle bundle = ctx.resolveVM(ctx.args()[0]);
  if (factsFor(ctx, bundle).active()) {
    const StopOutcome outcome = stopVM(ctx, bundle, options);
    if (outcome.varsError) ctx.note("uyarı: UEFI değişkenleri kaydedilemedi: " + *outcome.varsError);
  }
  VMFacts facts = startVM(ctx, bundle, startFlags(inv));
  if (inv.value("wait-agent")) waitForAgent(ctx, bundle, waitAgent);
  printStarted(ctx, bundle, facts, "yeniden başlatıldı");
  return 0;
}

namespace {

// Waits until the runner's own state file says `paused`.
bool runnerSays(const VMFacts& facts, bool paused) {
  const std::string path = kelto::RunnerPauseState::path(facts.fifo);
  const int32_t pid = facts.runners.front().pid;
  return waitFor(
      [&] {
        auto said = kelto::RunnerPauseState::read(path, pid);
        return said && said->paused == paused;
      },
      kRunnerPauseSeconds);
}

}  // namespace

int pauseCommand(Context& ctx) {
  RunningVM vm = runningVM(ctx, ctx.args()[0]);
  const auto& facts = vm.facts;
  const auto& name = vm.bundle.config.name;
  if (facts.state == kelto::CLIVMState::paused) {
    ctx.print(name + " zaten duraklatılmış\n");
    return 0;
  }
  // Without a window, or when the runner cannot be asked, the process itself is frozen.
  bool headless = facts.supervisor && facts.supervisor->view == "headless";
  bool hard = ctx.invocation().flag("hard") || headless || !facts.fifoReady;
  if (hard) {
    for (const auto& r : facts.runners)
      if (::kill(r.pid, SIGSTOP) != 0)
        throw ctx.error(CLIExit::failure, name + " duraklatılamadı: pivla'a (pid " + pidText(r.pid) +
                                              ") sinyal gönderilemedi");
  } else {
    sendLines(ctx, facts, {kelto::CLIControlLines::pause()});
    // A runner that keeps its state says when the guest has stopped, or that it would not (no
    // machine yet, or shutting down).
    if (facts.runnerPaused && !runnerSays(facts, true))
      throw ctx.error(CLIExit::failure, name + " duraklatılamadı: pivla konuğu duraklatmadı (VM henüz açılıyor ya da kapanıyor olabilir)");
    std::ofstream(facts.pausedMarker) << "";
  }
  if (ctx.json())
    ctx.printJSON(CLIJSON::object({{"name", CLIJSON::string(name)}, {"paused", CLIJSON::boolean(true)},
                                   {"hard", CLIJSON::boolean(hard)}}));
  else
    ctx.print(name + " duraklatıldı" + (hard ? " (süreç donduruldu)" : "") + "\n");
  return 0;
}

int resumeCommand(Context& ctx) {
  RunningVM vm = runningVM(ctx, ctx.args()[0]);
  const auto& facts = vm.facts;
  const auto& name = vm.bundle.config.name;
  if (facts.state != kelto::CLIVMState::paused)
    throw ctx.error(CLIExit::badState, name + " duraklatılmış değil");
  for (const auto& r : facts.runners)
    if (r.stopped) ::kill(r.pid, SIGCONT);
  if (facts.runnerPaused.value_or(facts.pausedMarkerExists)) {
    sendLines(ctx, facts, {kelto::CLIControlLines::resume()});
    if (facts.runnerPaused && !runnerSays(facts, false))
      throw ctx.error(CLIExit::failure, name + " sürdürülemedi: pivla konuğu sürdürmedi");
  }
  ::unlink(facts.pausedMarker.c_str());
  if (ctx.json())
    ctx.printJSON(CLIJSON::object({{"name", CLIJSON::string(name)}, {"paused", CLIJSON::boolean(false)}}));
  else
    ctx.print(name + " sürdürüldü\n");
  return 0;
}

int suspendCommand(Context& ctx) {
  double timeout = ctx.invocation().seconds("timeout", 300);
  RunningVM vm = runningVM(ctx, ctx.args()[0]);
  const auto& facts = vm.facts;
  const auto& bundle = vm.bundle;
  const auto& name = bundle.config.name;
  if (bundle.config.disposable || std::filesystem::exists(kelto::DisposableSession(bundle).dir))
    throw ctx.error(CLIExit::unavailable, name + " askıya alınamadı: Deneme modunda askıya alınamaz (değişiklikler kapanışta atılır)");
  const std::string dir = kelto::SuspendState::directory(bundle.url);
  if (std::filesystem::exists(dir))
    throw ctx.error(CLIExit::badState, name + " askıya alınamadı: eski askı kaydı duruyor: " + dir +
                                           " (VM çalışırken olmamalı; silin ve yeniden deneyin)");
  const std::string errorFile = dir + ".error";
  ::unlink(errorFile.c_str());
  const int32_t pid = *facts.pid();
  if (facts.runners.front().stopped) ::kill(pid, SIGCONT);
  // The runner's refusal also comes through this pipe, for a folder where it cannot write the
  // error file.
  ReplyPipe reply(kelto::SuspendState::replyPipe(facts.fifo));
  sendLines(ctx, facts, {kelto::CLIControlLines::suspend(dir)});
  Answer answer = awaitAnswer("", errorFile, timeout, pid, reply.open() ? &reply : nullptr);
  switch (answer.kind) {
    case Answer::Kind::error:
      ::unlink(errorFile.c_str());
      throw ctx.error(CLIExit::unavailable, name + " askıya alınamadı; VM çalışmaya devam ediyor: " +
                                                (answer.text.empty() ? "bilinmeyen neden" : answer.text));
    case Answer::Kind::timedOut:
      throw ctx.error(CLIExit::timeout, name + ": askı kaydı " + std::to_string(int(timeout)) + " sn içinde bitmedi");
    default:
      break;
  }
  // The runner is gone: a saved state means success.
  waitFor([&] { return allGone(ctx, bundle); }, 10);
  if (!bundle.hasSuspendState())
    throw ctx.error(CLIExit::failure, name + ": pivla askı kaydı bırakmadan kapandı (günlük: " + bundle.logURL() + ")");
  if (ctx.json())
    ctx.printJSON(CLIJSON::object({{"name", CLIJSON::string(name)}, {"suspended", CLIJSON::boolean(true)},
                                   {"path", CLIJSON::string(dir)}}));
  else
    ctx.print(name + " askıya alındı (" + dir + "); dravo start kaldığı yerden sürdürür\n");
  return 0;
}

}  // namespace dravo
