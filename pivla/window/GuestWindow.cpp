/*
 * Builds the window that shows a running guest and carries the guest's pictures from the device
 * threads to the view on the main thread. assemble creates the view, controller, hand-off and
 * presenters in an order that lets no frame meet a half-wired part, and run adds the scanout and
 * the event loop. Ordinary frames enter through deliverFrame and end in presentSurface or
 * applyLatestFrame, while the paravirtual display's surfaces come through the callbacks set by
 * hookVDisplayPresenter. The shared FrameHandOff joins these paths: it holds the newest image, the
 * pending flag and the presenter whose reported size makes the other paths drop their pictures.
 */
#include "pivla/window/GuestWindow.h"
#include "base/Log.h"
#include "pivla/window/SendKeysMenu.h"

#include <cmath>
#include <cstdio>

#include "VMBrand/AppIcon.h"
#include "pivla/window/BootSplashController.h"
#include "pivla/window/FramePool.h"
#include "pivla/window/GuestCursor.h"
#include "pivla/window/GuestWindowController.h"
#include "pivla/window/BootSplashSlot.h"
#include "pivla/window/PreviewWriters.h"
#include "pivla/window/Scanout.h"
#include "platform/graphics/ImageIO.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/runloop/Loop.h"
#include "platform/ui/Application.h"
#include "platform/ui/Layer.h"
#include "pivla/RunnerState.h"
#include "pivla/log/RunnerLog.h"
#include "vmm/display/vdisplay/ModeChangeHold.h"
#include "vmm/display/vdisplay/VDisplayStatsSettings.h"
#include "vmm/seamless/CoherenceAppearance.h"
#include "vmm/display/vdisplay/OpaqueCopy.h"
#include "vmm/machine/HVPerf.h"
#include "vmm/runner/FramePacer.h"

namespace pivla {

void FrameHandOff::setVDisplay(std::shared_ptr<davoz::VDisplayPresenter> presenter) {
  std::lock_guard<std::mutex> guard(lock);
  vdisplay = std::move(presenter);
}

// Copies the pointer under the lock and asks for the size after releasing it, so the presenter's
// own code never runs inside the hand-off's lock. The local copy keeps the presenter alive through
// the call even if setVDisplay replaces it meanwhile. Callers must not hold the lock themselves,
// as std::mutex is not recursive and they would deadlock.
bool FrameHandOff::vdisplayShowing() {
  std::shared_ptr<davoz::VDisplayPresenter> p;
  {
    std::lock_guard<std::mutex> guard(lock);
    p = vdisplay;
  }
  return p && p->currentSize().has_value();
}

}  // namespace pivla

namespace pivla::GuestWindow {

namespace {

// Offers a lazily made picture to the run's writers, when there are any.
void offerToWriters(const std::shared_ptr<PreviewWriters>& writers, const FrameSource& source) {
  if (writers) writers->offer(source);
}

// An empty snapshot becomes a null picture, which the callers pass on or test for. The row stride
// comes from the image and not from its width, so padded rows are read correctly.
std::shared_ptr<const graphics::CGImage> imageOf(const std::optional<surface::Image>& image) {
  if (!image) return nullptr;
  return graphics::CGImage::create(image->width, image->height, image->bytesPerRow,
                                   graphics::PixelLayout::bgrx, image->bytes);
}

}  // namespace

namespace {

// Without the runner's own exit a close ends the process at once.
class ProcessEnd final : public RunExit {
 public:
  void exit(int32_t status) override { endRunnerProcess(status); }
};

}  // namespace

// assemble uses this in two ways: whole when it is given no Info, and for its exit alone when the
// given Info has none. After that info.exit is not null, and the close observer can call it
// without a test.
Info defaultInfo() {
  Info info;
  info.exit = std::make_shared<ProcessEnd>();
  return info;
}

std::shared_ptr<const graphics::CGImage> imageOfSurface(const surface::IOSurface& s, int width, int height) {
  auto& surface = const_cast<surface::IOSurface&>(s);
  // The row size is computed in 64 bits so that a very large width cannot overflow an int. A
  // picture 1920 pixels wide needs rows of at least 7680 bytes; longer, padded rows pass, shorter
  // ones give null.
  if (width < 1 || height < 1 || surface.height() < height || surface.bytesPerRow() < int64_t(width) * 4) {
    return nullptr;
  }
  if (!surface.lock(true)) return nullptr;
  const uint8_t* base = surface.baseAddress();
  // The span covers whole rows at the surface's stride, padding included: 50 rows of 512 bytes
  // give 25600 bytes even when the picture is only 100 pixels wide. No return stands between here
  // and the unlock, so the lock is also given back when no image could be made.
  auto image = graphics::CGImage::create(
      width, height, surface.bytesPerRow(), graphics::PixelLayout::bgrx,
      std::span<const uint8_t>(base, size_t(surface.bytesPerRow()) * size_t(height)));
  surface.unlock(true);
  return image;
}

void deliverFrame(std::span<const uint8_t> pixels, int width, int height, const FrameWatcher& splash,
                  const std::shared_ptr<davoz::FrameSurfacePresenter>& presenter,
                  const std::shared_ptr<FrameHandOff>& handoff, const std::weak_ptr<GuestView>& view) {
  // The frame is checked before anyone looks at it: a short or empty frame reaches neither the
  // splash nor the view.
  if (width < 1 || height < 1 || pixels.data() == nullptr) return;
  // The length is worked out in 64 bits: 1920 by 1080 gives 8294400 bytes, while 32768 by 32768
  // gives 4 GiB, which an int could not hold. A longer buffer is accepted and cut to this length
  // below, so the splash and the copy see exactly one frame.
  uint64_t length = 0;
  if (__builtin_mul_overflow(uint64_t(width), uint64_t(height), &length) ||
      __builtin_mul_overflow(length, uint64_t(4), &length) || pixels.size() < length) {
    return;
  }
  pixels = pixels.first(size_t(length));
  // The watcher runs on the delivering thread, on both roads, and before the paravirtual display
  // is considered. It therefore sees frames that the window later drops in that display's favour.
  if (splash) splash(pixels, width, height);

  if (presenter) {
    presenter->submitPixels(pixels.data(), width, height, width * 4);
    // The source holds the presenter weakly, so a writer that keeps it does not prolong the
    // presenter's life. The snapshot is taken when the source is called, not now; once the
    // presenter is gone the source gives null.
    std::weak_ptr<davoz::FrameSurfacePresenter> weak = presenter;
    offerToWriters(handoff->previews, [weak]() -> std::shared_ptr<const graphics::CGImage> {
      auto p = weak.lock();
      return p ? imageOf(p->snapshot()) : nullptr;
    });
    return;
  }

  // Image road: one bulk copy into a pooled buffer that forces the ignored byte opaque, then an
  // image that gives the buffer back to the pool when it is released.
  std::shared_ptr<FramePool> pool = handoff->pool;
  // The buffer is taken and given back under the same length, so a run of equally sized frames
  // names one size to the pool throughout.
  std::vector<uint8_t> buffer = pool->take(size_t(length));
  davoz::OpaqueCopy::best()(buffer.data(), size_t(width) * 4, pixels.data(), size_t(width) * 4, width, height);
  const size_t poolLength = size_t(length);
  std::shared_ptr<ui::NSImage> image(new ui::NSImage(width, height, std::move(buffer), width * 4),
                                     [pool, poolLength](ui::NSImage* img) {
                                       // The image is being destroyed: its pixel vector is ours
                                       // to take back.
                                       auto& bytes = const_cast<std::vector<uint8_t>&>(img->bytes());
                                       pool->give(std::move(bytes), poolLength);
                                       delete img;
                                     });
  {
    // The source shares ownership of this one image, so its pixels go back to the pool only after
    // both the view's side and the writers have let go of it.
    std::shared_ptr<ui::NSImage> kept = image;
    offerToWriters(handoff->previews, [kept]() -> std::shared_ptr<const graphics::CGImage> {
      return graphics::CGImage::create(kept->pixelsWide(), kept->pixelsHigh(), kept->bytesPerRow(),
                                       graphics::PixelLayout::bgrx, kept->bytes());
    });
  }
  bool wasPending;
  {
    std::lock_guard<std::mutex> guard(handoff->lock);
    // An image still waiting here is replaced, and its buffer returns to the pool unless a
    // writer's source holds it. The image and the flag change under one lock. For example, three
    // frames that arrive before the main queue runs schedule one hop, and that hop shows the
    // third.
    handoff->latest = std::move(image);
    wasPending = handoff->pending;
    handoff->pending = true;
  }
  if (wasPending) return;  // the hop already scheduled shows this newer image
  handoff->hops.fetch_add(1);
  runloop::DispatchQueue::main()->async([handoff, view] {
    if (auto v = view.lock()) {
      applyLatestFrame(*handoff, *v);
    } else {
      // With the view gone the image is dropped and the flag cleared. A flag left set would make
      // each later frame return early, and the last image would hold its buffer.
      std::lock_guard<std::mutex> guard(handoff->lock);
      handoff->latest.reset();
      handoff->pending = false;
    }
  });
}

// Takes the waiting image and clears the flag in one locked step, so a frame that arrives
// afterwards schedules its own hop. The lock must be released before vdisplayShowing, which takes
// it again. An image taken while the paravirtual display shows is dropped, not kept for later;
// with no image the view's contents stay as they are.
void applyLatestFrame(FrameHandOff& handoff, GuestView& view) {
  std::shared_ptr<ui::NSImage> image;
  {
    std::lock_guard<std::mutex> guard(handoff.lock);
    image = std::move(handoff.latest);
    handoff.latest.reset();
    handoff.pending = false;
  }
  if (handoff.vdisplayShowing()) return;
  if (image) davoz::HVPerf::measure(handoff.perf, &davoz::HVPerf::Counters::present, [&] { view.setContents(image); });
}

// The result goes back to the frame presenter through its onPresent callback. False means that the
// view was not touched, either because it is gone or because the paravirtual display has a picture
// up.
bool presentSurface(const davoz::FrameSurfacePresenter::Frame& frame, const SnapshotFn& snapshot,
                    GuestView* view, FrameHandOff& handoff) {
  if (!view) return false;
  if (handoff.vdisplayShowing()) return false;
  davoz::HVPerf::measure(handoff.perf, &davoz::HVPerf::Counters::present,
                         [&] { view->showSurface(frame.surface, frame.width, frame.height, snapshot); });
  return true;
}

// The presenter gets its hold setting and callbacks before attachVDisplayDevice makes it the
// device's sink, so the first picture already finds a way to the view. Without a device the
// hand-off keeps no paravirtual presenter, vdisplayShowing stays false and the other roads show
// freely.
std::shared_ptr<davoz::VDisplayPresenter> attachVDisplay(const std::shared_ptr<davoz::VDisplayPCI>& device,
                                                         const std::shared_ptr<GuestView>& view,
                                                         FrameHandOff& handoff,
                                                         const WindowSettings::Presenter& settings,
                                                         const std::shared_ptr<GuestCursor>& cursor,
                                                         std::shared_ptr<const FramePacing> pacing) {
  if (!device) return nullptr;
  auto presenter = std::make_shared<davoz::VDisplayPresenter>(
      settings.vdisplayAsync, base::HostClock::shared(), settings.vdisplayStats);
  presenter->setModeChangeHold(settings.vdisplayModeHold);
  hookVDisplayPresenter(presenter, view, handoff, std::move(pacing));
  attachVDisplayDevice(presenter, device, view, cursor);
  return presenter;
}

void attachVDisplayDevice(const std::shared_ptr<davoz::VDisplayPresenter>& presenter,
                          const std::shared_ptr<davoz::VDisplayPCI>& device,
                          const std::shared_ptr<GuestView>& view, const std::shared_ptr<GuestCursor>& cursor) {
  device->sink = presenter;
  std::weak_ptr<GuestView> weakView = view;
  std::weak_ptr<davoz::VDisplayPCI> weakDevice = device;
  std::weak_ptr<davoz::VDisplayPresenter> weakPresenter = presenter;
  // A display that comes back within the two seconds shows no black frame.
  presenter->onDisabled = [weakView, weakDevice, weakPresenter] {
    runloop::DispatchQueue::main()->asyncAfter(2.0, [weakView, weakDevice, weakPresenter] {
      auto v = weakView.lock();
      auto d = weakDevice.lock();
      if (v && d) showBlackIfDisplaySleeping(v, *d, weakPresenter.lock().get());
    });
  };
  // Without a hardware cursor the device gets no onCursor callback, and the shared cursor is not
  // switched on from here.
  if (!device->cursorSupported()) return;
  runloop::DispatchQueue::main()->async([cursor] {
    cursor->setRequested(true);
    cursor->refresh();
  });
  // The PNG is made on the thread that calls this, and only the finished bytes travel to the main
  // queue. The shape is a reference valid for the call, so the fields needed later are copied into
  // the job. A shape without pixels and one that cursorPNG refuses both arrive as no picture, with
  // visibility and hot spot still passed on.
  device->onCursor = [cursor](const davoz::VDisplayPCI::Cursor& shape) {
    std::optional<std::vector<uint8_t>> png;
    if (shape.pixels) png = cursorPNG(*shape.pixels, shape.width, shape.height);
    runloop::DispatchQueue::main()->async([cursor, visible = shape.visible, png = std::move(png), hotX = shape.hotX,
                                           hotY = shape.hotY] { cursor->update(visible, png, hotX, hotY, std::nullopt); });
  };
}

bool showBlackIfDisplaySleeping(const std::shared_ptr<GuestView>& view, const davoz::VDisplayPCI& device,
                                davoz::VDisplayPresenter* presenter) {
  if ((presenter && presenter->currentSize()) || !device.displaySleeping()) return false;
  // The last mode keeps the black picture at the size the guest used; before any mode was set, the
  // view's guest size stands in. A size that is not positive leaves the view unchanged.
  auto size = device.lastModeSize().value_or(std::pair<int, int>{view->guestW, view->guestH});
  if (size.first <= 0 || size.second <= 0) return false;
  view->setContents(ui::NSImage::filled(size.first, size.second, ui::NSColor::black()));
  base::logInfo(base::LogTag::display, "konuk ekranı kapattı (güç tasarrufu); pencere siyah, fare/klavye ile uyanır");
  return true;
}

std::optional<std::vector<uint8_t>> cursorPNG(std::span<const uint8_t> pixels, int width, int height) {
  // Dividing the byte count avoids a product that could overflow. A 64 by 64 cursor needs 16384
  // bytes: that gives 4096 pixels and 64 rows, while 16383 bytes give 4095 pixels and 63 full
  // rows, and are refused.
  if (width <= 0 || height <= 0 || pixels.size() / 4 / size_t(width) < size_t(height)) return std::nullopt;
  // The guest's alpha is straight; the picture keeps it premultiplied and PNG straight again.
  std::vector<uint8_t> premultiplied(size_t(width) * size_t(height) * 4);
  for (size_t i = 0; i < premultiplied.size(); i += 4) {
    const unsigned a = pixels[i + 3];
    // Adding 127 before the division rounds to the nearest value. Colour 201 at alpha 128 gives
    // (25728 + 127) / 255 = 101, where plain division would give 100. Alpha 255 leaves the colour
    // as it is and alpha 0 makes it 0.
    for (size_t c = 0; c < 3; ++c) premultiplied[i + c] = uint8_t((pixels[i + c] * a + 127) / 255);
    premultiplied[i + 3] = uint8_t(a);
  }
  auto image = graphics::CGImage::create(width, height, width * 4, graphics::PixelLayout::premultipliedBGRA,
                                         std::move(premultiplied));
  auto png = graphics::CGImageDestination::createWithData(graphics::kUTTypePNG);
  if (!image || !png) return std::nullopt;
  png->addImage(image);
  if (!png->finalize()) return std::nullopt;
  return png->data();
}

// Joins two callbacks through one shared State: onSurface stores the newest surface and schedules
// a job, and the job shows it on the main thread. The hand-off is not captured; its splash slot
// and preview writers are copied out here, so both must be set before this call, as assemble does.
void hookVDisplayPresenter(const std::shared_ptr<davoz::VDisplayPresenter>& presenter,
                           const std::shared_ptr<GuestView>& view, FrameHandOff& handoff,
                           std::shared_ptr<const FramePacing> pacing) {
  handoff.setVDisplay(presenter);
  presenter->onHoldEnded = [](int held, int ms, bool timedOut) {
    base::logInfo(base::LogTag::display, "kip değişimi: " + std::to_string(held) + " siyah kare tutuldu (" + std::to_string(ms) +
            " ms" + (timedOut ? ", süre doldu" : "") + ")");
  };
  // The newest surface waits here; one main-queue job shows it.
  struct State {
    std::mutex lock;
    GuestView::Surface surface;
    int width = 0, height = 0;
    bool pending = false;
    // Far enough in the past that the first surface is offered to the writers at once.
    double lastPreview = -1e9;
    std::optional<uint64_t> lastPresent;  // main loop's clock, nanoseconds; main thread only
  };
  auto state = std::make_shared<State>();
  std::weak_ptr<GuestView> weakView = view;
  std::weak_ptr<davoz::VDisplayPresenter> weakPresenter = presenter;
  // The main-queue job: under the battery saver it waits out the frame interval, with the pending
  // flag kept set so that newer surfaces replace the one it will show.
  auto present = std::make_shared<std::function<void()>>();
  // The function reaches itself through a weak pointer, since a strong one stored inside it would
  // form a cycle and never be freed. The queued jobs hold it strongly, so it lives until they have
  // run.
  std::weak_ptr<std::function<void()>> weakPresent = present;
  *present = [state, weakView, weakPresenter, pacing, weakPresent, slot = handoff.splash] {
    auto loop = runloop::Loop::current();
    const uint64_t now = loop->now();
    const double interval = pacing ? pacing->frameInterval() : 0;
    std::optional<double> last;
    // Nothing has been shown yet when lastPresent is empty, and the pacer is told so instead of
    // being given a made-up time.
    if (state->lastPresent) last = double(*state->lastPresent) / 1e9;
    // Whole nanoseconds, so that a wait never rounds down to nothing and spins.
    const double wait = davoz::FramePacer::delay(double(now) / 1e9, last, interval);
    if (const uint64_t waitNs = uint64_t(std::ceil(wait * 1e9)); waitNs > 0) {
      if (auto again = weakPresent.lock()) {
        runloop::DispatchQueue::main()->asyncAfter(double(waitNs) / 1e9, [again] { (*again)(); });
      }
      return;
    }
    GuestView::Surface s;
    int w, h;
    {
      // Taking the surface and clearing the flag must stay in one locked step. If the flag were
      // cleared later, a surface stored in between would see a job still pending, schedule none,
      // and wait unseen until the next one came.
      std::lock_guard<std::mutex> guard(state->lock);
      s = std::move(state->surface);
      w = state->width;
      h = state->height;
      state->pending = false;
    }
    auto v = weakView.lock();
    // Returning before lastPresent is set means that a job which showed nothing does not delay the
    // next picture.
    if (!s || !v) return;
    state->lastPresent = now;
    // The slot is asked anew for each surface, so the splash it holds at that moment is the one
    // that sees the picture, and an empty slot is simply passed over.
    if (auto splash = slot ? slot->get() : nullptr) splash->observeDisplaySurface(*s, w, h);
    v->showSurface(s, w, h, [weakPresenter]() -> std::shared_ptr<const graphics::CGImage> {
      auto p = weakPresenter.lock();
      return p ? imageOf(p->snapshot()) : nullptr;
    });
  };
  presenter->onSurface = [state, weakPresenter, present, previews = handoff.previews](const GuestView::Surface& surface,
                                                                                     int width, int height) {
    bool wasPending;
    bool preview = false;
    {
      std::lock_guard<std::mutex> guard(state->lock);
      state->surface = surface;
      state->width = width;
      state->height = height;
      wasPending = state->pending;
      state->pending = true;
      const double now = double(base::HostClock::shared().nowNanos()) / 1e9;
      // The comparison is strict: after a preview at 10.0 s, a surface at 12.0 s is skipped and
      // one at 12.1 s is offered. The time is recorded before the snapshot is made, so a snapshot
      // that yields nothing still uses up its turn.
      if (previews && previews->any() && now - state->lastPreview > 2.0) {
        state->lastPreview = now;
        preview = true;
      }
    }
    // The snapshot is made outside the lock, so the main-queue job need not wait for it. It is
    // made at once here and the source just returns it, unlike the lazy source in deliverFrame.
    // This also happens when a job is already pending.
    if (preview) {
      if (auto p = weakPresenter.lock()) {
        if (auto image = imageOf(p->snapshot())) {
          offerToWriters(previews, [image] { return image; });
        }
      }
    }
    if (wasPending) return;
    runloop::DispatchQueue::main()->async([present] { (*present)(); });
  };
}

Parts assemble(const Devices& devices, std::optional<Info> givenInfo) {
  Parts parts;
  Info info = givenInfo ? std::move(*givenInfo) : defaultInfo();
  // A caller may give an Info without an exit; only that field is then filled in and its other
  // settings stay.
  if (!info.exit) info.exit = defaultInfo().exit;
  auto& app = ui::NSApplication::shared();
  app.applicationName = info.name;
  app.activationPolicy = ui::NSApplicationActivationPolicy::regular;
  // The guest needs Ctrl and Alt for its own keys (Ctrl+C, Alt+F2): the host's shortcuts are on
  // the Super key here.
  app.commandKey = ui::CommandKey::super;
  app.setApplicationIconImage(vmbrand::AppIcon::make(1024));

  // 3-4. The view and the window.
  const CGRect frame(0, 0, 1280, 800);
  auto view = GuestView::make(frame, GuestWindowController::macShortcutsPreference());
  view->kbd = devices.keyboard;
  view->tab = devices.tablet;
  view->usb = devices.usb;
  view->pointerLayout = info.pointerLayout;
  // The run's counters time what the window takes in and what it draws of the guest's picture.
  view->perf = info.perf;
  if (davoz::HVPerf::on(info.perf)) {
    davoz::HVPerf::Counters* perf = info.perf;
    view->screen->layer()->onDrawn = [perf](uint64_t ns) { perf->drawn().add(ns); };
  }
  // A window given no cursor makes its own, with the run's seamless windows as the run's cursor has them.
  if (!info.cursor) info.cursor = std::make_shared<GuestCursor>(info.hooks ? info.hooks->seamlessPointer : nullptr);
  std::shared_ptr<GuestCursor> cursor = info.cursor;
  const WindowSettings& settings = info.settings;
  cursor->style = settings.cursorStyle;
  cursor->forceAnimation = settings.cursorAnimationForced;
  view->cursorMirror = cursor;
  auto window = ui::NSWindow::make(frame, ui::NSWindowStyle::titled | ui::NSWindowStyle::closable |
                                              ui::NSWindowStyle::miniaturizable | ui::NSWindowStyle::resizable);
  window->setTitle("DAVoz Guest");
  window->setContentView(view);
  window->center();
  window->makeFirstResponder(view);
  parts.window = window;
  parts.view = view;

  // 5-7. The controller and its seamless start; the window comes forward unless an automatic
  // seamless start keeps it hidden (the start reveals it later).
  auto controller = GuestWindowController::make(window, view, info);
  parts.controller = controller;
  const GuestWindowHooks& hooks = controller->hooks();
  if (hooks.seamlessStartInstaller) hooks.seamlessStartInstaller->install(controller);
  const bool noActivate = settings.noActivate;
  // While a seamless start is pending the window is neither ordered in nor given its view mode
  // here. Otherwise noActivate puts it behind other windows and also skips the activation below;
  // without noActivate the application is activated even when the window stays hidden.
  if (!hooks.seamlessStartPending()) {
    if (noActivate) {
      window->orderBack();
    } else {
      window->makeKeyAndOrderFront();
    }
    std::weak_ptr<GuestWindowController> weakController = controller;
    runloop::DispatchQueue::main()->async([weakController] {
      if (auto c = weakController.lock()) c->applyViewMode(false);
    });
  }
  if (!noActivate) app.activate();

  // 11-13. The frame road.
  auto handoff = std::make_shared<FrameHandOff>();
  // These fields are filled before the frame sink gets its presenter and before attachVDisplay
  // copies two of them. Later code reads them without the lock, so they must not change from then
  // on.
  handoff->previews = info.previewWriters;
  handoff->splash = controller->splashSlot();
  handoff->perf = info.perf;
  parts.handoff = handoff;
  // This setting picks the road: when it is off, parts.presenter stays null and deliverFrame takes
  // the image road.
  if (settings.presenter.frameSurfaces) {
    // The same colour space as the seamless surfaces, so both show the guest's pixels alike.
    auto presenter = std::make_shared<davoz::FrameSurfacePresenter>(std::string(davoz::CoherenceAppearance::surfaceColorSpaceName));
    presenter->setModeChangeHold(settings.presenter.frameModeHold);
    presenter->onHoldEnded = [](int held, int ms, bool timedOut) {
      base::logInfo(base::LogTag::display, "kip değişimi (virtio-gpu/ramfb): " + std::to_string(held) + " siyah kare tutuldu (" +
              std::to_string(ms) + " ms" + (timedOut ? ", süre doldu" : "") + ")");
    };
    std::weak_ptr<GuestView> weakView = view;
    std::weak_ptr<davoz::FrameSurfacePresenter> weakPresenter = presenter;
    // The hand-off is held strongly, but the view and the presenter weakly; the presenter stores
    // this closure and must not own itself through it.
    presenter->onPresent = [weakView, weakPresenter, handoff](const davoz::FrameSurfacePresenter::Frame& f) {
      auto v = weakView.lock();
      return presentSurface(f,
                            [weakPresenter]() -> std::shared_ptr<const graphics::CGImage> {
                              auto p = weakPresenter.lock();
                              return p ? imageOf(p->snapshot()) : nullptr;
                            },
                            v.get(), *handoff);
    };
    parts.presenter = presenter;
  }
  if (devices.frames) {
    auto presenter = parts.presenter;
    std::weak_ptr<GuestView> weakView = view;
    FrameWatcher splash = controller->frameWatcher();
    // Registered after the hand-off and the presenter's callbacks are complete, because a device
    // thread may deliver from this moment on. The closure owns the presenter and the hand-off but
    // not the view, so a late frame finds either a live view or none.
    devices.frames->addPresenter(
        [splash, presenter, handoff, weakView](const std::shared_ptr<const davoz::PresentingFrameSink::Frame>& f) {
          davoz::HVPerf::measure(handoff->perf, &davoz::HVPerf::Counters::frame, [&] {
            deliverFrame(f->pixels, f->width, f->height, splash, presenter, handoff, weakView);
          });
        });
  }

  // 15. The paravirtual display.
  const auto board = boardOf(controller->hooks());
  // A missing board and a board without this display both come down to a null device, for which
  // attachVDisplay returns null.
  parts.vdisplayPresenter = attachVDisplay(board ? board->vdisplay() : nullptr, view, *handoff, settings.presenter, cursor, info.pacing);

  // 16. Any close that the controller's policy did not handle ends the run.
  auto exit = info.exit;
  // The observer is limited to this window, so closing another one does not end the run. It
  // captures just the exit and needs none of the other parts to be alive.
  parts.closeObserver = notify::NotificationCenter::defaultCenter().addObserver(
      ui::NSWindowWillCloseNotification, window.get(), nullptr, [exit](const notify::Notification&) { exit->exit(0); });
  return parts;
}

void run(Parts& parts, const Devices& devices, std::optional<Info> info,
         const std::function<void()>& windowReady, RunnerState& run) {
  // The presenter settings are copied before info is moved into assemble, as they are needed again
  // for the scanout and a moved-from Info can no longer be relied on.
  const WindowSettings::Presenter presenter = info ? info->settings.presenter : WindowSettings::Presenter{};
  parts = assemble(devices, std::move(info));
  parts.scanout = setupScanout(parts.presenter, run.board()->gpu(), presenter, parts.handoff->previews,
                               parts.handoff->splash, parts.handoff->perf);
  parts.sendKeysObserver = SendKeysMenuFiller::observeChanges(parts.controller->distributedCenter(), parts.controller);
  // Called once everything is wired but before the event loop starts, so jobs already queued for
  // the main thread have yet to run. An empty function is skipped.
  if (windowReady) windowReady();
  ui::NSApplication::shared().run();
  run.exit(0);
}

}  // namespace pivla::GuestWindow
