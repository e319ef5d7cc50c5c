#include "pivla/seamless/SeamlessHooks.h"

#include "pivla/seamless/CoherenceTestCommands.h"
#include "pivla/window/GuestWindowController.h"

namespace pivla {

SeamlessHooks::SeamlessHooks(std::function<std::shared_ptr<GuestWindowController>()> windowController,
                             CoherenceController::Services services)
    : windowController_(std::move(windowController)), services_(std::move(services)) {}

std::shared_ptr<CoherenceController> SeamlessHooks::controller() {
  auto wc = windowController_ ? windowController_() : nullptr;
  if (!wc) return nullptr;
  // One controller per window controller, made on first use and kept with it.
  if (!controller_ || madeFor_.lock() != wc) {
    controller_ = CoherenceController::make(wc, services_);
    if (keepHidden_) controller_->keepWindowHiddenOnAgentLoss = keepHidden_;
    madeFor_ = wc;
  }
  return controller_;
}

void SeamlessHooks::bind(seamless::SeamlessStartHost::Controller& c) {
  using Reason = CoherenceController::ExitReason;
  std::weak_ptr<SeamlessHooks> weak = weak_from_this();
  if (!c.active)
    c.active = [weak] {
      auto s = weak.lock();
      return s && s->controller_ && s->controller_->active;
    };
  if (!c.starting)
    c.starting = [weak] {
      auto s = weak.lock();
      return s && s->controller_ && s->controller_->starting;
    };
  if (!c.lastExitReason)
    c.lastExitReason = [weak]() -> std::optional<Reason> {
      auto s = weak.lock();
      return s && s->controller_ ? s->controller_->lastExitReason : std::nullopt;
    };
  if (!c.start)
    c.start = [weak] {
      auto s = weak.lock();
      if (auto ctl = s ? s->controller() : nullptr) ctl->start();
    };
  if (!c.stop)
    c.stop = [weak](Reason reason, bool notifyGuest) {
      auto s = weak.lock();
      if (auto ctl = s ? s->controller() : nullptr) ctl->stop(notifyGuest, reason);
    };
  if (!c.setKeepWindowHiddenOnAgentLoss)
    c.setKeepWindowHiddenOnAgentLoss = [weak](std::function<bool()> keep) {
      auto s = weak.lock();
      if (!s) return;
      s->keepHidden_ = keep;
      if (s->controller_) s->controller_->keepWindowHiddenOnAgentLoss = keep;
    };
  if (!c.removeFailureBanner)
    c.removeFailureBanner = [weak] {
      auto s = weak.lock();
      if (s && s->controller_) s->controller_->removeFailureBanner();
    };
  if (!c.holdsSavedPresentation)
    c.holdsSavedPresentation = [weak] {
      auto s = weak.lock();
      return s && s->controller_ && s->controller_->screenState.savedPresentation.has_value();
    };
}

void SeamlessHooks::command(const std::vector<std::string>& sub) {
  if (sub.empty()) return;
  // The Dock menu belongs to the application, not to a seamless controller.
  if (sub[0] == "dockmenu") {
    CoherenceTestCommands::dockMenuCommand(sub);
    return;
  }
  auto c = controller();
  if (!c) return;
  if (sub[0] == "on") {
    if (!c->active) c->start();
  } else if (sub[0] == "off") {
    if (c->active) c->stop(true, CoherenceController::ExitReason::user);
  } else {
    CoherenceTestCommands(c).testCommand(sub);
  }
}

namespace {

// Seamless mode as the window drives it, over the run's hooks (nothing once they are gone).
class WindowSeamlessLink final : public SeamlessWindowMode {
 public:
  explicit WindowSeamlessLink(std::weak_ptr<SeamlessHooks> hooks) : hooks_(std::move(hooks)) {}
  bool active() const override {
    auto s = hooks_.lock();
    return s && s->made() && s->made()->active;
  }
  void start() override {
    auto s = hooks_.lock();
    if (auto c = s ? s->controller() : nullptr) c->start();
  }
  void stop() override {
    auto s = hooks_.lock();
    if (auto c = s ? s->controller() : nullptr) c->stop(true, CoherenceController::ExitReason::user);
  }
  // While seamless mode is on, the guest's display follows the Mac screens, not the VM window.
  std::optional<std::pair<int, int>> targetSize() const override {
    auto s = hooks_.lock();
    auto c = s ? s->made() : nullptr;
    auto t = c ? c->targetResolution() : std::nullopt;
    if (!t) return std::nullopt;
    return std::make_pair(int(t->width), int(t->height));
  }
  std::optional<int64_t> targetDpi() const override {
    auto s = hooks_.lock();
    auto c = s ? s->made() : nullptr;
    return c && c->active ? c->targetDpi() : std::nullopt;
  }
  // A new display quality reaches the layout, the size request and the configuration as a
  // screen change does.
  void displaySettingsChanged() override {
    auto s = hooks_.lock();
    if (auto c = s ? s->made() : nullptr; c && c->active) c->screenParametersChanged();
  }

 private:
  std::weak_ptr<SeamlessHooks> hooks_;
};

}  // namespace

std::shared_ptr<SeamlessHooks> installSeamlessHooks(
    std::function<std::shared_ptr<GuestWindowController>()> windowController, GuestWindowHooks& window,
    CoherenceController::Services services) {
  auto hooks = std::make_shared<SeamlessHooks>(std::move(windowController), std::move(services));
  window.seamless = std::make_shared<WindowSeamlessLink>(hooks);
  return hooks;
}

}  // namespace pivla
