/*
 * Carries pause and resume calls through one sequence on the main queue: machine, flags, state
 * file, local notice, then the message to other processes. Requests from outside arrive through
 * the observer that installIPC registers and end in the same setPaused. Shutdown takes its own
 * path, releasing the vCPUs first and correcting the recorded state in a later main-queue block.
 * The observer and the queued blocks reach the object through a weak self_, so they do nothing
 * once it is gone.
 */
#include "pivla/control/GuestPause.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/Log.h"
#include "core/runner-control/GuestIPC.h"
#include "core/runner-control/RunnerPauseState.h"
#include "pivla/control/AnswerFile.h"
#include "pivla/RunnerState.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/DispatchQueue.h"
#include "vmm/machine/HVMachine.h"

namespace pivla {

std::string toString(GuestPause::Reason reason) {
  switch (reason) {
    case GuestPause::Reason::user: return "user";
    case GuestPause::Reason::auto_: return "auto";
    case GuestPause::Reason::external: return "external";
  }
  return "user";
}

GuestPause::GuestPause(Environment env)
    : env_(std::move(env)), self_(std::make_shared<GuestPause*>(this)) {
  // A file left by an earlier run names another pid; this run's state replaces it at once.
  publishState();
}

GuestPause::~GuestPause() {
  if (requestObserver_ && env_.center) env_.center->removeObserver(*requestObserver_);
}

bool GuestPause::hasMachine() const { return env_.machine && env_.machine() != nullptr; }

std::string GuestPause::pidText() const { return std::to_string(env_.pid); }

void GuestPause::publishState() const {
  if (env_.stateFile.empty()) return;
  if (!AnswerFile::writeReplacing(env_.stateFile, kelto::RunnerPauseState{env_.pid, paused_}.text()))
    base::logError(base::LogTag::pause, "duraklatma durumu yazılamadı: " + env_.stateFile);
}

void GuestPause::postChanged(bool paused, bool isAuto) {
  // Demonstration mode keeps its pauses from other processes here; the state file and the local
  // notice still change.
  if (demoMode_ || !env_.center) return;
  env_.center->post(changedName, pidText(),
                    {{"paused", std::string(paused ? "1" : "0")}, {"auto", std::string(isAuto ? "1" : "0")}});
}

bool GuestPause::setPaused(bool paused, Reason reason) {
  if (!runloop::isMainThread()) {
    base::logError(base::LogTag::none, "fatal: GuestPause::setPaused called off the main thread");
    std::abort();
  }
  // A repeat is dropped before anything is posted, and the earlier reason stays: an automatic
  // pause asked for again by the user remains auto_.
  if (paused_ == paused) return false;
  auto machine = env_.machine ? env_.machine() : nullptr;
  if (paused && ((!demoMode_ && !machine) || shuttingDown_)) return false;
  if (machine) machine->setPaused(paused);
  paused_ = paused;
  reason_ = reason;
  base::logInfo(base::LogTag::pause, base::format("%s (%s)", paused ? "duraklatıldı" : "sürdürüldü", toString(reason).c_str()));
  // The flags and the file change before any notice goes out, so an observer that reads either one
  // sees the new state.
  publishState();
  notify::NotificationCenter::defaultCenter().post(changedLocal, this);
  postChanged(paused, reason == Reason::auto_);
  return true;
}

void GuestPause::installIPC() {
  if (ipcInstalled_ || demoMode_ || !env_.center) return;
  ipcInstalled_ = true;
  std::weak_ptr<GuestPause*> weak = self_;
  requestObserver_ = env_.center->addObserver(
      requestName, pidText(), runloop::DispatchQueue::main(),
      [weak](const notify::DistributedNotification& note) {
        if (auto self = weak.lock()) (*self)->handlePauseRequest(note);
      });
  // 120 retries at 0.5 s give the machine about 60 s to appear; after that no ready message is
  // posted.
  announceReady(120);
}

void GuestPause::handlePauseRequest(const notify::DistributedNotification& note) {
  // Another user's process, or a request for another runner, is not ours to obey.
  if (!kelto::GuestIPC::Runner::accepts(note, env_.pid)) return;
  const std::string* value = notify::textValue(note.userInfo, "paused");
  const bool wanted = value && *value == "1";
  // False also covers a refused pause, so the sender hears the unchanged state, marked as not
  // automatic.
  if (!setPaused(wanted, Reason::external)) postChanged(paused_, false);
}

void GuestPause::announceReady(int retries) {
  if (hasMachine()) {
    if (!demoMode_ && env_.center) env_.center->post(readyName, pidText());
    return;
  }
  if (retries < 1) return;
  std::weak_ptr<GuestPause*> weak = self_;
  runloop::DispatchQueue::main()->asyncAfter(0.5, [weak, retries] {
    if (auto self = weak.lock()) (*self)->announceReady(retries - 1);
  });
}

void GuestPause::prepareGuestForShutdown() {
  // The machine is released directly because this may run off the main queue, where setPaused
  // would abort the process.
  if (auto machine = env_.machine ? env_.machine() : nullptr) machine->setPaused(false);
  std::weak_ptr<GuestPause*> weak = self_;
  runloop::DispatchQueue::main()->async([weak] {
    if (auto self = weak.lock()) (*self)->announceShuttingDown();
  });
}

void GuestPause::announceShuttingDown() {
  // Set before the notices, so that an observer reacting to them cannot pause the guest again.
  shuttingDown_ = true;
  if (paused_) {
    paused_ = false;
    publishState();
    notify::NotificationCenter::defaultCenter().post(changedLocal, this);
    postChanged(false, false);
  }
  notify::NotificationCenter::defaultCenter().post(shuttingDownLocal, this);
}

}  // namespace pivla
