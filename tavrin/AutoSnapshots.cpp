/*
 * Starts the VMs marked for autostart at spaced delays, and on each timer tick takes a snapshot of
 * every running VM whose interval has passed. Both halves read VM states from the control center
 * and hold it only weakly, so a delayed start or a tick after it is gone does nothing. The
 * scheduler remembers, by bundle path, when it first saw a run and when a snapshot last failed. It
 * must be owned by a shared_ptr before start is called, because the timer takes a weak reference
 * through shared_from_this.
 */
#include "tavrin/AutoSnapshots.h"

#include <set>

#include "core/library/AutoSnapshot.h"
#include "core/library/DisposableSession.h"
#include "platform/runloop/DispatchQueue.h"
#include "tavrin/ControlCenter.h"

namespace tavrin {

using kelto::RunnerProcessState;

// The first variable counts only when it is exactly "1", so "0" or "true" suppresses nothing; the
// demo variable counts with any non-empty value.
bool autostartSuppressed(const std::map<std::string, std::string>& env) {
  if (auto it = env.find("KELTO_NO_AUTOSTART"); it != env.end() && it->second == "1") return true;
  auto demo = env.find("KELTO_UI_DEMO");
  return demo != env.end() && !demo->second.empty();
}

std::vector<std::pair<kelto::VMBundle, kelto::VMRunner::State>> autostartCandidates(
    const std::vector<std::pair<kelto::VMBundle, kelto::VMRunner::State>>& entries) {
  std::vector<std::pair<kelto::VMBundle, kelto::VMRunner::State>> out;
  for (const auto& e : entries)
    if (e.first.config.autostart && e.second.kind == RunnerProcessState::stopped) out.push_back(e);
  return out;
}

void autostartVMs(const std::shared_ptr<ControlCenter>& control, const std::map<std::string, std::string>& env) {
  if (autostartSuppressed(env)) return;
  auto candidates = autostartCandidates(control->entriesWithState());
  std::weak_ptr<ControlCenter> weak = control;
  // With three candidates the starts fall 1, 3 and 5 seconds from now.
  for (size_t i = 0; i < candidates.size(); ++i) {
    std::string url = candidates[i].first.url;
    runloop::DispatchQueue::main()->asyncAfter(1.0 + 2.0 * double(i), [weak, url] {
      if (auto c = weak.lock()) autostartVM(url, *c);
    });
  }
}

void autostartVM(const std::string& url, ControlCenter& control) {
  // The state is read afresh because seconds have passed since the candidates were chosen: a VM
  // started by hand meanwhile is left alone, and one removed from the library is not found.
  for (const auto& [bundle, state] : control.entriesWithState()) {
    if (bundle.url != url) continue;
    if (state.kind != RunnerProcessState::stopped) return;
    auto slash = url.find_last_of('/');
    control.services().log("kelto: otomatik başlatılıyor: " + (slash == std::string::npos ? url : url.substr(slash + 1)));
    control.startOrResume(url);
    return;
  }
}

AutoSnapshotScheduler::~AutoSnapshotScheduler() {
  if (timer_) timer_->invalidate();
}

void AutoSnapshotScheduler::start(double interval) {
  if (timer_) timer_->invalidate();
  std::weak_ptr<AutoSnapshotScheduler> weak = shared_from_this();
  timer_ = runloop::Timer::make(interval, true, [weak](runloop::Timer&) {
    if (auto self = weak.lock()) self->tick();
  });
  timer_->setTolerance(10);
  runloop::RunLoop::main().add(timer_, runloop::RunLoopMode::common);
}

void AutoSnapshotScheduler::tick() {
  auto control = control_.lock();
  if (!control) return;
  const Time now = control->services().now();
  std::set<std::string> seen;
  for (const auto& [bundle, state] : control->entriesWithState()) {
    if (state.kind != RunnerProcessState::running) continue;
    const std::string& path = bundle.url;
    seen.insert(path);
    auto since = runningSince_.find(path);
    // A different pid under the same path is a new run, so its start time is set again. The time
    // is that of the first tick that saw the run, not of the launch itself.
    if (since == runningSince_.end() || since->second.first != state.pid)
      since = runningSince_.insert_or_assign(path, std::pair{state.pid, now}).first;
    // After a failure at 10:00 this VM is skipped until 11:00, while the others are still served.
    if (auto f = lastFailure_.find(path);
        f != lastFailure_.end() && std::chrono::duration<double>(now - f->second).count() < failurePause)
      continue;
    if (kelto::DisposableSession(bundle).exists()) continue;
    if (bundle.config.autoSnapshotHours < 1) continue;
    if (!control->clonesSupported()) continue;  // the window says why snapshots are off
    if (!kelto::AutoSnapshotPolicy::isDue(bundle.config.autoSnapshotHours, bundle.lastAutomaticSnapshotDate(),
                                          since->second.second, now))
      continue;
    try {
      auto result = bundle.takeAutomaticSnapshot(state.pid, bundle.config.autoSnapshotKeep, now);
      std::string line = "kelto: " + bundle.config.name + ": otomatik anlık görüntü alındı (" + result.taken.name + ")";
      if (!result.pruned.empty()) line += ", " + std::to_string(result.pruned.size()) + " eski görüntü silindi";
      control->services().log(line);
    } catch (const std::exception& e) {
      // The failure is caught inside the loop so that the VMs after this one still get their turn.
      lastFailure_[path] = now;
      control->services().log("kelto: " + bundle.config.name + " otomatik anlık görüntü başarısız: " + e.what());
    }
  }
  // Runs not seen as running in this tick are forgotten. A paused VM therefore begins a new start
  // time once it runs again; the failure times are kept.
  for (auto it = runningSince_.begin(); it != runningSince_.end();)
    it = seen.count(it->first) ? std::next(it) : runningSince_.erase(it);
}

}  // namespace tavrin
