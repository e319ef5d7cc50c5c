#include "pivla/seamless/SeamlessHooks.h"

#include <iostream>

#include "pivla/control/SeamlessControl.h"
#include "pivla/seamless/CoherenceTestCommands.h"
#include "pivla/seamless/start/SeamlessStart.h"
#include "pivla/window/GuestWindowController.h"

namespace pivla {

namespace {

struct Installed {
  std::function<std::shared_ptr<GuestWindowController>()> windowController;
  // The auto-start's answer to "keep the VM window hidden after an agent loss".
  std::function<bool()> keepHidden;
  CoherenceController::Services services;
  std::shared_ptr<CoherenceController> controller;
  std::weak_ptr<GuestWindowController> madeFor;
};

Installed& installed() {
  static Installed state;
  return state;
}

}  // namespace

std::shared_ptr<CoherenceController> seamlessController() {
  auto& s = installed();
  auto wc = s.windowController ? s.windowController() : nullptr;
  if (!wc) return nullptr;
  // One controller per window controller, made on first use and kept with it.
  if (!s.controller || s.madeFor.lock() != wc) {
    s.controller = CoherenceController::make(wc, s.services);
    if (s.keepHidden) s.controller->keepWindowHiddenOnAgentLoss = s.keepHidden;
    s.madeFor = wc;
  }
  return s.controller;
}

namespace {

// The seamless start's view of the controller: empty members only, so a runner (or a test) that
// fills one keeps its own.
void bindController(seamless::SeamlessStartHost::Controller& c) {
  using Reason = CoherenceController::ExitReason;
  if (!c.active)
    c.active = [] {
      auto& s = installed();
      return s.controller && s.controller->active;
    };
  if (!c.starting)
    c.starting = [] {
      auto& s = installed();
      return s.controller && s.controller->starting;
    };
  if (!c.lastExitReason)
    c.lastExitReason = []() -> std::optional<Reason> {
      auto& s = installed();
      return s.controller ? s.controller->lastExitReason : std::nullopt;
    };
  if (!c.start)
    c.start = [] {
      if (auto ctl = seamlessController()) ctl->start();
    };
  if (!c.stop)
    c.stop = [](Reason reason, bool notifyGuest) {
      if (auto ctl = seamlessController()) ctl->stop(notifyGuest, reason);
    };
  if (!c.setKeepWindowHiddenOnAgentLoss)
    c.setKeepWindowHiddenOnAgentLoss = [](std::function<bool()> keep) {
      auto& s = installed();
      s.keepHidden = keep;
      if (s.controller) s.controller->keepWindowHiddenOnAgentLoss = keep;
    };
  if (!c.removeFailureBanner)
    c.removeFailureBanner = [] {
      if (auto& ctl = installed().controller) ctl->removeFailureBanner();
    };
  if (!c.holdsSavedPresentation)
    c.holdsSavedPresentation = [] {
      auto& ctl = installed().controller;
      return ctl && ctl->screenState.savedPresentation.has_value();
    };
}

}  // namespace

namespace {

// The control pipe's "coh" commands.
class SeamlessCommands final : public SeamlessControl {
 public:
  void command(const std::vector<std::string>& sub) override {
    if (sub.empty()) return;
    // The Dock menu belongs to the application, not to a seamless controller.
    if (sub[0] == "dockmenu") {
      CoherenceTestCommands::dockMenuCommand(sub);
      return;
    }
    auto c = seamlessController();
    if (!c) return;
    if (sub[0] == "on") {
      if (!c->active) c->start();
    } else if (sub[0] == "off") {
      if (c->active) c->stop(true, CoherenceController::ExitReason::user);
    } else {
      CoherenceTestCommands(c).testCommand(sub);
    }
  }
};

}  // namespace

std::shared_ptr<SeamlessControl> installSeamlessHooks(
    std::function<std::shared_ptr<GuestWindowController>()> windowController, GuestWindowHooks& window,
    CoherenceController::Services services) {
  auto& s = installed();
  s.windowController = std::move(windowController);
  s.services = std::move(services);
  s.controller.reset();
  seamless::setControllerBinder(bindController);
  window.coherenceActive = [] {
    auto& s = installed();
    return s.controller && s.controller->active;
  };
  window.startCoherence = [] {
    if (auto c = seamlessController()) c->start();
  };
  window.stopCoherence = [] {
    if (auto c = seamlessController()) c->stop(true, CoherenceController::ExitReason::user);
  };
  return std::make_shared<SeamlessCommands>();
}

}  // namespace pivla
