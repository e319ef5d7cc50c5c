/*
 * Gives the seamless start, the window and the control pipe one way to the same seamless
 * controller. SeamlessHooks makes that controller on demand and replaces it when the window
 * controller changes. Two adapters present it in the form their callers expect; both hold the
 * hooks weakly, so they may outlive them. Starting and stopping go through controller(), which may
 * make one, while the window's queries and the calls that matter only in seamless mode use made(),
 * so that asking creates nothing.
 */
#include "pivla/seamless/SeamlessHooks.h"

#include "pivla/seamless/CoherenceTestCommands.h"
#include "pivla/window/GuestWindowController.h"

namespace pivla {

SeamlessHooks::SeamlessHooks(std::function<std::shared_ptr<GuestWindowController>()> windowController,
                             CoherenceController::Parts parts)
    : windowController_(std::move(windowController)), parts_(std::move(parts)) {}

// madeFor_ is weak, so a window controller that has gone away compares unequal to the new one and
// leads to a new seamless controller. That one also receives the keeper stored earlier, which
// would otherwise be lost with its predecessor.
std::shared_ptr<CoherenceController> SeamlessHooks::controller() {
  auto wc = windowController_ ? windowController_() : nullptr;
  if (!wc) return nullptr;
  // One controller per window controller, made on first use and kept with it.
  if (!controller_ || madeFor_.lock() != wc) {
    controller_ = CoherenceController::make(wc, parts_);
    controller_->windowKeeper = keepHidden_;
    madeFor_ = wc;
  }
  return controller_;
}

class SeamlessHooks::StartControl final : public seamless::SeamlessModeControl {
 public:
  explicit StartControl(std::weak_ptr<SeamlessHooks> hooks) : hooks_(std::move(hooks)) {}

  bool active() const override {
    auto c = controller();
    return c && c->active;
  }
  bool starting() const override {
    auto c = controller();
    return c && c->starting;
  }
  std::optional<ExitReason> lastExitReason() const override {
    auto c = controller();
    return c ? c->lastExitReason : std::nullopt;
  }
  void start() override {
    if (auto c = controller()) c->start();
  }
  void stop(ExitReason reason, bool notifyGuest) override {
    if (auto c = controller()) c->stop(notifyGuest, reason);
  }
  // The keeper is stored before controller() is called, so a controller made by that very call
  // already has it; the assignment after it serves one that existed before.
  void keepWindowHiddenOnAgentLoss(std::weak_ptr<const seamless::HiddenWindowKeeper> keeper) override {
    auto s = hooks_.lock();
    if (!s) return;
    s->keepHidden_ = keeper;
    if (auto c = s->controller()) c->windowKeeper = std::move(keeper);
  }
  void removeFailureBanner() override {
    if (auto c = controller()) c->removeFailureBanner();
  }
  // Looks at controller_ directly: a controller that was never made cannot hold a saved
  // presentation, so none is made just to answer.
  bool holdsSavedPresentation() const override {
    auto s = hooks_.lock();
    return s && s->controller_ && s->controller_->screenState.savedPresentation.has_value();
  }

 private:
  std::shared_ptr<CoherenceController> controller() const {
    auto s = hooks_.lock();
    return s ? s->controller() : nullptr;
  }
  std::weak_ptr<SeamlessHooks> hooks_;
};

// weak_from_this gives a usable pointer only when a shared_ptr owns the hooks, as
// installSeamlessHooks arranges; otherwise the control would find no controller.
std::shared_ptr<seamless::SeamlessModeControl> SeamlessHooks::startControl() {
  return std::make_shared<StartControl>(weak_from_this());
}

// "on" and "off" do nothing when the mode is already as asked. Other words are passed on whole,
// with the sub-command still at index 0.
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
class WindowSeamlessLink final : public SeamlessWindowMode, public SeamlessActiveWindow {
 public:
  explicit WindowSeamlessLink(std::weak_ptr<SeamlessHooks> hooks) : hooks_(std::move(hooks)) {}
  // The window may ask this at any time, so it reads only a controller that already exists; none
  // means the mode is off.
  bool active() const override {
    auto s = hooks_.lock();
    return s && s->made() && s->made()->active;
  }
  void start() override {
    auto s = hooks_.lock();
    if (auto c = s ? s->controller() : nullptr) c->start();
  }
  // A stop from the window counts as the user's choice, and the guest is told of it.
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
    // Nothing needs doing while the mode is off.
    auto s = hooks_.lock();
    if (auto c = s ? s->made() : nullptr; c && c->active) c->screenParametersChanged();
  }
  // The window menu's minimise and zoom act on the key seamless window or the last foreground one.
  void command(const std::string& command) override {
    // Words other than the two below are ignored.
    auto s = hooks_.lock();
    auto c = s ? s->made() : nullptr;
    if (!c || !c->active) return;
    if (command == "minimize") c->commandActiveWindow(davoz::GuestWindowAction::minimize);
    else if (command == "maximize") c->commandActiveWindow(davoz::GuestWindowAction::maximize);
  }

 private:
  std::weak_ptr<SeamlessHooks> hooks_;
};

}  // namespace

// One link object fills both of the window's roles, so they share the same hooks. The link does
// not keep the hooks alive: the caller must hold the returned pointer for as long as seamless mode
// should work, or the window's calls quietly do nothing.
std::shared_ptr<SeamlessHooks> installSeamlessHooks(
    std::function<std::shared_ptr<GuestWindowController>()> windowController, GuestWindowHooks& window,
    CoherenceController::Parts parts) {
  auto hooks = std::make_shared<SeamlessHooks>(std::move(windowController), std::move(parts));
  auto link = std::make_shared<WindowSeamlessLink>(hooks);
  window.seamless = link;
  window.activeWindow = link;
  return hooks;
}

}  // namespace pivla
