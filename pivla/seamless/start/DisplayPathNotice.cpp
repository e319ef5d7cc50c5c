/*
 * Runs one delayed check of how the guest draws: scheduleAfterActivation queues it, and
 * checkDisplayPath reads the source, logs a slow path and may post the toast.
 */
#include "pivla/seamless/start/DisplayPathNotice.h"

#include <cstdio>

#include "base/Log.h"
#include "platform/runloop/DispatchQueue.h"

namespace pivla::seamless {

std::shared_ptr<DisplayPathNotice> DisplayPathNotice::make(std::weak_ptr<const Source> source,
                                                           GuestToastPoster* toasts) {
  return std::shared_ptr<DisplayPathNotice>(new DisplayPathNotice(std::move(source), toasts));
}

davoz::GuestToast DisplayPathNotice::toast() {
  davoz::GuestToast t;
  t.id = 7758952;
  t.app = "Tavrin";
  t.title = "Kesintisiz Mod yavaş görüntü yolunda";
  t.body =
      "Tavrin görüntü sürücüsü henüz etkin değil. Tavrin Araçları kurulumunu tamamlayıp Windows'u yeniden "
      "başlatın; pencereler o zaman akıcı ve tam çözünürlükte olur.";
  return t;
}

void DisplayPathNotice::scheduleAfterActivation() {
  std::weak_ptr<DisplayPathNotice> weak = weak_from_this();
  runloop::DispatchQueue::main()->asyncAfter(kDelay, [weak] {
    if (auto self = weak.lock()) self->checkDisplayPath();
  });
}

void DisplayPathNotice::checkDisplayPath() {
  auto source = source_.lock();
  // A source that is gone yields the default State, whose active is false, so the check ends just
  // as when seamless mode was left during the delay.
  State s = source ? source->displayPathState() : State{};
  if (!s.active) return;
  // A presenter with a size means the fast path is in use: nothing is logged or posted.
  if (s.presenter && s.presenterHasSize) return;
  const char* reason = s.presenter ? "VDisplay aygıtı var, sürücü etkin değil" : "VDisplay aygıtı yok";
  base::logInfo(base::LogTag::seamless, base::format("konuk VDisplay'de değil (%s): ramfb/virtio-gpu yolu — kare eşitlemesi kapalı, "
               "çözünürlük %dx%d sabit, sürükleme donmuş kareyle",
               reason, s.surfaceW, s.surfaceH));
  // The log line above repeats at each check on the slow path, but the toast needs a presenter
  // without a size and goes out once. With no presenter at all, only the log tells.
  if (!s.presenter || displayHintShown_) return;
  // Set even without a place to post: the notice is not shown later in this run either.
  displayHintShown_ = true;
  if (toasts_) toasts_->postToast(toast());
}

}  // namespace pivla::seamless
