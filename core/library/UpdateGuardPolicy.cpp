/*
 * Takes a snapshot before a guest update and reports back how that went. observe filters incoming
 * notifications and passes the accepted ones to handle, which asks decide whether a snapshot is
 * due, has takeUpdateGuardSnapshot take it and prune old ones, and posts the result, be it a
 * success, a skip or a failure. The time of the last such snapshot is read from the snapshot list
 * itself, so the pause between snapshots needs no stored state of its own.
 */
#include "core/library/UpdateGuardPolicy.h"

#include <unistd.h>

#include <iostream>

#include "core/library/CloneSupport.h"
#include "core/library/DisposableSession.h"

namespace kelto {

namespace UpdateGuardPolicy {

// A manual request ignores the enabled setting and is held back only by manualDebounce; others
// need the setting and are held back by cooldown. Both limits are in seconds. A last snapshot
// dated in the future gives a negative since, which blocks neither kind, so a clock set back does
// not hold off the backup.
UpdateGuardDecision decide(bool enabled, bool disposable, bool running, const std::string& phase,
                           std::optional<SnapshotTime> lastTaken, SnapshotTime now) {
  if (disposable) return UpdateGuardDecision::skip("Deneme modu açık: değişiklikler zaten kapanışta atılacak");
  if (!running) return UpdateGuardDecision::skip("VM çalışmıyor");
  bool manual = phase == "manual";
  if (!manual && !enabled)
    return UpdateGuardDecision::skip("Güncelleme öncesi yedek kapalı (Yapılandırma > Yedekleme)");
  if (!lastTaken) return UpdateGuardDecision::taking();
  double since = std::chrono::duration<double>(now - *lastTaken).count();
  if (manual && since >= 0 && since < manualDebounce) return UpdateGuardDecision::skip("Az önce alındı");
  if (!manual && since >= 0 && since < cooldown)
    return UpdateGuardDecision::skip("Bu güncelleme turu için yedek zaten var");
  return UpdateGuardDecision::taking();
}

std::vector<VMSnapshot> toPrune(const std::vector<VMSnapshot>& snapshots, int64_t keep) {
  // A keep of 0 or less counts as 1, so pruning does not ask for the newest update guard snapshot
  // to go.
  return snapshotrules::pastTheNewest(snapshots, std::max<int64_t>(keep, 1),
                                      [](const VMSnapshot& s) { return s.isUpdateGuard(); });
}

std::string displayName(const std::string& phaseTitle) { return "Güncelleme öncesi — " + phaseTitle; }

}  // namespace UpdateGuardPolicy

std::optional<VMBundle::Time> VMBundle::lastUpdateGuardSnapshotDate() const {
  return snapshotrules::latestDate(snapshots(), [](const VMSnapshot& s) { return s.isUpdateGuard(); });
}

AutomaticSnapshotResult takeUpdateGuardSnapshot(const VMBundle& bundle, std::optional<int32_t> runningPid,
                                                int64_t keep, const std::string& phaseTitle,
                                                const std::string& detail, SnapshotTime date) {
  AutomaticSnapshotResult result;
  // Taken before pruning: if this throws, no older snapshot has been deleted. The list is read
  // again afterwards, so the new one counts towards keep.
  result.taken = bundle.takeCrashConsistentSnapshot(runningPid, date, VMSnapshot::updateSuffix,
                                                    UpdateGuardPolicy::displayName(phaseTitle), detail);
  for (const auto& old : UpdateGuardPolicy::toPrune(bundle.snapshots(), keep)) {
    // A new snapshot whose name sorts below older ones (the clock went back) is never pruned.
    if (old == result.taken) continue;
    try {
      bundle.deleteSnapshot(old);
      result.pruned.push_back(old);
    } catch (const std::exception&) {
      // Left in place; a later request prunes it.
    }
  }
  return result;
}

namespace UpdateGuardResponder {
namespace {

std::string valueOr(const std::map<std::string, std::string>& info, const std::string& key, const std::string& fallback) {
  auto it = info.find(key);
  // The fallback stands in for a missing key only; a key with an empty value gives the empty text.
  return it == info.end() ? fallback : it->second;
}

}  // namespace

Outcome handle(const UpdateGuardRunner& runner, int32_t pid, const std::map<std::string, std::string>& info,
               SnapshotTime now, notify::DistributedNotificationCenter& center) {
  const VMBundle bundle = runner.bundle;
  std::string phase = valueOr(info, "phase", "other");
  bool running = runner.state == RunnerProcessState::running || runner.state == RunnerProcessState::paused;
  // Together with the next step this gives three cases: a softly paused runner yields the pid from
  // the request, a running one its own pid, and one paused otherwise none.
  std::optional<int32_t> statePid = runner.state == RunnerProcessState::running ? runner.pid : std::nullopt;
  // A runner paused by SIGSTOP is neither stopped again nor woken by the thaw.
  std::optional<int32_t> freezePid = runner.pausedSoftly ? std::optional<int32_t>(pid) : statePid;
  auto decision = UpdateGuardPolicy::decide(bundle.config.updateGuard, runner.disposable, running, phase,
                                            bundle.lastUpdateGuardSnapshotDate(), now);
  Outcome outcome;
  const std::string& vmName = bundle.config.name;
  if (!decision.take) {
    std::cerr << "kelto: " << vmName << " güncelleme öncesi yedek atlandı: " << decision.reason << "\n";
    // The last field is true here only for a manual request, while the branches below set it for
    // success and failure alike.
    outcome = Outcome{false, "", decision.reason, phase == "manual"};
  } else if (!runner.clonesSupported) {
    // Not tried: a backup is a clone, and this file system makes none.
    outcome = Outcome{false, "", vmName + ": güncelleme öncesi yedek alınamadı: " + CloneSupport::unsupportedText, true};
    std::cerr << "kelto: " << outcome.message << "\n";
  } else {
    try {
      // The snapshot is stamped with the time read here, not with the now that the decision used.
      auto result = takeUpdateGuardSnapshot(bundle, freezePid, bundle.config.updateGuardKeep,
                                            valueOr(info, "title", phase), valueOr(info, "detail", ""),
                                            std::chrono::system_clock::now());
      std::string message = vmName + ": güncelleme öncesi yedek alındı (" + result.taken.name + ")";
      if (!result.pruned.empty())
        message += ", " + std::to_string(result.pruned.size()) + " eski güncelleme yedeği silindi";
      outcome = Outcome{true, result.taken.name, message, true};
    } catch (const std::exception& e) {
      outcome = Outcome{false, "", vmName + ": güncelleme öncesi yedek alınamadı: " + e.what(), true};
    }
    std::cerr << "kelto: " << outcome.message << "\n";
  }
  // Reached from all three branches, since an exception from taking the snapshot is caught above
  // and turned into an outcome. seq is echoed from the request, or sent as 0 if it had none.
  center.post(GuestIPC::updateGuardResult, std::to_string(pid),
              notify::UserInfo{{"ok", std::string(outcome.ok ? "1" : "0")},
                               {"name", outcome.name},
                               {"message", outcome.message},
                               {"seq", valueOr(info, "seq", "0")}},
              true);
  return outcome;
}

uint64_t observe(notify::DistributedNotificationCenter& center, std::function<UpdateGuardRunner()> runner,
                 std::function<void(const Outcome&)> onResult, std::shared_ptr<runloop::DispatchQueue> queue) {
  // The handler keeps this bare pointer, so the center must outlive the observer registered here.
  auto* centre = &center;
  return center.addObserver(
      GuestIPC::updatePending, std::nullopt, std::move(queue),
      [centre, runner = std::move(runner), onResult = std::move(onResult)](const notify::DistributedNotification& note) {
        if (!note.object) return;
        auto pid = parseProcessID(*note.object);
        if (!pid) return;
        // Asked for at each notification, so the checks see the runner's state of the moment and
        // not the one at registration.
        UpdateGuardRunner current = runner();
        // A runner that is shutting down passes too and so gets an answer: handle does not count
        // it as running, and decide skips it. Requests that fail the checks here are dropped
        // without a reply.
        bool live = current.state == RunnerProcessState::running || current.state == RunnerProcessState::paused ||
                    current.state == RunnerProcessState::shuttingDown;
        if (!live || current.pid != *pid) return;
        // Only the runner itself may ask: its uid and pid as the bus knows them, not as the
        // message says.
        if (note.senderUID != ::getuid() || note.senderPID != *pid) return;
        Outcome outcome = handle(current, *pid, note.textUserInfo(), std::chrono::system_clock::now(), *centre);
        if (onResult) onResult(outcome);
      });
}

}  // namespace UpdateGuardResponder
}  // namespace kelto
