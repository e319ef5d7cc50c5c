#include "pivla/agent/UpdateGuard.h"

#include <unistd.h>

#include <cstdio>

#include "base/Log.h"
#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/log/RunnerLog.h"
#include "platform/runloop/DispatchQueue.h"

namespace pivla {

UpdateGuard::UpdateGuard(notify::DistributedNotificationCenter& center, SessionProvider sessions,
                         pid_t pid, uid_t uid, std::shared_ptr<GuestToastPoster> toasts)
    : center_(center), sessions_(std::move(sessions)), pid_(pid), uid_(uid), toasts_(std::move(toasts)) {}

std::shared_ptr<UpdateGuard> UpdateGuard::create(notify::DistributedNotificationCenter& center,
                                                 SessionProvider sessions, pid_t pid, uid_t uid,
                                                 std::shared_ptr<GuestToastPoster> toasts) {
  return std::shared_ptr<UpdateGuard>(new UpdateGuard(center, std::move(sessions), pid, uid, std::move(toasts)));
}

void UpdateGuard::installUpdateGuardResultObserver() {
  if (observer_) return;
  std::weak_ptr<UpdateGuard> weak = shared_from_this();
  observer_ = center_.addObserver(resultName, std::to_string(pid_), runloop::DispatchQueue::main(),
                                  [weak](const notify::DistributedNotification& note) {
                                    if (auto self = weak.lock()) self->handleUpdateGuardResult(note);
                                  });
}

void UpdateGuard::postGuestUpdatePending(davoz::UpdatePhase phase, const std::string& detail, int64_t seq,
                                         std::optional<int64_t> guestSeq) {
  installUpdateGuardResultObserver();
  const std::string key = std::to_string(seq);
  pending_[key] = Entry{phase == davoz::UpdatePhase::manual, guestSeq};
  base::logInfo(base::LogTag::update, "yedek isteniyor: " + davoz::title(phase) + " seq=" + key);
  center_.post(pendingName, std::to_string(pid_),
               {{"phase", davoz::toString(phase)}, {"title", davoz::title(phase)}, {"detail", detail}, {"seq", key}},
               true);
  std::weak_ptr<UpdateGuard> weak = shared_from_this();
  runloop::DispatchQueue::main()->asyncAfter(timeoutSeconds, [weak, key] {
    if (auto self = weak.lock()) self->updateGuardTimedOut(key);
  });
}

void UpdateGuard::requestManual() {
  ++manualSeq_;
  postGuestUpdatePending(davoz::UpdatePhase::manual, "", manualSeq_, std::nullopt);
}

void UpdateGuard::updateGuardTimedOut(const std::string& key) {
  auto it = pending_.find(key);
  if (it == pending_.end()) return;
  const Entry entry = it->second;
  pending_.erase(it);
  base::logInfo(base::LogTag::update, "Kontrol Merkezi yanıt vermedi (seq=" + key + ")");
  if (entry.manual) toast("Yedek alınamadı", "Kontrol Merkezi çalışmıyor; anlık görüntüyü oradan alın.");
  acknowledge(entry, false, "", "Kontrol Merkezi yanıt vermedi");
}

void UpdateGuard::handleUpdateGuardResult(const notify::DistributedNotification& note) {
  // Only this user's processes may answer, and only for this runner.
  if (note.senderUID != uid_ || note.object != std::to_string(pid_)) return;
  auto info = note.textUserInfo();
  if (info.empty()) return;
  auto seq = info.find("seq");
  if (seq == info.end()) return;
  auto it = pending_.find(seq->second);
  if (it == pending_.end()) return;
  const Entry entry = it->second;
  pending_.erase(it);
  const bool ok = info["ok"] == "1";
  const std::string name = info["name"];
  const std::string message = info["message"];
  base::logInfo(base::LogTag::update, "sonuç: " + std::string(ok ? "alındı" : "atlandı") + " " + name + " — " + message);
  if (ok) {
    toast("Güncelleme öncesi yedek alındı", name);
  } else if (entry.manual) {
    toast("Yedek alınmadı", message);
  }
  acknowledge(entry, ok, name, message);
}

void UpdateGuard::acknowledge(const Entry& entry, bool ok, const std::string& name, const std::string& detail) {
  if (!entry.guestSeq) return;
  auto session = sessions_ ? sessions_() : nullptr;
  if (!session || !session->isReady()) return;
  davoz::UpdateGuardMessage::Ack ack{*entry.guestSeq, ok, name, detail};
  (void)session->send(davoz::AgentMessage{davoz::AgentMessage::UpdateGuard{davoz::UpdateGuardMessage{ack}}});
}

void UpdateGuard::toast(const std::string& title, const std::string& body) {
  if (!toasts_) return;
  toasts_->postToast(davoz::GuestToast{toastID, "Tavrin", std::nullopt, title, body, std::nullopt});
}

}  // namespace pivla
