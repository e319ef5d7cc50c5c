/*
 * Polls SDL for game-controller events and turns them into a list of controllers, profile values
 * and notifications. The file-local singleton Service owns the SDL state, the list and the polling
 * timer. Asking for the list or starting discovery starts it, and from then on the timer calls
 * pumpEvents. That routes device events to open and close, and input events by instance id to
 * buttonChanged or axisChanged. Those update an element of the extended profile first and call the
 * handler only if its value changed, so a handler reads the new state.
 */
#include "platform/gamecontroller/GCController.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstdio>

#include "base/Log.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/runloop/Timer.h"

namespace gamecontroller {

namespace {

// SDL reports stick and trigger axes as −32768...32767 (y down) and 0...32767.
float stickValue(int16_t v) { return std::clamp(static_cast<float>(v) / 32767.0f, -1.0f, 1.0f); }
// Negative input clamps to 0, so a trigger can't report below rest; 16384 gives about 0.5.
float triggerValue(int16_t v) { return std::clamp(static_cast<float>(v) / 32767.0f, 0.0f, 1.0f); }

// How often the main run loop takes in SDL's events: at a pad's own report rate (125-250 Hz)
// while one is connected, and only often enough to notice a new one otherwise.
constexpr double kPollInterval = 1.0 / 125.0;
constexpr double kIdlePollInterval = 0.5;

}  // namespace

// One instance serves the process. sdlReady stays set once SDL is up, while started is cleared by
// shutdown, so a restart lists the pads again without initialising SDL a second time.
struct GCController::Service {
  bool sdlReady = false;
  bool started = false;
  bool monitorBackground = true;
  std::vector<std::shared_ptr<GCController>> list;
  std::shared_ptr<runloop::Timer> timer;

  static Service& shared() {
    static Service service;
    return service;
  }

  // A failure leaves sdlReady false, so the next start tries again. The hints come before
  // SDL_InitSubSystem because SDL reads the signal-handler hint while initialising.
  bool ensureSDL() {
    if (sdlReady) return true;
    // The process keeps its own signal handling; there is no SDL window whose focus would
    // otherwise gate joystick events.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
      base::logWarning(base::LogTag::gameController,
                       std::string("SDL could not start: ") + SDL_GetError());
      return false;
    }
    sdlReady = true;
    return true;
  }

  // Calling this again while started does nothing. When SDL fails, started stays false and no
  // timer is made.
  void start() {
    if (started || !ensureSDL()) return;
    started = true;
    // Controllers already present are listed at once, without a connect notification; their
    // device-added events are recognised later by instance id.
    for (int i = 0; i < SDL_NumJoysticks(); ++i) open(i, false);
    reschedule();
  }

  // Runs after every pump, so an unchanged interval must keep its timer; replacing it each time
  // would restart the countdown. The old timer is invalidated before the new one is made, leaving
  // a single one polling.
  void reschedule() {
    double interval = list.empty() ? kIdlePollInterval : kPollInterval;
    if (timer && timer->isValid() && timer->interval() == interval) return;
    if (timer) timer->invalidate();
    timer = runloop::Timer::scheduled(interval, true, [](runloop::Timer&) { GCController::pumpEvents(); });
  }

  std::shared_ptr<GCController> find(SDL_JoystickID id) {
    for (auto& c : list)
      if (c->instanceID_ == id) return c;
    return nullptr;
  }

  // deviceIndex is a position in SDL's current device list, not a lasting id. The instance id is
  // looked up before opening, so the device-added event for a pad listed by start ends here
  // instead of adding it twice.
  void open(int deviceIndex, bool announce) {
    if (!SDL_IsGameController(deviceIndex)) return;
    if (find(SDL_JoystickGetDeviceInstanceID(deviceIndex))) return;
    SDL_GameController* gc = SDL_GameControllerOpen(deviceIndex);
    if (!gc) return;
    std::shared_ptr<GCController> c(new GCController());
    c->handle_ = gc;
    c->instanceID_ = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(gc));
    if (const char* name = SDL_GameControllerName(gc); name && *name) c->vendorName_ = name;
    auto has = [gc](SDL_GameControllerButton b) { return SDL_GameControllerHasButton(gc, b) == SDL_TRUE; };
    auto hasAxis = [gc](SDL_GameControllerAxis a) { return SDL_GameControllerHasAxis(gc, a) == SDL_TRUE; };
    // Back, Guide and the stick buttons are optional and only decide which elements are created
    // below. Start isn't tested either: a pad without it still gets the profile, and its menu
    // button simply stays unpressed.
    bool extended = has(SDL_CONTROLLER_BUTTON_A) && has(SDL_CONTROLLER_BUTTON_B) && has(SDL_CONTROLLER_BUTTON_X) &&
                    has(SDL_CONTROLLER_BUTTON_Y) && has(SDL_CONTROLLER_BUTTON_LEFTSHOULDER) &&
                    has(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER) && has(SDL_CONTROLLER_BUTTON_DPAD_UP) &&
                    has(SDL_CONTROLLER_BUTTON_DPAD_DOWN) && has(SDL_CONTROLLER_BUTTON_DPAD_LEFT) &&
                    has(SDL_CONTROLLER_BUTTON_DPAD_RIGHT) && hasAxis(SDL_CONTROLLER_AXIS_LEFTX) &&
                    hasAxis(SDL_CONTROLLER_AXIS_LEFTY) && hasAxis(SDL_CONTROLLER_AXIS_RIGHTX) &&
                    hasAxis(SDL_CONTROLLER_AXIS_RIGHTY) && hasAxis(SDL_CONTROLLER_AXIS_TRIGGERLEFT) &&
                    hasAxis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
    if (extended) {
      c->extended_ = std::make_unique<GCExtendedGamepad>(has(SDL_CONTROLLER_BUTTON_BACK), has(SDL_CONTROLLER_BUTTON_GUIDE),
                                                         has(SDL_CONTROLLER_BUTTON_LEFTSTICK),
                                                         has(SDL_CONTROLLER_BUTTON_RIGHTSTICK));
      c->extended_->controller_ = c.get();
      // Start from the pad's present state, quietly: no handler can be set yet.
      for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; ++b)
        if (SDL_GameControllerGetButton(gc, static_cast<SDL_GameControllerButton>(b))) c->buttonChanged(b, true);
      for (int a = 0; a < SDL_CONTROLLER_AXIS_MAX; ++a)
        c->axisChanged(a, SDL_GameControllerGetAxis(gc, static_cast<SDL_GameControllerAxis>(a)));
    }
    list.push_back(c);
    if (announce) notify::NotificationCenter::defaultCenter().post(GCControllerDidConnectNotification, c.get());
  }

  // The local shared_ptr keeps the controller alive after it leaves the list, so observers get a
  // valid object and already see a list without it. An unknown id is ignored.
  void close(SDL_JoystickID id, bool announce) {
    auto it = std::find_if(list.begin(), list.end(), [id](const auto& c) { return c->instanceID_ == id; });
    if (it == list.end()) return;
    std::shared_ptr<GCController> c = *it;
    list.erase(it);
    if (c->extended_) c->extended_->valueChangedHandler = nullptr;
    SDL_GameControllerClose(static_cast<SDL_GameController*>(c->handle_));
    c->handle_ = nullptr;
    if (announce) notify::NotificationCenter::defaultCenter().post(GCControllerDidDisconnectNotification, c.get());
  }
};

GCController::~GCController() {
  if (extended_) extended_->controller_ = nullptr;
}

// Returns a copy, so a caller can loop over it while pads come and go, and its entries stay alive
// even after a disconnect.
std::vector<std::shared_ptr<GCController>> GCController::controllers() {
  Service& s = Service::shared();
  s.start();
  return s.list;
}

void GCController::pumpEvents() {
  Service& s = Service::shared();
  if (!s.started) return;
  SDL_Event e;
  // One event at a time, so a handler that looks at the list sees it as of its own event.
  while (SDL_PollEvent(&e) == 1) {
    switch (e.type) {
      // The field `which` changes meaning with the event type: a device index when a pad is added,
      // an instance id in the cases below.
      case SDL_CONTROLLERDEVICEADDED: s.open(e.cdevice.which, true); break;
      case SDL_CONTROLLERDEVICEREMOVED: s.close(e.cdevice.which, true); break;
      case SDL_CONTROLLERBUTTONDOWN:
      case SDL_CONTROLLERBUTTONUP:
        // The shared_ptr from find holds the controller until the handler returns, even if the
        // handler causes it to be closed.
        if (auto c = s.find(e.cbutton.which)) c->buttonChanged(e.cbutton.button, e.cbutton.state == SDL_PRESSED);
        break;
      case SDL_CONTROLLERAXISMOTION:
        if (auto c = s.find(e.caxis.which)) c->axisChanged(e.caxis.axis, e.caxis.value);
        break;
      default: break;
    }
  }
  // A handler or observer may have called shutdown during the loop; without this check a new timer
  // would bring the polling back.
  if (s.started) s.reschedule();
}

bool GCController::shouldMonitorBackgroundEvents() { return Service::shared().monitorBackground; }
void GCController::setShouldMonitorBackgroundEvents(bool monitor) { Service::shared().monitorBackground = monitor; }

void GCController::startWirelessControllerDiscovery(std::function<void()> completion) {
  Service::shared().start();
  // Queued rather than called here, so it can't run before this method returns to its caller. It
  // is queued even if SDL could not start.
  if (completion) runloop::DispatchQueue::main()->async(std::move(completion));
}

void GCController::stopWirelessControllerDiscovery() {}

// Each close erases the front entry, which ends the loop, and no disconnect notifications are
// posted. The timer goes first so that no poll follows.
void GCController::shutdown() {
  Service& s = Service::shared();
  if (s.timer) s.timer->invalidate();
  s.timer.reset();
  while (!s.list.empty()) s.close(s.list.front()->instanceID_, false);
  s.started = false;
}

void GCController::notify(GCControllerElement& element) {
  if (extended_ && extended_->valueChangedHandler) {
    // A copy: the handler may clear or replace itself.
    auto handler = extended_->valueChangedHandler;
    handler(*extended_, element);
  }
}

// Also called by open to load the initial state, when notify finds no handler and stays silent.
// Without a profile there is nothing to update.
void GCController::buttonChanged(int sdlButton, bool pressed) {
  if (!extended_) return;
  GCExtendedGamepad& g = *extended_;
  GCControllerButtonInput* button = nullptr;
  switch (sdlButton) {
    case SDL_CONTROLLER_BUTTON_A: button = &g.buttonA(); break;
    case SDL_CONTROLLER_BUTTON_B: button = &g.buttonB(); break;
    case SDL_CONTROLLER_BUTTON_X: button = &g.buttonX(); break;
    case SDL_CONTROLLER_BUTTON_Y: button = &g.buttonY(); break;
    case SDL_CONTROLLER_BUTTON_BACK: button = g.buttonOptions(); break;
    case SDL_CONTROLLER_BUTTON_GUIDE: button = g.buttonHome(); break;
    case SDL_CONTROLLER_BUTTON_START: button = &g.buttonMenu(); break;
    case SDL_CONTROLLER_BUTTON_LEFTSTICK: button = g.leftThumbstickButton(); break;
    case SDL_CONTROLLER_BUTTON_RIGHTSTICK: button = g.rightThumbstickButton(); break;
    case SDL_CONTROLLER_BUTTON_LEFTSHOULDER: button = &g.leftShoulder(); break;
    case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER: button = &g.rightShoulder(); break;
    case SDL_CONTROLLER_BUTTON_DPAD_UP:
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN:
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT:
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: {
      // SDL numbers the four directions consecutively as up, down, left, right, matching dpad_.
      // DPAD_LEFT is two past DPAD_UP and lands in dpad_[2]. The whole d-pad is reported as the
      // changed element, not the single direction.
      dpad_[sdlButton - SDL_CONTROLLER_BUTTON_DPAD_UP] = pressed;
      if (g.dpad().updateButtons(dpad_[0], dpad_[1], dpad_[2], dpad_[3])) notify(g.dpad());
      return;
    }
    default: return;  // paddles, touchpad, misc: not part of the profile
  }
  // The pointer is null for an optional button this pad lacks. A repeated state makes update
  // return false, so the handler isn't called twice for one press.
  if (button && button->update(pressed ? 1.0f : 0.0f)) notify(*button);
}

// SDL sends x and y as separate events, so sticks_ remembers the other axis and updateAxes gets a
// full pair. A diagonal move can therefore call the handler twice.
void GCController::axisChanged(int sdlAxis, int16_t value) {
  if (!extended_) return;
  GCExtendedGamepad& g = *extended_;
  switch (sdlAxis) {
    case SDL_CONTROLLER_AXIS_LEFTX:
    case SDL_CONTROLLER_AXIS_LEFTY:
    case SDL_CONTROLLER_AXIS_RIGHTX:
    case SDL_CONTROLLER_AXIS_RIGHTY: {
      bool isY = sdlAxis == SDL_CONTROLLER_AXIS_LEFTY || sdlAxis == SDL_CONTROLLER_AXIS_RIGHTY;
      // The profile's y axis points up; SDL's points down.
      sticks_[sdlAxis] = isY ? -stickValue(value) : stickValue(value);
      // SDL's stick axes are numbered 0 to 3 in the order of sticks_. Right y is 3, so base is 2
      // and the pair is sticks_[2] and sticks_[3].
      bool left = sdlAxis <= SDL_CONTROLLER_AXIS_LEFTY;
      GCControllerDirectionPad& stick = left ? g.leftThumbstick() : g.rightThumbstick();
      int base = left ? 0 : 2;
      if (stick.updateAxes(sticks_[base], sticks_[base + 1])) notify(stick);
      return;
    }
    case SDL_CONTROLLER_AXIS_TRIGGERLEFT:
      if (g.leftTrigger().update(triggerValue(value))) notify(g.leftTrigger());
      return;
    case SDL_CONTROLLER_AXIS_TRIGGERRIGHT:
      if (g.rightTrigger().update(triggerValue(value))) notify(g.rightTrigger());
      return;
    default: return;
  }
}

}  // namespace gamecontroller
