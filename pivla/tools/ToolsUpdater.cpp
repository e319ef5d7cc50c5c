/*
 * Keeps the guest tools up to date by probing the guest through its agent, letting a policy choose
 * an action, and then running the installer or telling the user what is needed. An agent
 * connection, a request file or a call to `install` leads to `runProbe`, whose result passes
 * through `probeFinished` to `evaluate`. An installation is followed by a state poll that ends in
 * a reboot banner or a new probe. `busy_` admits one probe at a time, and exec results hop to the
 * main queue before they touch the updater. Attempt counts and the pending mark are kept in the
 * bundle, with a copy in memory.
 */
#include "pivla/tools/ToolsUpdater.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/Log.h"
#include "base/AtomicFile.h"
#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/agent/GuestExecHost.h"
#include "pivla/log/RunnerLog.h"
#include "vmm/agent/AgentHostSession.h"
#include "vmm/display/policies/BootSplashRules.h"
#include "vmm/integration/OwnedFiles.h"

namespace pivla {

using davoz::GuestExecResult;
using davoz::ToolsAction;
using davoz::ToolsProbe;
using Phase = davoz::ToolsProbe::Phase;

namespace {

constexpr const char* kToolTip = "Ayrıntılar Windows'ta: C:\\Windows\\Temp\\kelto-setup.log";

// Text made only of white space returns early, so the second search is sure to find a character.
std::string trimmed(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  const size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// The last `n` characters (code points) of a UTF-8 text.
std::string lastCharacters(const std::string& s, size_t n) {
  // Walks back over the bytes and counts only those that are not UTF-8 continuation bytes
  // (10xxxxxx), so the cut never falls inside a character. For "aé" and n = 1, the byte A9 is
  // passed over, C3 is counted, and both bytes of "é" are returned.
  size_t count = 0, i = s.size();
  while (i > 0 && count < n) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++count;
  }
  return s.substr(i);
}

}  // namespace

// Returns null when no agent is expected or in demo mode, so callers must allow for having no
// updater. `start` is separate from the constructor because `weak_from_this` gives an empty
// pointer until a `shared_ptr` owns the object.
std::shared_ptr<ToolsUpdater> ToolsUpdater::make(const WindowSettings& settings,
                                                 std::shared_ptr<ToolsBannerStrip> strip, const AgentReadiness& agent,
                                                 std::shared_ptr<GuestCommands> guest, GuestToastPoster& toasts,
                                                 notify::DistributedNotificationCenter* distributed) {
  if (!settings.agentExpected || settings.demo) return nullptr;
  auto u = std::shared_ptr<ToolsUpdater>(
      new ToolsUpdater(std::move(strip), agent, std::move(guest), toasts, distributed));
  u->start(settings);
  return u;
}

ToolsUpdater::ToolsUpdater(std::shared_ptr<ToolsBannerStrip> strip, const AgentReadiness& agent,
                           std::shared_ptr<GuestCommands> guest, GuestToastPoster& toasts,
                           notify::DistributedNotificationCenter* distributed)
    : strip_(std::move(strip)), agent_(agent), guest_(std::move(guest)), toasts_(toasts), distributed_(distributed) {}

void ToolsUpdater::start(const WindowSettings& settings) {
  wants_ = settings.tools.wants;
  bundle_ = settings.bundlePath;
  std::weak_ptr<ToolsUpdater> weak = weak_from_this();
  auto main = runloop::DispatchQueue::main();
  auto& center = notify::NotificationCenter::defaultCenter();
  // The observers hold only weak pointers, so a notification already queued when the updater goes
  // away does nothing.
  observers_.push_back(center.addObserver(GuestAgentBridge::agentConnected, nullptr, main,
                                          [weak](const notify::Notification&) {
                                            if (auto u = weak.lock()) u->scheduleCheck(6);
                                          }));
  observers_.push_back(center.addObserver(GuestAgentBridge::agentDisconnected, nullptr, main,
                                          [weak](const notify::Notification&) {
                                            if (auto u = weak.lock()) u->agentDisconnected();
                                          }));
  if (bundle_) {
    // The bundle path is the object the observer filters on, so a request posted for another
    // bundle does not start an installation here. Without a bundle there is nothing to filter on
    // and no observer is added.
    if (!distributed_) distributed_ = &notify::DistributedNotificationCenter::defaultCenter();
    distObserver_ = distributed_->addObserver(installToolsNotification, *bundle_, main,
                                              [weak](const notify::DistributedNotification& n) {
                                                // Only this user's programs may ask.
                                                if (n.senderUID != getuid()) return;
                                                if (auto u = weak.lock()) u->install();
                                              });
  }
  // An agent that was ready before the observers were added may have announced itself already, so
  // its check is scheduled directly.
  if (agentReady()) scheduleCheck(1);
  base::logInfo(base::LogTag::tools, std::string("otomatik=") + boolText(wants_.autoInstall) + " vdisplay=" + boolText(wants_.vdisplay) +
      " gpu=" + boolText(wants_.gpu) + " gpuEksik=" + boolText(wants_.gpuMissing));
}

ToolsUpdater::~ToolsUpdater() {
  auto& center = notify::NotificationCenter::defaultCenter();
  for (auto t : observers_) center.removeObserver(t);
  if (distObserver_ && distributed_) distributed_->removeObserver(*distObserver_);
  if (checkWork_) checkWork_->cancel();
  if (poll_) poll_->invalidate();
}

bool ToolsUpdater::agentReady() const { return agent_.ready(); }

// Wraps a result handler so that it runs on the main queue, and only if the updater still exists
// by then. The locked pointer keeps the updater alive while `body` uses the reference.
std::function<void(const GuestExecResult&)> ToolsUpdater::onMain(
    std::function<void(ToolsUpdater&, const GuestExecResult&)> body) {
  std::weak_ptr<ToolsUpdater> weak = weak_from_this();
  return [weak, body](const GuestExecResult& result) {
    runloop::DispatchQueue::main()->async([weak, body, result] {
      if (auto u = weak.lock()) body(*u, result);
    });
  };
}

// A newer check replaces one still waiting, so several connections in quick succession end in a
// single probe, timed from the last of them.
void ToolsUpdater::scheduleCheck(double seconds) {
  if (checkWork_) checkWork_->cancel();
  std::weak_ptr<ToolsUpdater> weak = weak_from_this();
  checkWork_ = runloop::DispatchQueue::main()->asyncAfter(seconds, [weak] {
    if (auto u = weak.lock()) u->check();
  });
}

void ToolsUpdater::check() {
  checkWork_.reset();
  // Reading the request deletes its file, so when a probe is already running the request must move
  // to `requestedPending_` or it would be lost.
  const bool requested = consumeInstallRequest();
  if (busy_) {
    if (requested) requestedPending_ = true;
    return;
  }
  runProbe(requested, nullptr);
}

// A probe cut off by the disconnection may not report back in time, and a `busy_` left set would
// turn away the check that the next connection schedules.
void ToolsUpdater::agentDisconnected() {
  if (checkWork_) checkWork_->cancel();
  checkWork_.reset();
  stopStatePoll();
  busy_ = false;
}

// With the agent ready, this probes at once on the user's behalf. Otherwise it leaves a request
// file for the check that follows the next connection, reports "waitAgent" and shows a banner
// offering the tools CD.
void ToolsUpdater::install(std::function<void(const ToolsStatusReport&)> completion) {
  if (agentReady()) {
    // The probe below serves any stored request too; leaving the file would make the next check
    // treat it as a new one.
    consumeInstallRequest();
    probe(true, std::move(completion));
    return;
  }
  writeInstallRequest();
  if (completion)
    completion({false, last_, "waitAgent",
                "konuk ajanı bağlı değil; bağlanınca kurulacak (ajan hiç yoksa CD'deki install.cmd)"});
  std::weak_ptr<ToolsUpdater> weak = weak_from_this();
  showBanner(true, "exclamationmark.triangle.fill",
             "Tavrin Araçları ajanı çalışmıyor: Windows'ta araç CD'sindeki install.cmd'yi çift tıklayın", false,
             {{"CD'yi Tak",
               [weak] {
                 if (auto u = weak.lock()) u->strip_->offerToolsCD();
               }}},
             0, true);
}

// A caller arriving during a running probe is answered immediately with the previous probe's data
// and "busy". Its completion is not queued; only the fact that the user asked is carried over to
// the running probe.
void ToolsUpdater::probe(bool requested, std::function<void(const ToolsStatusReport&)> completion) {
  if (busy_) {
    if (requested) requestedPending_ = true;
    if (completion) completion({true, last_, "busy", "denetim sürüyor"});
    return;
  }
  runProbe(requested, std::move(completion));
}

// Callers must have checked `busy_` first. If the updater is destroyed before the result arrives,
// `completion` is not called.
void ToolsUpdater::runProbe(bool requested, std::function<void(const ToolsStatusReport&)> completion) {
  busy_ = true;
  guest_->runCommand(ToolsProbe::command(), "cmd", 30000,
                     [weak = weak_from_this(), requested, completion](const GuestExecResult& result) {
                       // The exec host answers on its own queue.
                       runloop::DispatchQueue::main()->async([weak, requested, completion, result] {
                         auto u = weak.lock();
                         if (!u) return;
                         u->handleProbeResult(result, [weak, requested, completion](std::optional<ToolsProbe> p,
                                                                                  std::optional<std::string> error) {
                           if (auto self = weak.lock()) self->probeFinished(p, error, requested, completion);
                         });
                       });
                     });
}

// Turns an exec result into a parsed probe or an error and passes it on, on the main thread:
// inline when already there, otherwise through the main queue. An error leaves `last_` as it was,
// so later reports can still show the previous probe.
void ToolsUpdater::handleProbeResult(
    const GuestExecResult& result,
    std::function<void(std::optional<ToolsProbe>, std::optional<std::string>)> then) {
  std::weak_ptr<ToolsUpdater> weak = weak_from_this();
  auto body = [weak, result, then] {
    auto u = weak.lock();
    if (!u) return;
    if (result.error) {
      then(std::nullopt, result.error);
      return;
    }
    u->last_ = ToolsProbe::parse(result.stdoutText);
    then(u->last_, std::nullopt);
  };
  if (runloop::isMainThread()) {
    body();
  } else {
    runloop::DispatchQueue::main()->async(body);
  }
}

void ToolsUpdater::probeFinished(const std::optional<ToolsProbe>& probe, const std::optional<std::string>& error,
                                 bool requested, const std::function<void(const ToolsStatusReport&)>& completion) {
  // Cleared before any completion runs, so a completion may start another probe.
  busy_ = false;
  if (!probe) {
    base::logInfo(base::LogTag::tools, "yoklama başarısız: " + GuestAgentBridge::guestText(error.value_or("?")));
    // A failed automatic check is only logged; the banner with its retry button is for a user who
    // asked.
    if (requested)
      showBanner(true, "exclamationmark.triangle.fill",
                 "Tavrin Araçları denetlenemedi: " + error.value_or("ajan yanıt vermedi"), true, {}, 0, true);
    if (completion) completion({true, std::nullopt, "none", error.value_or("")});
    return;
  }
  // Includes requests that arrived while the probe ran. A failed probe returns above without
  // clearing the mark, so the next successful one still honours it.
  const bool asked = requested || requestedPending_;
  requestedPending_ = false;
  evaluate(*probe, asked, completion);
}

// Falls back to `memoryState_` as a whole whenever the file is missing or a field is unusable;
// good and bad fields are not mixed. A `cdVersion` that is missing or null is valid and means the
// version is unknown.
ToolsUpdater::State ToolsUpdater::loadState() const {
  if (!bundle_) return memoryState_;
  // The bundle's file may have been edited by hand: a count that is not a whole number within
  // range, or a field of the wrong kind, makes the file count as absent.
  auto text = davoz::ownedfiles::read(*bundle_ + "/" + stateFileName, maxStateBytes);
  if (!text) return memoryState_;
  // With exceptions turned off, malformed text gives a discarded value, which the object check
  // below rejects.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return memoryState_;
  auto attempts = j.find("attempts");
  auto pending = j.find("pending");
  if (attempts == j.end() || pending == j.end() || !pending->is_boolean()) return memoryState_;
  State s;
  // The library stores non-negative integers as unsigned, so one above INT64_MAX would turn
  // negative in the conversion. Such a value matches neither number branch and ends in the
  // fallback.
  if (attempts->is_number_integer() && !(attempts->is_number_unsigned() && attempts->get<uint64_t>() > uint64_t(INT64_MAX))) {
    s.attempts = attempts->get<int64_t>();
  } else if (attempts->is_number_float()) {
    // A count of 3.0 is accepted as 3, while 2.5 is rejected.
    const double d = attempts->get<double>();
    // Whole numbers written with a fraction part; 2^63 itself is out of range.
    if (!(d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return memoryState_;
    s.attempts = int64_t(d);
  } else {
    return memoryState_;
  }
  s.pending = pending->get<bool>();
  if (auto v = j.find("cdVersion"); v != j.end() && !v->is_null()) {
    if (!v->is_string()) return memoryState_;
    s.cdVersion = v->get<std::string>();
  }
  return s;
}

// Memory is updated first, so the state is there even without a bundle.
void ToolsUpdater::saveState(const std::optional<std::string>& cdVersion, int64_t attempts, bool pending) {
  memoryState_ = State{cdVersion, attempts, pending};
  if (!bundle_) return;
  nlohmann::json j = {{"attempts", attempts}, {"pending", pending}};
  if (cdVersion) j["cdVersion"] = *cdVersion;
  // `dump` throws on text that is not valid UTF-8, which a version string from the guest may
  // contain, so it belongs inside the `try` along with the write.
  try {
    base::writeFileAtomically(*bundle_ + "/" + stateFileName, j.dump());
  } catch (const std::exception&) {
    // The state then lives in memory for this run.
  }
}

// Attempts belong to one CD version: a stored count of 3 for version A reads as 0 when the disc
// carries version B. Two absent versions count as equal.
int64_t ToolsUpdater::attempts(const std::optional<std::string>& cdVersion) const {
  const State s = loadState();
  return s.cdVersion == cdVersion ? s.attempts : 0;
}

// For example, 5,000,000,000 becomes 2,147,483,647, where a plain cast would typically give
// 705,032,704.
int ToolsUpdater::policyCount(int64_t attempts) {
  // A stored count beyond the policy's range must not wrap around to a small one.
  return int(std::clamp<int64_t>(attempts, INT_MIN, INT_MAX));
}

// The file's presence is the request; `consumeInstallRequest` does not read its content. A failed
// write is ignored.
void ToolsUpdater::writeInstallRequest() {
  if (!bundle_) return;
  try {
    base::writeFileAtomically(*bundle_ + "/" + requestFileName, std::string("1\n"));
  } catch (const std::exception&) {
  }
}

// Removes the file as it reports it, so that one request leads to one requested probe.
bool ToolsUpdater::consumeInstallRequest() {
  if (!bundle_) return false;
  const std::string path = *bundle_ + "/" + requestFileName;
  if (access(path.c_str(), F_OK) != 0) return false;
  unlink(path.c_str());
  return true;
}

std::string ToolsUpdater::actionName(const ToolsAction& action) {
  // Indexed by the variant's active alternative, so the names must stay in the order in which
  // `ToolsAction` declares its alternatives.
  static const char* names[] = {"wait", "install", "needCD", "failed", "none"};
  return names[action.value.index()];
}

std::string ToolsUpdater::message(const ToolsAction& action) const {
  if (auto* w = std::get_if<ToolsAction::Wait>(&action.value))
    return davoz::ToolsUpdatePolicy::statusText(w->phase).value_or("");
  if (auto* i = std::get_if<ToolsAction::Install>(&action.value))
    return davoz::ToolsUpdatePolicy::installCommand(i->drive, i->gpu).value_or("") + " (" + i->reason + ")";
  if (auto* n = std::get_if<ToolsAction::NeedCD>(&action.value)) return "araç CD'si takılı değil (" + n->reason + ")";
  if (auto* f = std::get_if<ToolsAction::Failed>(&action.value)) return f->message;
  return "";
}

// Applies the policy's decision to a successful probe. The stored state is read once at the top,
// and each branch writes back what it changes: the attempt count and whether an installation is
// still waiting to be announced as finished.
void ToolsUpdater::evaluate(const ToolsProbe& probe, bool requested,
                            const std::function<void(const ToolsStatusReport&)>& completion) {
  const State state = loadState();
  // A disc with another version than the stored one starts from zero attempts, so failures with an
  // older disc do not count against a new one.
  const int64_t count = state.cdVersion == probe.cdVersion ? state.attempts : 0;
  const ToolsAction action = davoz::ToolsUpdatePolicy::decide(probe, wants_, requested, policyCount(count));
  const std::string msg = message(action);
  auto field = [](const std::optional<std::string>& v) { return GuestAgentBridge::guestText(v.value_or("-")); };
  base::logInfo(base::LogTag::tools, "kurulu=" + field(probe.installed) + " cd=" + field(probe.cdDrive) + " " + field(probe.cdVersion) +
      " durum=" + field(probe.state) + " vdisplay=" + boolText(probe.vdisplay) + " istek=" + boolText(requested) +
      " → " + actionName(action) + " " + GuestAgentBridge::guestText(msg));
  // Called before the action is carried out, so the report tells what was decided, not how it
  // ended.
  if (completion) completion({true, probe, actionName(action), msg});

  if (auto* w = std::get_if<ToolsAction::Wait>(&action.value)) {
    // Marks the installation as pending even if this run did not start it, so its completion is
    // announced later.
    saveState(state.cdVersion, state.attempts, true);
    showPhase(w->phase);
    // Only a running installation is polled. A guest waiting for its reboot is looked at again
    // when its agent next connects.
    if (w->phase.kind == Phase::Kind::installing) startStatePoll();
  } else if (auto* i = std::get_if<ToolsAction::Install>(&action.value)) {
    auto command = davoz::ToolsUpdatePolicy::installCommand(i->drive, i->gpu);
    if (!command) {
      // The policy only offers drives the probe parsed as a letter and a colon.
      showPhase(Phase::error("geçersiz sürücü " + i->drive));
      return;
    }
    // The state is saved before the command starts, because the installer can end the connection
    // and the attempt must be counted even then. Going from version A with 3 attempts, another
    // automatic try on A stores 4, while a first try on version B stores 1. At INT64_MAX the count
    // stays put, since adding one would overflow.
    if (requested) {
      // User requests are not counted.
      saveState(state.cdVersion, state.attempts, true);
    } else if (state.cdVersion == probe.cdVersion) {
      saveState(state.cdVersion, state.attempts == INT64_MAX ? state.attempts : state.attempts + 1, true);
    } else {
      saveState(probe.cdVersion, 1, true);
    }
    showPhase(Phase::installing());
    // The reason may carry the CD's version text, which is the guest's.
    base::logInfo(base::LogTag::tools,
                  "kurulum başlatılıyor (" + GuestAgentBridge::guestText(i->reason) + "): " + *command);
    guest_->runCommand(*command, "cmd", 120000,
                       onMain([](ToolsUpdater& u, const GuestExecResult& r) { u.installFinished(r); }));
  } else if (auto* n = std::get_if<ToolsAction::NeedCD>(&action.value)) {
    // The state is left untouched here: without a disc no attempt was made, so none is counted.
    std::weak_ptr<ToolsUpdater> weak = weak_from_this();
    showBanner(true, "opticaldisc", "Tavrin Araçları güncellenmeli (" + n->reason + ") ama araç CD'si takılı değil",
               false,
               {{"CD'yi Tak",
                 [weak] {
                   if (auto u = weak.lock()) u->strip_->offerToolsCD();
                 }}},
               0, true);
  } else if (auto* f = std::get_if<ToolsAction::Failed>(&action.value)) {
    // Drops the pending mark but keeps the count, so the policy still sees the attempts already
    // used.
    saveState(state.cdVersion, state.attempts, false);
    showPhase(Phase::error(f->message));
  } else {
    const Phase phase = probe.phase();
    // The pending mark limits the success message to one per installation: it is cleared here, and
    // later probes of the same finished guest only hide the banner.
    if (state.pending && phase.kind == Phase::Kind::done) {
      saveState(state.cdVersion, state.attempts, false);
      std::string text = "Tavrin Araçları kuruldu";
      if (probe.installed) text += " (sürüm " + *probe.installed + ")";
      showBanner(false, "checkmark.circle.fill", text, false, {}, 12, false);
      // While the guest is installing or waiting for a reboot, the banner already on screen still
      // holds and is left alone.
      notify("Tavrin Araçları güncellendi", text);
    } else if (phase.kind != Phase::Kind::installing && phase.kind != Phase::Kind::reboot) {
      hideBanner();
    }
  }
}

// Handles the end of the installer command, not of the installation. Exit code 0 and a lost agent
// connection both lead to polling, which finds the real outcome; another error, a missing exit
// code or a non-zero one ends in an error banner with a retry button.
void ToolsUpdater::installFinished(const GuestExecResult& result) {
  if (result.error) {
    // The installer restarts the agent, which ends the connection the command ran on.
    if (*result.error == "agent-disconnected") {
      startStatePoll();
      return;
    }
    base::logInfo(base::LogTag::tools, "kurulum başlatılamadı: " + GuestAgentBridge::guestText(*result.error));
    showPhase(Phase::error("başlatılamadı (" + *result.error + ")"));
    return;
  }
  if (!result.exitCode || *result.exitCode != 0) {
    const std::string code = result.exitCode ? std::to_string(*result.exitCode) : "?";
    const std::string output = trimmed(result.stdoutText + result.stderrText);
    // The log gets only the last 400 characters of the combined output, cut between characters.
    base::logInfo(base::LogTag::tools, "kelto-setup.cmd çıkış kodu " + code + ": " + GuestAgentBridge::guestText(lastCharacters(output, 400)));
    showPhase(Phase::error("çıkış kodu " + code));
    return;
  }
  startStatePoll();
}

// Restarting replaces both the timer and the `statePoll_` tracker, so what an earlier poll had
// seen does not influence the new one. The timer repeats every 5 seconds until `stopStatePoll`.
void ToolsUpdater::startStatePoll() {
  if (poll_) poll_->invalidate();
  statePoll_ = davoz::ToolsStatePoll();
  std::weak_ptr<ToolsUpdater> weak = weak_from_this();
  poll_ = runloop::Timer::scheduled(5.0, true, [weak](runloop::Timer&) {
    if (auto u = weak.lock()) u->pollTick();
  });
}

void ToolsUpdater::stopStatePoll() {
  if (poll_) poll_->invalidate();
  poll_.reset();
}

void ToolsUpdater::pollTick() {
  // While the agent is away, the tick is skipped but the timer goes on, so polling resumes once
  // the agent is ready.
  if (!agentReady()) return;
  guest_->runCommand(ToolsProbe::stateCommand(), "cmd", 15000,
                     onMain([](ToolsUpdater& u, const GuestExecResult& r) { u.pollFinished(r); }));
}

void ToolsUpdater::pollFinished(const GuestExecResult& result) {
  // An error just waits for the next tick. A null `poll_` means polling stopped while this command
  // was running, so its late answer must not change the banner.
  if (result.error || !poll_) return;
  switch (statePoll_.next(ToolsProbe::phaseOf(result.stdoutText))) {
    case davoz::ToolsStatePoll::Step::keep: return;
    case davoz::ToolsStatePoll::Step::reboot:
      stopStatePoll();
      showPhase(Phase::reboot());
      return;
    case davoz::ToolsStatePoll::Step::recheck:
      stopStatePoll();
      // The full probe reads the installed version and sends the result through `evaluate`, which
      // announces success or chooses the next action. It is not a user request, so a further
      // installation would count as an attempt.
      probe(false, nullptr);
      return;
  }
}

// The banners shown here are sticky and stay until replaced, hidden or closed; only the error one
// offers a retry.
void ToolsUpdater::showPhase(const Phase& phase) {
  auto text = davoz::ToolsUpdatePolicy::statusText(phase);
  switch (phase.kind) {
    case Phase::Kind::none:
    case Phase::Kind::done: hideBanner(); return;
    case Phase::Kind::installing:
      showBanner(false, "arrow.down.circle.fill", text.value_or(""), false, {}, 0, true);
      return;
    case Phase::Kind::reboot:
      showBanner(false, "arrow.clockwise.circle.fill", text.value_or(""), false, {}, 0, true);
      return;
    case Phase::Kind::error:
      showBanner(true, "exclamationmark.triangle.fill", text.value_or(""), true, {}, 0, true);
      return;
  }
}

void ToolsUpdater::showBanner(bool warning, const std::string& symbol, const std::string& text, bool retry,
                              std::vector<std::pair<std::string, std::function<void()>>> actions, double hideAfter,
                              bool sticky) {
  // The text alone identifies a banner. Repeating it returns before anything is removed, logged or
  // added, even if the other arguments differ.
  if (banner_ && lastBannerText_ == text) return;
  if (bannerHandle_) strip_->removeBanner(bannerHandle_);
  banner_.reset();
  bannerHandle_.reset();
  lastBannerText_ = text;
  base::logInfo(base::LogTag::tools, "bant: " + GuestAgentBridge::guestText(text));
  ToolsBanner b;
  b.warning = warning;
  b.symbol = symbol;
  b.text = text;
  b.toolTip = kToolTip;
  std::weak_ptr<ToolsUpdater> weak = weak_from_this();
  if (retry)
    b.buttons.push_back({"Yeniden Dene", ToolsBanner::Style::push, [weak] {
                           if (auto u = weak.lock()) u->install();
                         }});
  for (auto& [title, action] : actions) b.buttons.push_back({title, ToolsBanner::Style::push, action});
  b.buttons.push_back({"Kapat", ToolsBanner::Style::close, [weak] {
                         if (auto u = weak.lock()) u->hideBanner();
                       }});
  bannerButtons_ = b.buttons;
  // The updater remembers the banner even when the strip gives no handle back, so the same text
  // is not announced twice; only the strip's own handles go back to it.
  bannerHandle_ = strip_->addBanner(b);
  // An empty token whose address stands for this particular banner. The timer below keeps a weak
  // reference to it, so when another banner has taken its place the comparison fails and the newer
  // one stays up.
  banner_ = std::make_shared<int>(0);
  if (!sticky) {
    std::weak_ptr<void> shown = banner_;
    runloop::DispatchQueue::main()->asyncAfter(hideAfter, [weak, shown] {
      auto u = weak.lock();
      if (u && u->banner_ && u->banner_ == shown.lock()) u->hideBanner();
    });
  }
}

void ToolsUpdater::hideBanner() {
  // Forgotten even when no banner is up, so the same text can be shown again later.
  lastBannerText_.reset();
  if (!banner_) return;
  banner_.reset();
  bannerButtons_.clear();
  // All banner state is cleared before the strip is called, so a nested call to `hideBanner` would
  // return at the check above.
  auto handle = std::move(bannerHandle_);
  bannerHandle_.reset();
  if (handle) strip_->removeBanner(handle);
}

void ToolsUpdater::notify(const std::string& title, const std::string& body) {
  base::logInfo(base::LogTag::tools, "bildirim: " + GuestAgentBridge::guestText(title) + " — " + GuestAgentBridge::guestText(body));
  toasts_.postToast(davoz::GuestToast{toastID, "Tavrin", std::nullopt, title, body, std::nullopt});
}

// Reports what an automatic check would decide, using the same policy and attempt count, but saves
// no state, starts no command and shows no banner.
void ToolsUpdater::statusReport(const std::optional<ToolsProbe>& probe, const std::optional<std::string>& error,
                                const std::function<void(const ToolsStatusReport&)>& completion) {
  if (!probe) {
    completion({true, std::nullopt, "none", error.value_or("")});
    return;
  }
  const ToolsAction action = davoz::ToolsUpdatePolicy::decide(*probe, wants_, false, policyCount(attempts(probe->cdVersion)));
  completion({true, probe, actionName(action), message(action)});
}

// Writes the report to a neighbouring ".part" file and renames it over `path`, so a reader sees
// either the old report or the complete new one. On failure the old report stays and the partial
// file is removed.
void ToolsUpdater::writeStatus(const ToolsStatusReport& report, const std::string& path) {
  // nlohmann's object keeps its keys sorted.
  nlohmann::json j = {{"agent", report.agent}, {"action", report.action}, {"message", report.message}};
  if (report.probe) {
    // An absent value is written as null, so a report with a probe has all five keys; without a
    // probe the keys are left out.
    auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    j["installed"] = text(report.probe->installed);
    j["state"] = text(report.probe->state);
    j["cdDrive"] = text(report.probe->cdDrive);
    j["cdVersion"] = text(report.probe->cdVersion);
    j["vdisplay"] = report.probe->vdisplay;
  }
  const std::string part = path + ".part";
  // Invalid UTF-8 in guest text is replaced here, where the default handling would throw.
  const std::string data = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The open fails if the ".part" name is a symbolic link, and a leftover from an earlier write is
  // truncated.
  const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  // A short write counts as a failure, so a cut-off report is not renamed into place.
  const bool ok = write(fd, data.data(), data.size()) == ssize_t(data.size());
  close(fd);
  if (!ok || rename(part.c_str(), path.c_str()) != 0) unlink(part.c_str());
}

}  // namespace pivla
