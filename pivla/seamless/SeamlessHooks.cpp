#include "pivla/seamless/SeamlessHooks.h"

#include <iostream>

#include "pivla/control/ControlHooks.h"
#include "pivla/window/GuestWindowController.h"

namespace pivla {

namespace {

struct Installed {
  std::function<std::shared_ptr<GuestWindowController>()> windowController;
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
    s.madeFor = wc;
  }
  return s.controller;
}

void installSeamlessHooks(std::function<std::shared_ptr<GuestWindowController>()> windowController,
                          GuestWindowHooks& window, ControlHooks& control, CoherenceController::Services services) {
  auto& s = installed();
  s.windowController = std::move(windowController);
  s.services = std::move(services);
  s.controller.reset();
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
  control.coherence = [](const std::vector<std::string>& sub) {
    auto c = seamlessController();
    if (!c || sub.empty()) return;
    if (sub[0] == "on") {
      if (!c->active) c->start();
    } else if (sub[0] == "off") {
      if (c->active) c->stop(true, CoherenceController::ExitReason::user);
    } else {
      c->testCommand(sub);
    }
  };
}

}  // namespace pivla
