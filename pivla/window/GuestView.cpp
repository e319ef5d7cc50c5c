/*
 * Turns the host's key, mouse and wheel events into guest input and puts the guest's frames on a
 * layer. Ordinary keys pass through the remapper, whose events reach sendKey and from there the
 * device picked for each one. Frames pass a gate before show puts them up. The rectangle that
 * relayout fits the picture into is also the one sendPointer measures the mouse against, so
 * picture and pointer stay in step. The capture flag ties the two halves together: it decides
 * where Command keys go and whether relative motion is tried.
 */
#include "pivla/window/GuestView.h"

#include <cmath>

#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"
#include "vmm/input/PointerMapping.h"

namespace pivla {

namespace {

namespace Flag = ui::NSEventModifierFlag;

// Mac virtual key codes of the modifier keys.
constexpr uint16_t kRightCommand = 54, kLeftCommand = 55, kLeftShift = 56, kCapsLock = 57,
                   kLeftOption = 58, kLeftControl = 59, kRightShift = 60, kRightOption = 61,
                   kRightControl = 62;
// The device-dependent bits of each Command key in the modifier flags.
constexpr ui::NSEventModifierFlags kLeftCommandBit = 0x08, kRightCommandBit = 0x10;
// A guest key code, not a Mac one: among the Mac codes above the same 58 is left Option.
constexpr uint16_t kGuestCapsLock = 58;
// The time between the press and the release of one Caps Lock tap, 30 ms.
constexpr double kCapsTapSeconds = 0.030;

std::shared_ptr<const graphics::CGImage> imageOf(const ui::NSImage& image) {
  return graphics::CGImage::create(image.pixelsWide(), image.pixelsHigh(), image.bytesPerRow(),
                                   graphics::PixelLayout::bgrx, image.bytes());
}

}  // namespace

// The layer is turned on here because show and relayout use it without a null check.
std::shared_ptr<FrameView> FrameView::make(CGRect frame) {
  auto view = std::shared_ptr<FrameView>(new FrameView());
  view->init(frame);
  view->setWantsLayer(true);
  return view;
}

// A set snapshot function decides alone, even when it returns null; the layer's contents are read
// only without one, and only when they hold an image.
std::shared_ptr<const graphics::CGImage> FrameView::currentImage() const {
  if (surfaceSnapshot) return surfaceSnapshot();
  if (auto l = layer()) {
    if (auto* image = std::get_if<std::shared_ptr<ui::NSImage>>(&l->contents()); image && *image) {
      return imageOf(**image);
    }
  }
  return nullptr;
}

// Flipped, the view has its origin at the top left, so y grows downwards in the pointer mapping.
// The picture view starts at full size and takes its fitted place at the next relayout.
std::shared_ptr<GuestView> GuestView::make(CGRect frame, bool macShortcuts) {
  auto view = std::shared_ptr<GuestView>(new GuestView(macShortcuts));
  view->init(frame);
  view->setFlipped(true);
  view->setWantsLayer(true);
  view->layer()->backgroundColor = ui::NSColor::black();
  view->screen = FrameView::make(CGRect(0, 0, frame.width(), frame.height()));
  view->addSubview(view->screen);
  return view;
}

// MARK: keys

std::optional<uint16_t> GuestView::linuxCode(uint16_t mac) const {
  // The host keyboard's kind is read per key: an ISO one has the section and 102nd keys.
  return davoz::HostKeyboard::linuxKeyCode(mac, ui::currentKeyboardLayoutType() == ui::KeyboardLayoutType::ISO);
}

void GuestView::keyPressed() {
  if (auto watcher = keyPresses_.lock()) watcher->keyPressed();
}

void GuestView::sendKeys(const std::vector<KeyEvent>& events) {
  for (const auto& e : events) sendKey(e.code, e.down);
}

// Built anew for each event, so a virtio driver that comes up or goes away counts from the next
// event on.
davoz::InputRoute::Board GuestView::board(const std::shared_ptr<GuestInputDevice>& virtio) const {
  return {virtio != nullptr, virtio && virtio->driverReady(), usb != nullptr};
}

// An empty choice gives null, and callers then drop the event. The one USB device serves both as
// keyboard and as tablet.
GuestInputDevice* GuestView::routed(const std::optional<davoz::InputRoute::Device>& to,
                                    const std::shared_ptr<GuestInputDevice>& virtio) const {
  if (!to) return nullptr;
  return *to == davoz::InputRoute::Device::virtio ? virtio.get() : usb.get();
}

// The key is noted before a device is looked for, so the record of held keys does not depend on
// whether a device took the event.
void GuestView::sendKey(uint16_t code, bool down) {
  held.note(code, down);
  if (auto* device = routed(route_.key(code, down, board(kbd)), kbd))
    davoz::HVPerf::measure(perf, &davoz::HVPerf::Counters::input, [&] { device->sendKey(code, down); });
}

// The releases go through sendKey and so are noted and routed like any other, but the remapper is
// not told; its own state is reset when capture ends.
void GuestView::releaseHeldKeys() {
  for (uint16_t code : held.releaseAll()) sendKey(code, false);
}

void GuestView::keyDown(const ui::NSEvent& event) {
  keyPressed();
  // One press in the guest however long the key is held: the guest repeats on its own.
  if (event.isARepeat) return;
  // Command matters to the filter together with capture: the shortcuts of a captured view are
  // taken earlier, by the event monitor.
  const bool command = (event.modifierFlags & Flag::command) != 0;
  if (!uncapturedCmd.shouldForward(event.keyCode, true, captured_, command)) return;
  sendKeys(remapper.key(event.keyCode, linuxCode(event.keyCode), true));
}

// Command may have been let go since the press, so its present state is not passed on; the filter
// gets false here.
void GuestView::keyUp(const ui::NSEvent& event) {
  if (!uncapturedCmd.shouldForward(event.keyCode, false, captured_, false)) return;
  sendKeys(remapper.key(event.keyCode, linuxCode(event.keyCode), false));
}

// A modifier event names the key but not its direction, which is read from the flags. Each Command
// key has a bit of its own: with both held, letting go of the left clears 0x08 while 0x10 stays,
// so the left one counts as released.
void GuestView::flagsChanged(const ui::NSEvent& event) {
  const auto flags = event.modifierFlags;
  switch (event.keyCode) {
    case kLeftCommand:
    case kRightCommand: {
      const bool down = (flags & (event.keyCode == kLeftCommand ? kLeftCommandBit : kRightCommandBit)) != 0;
      // A Command press stays with the Mac while not captured; its release always goes, so the
      // guest never keeps a key the remapper pressed.
      if (captured_ || !down) sendKeys(remapper.command(event.keyCode, down));
      break;
    }
    // The Mac reports a Caps Lock change as one event, not as a press and a release, so the guest
    // gets a whole tap for it.
    case kCapsLock:
      tapCapsLock();
      break;
    case kLeftShift:
    case kRightShift:
    case kLeftControl:
    case kRightControl:
    case kLeftOption:
    case kRightOption: {
      const auto generic = (event.keyCode == kLeftShift || event.keyCode == kRightShift) ? Flag::shift
                           : (event.keyCode == kLeftControl || event.keyCode == kRightControl)
                               ? Flag::control
                               : Flag::option;
      const bool down = (flags & generic) != 0;
      sendKeys(remapper.key(event.keyCode, linuxCode(event.keyCode), down));
      break;
    }
    default:
      break;
  }
  // Tested after the switch, so the guest has already received the modifier that completed the
  // chord when capture ends.
  if (captured_ && (flags & Flag::control) && (flags & Flag::option)) setCaptured(false);
}

// Returns before the release is sent. Both halves skip the remapper, and the pending one holds the
// view weakly so that it does not keep a closed view alive.
void GuestView::tapCapsLock() {
  sendKey(kGuestCapsLock, true);
  std::weak_ptr<GuestView> weak = std::static_pointer_cast<GuestView>(shared_from_this());
  runloop::DispatchQueue::main()->asyncAfter(kCapsTapSeconds, [weak] {
    if (auto view = weak.lock()) view->sendKey(kGuestCapsLock, false);
  });
}

// The monitor sees key events before the application dispatches them: returning the event lets it
// go on, returning nothing swallows it. It holds the view weakly because the application keeps the
// monitor until capture ends.
void GuestView::installMonitor() {
  std::weak_ptr<GuestView> weak = std::static_pointer_cast<GuestView>(shared_from_this());
  const auto mask = ui::NSEventMaskFromType(ui::NSEventType::keyDown) |
                    ui::NSEventMaskFromType(ui::NSEventType::keyUp);
  cmdMonitor_ = ui::NSApplication::shared().addLocalMonitorForEvents(
      mask, [weak](const ui::NSEvent& event) -> std::optional<ui::NSEvent> {
        auto view = weak.lock();
        if (!view || !view->captured_) return event;
        const bool command = (event.modifierFlags & Flag::command) != 0;
        // The remapper can still hold Command once the event's flag is clear, so either sign keeps
        // the event here.
        if (!command && !view->remapper.commandHeld()) return event;
        auto window = view->window();
        auto eventWindow = event.window.lock();
        if (window != eventWindow) return event;
        // Another window or a focused control inside this one keeps its own shortcuts.
        if (window && (!window->isKeyWindow() || window->firstResponder() != view)) return event;
        // While captured, Command shortcuts belong to the guest: the menus never see them.
        const bool down = event.type == ui::NSEventType::keyDown;
        if (down) {
          view->keyPressed();
          if (event.isARepeat) return std::nullopt;
        }
        // A swallowed event does not reach keyDown or keyUp, so the key is not sent twice.
        view->sendKeys(view->remapper.key(event.keyCode, view->linuxCode(event.keyCode), down));
        return std::nullopt;
      });
}

// The flag changes before anyone is told, so a listener that asks sees the new state and one that
// sets the same value again returns at once.
void GuestView::setCaptured(bool captured) {
  if (captured == captured_) return;
  captured_ = captured;
  if (cursorMirror) cursorMirror->captureChanged(*this, captured);
  if (!captured) {
    if (cmdMonitor_) ui::NSApplication::shared().removeMonitor(*cmdMonitor_);
    cmdMonitor_.reset();
    // Sends whatever events the remapper needs to return to its resting state, while the devices
    // are still reachable through sendKey.
    sendKeys(remapper.reset());
  } else {
    installMonitor();
    if (usb) {
      const bool hostCaps = (ui::NSApplication::shared().currentModifierFlags() & Flag::capsLock) != 0;
      // The guest's lock state is known here only through the USB keyboard's LEDs; without that
      // device or its report no tap is sent.
      if (auto leds = usb->keyboardLEDs(); leds && davoz::HostKeyboard::capsNeedsToggle(hostCaps, *leds)) {
        tapCapsLock();
      }
    }
  }
  if (onCaptureChange) onCaptureChange(captured);
  if (auto relative = relative_.lock()) relative->captureChanged(captured);
}

// MARK: pointer

void GuestView::press(uint8_t bit, const ui::NSEvent& event) {
  // Capture comes before the pointer event, so the click that starts it can already take the
  // relative road. During a screen takeover a click does not start capture.
  if (!screenTakenOver_) setCaptured(true);
  sendKeys(remapper.click());
  // Bit 1 is the left button and bit 2 the right: both held give 3, and letting go of the left
  // leaves 2.
  buttons |= bit;
  sendPointer(event);
}

void GuestView::mouseDown(const ui::NSEvent& event) { press(1, event); }
void GuestView::rightMouseDown(const ui::NSEvent& event) { press(2, event); }

void GuestView::mouseUp(const ui::NSEvent& event) {
  buttons &= uint8_t(~1);
  sendPointer(event);
}

void GuestView::rightMouseUp(const ui::NSEvent& event) {
  buttons &= uint8_t(~2);
  sendPointer(event);
}

void GuestView::sendPointer(const ui::NSEvent& event) {
  // A refused event, or a relative pointer that is gone, falls through to the absolute roads
  // below.
  if (captured_ && relativeSet_) {
    // The relative road takes the event itself when it can: timed only when it did.
    const uint64_t started = davoz::HVPerf::on(perf) ? davoz::HVPerf::now() : 0;
    auto relative = relative_.lock();
    if (relative && relative->relativePointer(event, buttons)) {
      davoz::HVPerf::add(perf, &davoz::HVPerf::Counters::input, davoz::HVPerf::now() - started);
      return;
    }
  }
  auto send = [&](int64_t x, int64_t y) {
    if (auto* device = routed(route_.pointer(buttons, board(tab)), tab))
      davoz::HVPerf::measure(perf, &davoz::HVPerf::Counters::input, [&] { device->sendPointer(x, y, buttons); });
  };
  // The takeover works in screen coordinates: a window at (100, 50) and an event at (20, 30) in it
  // give (120, 80). A test point is already a screen point and is used as it is.
  if (screenTakenOver_) {
    CGPoint at = testPointerScreen.value_or(event.locationInWindow);
    if (!testPointerScreen) {
      if (auto w = window()) at = CGPoint{w->frame().minX() + at.x, w->frame().minY() + at.y};
    }
    auto takeover = takeover_.lock();
    if (auto p = takeover ? takeover->absolutePointer(at) : std::nullopt) send(p->first, p->second);
    return;
  }
  const CGPoint local = convertPointFromView(event.locationInWindow, nullptr);
  CGRect r = fit.rect;
  // Written as a negated test so that a NaN size also falls back to the whole view.
  if (!(r.width() > 0 && r.height() > 0)) r = bounds();
  auto clamp01 = [](double v) { return std::isnan(v) ? 0.0 : std::min(1.0, std::max(0.0, v)); };
  // With the picture at x 100 and 800 wide, a pointer at 300 gives 0.25. One at 50, in the border,
  // is clamped to 0 and lands on the picture's edge.
  const double nx = r.width() > 0 ? clamp01((local.x - r.minX()) / r.width()) : 0;
  const double ny = r.height() > 0 ? clamp01((local.y - r.minY()) / r.height()) : 0;
  auto p = pointerLayout ? pointerLayout->map(nx, ny, guestW, guestH) : davoz::PointerMapping::map(nx, ny, std::nullopt);
  send(p.x, p.y);
}

void GuestView::scrollWheel(const ui::NSEvent& event) {
  const double dy = event.scrollingDeltaY;
  if (dy == 0 || std::isnan(dy)) return;
  // One event is one step whatever its size: deltas of 0.3 and 40 both give 1.
  const int64_t step = dy > 0 ? 1 : -1;
  // Asks for a device without going through route_, which follows keys and buttons.
  if (auto* device = routed(davoz::InputRoute::choose(board(tab)), tab))
    davoz::HVPerf::measure(perf, &davoz::HVPerf::Counters::input, [&] { device->sendWheel(step); });
}

void GuestView::viewDidMoveToWindow() {
  if (auto w = window()) {
    w->acceptsMouseMovedEvents = true;
    // Old areas go first, so moving between windows does not pile them up and deliver moves twice.
    removeAllTrackingAreas();
    ui::NSTrackingArea area;
    area.rect = bounds();
    area.options = ui::NSTrackingArea::mouseMoved | ui::NSTrackingArea::cursorUpdate |
                   ui::NSTrackingArea::activeInKeyWindow | ui::NSTrackingArea::inVisibleRect;
    area.owner = std::static_pointer_cast<ui::NSResponder>(shared_from_this());
    addTrackingArea(area);
  }
  // The new window may have another backing scale, which changes the fit even at the same size.
  relayout();
}

// MARK: pictures

void GuestView::noteGuestSize(int width, int height) {
  // Frames mostly repeat the size, so the layout work and the size callback are left for real
  // changes.
  if (width == guestW && height == guestH) return;
  guestW = width;
  guestH = height;
  // The pointer layout first: the controller's re-applied view mode may move the pointer.
  if (pointerLayout) pointerLayout->setDisplayed(width, height);
  // The fit is brought up to date before the callback, so its receiver finds the rectangle of the
  // new size.
  relayout();
  if (onGuestSizeChange) onGuestSizeChange(width, height);
}

void GuestView::show(const StashedFrame& frame) {
  // The size comes first, so the picture goes into a rectangle already fitted to it.
  noteGuestSize(frame.width, frame.height);
  Contents c;
  if (frame.surface) {
    screen->surfaceSnapshot = frame.snapshot;
    c.contents = frame.surface;
  } else {
    // Without this, currentImage would go on answering with the earlier surface.
    screen->surfaceSnapshot = nullptr;
    c.contents = frame.image;
  }
  // The new surface is raised before the old one is lowered. The same surface shown again is
  // skipped, so its count is raised once however many frames it brings.
  if (frame.surface != shownSurface_) {
    if (frame.surface) frame.surface->incrementUseCount();
    if (shownSurface_) shownSurface_->decrementUseCount();
    shownSurface_ = frame.surface;
  }
  screen->layer()->setContents(c.contents);
  // The same surface may come back with new pixels.
  if (frame.surface) screen->layer()->setContentsChanged();
  c.width = frame.width;
  c.height = frame.height;
  // Stored before the listeners run, so they can read it from the view as well.
  currentContents = c;
  if (onContents) onContents(c);
  if (auto takeover = takeover_.lock()) takeover->contentsShown(c);
}

void GuestView::setScreenTakeover(std::weak_ptr<ScreenTakeover> takeover) {
  takeover_ = std::move(takeover);
  screenTakenOver_ = true;
}

void GuestView::endScreenTakeover() {
  takeover_.reset();
  screenTakenOver_ = false;
}

void GuestView::setRelativePointer(std::weak_ptr<RelativePointer> relative) {
  relative_ = std::move(relative);
  // Stays set even when the object is gone; sendPointer then fails to lock it and uses the
  // absolute road.
  relativeSet_ = true;
}

void GuestView::setContents(const std::shared_ptr<ui::NSImage>& image) {
  if (!image) return;
  StashedFrame f{image, nullptr, image->pixelsWide(), image->pixelsHigh(), nullptr};
  // A frame the gate does not let through changes nothing in the view, not even the guest size.
  if (!gate.offer(f)) return;
  show(f);
}

void GuestView::showSurface(const Surface& surface, int width, int height, SnapshotFn snapshot) {
  if (!surface) return;
  StashedFrame f{nullptr, surface, width, height, std::move(snapshot)};
  if (!gate.offer(f)) return;
  show(f);
}

void GuestView::setPresentationSuspended(bool suspended) {
  // A frame held back takes the full path through show, so a size change that came while suspended
  // is reported now.
  if (auto stashed = gate.setSuspended(suspended)) show(*stashed);
}

std::shared_ptr<const graphics::CGImage> GuestView::picture() const {
  // A hidden or minimised window keeps the newest frame back; that one is what the guest shows.
  if (const auto& stash = gate.stashed()) {
    if (stash->image) return imageOf(*stash->image);
    if (stash->snapshot) {
      // A snapshot that yields nothing falls back to the picture on screen.
      if (auto image = stash->snapshot()) return image;
    }
  }
  return screen ? screen->currentImage() : nullptr;
}

void GuestView::setFrame(CGRect frame) {
  // The base class goes first because relayout and the covering views read the new bounds.
  NSView::setFrame(frame);
  relayout();
  for (auto& weak : covering_) {
    if (auto v = weak.lock()) v->setFrame(bounds());
  }
  for (auto& place : resizeFollowers_) place();
}

void GuestView::followResizes(std::function<void()> place) { resizeFollowers_.push_back(std::move(place)); }

void GuestView::addCoveringView(const std::shared_ptr<ui::NSView>& view) {
  view->setFrame(bounds());
  addSubview(view);
  covering_.push_back(view);
}

void GuestView::relayout() {
  // A resize can arrive before the picture view exists.
  if (!screen) return;
  double backing = 2;
  if (auto w = window()) {
    backing = w->backingScaleFactor();
  } else if (auto s = ui::NSScreen::mainScreen()) {
    backing = s->backingScaleFactor;
  }
  if (!(backing > 0)) backing = 2;
  auto layout = davoz::DisplayFit::layout(bounds().size, backing, guestW, guestH);
  // Both are compared because the picture's frame can differ from an unchanged fit, as when it
  // still has its starting size.
  if (layout == fit && screen->frame() == layout.rect) return;
  fit = layout;
  // The new place and filter take effect together and at once, never animated.
  ui::CATransaction::begin();
  ui::CATransaction::setDisableActions(true);
  screen->setFrame(layout.rect);
  // Whole screen pixels per guest pixel are drawn without interpolation.
  auto& layer = *screen->layer();
  switch (layout.filter) {
    case davoz::DisplayFit::Filter::nearest:
      layer.magnificationFilter = layer.minificationFilter = ui::kCAFilterNearest;
      break;
    case davoz::DisplayFit::Filter::linear:
      layer.magnificationFilter = layer.minificationFilter = ui::kCAFilterLinear;
      break;
    case davoz::DisplayFit::Filter::trilinear:
      // The trilinear filter is for shrinking, where it blends between smaller copies of the
      // picture; enlarging stays linear.
      layer.magnificationFilter = ui::kCAFilterLinear;
      layer.minificationFilter = ui::kCAFilterTrilinear;
      break;
  }
  layer.setNeedsDisplay();
  ui::CATransaction::commit();
}

}  // namespace pivla
