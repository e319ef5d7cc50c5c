/*
 * Carries requests and reports between the application and its runners as notifications whose
 * object names either a process id or a bundle path. The handlers at the top post requests, and
 * the Runner functions decide on the other side whether a note is meant for that runner.
 * RunnerNotificationBridge is the application's receiving end: it matches a note to one of its own
 * runners before it acts, and drops it silently when there is no match. A tools CD request goes
 * further, from a plan through an optional configuration save to an answer posted back under the
 * same object.
 */
#include "core/runner-control/GuestIPC.h"

#include <unistd.h>

#include <algorithm>

#include "base/AtomicFile.h"
#include "core/library/KeltoCoreError.h"
#include "base/PathRules.h"

namespace kelto {

namespace GuestIPC {

// A missing object and one that does not parse both give nothing, so callers need a single check.
std::optional<int32_t> pidFromObject(const std::optional<std::string>& object) {
  if (!object) return std::nullopt;
  return parseProcessID(*object);
}

std::optional<std::string> text(const notify::DistributedNotification& note, const std::string& key) {
  const std::string* value = notify::textValue(note.userInfo, key);
  if (!value) return std::nullopt;
  return *value;
}

// The returned handler keeps only the address of the center, so the center must outlive it. The
// pid travels as the object, where Runner::accepts looks for it.
std::function<void(int32_t, bool)> softPauseHandler(notify::DistributedNotificationCenter& center) {
  auto* c = &center;
  return [c](int32_t pid, bool paused) {
    c->post(pauseRequest, std::to_string(pid), {{"paused", std::string(paused ? "1" : "0")}}, true);
  };
}

// The folder travels under "path", the key that Runner::suspendFolder reads. The center must
// outlive this handler too.
std::function<void(int32_t, const std::string&)> suspendHandler(notify::DistributedNotificationCenter& center) {
  auto* c = &center;
  return [c](int32_t pid, const std::string& folder) {
    c->post(SuspendState::requestNotification, std::to_string(pid), {{"path", folder}}, true);
  };
}

bool writeToolsRequest(const VMBundle& bundle) {
  try {
    base::writeFileAtomically(base::paths::append(bundle.url, toolsRequestFile), std::string_view("1\n"));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void requestToolsInstall(notify::DistributedNotificationCenter& center, const VMRunner& runner) {
  if (runner.state().kind == RunnerProcessState::stopped) return;
  // The file is written before the note goes out, and the note is posted whether or not the write
  // succeeded.
  writeToolsRequest(runner.bundle());
  center.post(installTools, runner.bundle().url, {}, true);
}

// Slots count from 0 in the code and from 1 in the text, so slot 0 is shown as "CD/DVD 1".
std::string attachedMessage(int slot) {
  return "Araç CD'si CD/DVD " + std::to_string(slot + 1) +
         " yuvasında. VM'yi kapatıp yeniden başlatın: konuk ajanı çalışıyorsa Tavrin Araçları kendiliğinden "
         "kurulur; ajan hiç yoksa Windows'ta CD sürücüsündeki install.cmd'yi çift tıklayın.";
}

namespace Runner {

// An object that is missing or no number parses to nothing, which never equals a pid, so such a
// note is refused.
bool accepts(const notify::DistributedNotification& note, pid_t ownPid) {
  return note.senderUID == ::getuid() && pidFromObject(note.object) == ownPid;
}

// Only a missing object addresses every runner; an object that is present but does not parse is
// refused.
bool acceptsQuery(const notify::DistributedNotification& note, pid_t ownPid) {
  return note.senderUID == ::getuid() && (!note.object || pidFromObject(note.object) == ownPid);
}

std::optional<std::string> suspendFolder(const notify::DistributedNotification& note, pid_t ownPid,
                                         const std::string& bundlePath) {
  if (!accepts(note, ownPid)) return std::nullopt;
  auto path = text(note, "path");
  if (!path || path->empty()) return std::nullopt;
  // A request may only name this VM's own suspend folder: anything else would let the sender
  // choose where a full copy of guest memory is written.
  if (standardizedPath(*path) != standardizedPath(SuspendState::directory(bundlePath))) return std::nullopt;
  // The path is returned as it was sent; the standardized forms serve only for the comparison.
  return *path;
}

// The object is compared as plain text, without standardizing it. That works because attachTools
// answers with the very object it received, so the asker must compare with the spelling it sent.
bool acceptsAnswer(const notify::DistributedNotification& note, const std::string& bundlePath) {
  return note.senderUID == ::getuid() && note.object == bundlePath;
}

// The first success is final and later answers change nothing. Until then each failure replaces
// the held message.
void ToolsCDWait::answer(bool ok, const std::string& message, double now) {
  if (success) return;
  if (ok) {
    success = message;
    return;
  }
  heldFailure = message;
  // The minimum means a failure can shorten the wait but never extend it. With a wait begun at 0
  // the deadline is 5: a failure at 1 moves it to 2.5, a second at 2 leaves it there, while a
  // first failure at 4 would keep it at 5.
  deadline = std::min(deadline, now + afterFailure);
}

}  // namespace Runner

}  // namespace GuestIPC

RunnerNotificationBridge::RunnerNotificationBridge(notify::DistributedNotificationCenter& center, Hooks hooks,
                                                   std::shared_ptr<runloop::DispatchQueue> queue)
    : center_(center), hooks_(std::move(hooks)) {
  // The tokens are kept because the blocks below capture this and have to be removed before the
  // object goes away.
  auto observe = [&](const char* name, std::function<void(const notify::DistributedNotification&)> block) {
    tokens_.push_back(center_.addObserver(name, std::nullopt, queue, std::move(block)));
  };
  observe(GuestIPC::pauseReady, [this](const notify::DistributedNotification& note) {
    if (auto runner = sender(note)) runner->guestPauseCapable(runner->state().pid);
  });
  observe(GuestIPC::pauseChanged, [this](const notify::DistributedNotification& note) {
    // Anything but "1", a missing value included, is passed on as not paused.
    if (auto runner = sender(note))
      runner->guestPauseChanged(runner->state().pid, GuestIPC::text(note, "paused") == std::optional<std::string>("1"));
  });
  observe(SuspendState::resultNotification, [this](const notify::DistributedNotification& note) {
    // Only an explicit "0" is a refusal; a result without the key is ignored like a success.
    if (GuestIPC::text(note, "ok") != std::optional<std::string>("0")) return;
    auto runner = sender(note);
    // The runner is told of the refusal even when no hook is set to show it, and the message
    // appears only if suspendRefused returns true.
    if (!runner || !runner->suspendRefused(runner->state().pid)) return;
    std::string reason = GuestIPC::text(note, "message").value_or("bilinmeyen neden");
    if (hooks_.showSuspendRefusal)
      hooks_.showSuspendRefusal(SuspendState::refusalMessage(runner->bundle().config.name, reason));
  });
  observe(GuestIPC::attachToolsISO, [this](const notify::DistributedNotification& note) { attachTools(note); });
  observe(GuestIPC::updatePending, [this](const notify::DistributedNotification& note) { updatePending(note); });
}

RunnerNotificationBridge::~RunnerNotificationBridge() {
  for (uint64_t token : tokens_) center_.removeObserver(token);
}

std::shared_ptr<VMRunner> RunnerNotificationBridge::sender(const notify::DistributedNotification& note) const {
  auto pid = GuestIPC::pidFromObject(note.object);
  // The pid in the object is only a claim, so it has to equal the sender's pid. A process that
  // names another runner's pid fails here, before the list of runners is asked for.
  if (!pid || note.senderUID != ::getuid() || note.senderPID != *pid || !hooks_.runners) return nullptr;
  for (const auto& runner : hooks_.runners())
    if (runner && runner->state().ownPid() == *pid) return runner;
  return nullptr;
}

// The object here is a bundle path and not a pid, so sender() cannot be used: the runner is found
// by its path and then has to match the sending pid.
void RunnerNotificationBridge::attachTools(const notify::DistributedNotification& note) {
  if (!note.object || note.senderUID != ::getuid() || !hooks_.runners) return;
  // Only the runner of the VM named may ask for its CD.
  std::string wanted = standardizedPath(*note.object);
  bool fromItsRunner = false;
  for (const auto& runner : hooks_.runners())
    if (runner && standardizedPath(runner->bundle().url) == wanted && runner->state().ownPid() == note.senderPID)
      fromItsRunner = true;
  if (!fromItsRunner) return;
  auto plan = ToolsISOAttachPlan::plan(*note.object, hooks_.library ? hooks_.library() : std::vector<VMBundle>{},
                                       hooks_.toolsISO ? hooks_.toolsISO() : std::nullopt);
  // Failures carry slot -1, as no drive was assigned.
  auto answer = [&](bool ok, const std::string& message, int slot) {
    center_.post(GuestIPC::attachToolsISOResult, *note.object,
                 {{"ok", std::string(ok ? "1" : "0")}, {"message", message}, {"slot", std::to_string(slot)}}, true);
  };
  switch (plan.kind) {
    case ToolsISOAttachPlan::Kind::ignore:
      return;
    case ToolsISOAttachPlan::Kind::fail:
      answer(false, plan.message, -1);
      return;
    case ToolsISOAttachPlan::Kind::attach: {
      VMBundle bundle = plan.bundle;
      if (plan.attachment.changed) {
        try {
          // A missing save hook is thrown as an error so that it takes the same path as a failed
          // save and the runner still gets an answer.
          if (!hooks_.saveConfig) throw KeltoCoreError("kayıt yok");
          // The bundle that the save returns replaces the planned one, and the request file below
          // goes into it.
          bundle = hooks_.saveConfig(plan.bundle, plan.attachment.config);
        } catch (const KeltoCoreError& e) {
          answer(false, "Yapılandırma kaydedilemedi: " + e.description(), -1);
          return;
        } catch (const std::exception& e) {
          answer(false, std::string("Yapılandırma kaydedilemedi: ") + e.what(), -1);
          return;
        }
      }
      // This comes after the save, so a configuration that could not be saved leaves no install
      // request behind.
      GuestIPC::writeToolsRequest(bundle);
      answer(true, GuestIPC::attachedMessage(plan.attachment.slot), plan.attachment.slot);
      return;
    }
  }
}

void RunnerNotificationBridge::updatePending(const notify::DistributedNotification& note) {
  auto runner = sender(note);
  if (!runner) return;
  // A request of the wrong shape (any value not a text) is read as one without user info, so
  // that no single field of it is taken at face value.
  const std::map<std::string, std::string> info = note.textUserInfo();
  // The runner's present state is copied into a plain value, and the responder decides from that
  // copy.
  UpdateGuardRunner current;
  current.bundle = runner->bundle();
  current.state = runner->state().kind;
  current.pid = runner->state().ownPid();
  current.pausedSoftly = runner->isPausedSoftly();
  current.disposable = runner->disposable().has_value();
  current.clonesSupported = !hooks_.clonesSupported || hooks_.clonesSupported(current.bundle);
  auto outcome = UpdateGuardResponder::handle(current, runner->state().pid, info, hooks_.clock(), center_);
  if (hooks_.onUpdateGuard) hooks_.onUpdateGuard(current.bundle, outcome);
}

}  // namespace kelto
