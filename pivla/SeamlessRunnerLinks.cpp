/*
 * Looks up the seamless controller or the automatic start in the session on each query and keeps
 * neither, so a part made or dropped between two calls is noticed at the next one. While the part
 * is missing, queries answer false, an empty list, null or no value, and commands do nothing. The
 * introduction takes another path: it is built from the host and settings that attachSeamless
 * leaves in the wired parts.
 */
#include "pivla/SeamlessRunnerLinks.h"

#include "pivla/WindowRoles.h"
#include "pivla/WiredParts.h"
#include "pivla/seamless/start/CoherenceIntroController.h"
#include "pivla/seamless/start/SeamlessStartHost.h"
#include "pivla/seamless/CoherenceController.h"
#include "pivla/seamless/start/CoherenceAutoStart.h"
#include "pivla/session/RunnerSession.h"

namespace pivla {

bool SeamlessRunnerLinks::active() const {
  auto c = seamlessControllerOf(session_);
  return c && c->active;
}

bool SeamlessRunnerLinks::starting() const {
  auto c = seamlessControllerOf(session_);
  return c && c->starting;
}

void SeamlessRunnerLinks::reapplyLastList() {
  // A controller that is starting but not yet active is left alone.
  if (auto c = seamlessControllerOf(session_); c && c->active) c->applyWindowList();
}

std::vector<davoz::GuestWindowInfo> SeamlessRunnerLinks::dockWindows() const {
  auto c = seamlessControllerOf(session_);
  return c ? c->dockWindows() : std::vector<davoz::GuestWindowInfo>{};
}

bool SeamlessRunnerLinks::groupDockWindows() const {
  auto c = seamlessControllerOf(session_);
  return c && c->options.groupDockWindows;
}

std::shared_ptr<ui::NSImage> SeamlessRunnerLinks::windowIcon(int64_t id) const {
  auto c = seamlessControllerOf(session_);
  if (!c) return nullptr;
  // A lookup with find leaves the map unchanged for an unknown id.
  auto it = c->icons.find(id);
  return it == c->icons.end() ? nullptr : it->second;
}

void SeamlessRunnerLinks::focusWindow(int64_t id) {
  if (auto c = seamlessControllerOf(session_)) c->focusWindow(id);
}

void SeamlessRunnerLinks::openNewWindow(int64_t id) {
  if (auto c = seamlessControllerOf(session_)) c->openNewWindow(id);
}

bool SeamlessRunnerLinks::pending() const {
  auto& a = seamlessAutoStart(session_);
  return a && a->pending();
}

std::optional<std::pair<int, int>> SeamlessRunnerLinks::bootResolution() const {
  auto& a = seamlessAutoStart(session_);
  return a ? a->bootResolution() : std::nullopt;
}

void SeamlessRunnerLinks::showIntro() {
  auto& parts = wiredParts(session_);
  // attachSeamless stores the settings right after the host, so this check also covers the
  // dereference of the settings below.
  if (!parts.seamlessStartHost) return;
  auto& intro = session_.seamlessIntro();
  // The reference points at the session's own slot, so an introduction made here is reused next
  // time.
  if (!intro) intro = seamless::CoherenceIntroController::make(parts.seamlessStartHost, *parts.seamlessStartSettings);
  intro->showIntro(0);
}

void SeamlessRunnerLinks::windowRequested() {
  if (auto& a = seamlessAutoStart(session_)) a->showWindowRequested();
}

}  // namespace pivla
