#include "pivla/window/BootSplashController.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "pivla/log/RunnerNotifications.h"
#include "base/Log.h"
#include "pivla/window/GuestView.h"
#include "pivla/window/BootSplashSlot.h"
#include "pivla/window/PreviewWriter.h"
#include "pivla/window/VMOverlayCoordinator.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/runloop/Loop.h"

namespace pivla {

namespace {

constexpr const char* kAgentConnected = RunnerNotifications::agentConnected;

// Whether any pixel of the frame is brighter than near black: every pixel is looked at, since a
// single line of text can fall between the points of the sampling grid.
bool showsAnything(std::span<const uint8_t> pixels, int width, int height) {
  const uint64_t count = uint64_t(std::max(width, 0)) * uint64_t(std::max(height, 0));
  const uint64_t bytes = std::min<uint64_t>(count * 4, pixels.size() / 4 * 4);
  const uint8_t limit = davoz::BootFrame::defaultThreshold;
  for (uint64_t i = 0; i < bytes; i += 4)
    if (pixels[i] > limit || pixels[i + 1] > limit || pixels[i + 2] > limit) return true;
  return false;
}

std::string elapsedText(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f sn", seconds);
  return buf;
}

}  // namespace

double BootSplashController::now() { return double(runloop::Loop::current()->now()) / 1e9; }

std::shared_ptr<BootSplashController> BootSplashController::make(const std::string& name,
                                                                  const WindowSettings& settings, bool demo,
                                                                  PreviewWriter* preview) {
  return std::shared_ptr<BootSplashController>(new BootSplashController(name, settings, demo, preview));
}

std::shared_ptr<BootSplashController> BootSplashController::start(const std::shared_ptr<GuestView>& view,
                                                                   const std::string& name,
                                                                   const WindowSettings& settings, bool demo,
                                                                   PreviewWriter* preview,
                                                                   const std::shared_ptr<BootSplashSlot>& slot,
                                                                   std::function<bool()> agentReady,
                                                                   bool untilFirstPicture) {
  auto splash = make(name, settings, demo, preview);
  splash->untilFirstPicture_ = untilFirstPicture;
  splash->install(view, agentReady);
  if (slot) slot->set(splash);
  std::weak_ptr<BootSplashController> weak = splash;
  std::weak_ptr<BootSplashSlot> weakSlot = slot;
  splash->onHidden = [weak, weakSlot](Reason) {
    // The frame roads stop feeding a splash that left.
    auto s = weak.lock();
    if (auto held = weakSlot.lock(); s && held) held->clearIf(s);
  };
  return splash;
}

BootSplashController::BootSplashController(const std::string& name, const WindowSettings& settings, bool demo,
                                           PreviewWriter* preview)
    : decider_(now()), started_(now()), demo_(demo), preview_(preview) {
  const davoz::GuestOSHint guest = settings.guest;
  consoleRule_ = settings.splash.console;
  decider_ = davoz::BootSplashDecider(started_, interval, settings.splash.timeout, 2, 2.0,
                                      consoleRule_ ? std::optional<double>(consoleRule_->hold) : std::nullopt,
                                      settings.splash.displayGrace);
  view_ = vmbrand::BootSplashView::make(name, guest.splashStatus());
}

BootSplashController::~BootSplashController() {
  if (timer_) timer_->invalidate();
  if (observer_) notify::NotificationCenter::defaultCenter().removeObserver(*observer_);
  onHidden = nullptr;
}

std::optional<BootSplashController::Reason> BootSplashController::reason() const {
  std::lock_guard<std::mutex> guard(lock_);
  return decider_.reason();
}

void BootSplashController::setPreviewSuppressed(bool on) {
  if (preview_) preview_->setSuppressed(on);
}

void BootSplashController::install(const std::shared_ptr<GuestView>& view, const std::function<bool()>& agentReady) {
  guestView_ = view;
  // Above everything the view already holds, so the picture is covered, and as large as it.
  view->addCoveringView(view_);
  // The bundle's preview must not catch the splash; the full-size snapshot is left alone.
  setPreviewSuppressed(true);
  if (demo_) return;
  view->setKeyPresses(weak_from_this());
  std::weak_ptr<BootSplashController> weak = shared_from_this();
  observer_ = notify::NotificationCenter::defaultCenter().addObserver(
      kAgentConnected, nullptr, runloop::DispatchQueue::main(), [weak](const notify::Notification&) {
        if (auto s = weak.lock()) s->agentConnected();
      });
  // An agent that connected before the splash (a window made late, a resumed guest) sends no
  // further notice.
  if (agentReady && agentReady()) agentConnected();
  timer_ = runloop::Timer::make(interval, true, [weak](runloop::Timer&) {
    if (auto s = weak.lock()) s->tick();
  });
  runloop::RunLoop::main().add(timer_, runloop::RunLoopMode::common);
}

void BootSplashController::observeFrame(std::span<const uint8_t> pixels, int width, int height) {
  if (demo_) return;
  const double t = now();
  std::optional<Reason> decided;
  if (untilFirstPicture_ && showsAnything(pixels, width, height)) {
    std::lock_guard<std::mutex> guard(lock_);
    if (decider_.finish(Reason::frames)) decided = Reason::frames;
  }
  if (decided) {
    std::weak_ptr<BootSplashController> weak = shared_from_this();
    runloop::DispatchQueue::main()->async([weak, r = *decided] {
      if (auto s = weak.lock()) s->hide(r);
    });
    return;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    lastFrameAt_ = t;
    if (!decider_.shouldSample(t)) {
      // Between samples a frame costs only the timeout comparison, so a busy main thread (no
      // ticks) still lets the timeout end the splash on time.
      if (!decider_.checkTimeout(t)) return;
      decided = decider_.reason();
    }
  }
  if (!decided) {
    // The frame's length was checked by the frame path; the sampler checks it again against the
    // geometry and counts a frame that does not fit as black.
    const bool black = davoz::BootFrame::isMostlyBlack(pixels, width, height, std::nullopt, mostlyBlack);
    const bool console = black && consoleRule_ && consoleRule_->consoleContent(pixels, width, height, std::nullopt);
    std::lock_guard<std::mutex> guard(lock_);
    lastBlack_ = black;
    lastConsole_ = console;
    if (decider_.feed(black, t, console)) decided = decider_.reason();
  }
  if (decided) {
    std::weak_ptr<BootSplashController> weak = shared_from_this();
    runloop::DispatchQueue::main()->async([weak, r = *decided] {
      if (auto s = weak.lock()) s->hide(r);
    });
  }
}

void BootSplashController::tick() {
  const double t = now();
  std::optional<Reason> decided;
  {
    std::lock_guard<std::mutex> guard(lock_);
    bool done = false;
    // A picture that stopped changing delivers no more frames: its last sample counts again.
    // Only then: while frames keep coming, a tick that took the sampling slot would keep the
    // frames themselves from ever being sampled.
    if (lastBlack_ && !decider_.done() && t - lastFrameAt_ >= interval && decider_.shouldSample(t)) {
      done = decider_.feed(*lastBlack_, t, lastConsole_);
    }
    if (!done) done = decider_.tick(t);
    if (done) decided = decider_.reason();
  }
  if (decided) hide(*decided);
}

void BootSplashController::observeDisplaySurface(surface::IOSurface& surface, int width, int height) {
  if (demo_) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (decider_.done()) return;
  }
  if (width < 1 || height < 1) return;
  bool black = true;  // a surface that cannot be read shows nothing
  if (surface.lock(true)) {
    const uint64_t rowBytes = uint64_t(std::max(0, surface.bytesPerRow()));
    const uint64_t length = std::min<uint64_t>(uint64_t(height) * rowBytes, surface.allocSize());
    const uint8_t* base = surface.baseAddress();
    if (base) {
      black = davoz::BootFrame::isMostlyBlack(std::span<const uint8_t>(base, size_t(length)), width, height,
                                              surface.bytesPerRow(), mostlyBlack);
    }
    surface.unlock(true);
  }
  const double t = now();
  bool decidedNow;
  std::optional<Reason> decided;
  {
    std::lock_guard<std::mutex> guard(lock_);
    decidedNow = decider_.displaySurface(black, t);
    decided = decider_.reason();
  }
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string elapsed = elapsedText(t - started_);
  if (!black || decidedNow) {
    base::logInfo(base::LogTag::splash, base::format("vdisplay yüzeyi %s %s (%s)", size.c_str(), black ? "siyah" : "siyah değil",
                 elapsed.c_str()));
  } else if (!loggedBlackSurface_) {
    loggedBlackSurface_ = true;
    base::logInfo(base::LogTag::splash, base::format("vdisplay ilk yüzeyi siyah %s (%s): splash siyah olmayan yüzeye kadar kalıyor",
                 size.c_str(), elapsed.c_str()));
  }
  if (decidedNow && decided) hide(*decided);
}

void BootSplashController::agentConnected() {
  std::lock_guard<std::mutex> guard(lock_);
  decider_.agentConnected(now());
}

void BootSplashController::userDismissed() {
  bool decided;
  {
    std::lock_guard<std::mutex> guard(lock_);
    decided = decider_.finish(Reason::user);
  }
  if (decided) hide(Reason::user);
}

void BootSplashController::hide(Reason reason) {
  if (timer_) {
    timer_->invalidate();
    timer_.reset();
  }
  if (view_->isDismissed()) return;
  base::logInfo(base::LogTag::splash, base::format("kalktı: %s (%.1f sn)", davoz::BootSplashDecider::toString(reason).c_str(),
               now() - started_));
  view_->dismiss(true);
  setPreviewSuppressed(false);
  // A still guest screen offers no further frames: the picture shown now is the first offer,
  // so the preview does not stay missing (or stale) after the splash.
  if (preview_) {
    if (auto v = guestView_.lock(); v && v->screen) {
      if (auto image = v->screen->currentImage()) preview_->offer([image] { return image; });
    }
  }
  if (onHidden) onHidden(reason);
}

}  // namespace pivla
