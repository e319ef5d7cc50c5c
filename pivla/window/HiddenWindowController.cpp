/*
 * Decides from the guest window's visibility whether the view's presentation is suspended, and
 * tracks whether an activity is held for the running machine. Both follow notifications delivered
 * on the main queue: window, application and seamless mode changes lead to update(), pause changes
 * to updateActivity(), and shutdown to endActivity(). State is read afresh each time, never taken
 * from the notification. Window and view are held weakly, so either may go first.
 */
#include "pivla/window/HiddenWindowController.h"
#include "pivla/log/RunnerNotifications.h"
#include "base/Log.h"
#include "pivla/window/GuestWindow.h"

#include <cstdio>

#include "pivla/window/GuestView.h"
#include "pivla/window/GuestWindowController.h"
#include "pivla/window/VMOverlayCoordinator.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

namespace pivla {


namespace {

constexpr const char* kCoherenceChanged = RunnerNotifications::coherenceChanged;
constexpr const char* kPauseChanged = RunnerNotifications::guestPauseChanged;
constexpr const char* kShuttingDown = RunnerNotifications::guestShuttingDown;
constexpr const char* kActivityReason = "Sanal makine çalışıyor";

}  // namespace

// Gives one reason or an empty list, since at most one activity is held at a time.
std::vector<std::string> HiddenWindowController::heldActivities() const {
  if (!activity_) return {};
  return {*activity_};
}

std::shared_ptr<HiddenWindowController> HiddenWindowController::make(bool napAllowed,
                                                                     const std::shared_ptr<ui::NSWindow>& win,
                                                                     const std::shared_ptr<GuestView>& view) {
  // init() calls weak_from_this(), which needs a shared_ptr already owning the object, so it runs
  // here and not in the constructor.
  auto c = std::shared_ptr<HiddenWindowController>(new HiddenWindowController());
  c->win_ = win;
  c->view_ = view;
  c->init(napAllowed);
  return c;
}

void HiddenWindowController::init(bool napAllowed) {
  napAllowed_ = napAllowed;
  auto& center = notify::NotificationCenter::defaultCenter();
  auto main = runloop::DispatchQueue::main();
  // The observers capture a weak pointer: a strong one would let the notification centre keep this
  // object alive, and its destructor, which removes them, would never run.
  std::weak_ptr<HiddenWindowController> weak = weak_from_this();
  auto onUpdate = [weak](const notify::Notification&) {
    if (auto c = weak.lock()) c->update();
  };
  const void* window = win_.lock().get();
  for (const char* name : {ui::NSWindowDidMiniaturizeNotification, ui::NSWindowDidDeminiaturizeNotification,
                           ui::NSWindowDidChangeOcclusionStateNotification}) {
    observers_.push_back(center.addObserver(name, window, main, onUpdate));
  }
  for (const char* name : {ui::NSApplicationDidHideNotification, ui::NSApplicationDidUnhideNotification,
                           kCoherenceChanged}) {
    observers_.push_back(center.addObserver(name, nullptr, main, onUpdate));
  }
  observers_.push_back(center.addObserver(kPauseChanged, nullptr, main, [weak](const notify::Notification&) {
    if (auto c = weak.lock()) c->updateActivity();
  }));
  observers_.push_back(center.addObserver(kShuttingDown, nullptr, main, [weak](const notify::Notification&) {
    if (auto c = weak.lock()) c->endActivity();
  }));
  // Nothing has been posted yet, so the starting state is worked out here. The activity goes first
  // because update() logs whether it is held.
  updateActivity();
  update();
}

HiddenWindowController::~HiddenWindowController() {
  for (auto token : observers_) notify::NotificationCenter::defaultCenter().removeObserver(token);
  endActivity();
}

davoz::HostWindowVisibility HiddenWindowController::currentVisibility() const {
  davoz::HostWindowVisibility v;
  auto w = win_.lock();
  // With the window gone there is nothing to ask, so fixed values stand in for its state.
  if (!w) {
    v.appHidden = false;
    v.miniaturized = false;
    v.ordered = false;
    v.occlusionVisible = true;
    v.coherenceActive = false;
    return v;
  }
  v.appHidden = ui::NSApplication::shared().isHidden();
  v.miniaturized = w->isMiniaturized();
  v.ordered = w->isVisible();
  v.occlusionVisible = w->occlusionStateVisible();
  // A delegate of another type casts to null, and hooksOf() then answers with no hooks, so both
  // tests below give false.
  const auto& hooks = GuestWindowController::hooksOf(std::dynamic_pointer_cast<GuestWindowController>(w->delegate()));
  // A pending automatic start keeps the window hidden on purpose: that is seamless mode too.
  v.coherenceActive = hooks.coherenceActive() || hooks.seamlessStartPending();
  return v;
}

void HiddenWindowController::update() {
  auto view = view_.lock();
  if (!view) return;
  const auto visibility = currentVisibility();
  const bool suspended = visibility.presentationSuspended();
  // Passed on at every call, even when unchanged; only the log line below waits for a change, so
  // repeated occlusion notifications don't fill the log.
  view->setPresentationSuspended(suspended);
  if (lastLogged_ == suspended) return;
  lastLogged_ = suspended;
  const std::string state =
      suspended ? "askıda (gizli: " + visibility.suspendReason().value_or("?") + ")" : std::string("açık");
  base::logInfo(base::LogTag::window, base::format("sunum %s atılan=%d etkinlik=%s", state.c_str(), view->gate.dropped(),
               activity_ ? "true" : "false"));
}

void HiddenWindowController::updateActivity() {
  auto w = win_.lock();
  const auto* pause =
      GuestWindowController::hooksOf(w ? std::dynamic_pointer_cast<GuestWindowController>(w->delegate()) : nullptr)
          .pause;
  // Without a window, a controller or a pause role, the guest counts as running.
  const bool paused = pause && pause->paused();
  if (!davoz::AppNapPolicy::shouldHold(napAllowed_, paused)) {
    endActivity();
    return;
  }
  // An activity already held is left as it is, so repeated calls don't stack and a single
  // endActivity() releases it.
  if (!activity_) activity_ = kActivityReason;
}

// Harmless when nothing is held, so shutdown, pause and the destructor can each call it in any
// order.
void HiddenWindowController::endActivity() {
  activity_.reset();
}

}  // namespace pivla
