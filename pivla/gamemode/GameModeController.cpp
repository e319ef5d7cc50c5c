/*
 * Turns a set of reasons for game mode into effects on the window, the pointer, the overlay, the
 * power facts and the sound output. A one-second poll, the end of launched games and control
 * commands change the reasons in `state`, and apply() runs when `state.set` returns true. apply()
 * publishes the shared facts first, then brings full screen, overlay and pointer mode into line,
 * and records the result in `applied` last. Pointer events and program launches take their own
 * paths, through relativePointer() and submit(). The window controller is held weakly, so methods
 * that use it lock it and cope with its absence.
 */
#include "pivla/gamemode/GameModeController.h"
#include "base/Log.h"
#include "pivla/gamemode/GameModeShared.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/log/RunnerLog.h"
#include "pivla/window/GuestCursor.h"
#include "pivla/window/GuestWindowController.h"
#include "platform/defaults/UserDefaults.h"
#include "vmm/agent/AgentHostSession.h"

namespace pivla {

namespace {

const std::string kVMPrefix = "pivla.gameMode.";

// A stored value of another type, such as the number 1, counts as not stored and gives the
// fallback.
bool storedBool(const std::string& key, bool fallback) {
  auto value = UserDefaults::standard()->objectForKey(key);
  if (!value || !value->is_boolean()) return fallback;
  return value->get<bool>();
}

// A whole token as a decimal integer with an optional sign.
std::optional<int64_t> integerToken(const std::string& t) {
  if (t.empty()) return std::nullopt;
  size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  // Refuses a lone sign, and anything over 18 digits so that stoll cannot overflow: 18 nines are
  // still below the 64-bit limit of about 9.2e18.
  if (i == t.size() || t.size() - i > 18) return std::nullopt;
  for (size_t k = i; k < t.size(); ++k)
    if (t[k] < '0' || t[k] > '9') return std::nullopt;
  return std::stoll(t);
}

std::optional<double> doubleToken(const std::string& t) {
  // strtod skips leading white space by itself, so it has to be refused beforehand for the whole
  // token to count.
  if (t.empty() || std::isspace(static_cast<unsigned char>(t[0]))) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  // The number must reach the end of the token: "0.5" passes, "0.5x" stops at the x and is
  // refused.
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

std::string reasonList(const davoz::GameModeState& state, const char* open, const char* quote, const char* sep,
                       const char* close) {
  std::vector<std::string> names;
  for (auto r : state.reasons()) names.emplace_back(davoz::GameModeState::rawValue(r));
  // Sorted so that the same reasons give the same text whatever order the state lists them in.
  // With "(", "" , "," and ")" the names a and b become (a,b); no reasons give ().
  std::sort(names.begin(), names.end());
  std::string out = open;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? sep : "") + std::string(quote) + names[i] + quote;
  return out + close;
}

}  // namespace

std::shared_ptr<GameModeController> GameModeController::make(const std::shared_ptr<GuestWindowController>& gwc,
                                                             Parts parts) {
  auto c = std::shared_ptr<GameModeController>(new GameModeController(std::move(parts)));
  c->gwc = gwc;
  if (!c->parts_.facts) c->parts_.facts = std::make_shared<GameModeFacts>();
  // Needs `gwc` set already: vmPreference() builds its key from the window controller and would
  // otherwise read the bare prefix.
  c->state = davoz::GameModeState(c->vmPreference(), autoFullscreenPreference());
  c->installActions();
  return c;
}

std::string GameModeController::vmKey() const {
  auto c = gwc.lock();
  if (!c) return kVMPrefix;
  return kVMPrefix + c->info.bundlePath.value_or(c->info.name);
}

bool GameModeController::vmPreference() const { return storedBool(vmKey(), false); }

// Works without a controller. It reads the same entry as the member version only if `settings.vm`
// is the text vmKey() puts after the prefix: the bundle path, or the name where there is none.
bool GameModeController::vmPreference(const GameModeSettings& settings) {
  return storedBool(kVMPrefix + settings.vm, false);
}

bool GameModeController::autoFullscreenPreference() { return storedBool(kAutoFullscreen, true); }
bool GameModeController::overlayPreference() { return storedBool(kOverlay, false); }

bool GameModeController::hasGamepadDevice() const { return parts_.usb && parts_.usb->hasGamepad(); }

void GameModeController::install() {
  // The view and the timer get weak references, so neither keeps the controller alive.
  // shared_from_this() needs an owning shared_ptr, which is why this cannot be done in the
  // constructor.
  std::weak_ptr<GameModeController> weak = std::static_pointer_cast<GameModeController>(shared_from_this());
  auto c = gwc.lock();
  if (c && c->view) {
    c->view->setRelativePointer(weak);
  }
  // Looked at once, here: without a gamepad device at this moment install() makes no bridge.
  if (hasGamepadDevice()) pads = GamepadBridge::make(parts_.usb);
  if (auto* host = exe()) host->start();
  pollTimer = runloop::Timer::scheduled(1.0, true, [weak](runloop::Timer&) {
    if (auto self = weak.lock()) self->poll();
  });
  base::logInfo(base::LogTag::game, std::string("hazır: tercih=") + boolText(vmPreference()) +
      " USB göreli fare=" + (hasGamepadDevice() ? "var" : "yok"));
}

GameRunHost* GameModeController::exe() {
  if (!exeMade_) {
    // Set before the factory is called, so a call back into exe() from there gets null instead of
    // recursing. A null result is remembered too and not asked for again.
    exeMade_ = true;
    exe_ = parts_.runHosts->makeRunHost(*this);
  }
  return exe_.get();
}

void GameModeController::poll() {
  const bool want = parts_.seamless->fullscreenAppShown();
  const bool has = state.reasons().count(Reason::fullscreenApp) > 0;
  // Refused inside the state unless the VM allows it; the next tick asks again.
  if (want != has && state.set(Reason::fullscreenApp, want)) apply();
  // Runs on every tick, because capture, mouse readiness and the guest's cursor visibility can
  // change without any change of reasons.
  updateRelative();
}

void GameModeController::apply() {
  const bool active = state.active();
  parts_.facts->suppressesAutoPause = active;
  // The new value is stored before the power evaluation runs, so that it sees the current fact;
  // the old value returned by exchange limits the evaluation to real changes.
  const bool oldSaver = parts_.facts->suppressesBatterySaver.exchange(active);
  if (oldSaver != active) parts_.host->reevaluatePower();
  parts_.host->audioLatency(active);
  auto c = gwc.lock();
  if (c && c->view) c->view->remapper.suppressWindowsKey = active;
  // `applied` still holds the effects of the previous run here, so another reason arriving while
  // that full-screen effect is in force does not toggle the window again.
  if (applied.fullscreen != active) setFullScreen(active);
  setOverlay(active && overlayPreference());
  updateRelative();
  base::logInfo(base::LogTag::game, std::string("Oyun modu ") +
      (active ? "açık " + reasonList(state, "(", "", ",", ")") : std::string("kapalı")));
  if (c && c->toast) {
    if (active) {
      c->toast->show("Oyun modu — bırakmak için", "gamecontroller", {"⌃", "⌥"}, 3.0, false);
    } else {
      c->toast->show("Oyun modu kapandı", "gamecontroller", {}, 1.5, false);
    }
  }
  applied = active ? davoz::GameModeEffects::gaming : davoz::GameModeEffects::normal;
}

void GameModeController::setFullScreen(bool on) {
  auto c = gwc.lock();
  if (!c || !c->win) return;
  if (on) {
    const bool seamless = parts_.seamless->active();
    if (seamless || c->isFullScreen() || !c->win->isVisible()) return;
    // Stays false if the window was full screen beforehand, so the end of game mode leaves such a
    // window alone.
    enteredFullScreen = true;
    c->win->toggleFullScreen();
  } else {
    // Only a full screen that game mode entered is left again.
    if (!enteredFullScreen) return;
    enteredFullScreen = false;
    // If the user has already left full screen, a toggle would enter it again; only the flag is
    // cleared then.
    if (c->isFullScreen()) c->win->toggleFullScreen();
  }
}

void GameModeController::setOverlay(bool show) {
  if (show) {
    if (overlay) return;
    auto c = gwc.lock();
    if (!c || !c->view) return;
    std::weak_ptr<GameModeController> weak = std::static_pointer_cast<GameModeController>(shared_from_this());
    overlay = GameOverlay::make(
        c->view,
        [weak] {
          auto self = weak.lock();
          return self ? self->meter : davoz::FrameRateMeter(1.0);
        },
        [gwc = gwc] {
          // Captures a copy of the weak window pointer, not the controller; once the window is
          // gone the count is asked for with a null board.
          auto c = gwc.lock();
          return GameOverlay::machinePresentCount(c ? boardOf(c->hooks()).get() : nullptr);
        });
  } else {
    if (!overlay) return;
    overlay->remove();
    overlay.reset();
  }
}

bool GameModeController::wantsRelative() const {
  if (!state.active()) return false;
  auto c = gwc.lock();
  if (!c || !c->view || !c->view->captured() || c->view->screenTakenOver()) return false;
  if (!parts_.usb || !parts_.usb->relativeMouseReady()) return false;
  // With the host drawing the guest's cursor, relative motion only while the guest hides it.
  const auto& policy = c->cursor().policy;
  // Until a cursor policy is both requested and received, the guest's visibility is unknown and
  // capture with a ready mouse is enough.
  if (policy.requested && policy.received) return !policy.guestVisible;
  return true;
}

void GameModeController::updateRelative() {
  const bool want = wantsRelative();
  if (want == relativeActive) return;
  relativeActive = want;
  // Starts each stretch afresh, so movement left over from the previous one does not reach the
  // guest.
  accumulator.reset();
  parts_.host->associateMouse(!want);
  base::logInfo(base::LogTag::game, std::string("göreli fare ") + (want ? "açık" : "kapalı"));
}

bool GameModeController::relativePointer(const ui::NSEvent& event, uint8_t buttons) {
  if (!relativeActive || !parts_.usb) return false;
  // The mouse's own movement, which goes on while it is detached from the cursor.
  const auto steps = accumulator.add(event.deltaX, event.deltaY);
  const bool motionEvent = event.type == ui::NSEventType::mouseMoved ||
                           event.type == ui::NSEventType::leftMouseDragged ||
                           event.type == ui::NSEventType::rightMouseDragged;
  if (!steps.empty()) {
    for (const auto& s : steps) parts_.usb->sendRelative(s.dx, s.dy, buttons, 0);
  } else if (!motionEvent) {
    // A click or release without movement still needs a report to carry the button state. A listed
    // motion event too small for a step sends nothing.
    parts_.usb->sendRelative(0, 0, buttons, 0);
  }
  // Both times are in seconds, so 0.004 s is recorded as 4 ms. A zero timestamp is skipped, as it
  // would count the whole uptime as latency.
  if (overlay && event.timestamp > 0) meter.latency((uptimeSeconds() - event.timestamp) * 1000);
  return true;
}

void GameModeController::gameEnded(int64_t seq) {
  // An unknown or repeated number changes nothing, and the reason stays until the last game ends:
  // with 3 and 5 running, the end of 3 keeps it and the end of 5 withdraws it.
  if (runningGames.erase(seq) == 0 || !runningGames.empty()) return;
  if (state.set(Reason::gameLaunch, false)) apply();
}

bool GameModeController::agentReady() const {
  auto v = parts_.agent ? parts_.agent->guestVersion() : std::nullopt;
  return v && *v >= 4;
}

void GameModeController::submit(const davoz::ExeRunRequest& request) {
  auto* host = exe();
  if (!host) {
    base::logInfo(base::LogTag::game, "program çalıştırıcı yok: " + request.macPath);
    return;
  }
  // Both the session and a guest agent of version 4 or later are needed to dispatch at once;
  // otherwise the request is queued with the host.
  if (host->sessionSeen() && agentReady()) {
    host->dispatch(request);
  } else {
    host->enqueue(request);
  }
}

std::string GameModeController::statusLine() const {
  auto c = gwc.lock();
  const bool hasUSB = parts_.usb != nullptr;
  std::string vendor = "-";
  if (pads && pads->current() && pads->current()->vendorName()) vendor = *pads->current()->vendorName();
  return std::string("[oyun] durum: etkin=") + boolText(state.active()) +
         " nedenler=" + reasonList(state, "[", "\"", ", ", "]") + " göreli=" + boolText(relativeActive) +
         " fareHazır=" + boolText(hasUSB && parts_.usb->relativeMouseReady()) +
         " gamepad=" + boolText(hasUSB && parts_.usb->hasGamepad()) +
         " autoPauseBastır=" + boolText(parts_.facts->suppressesAutoPause) +
         " pilBastır=" + boolText(parts_.facts->suppressesBatterySaver) +
         " winTuşuYok=" + boolText(c && c->view && c->view->remapper.suppressWindowsKey) +
         " tamEkran=" + boolText(c && c->isFullScreen()) + " denetleyici=" + vendor;
}

void GameModeController::handleControl(const std::vector<std::string>& t) {
  auto& g = *this;
  // A missing subcommand, like an unknown one, changes nothing and just logs the status line at
  // the end.
  const std::string sub = t.size() >= 2 ? t[1] : "status";
  const bool v = t.size() >= 3 && t[2] == "1";
  auto c = g.gwc.lock();
  if (sub == "on" || sub == "off") {
    if (g.state.set(Reason::manual, sub == "on")) g.apply();
  } else if (sub == "fullscreen") {
    // Holds only until the next poll() if the seamless side reports otherwise.
    if (g.state.set(Reason::fullscreenApp, v)) g.apply();
  } else if (sub == "overlay") {
    // Stored first, because overlayPreference() reads it back on the next line; outside game mode
    // only the preference changes.
    UserDefaults::standard()->set(v, kOverlay);
    g.setOverlay(g.state.active() && overlayPreference());
  } else if (sub == "capture") {
    if (c && c->view) c->view->setCaptured(v);
  } else if (sub == "rel") {
    if (t.size() == 4) {
      auto dx = integerToken(t[2]), dy = integerToken(t[3]);
      // integerToken() allows 18 digits, so 3000000000 parses but is dropped here instead of being
      // cut down to an int.
      if (dx && dy && g.parts_.usb && *dx >= INT32_MIN && *dx <= INT32_MAX && *dy >= INT32_MIN && *dy <= INT32_MAX)
        g.parts_.usb->sendRelative(int(*dx), int(*dy), 0, 0);
    }
  } else if (sub == "pad") {
    davoz::GamepadReport r;
    if (t.size() >= 3) {
      auto b = integerToken(t[2]);
      // Unsigned: a plus sign is allowed, a minus sign is not.
      if (b && t[2][0] != '-' && *b <= 0xFFFF) r.buttons = uint16_t(*b);
    }
    if (t.size() >= 4) {
      if (auto x = doubleToken(t[3])) r.lx = davoz::GamepadReport::axis(float(*x), false);
    }
    if (g.parts_.usb) g.parts_.usb->sendGamepad(r);
  } else if (sub == "run") {
    if (t.size() >= 3) {
      const bool elevate = t.size() >= 4 && t[3] == "elevate";
      davoz::ExeRunRequest request(c ? c->info.name : std::string(), c ? c->info.bundlePath : std::nullopt, t[2], "",
                                   elevate ? davoz::ExeElevation::always : davoz::ExeElevation::automatic, true,
                                   secondsSince1970());
      g.submit(request);
    }
  }
  base::logLine(g.statusLine());
}

}  // namespace pivla
