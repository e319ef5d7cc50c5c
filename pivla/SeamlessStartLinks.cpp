/*
 * Plays three roles for the seamless start, which attachSeamless hands the same object for: the
 * window, the agent and the system. Window calls lock the weak controller first, and the local
 * pointer keeps it alive until the call ends; with no controller they return null or defaults, or
 * do nothing. Agent queries go to the slot at the time of the call.
 */
#include "pivla/SeamlessStartLinks.h"

#include "pivla/agent/AgentBridgeSlot.h"
#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/window/GuestView.h"
#include "pivla/window/GuestWindowController.h"
#include "platform/workspace/Workspace.h"
#include "vmm/agent/AgentHostSession.h"
#include "vmm/runner/BootSplash.h"

namespace pivla {

// The flag is fixed here: a bridge put in the slot later is seen by guestVersion(), while bridge()
// still answers false.
SeamlessStartLinks::SeamlessStartLinks(const std::shared_ptr<GuestWindowController>& controller,
                                       const AgentBridgeSlot& agent)
    : controller_(controller), agent_(agent), bridge_(agent.get() != nullptr) {}

std::shared_ptr<ui::NSWindow> SeamlessStartLinks::vmWindow() const {
  auto c = controller_.lock();
  return c ? c->win : nullptr;
}

std::string SeamlessStartLinks::vmName() const {
  auto c = controller_.lock();
  return c ? c->info.name : std::string();
}

// An expired controller locks to a null pointer, so the menu target becomes null with it.
std::shared_ptr<ui::NSObject> SeamlessStartLinks::menuTarget() const { return controller_.lock(); }

void SeamlessStartLinks::focusGuestView() {
  if (auto c = controller_.lock()) c->win->makeFirstResponder(c->view);
}

void SeamlessStartLinks::applyViewMode(bool resetRestore) {
  if (auto c = controller_.lock()) c->applyViewMode(resetRestore);
}

void SeamlessStartLinks::scheduleUserDisplayResolution() {
  if (auto c = controller_.lock()) c->scheduleAutoResolution(WindowResolution::Trigger::userDisplaySetting);
}

bool SeamlessStartLinks::ready() const { return agent_.ready(); }

std::optional<int64_t> SeamlessStartLinks::guestVersion() const {
  auto b = agent_.get();
  // No bridge, no session and no version known yet all give the caller the same empty answer.
  if (!b || !b->session()) return std::nullopt;
  auto v = b->session()->guestVersion();
  return v ? std::optional<int64_t>(*v) : std::nullopt;
}

davoz::DisplayQuality SeamlessStartLinks::displayQuality() const {
  auto c = controller_.lock();
  return c ? c->displaySettings().quality() : davoz::DisplayQuality();
}

bool SeamlessStartLinks::diskPartitioned(const std::string& path) const {
  return davoz::BootSplashPolicy::diskPartitioned(path);
}

bool SeamlessStartLinks::reduceMotion() const {
  return workspace::Workspace::shared()->accessibilityDisplayShouldReduceMotion();
}

}  // namespace pivla
